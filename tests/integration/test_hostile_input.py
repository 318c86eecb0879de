"""Input that must neither forge nor destroy, and surroundings that fail:
bytes that are no UTF-8 from frpc and the API, a tunnel name that carries a
log line and terminal escapes, a regular file at the socket path, a FIFO as
config.json, a time limit of 0 against an API that answers nothing, and an
API that answers a user with null."""
import contextlib
import json
import os
import shutil
import stat
import sys
import tempfile
import time

import grpc
import pytest

from conftest import ROOT, start_controlled, stop_controlled
from test_grpc_control import TOKEN, stubs  # noqa: F401 (a fixture)

sys.path.insert(0, str(ROOT / "tools" / "fake-service"))
from fake_client import FakeService  # noqa: E402

# A name from the API that would be a line of its own in the log file, and
# would clear the screen of whoever watches standard output.
FORGED = "2027-01-01 00:00:00 Info Service 登录成功"
EVIL_NAME = f"x\n{FORGED}\x1b[2J"
BAD_BYTES_FRPC = "#fake: report start\n#fake: stdout-hex 41fffe42\n"  # "A\xff\xfeB"
REPLACED = "A\ufffd\ufffdB"


@pytest.fixture
def fake(tmp_path):
    state = {
        "users": {TOKEN: {"id": 1, "name": "tester"}},
        "tunnels": [
            {"id": 10, "node": 1, "name": "web", "type": "tcp", "local_ip": "127.0.0.1", "local_port": 8080,
             "remote": "10080", "status": 1, "owner": TOKEN},
            {"id": 11, "node": 1, "name": EVIL_NAME, "type": "tcp", "local_ip": "127.0.0.1", "local_port": 22,
             "remote": "10022", "status": 1, "owner": TOKEN},
        ],
        "configs": {"10": BAD_BYTES_FRPC, "11": "#fake: report start\n"},
    }
    with FakeService(tmp_path, state=state) as f:
        yield f


@pytest.fixture
def ctl(svc, fake, stubs):
    c = start_controlled(svc, fake, stubs)
    yield c
    stop_controlled(c)


def enable(ctl, tunnel_id):
    pb = ctl.pb
    ctl.client.call("UpdateTunnel", pb.TunnelUpdate(action=pb.TunnelUpdate.Action.Value("Update"),
                                                    tunnel=pb.Tunnel(id=tunnel_id, enabled=True)))


@contextlib.contextmanager
def watched_login(ctl):
    """Logs in with a log stream opened before, so it misses no record of the login."""
    with ctl.client.stream("StreamLog") as live:
        live.drain()
        ctl.client.call("Login", ctl.pb.LoginRequest(token=TOKEN))
        yield live


def test_bytes_that_are_no_utf8_leave_every_log_stream_readable(ctl, fake):
    pb = ctl.pb
    with watched_login(ctl) as live:
        enable(ctl, 10)
        got = live.wait_for(lambda r: r.data == REPLACED, timeout=20)
        assert got.source == "web" and got.category == pb.Log.Category.Value("Frpc")
        # A stream that starts with the backlog holding the record reads it
        # too, and the first stream goes on past it.
        with ctl.client.stream("StreamLog") as later:
            assert REPLACED in [r.data for r in later.drain()]
            assert later.error is None
        enable(ctl, 11)
        live.wait_for(lambda r: r.source == "Tunnel/" + EVIL_NAME, timeout=20)
        assert live.error is None
    ctl.daemon.wait_for_line(f"frpc[web|Info] {REPLACED}")

    # An API answer with such bytes: the error that quotes them reaches the
    # client as valid UTF-8.
    fake.script(path="tunnels", status=200, body_hex=b'[{"name": "\xff"}]'.hex())
    err = ctl.client.error("ReloadTunnels", pb.Empty())
    assert err.details().startswith("隧道列表读取失败 (failed to parse response: ")
    assert "\ufffd" in err.details() and "\xff" not in err.details()


def test_a_tunnel_name_forges_no_log_line_and_drives_no_terminal(ctl, svc):
    pb = ctl.pb
    with watched_login(ctl) as live:
        enable(ctl, 11)
        record = live.wait_for(lambda r: r.source == "Tunnel/" + EVIL_NAME, timeout=20)
    # The stream carries the name as it is.
    assert record.source.endswith("\x1b[2J")
    escaped = "Tunnel/x\\n" + FORGED + "\\x1b[2J"
    ctl.daemon.wait_for_line(escaped)
    assert ctl.client.call("Shutdown") == pb.Empty()
    assert ctl.daemon.proc.wait(15) == 0
    ctl.daemon._reader.join(5)
    log_file = next((svc.wd / "Logs").glob("tunlab-service.*.log")).read_bytes().decode()
    for text in (log_file, "\n".join(ctl.daemon.lines)):
        assert "\x1b" not in text
        assert not [ln for ln in text.split("\n") if ln.startswith(FORGED)]
        assert escaped in text


def test_a_regular_file_at_the_socket_path_is_kept_and_refused(svc, tmp_path):
    sock_dir = tempfile.mkdtemp(prefix="tl-hostile-")
    try:
        path = os.path.join(sock_dir, "notes.txt")
        with open(path, "w") as f:
            f.write("the user's notes")
        d = svc.start("--daemon", "--force-root", env={"TUNLAB_SERVICE_SOCK": path})
        assert d.proc.wait(15) == 1
        assert f"listen unix {path}: bind: file exists and is not a socket" in d.proc.stderr.read().decode()
        assert stat.S_ISREG(os.lstat(path).st_mode)
        with open(path) as f:
            assert f.read() == "the user's notes"
    finally:
        shutil.rmtree(sock_dir, ignore_errors=True)


def test_a_fifo_as_config_is_refused_and_moved_aside(svc):
    svc.wd.mkdir(parents=True)
    os.mkfifo(svc.wd / "config.json")
    # Before, the read waited for a writer that never came.
    r = svc.run("remote-conf", "0", "", "", timeout=15)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().startswith("failed to read config: open config.json: not a regular file\n")
    assert stat.S_ISREG((svc.wd / "config.json").lstat().st_mode)
    aside = [p for p in svc.wd.iterdir() if p.name.startswith("config.json.error-")]
    assert len(aside) == 1 and stat.S_ISFIFO(aside[0].lstat().st_mode)


def test_api_timeout_of_zero_still_bounds_a_call_to_an_api_that_answers_nothing(svc, fake, stubs):
    """Endpoint 0 takes requests and never answers; with the default limit the
    login gives up on it after 30 s and goes on to the next endpoint."""
    c = start_controlled(svc, fake, stubs, config={"api_timeout": 0})
    try:
        assert svc.config()["api_timeout"] == 30
        fake.endpoint(0, "stall")
        started = time.monotonic()
        c.client.call("Login", c.pb.LoginRequest(token=TOKEN), timeout=60)
        assert 25 < time.monotonic() - started < 50
        assert {r["endpoint"] for r in fake.requests() if r["path"] == "user/info"} == {0, 1}
    finally:
        fake.release()
        stop_controlled(c)
    for given, loaded in ((-5, 30), (7, 7)):
        (svc.wd / "config.json").write_text(json.dumps({"api_timeout": given}))
        assert svc.run("remote-conf", "0", "", "").returncode == 0
        assert svc.config()["api_timeout"] == loaded


def test_a_null_user_is_a_failed_login(ctl, fake):
    pb = ctl.pb
    fake.script(path="user/info", status=200, body="null")
    with ctl.client.stream("StreamUpdate") as updates:
        updates.drain()
        err = ctl.client.error("Login", pb.LoginRequest(token=TOKEN))
        assert (err.code(), err.details()) == (grpc.StatusCode.UNKNOWN, "用户信息获取失败: API 返回为空")
        user = updates.wait_for(lambda m: m.HasField("user"))
        assert user.user.status == pb.User.Status.Value("NoLogin") and user.user.name == ""
    ctl.daemon.wait_for_line("登录失败: 未知错误 (用户信息获取失败: API 返回为空)")
    # No catalogue was fetched on the strength of it.
    assert [r["path"] for r in fake.requests() if r["path"] in ("nodes", "tunnels")] == []
