"""The executable as a client of a running daemon: status, tunnels, enable and
disable, log, login and logout, stop and wait over the control socket, against
the fake tunnel service and the fake frpc, in both output forms, with their
exit statuses (0 done, 1 error, 3 not ready)."""
import json
import os
import pathlib
import pty
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types

import pytest

from conftest import BINARY, ROOT, fake_frpc
from control_client import Control, load_stubs

sys.path.insert(0, str(ROOT / "tools" / "fake-service"))
from fake_client import FakeService  # noqa: E402

TOKEN = "client-token-0123456789"
RUNNING_FRPC = "#fake: report start\n#fake: traffic\n"
# Crashes at once, after an error line of its own.
FAILING_FRPC = "#fake: stderr node refused the connection\n#fake: exit 1\n"
LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (Debug|Info|Warn|Error|Fatal) \S+ .*|frpc\[[^|]+\|\w+\] .*)$")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def stubs(tmp_path_factory):
    return load_stubs(tmp_path_factory.mktemp("stubs"))


@pytest.fixture
def fake(tmp_path):
    tunnel = {"type": "tcp", "note": "", "extra": "", "local_ip": "127.0.0.1", "status": 1, "owner": TOKEN}
    state = {
        "users": {TOKEN: {"id": 1, "name": "tester", "group": {"name": "普通用户", "level": 1}}},
        "tunnels": [
            dict(tunnel, id=10, node=1, name="web", local_port=8080, remote="10080"),
            dict(tunnel, id=11, node=2, name="ssh", local_port=22, remote="10022"),
            dict(tunnel, id=12, node=1, name="bad", local_port=9, remote="10009"),
            dict(tunnel, id=13, node=1, name="dup", local_port=13, remote="10013"),
            dict(tunnel, id=14, node=2, name="dup", local_port=14, remote="10014"),
        ],
        "configs": {"10": RUNNING_FRPC, "11": RUNNING_FRPC, "12": FAILING_FRPC, "13": "", "14": ""},
    }
    with FakeService(tmp_path, state=state) as f:
        yield f


@pytest.fixture
def sock_dir():
    # Unix socket paths are short; pytest's temporary directories may not be.
    d = tempfile.mkdtemp(prefix="tl-client-")
    yield pathlib.Path(d)
    shutil.rmtree(d, ignore_errors=True)


class Client:
    """The daemon, and the executable run as its client."""

    def __init__(self, svc, fake, sock, stubs):
        self.svc, self.fake, self.sock = svc, fake, sock
        self.webui_port = free_port()
        self.env = {"TUNLAB_SERVICE_SOCK": sock, "TUNLAB_API_ENDPOINTS": fake.endpoints_env,
                    "TUNLAB_FRPC_PATH": str(fake_frpc())}
        self.pb, self.rpc = stubs
        self.daemon = None

    def start(self, **config):
        self.svc.wd.mkdir(parents=True, exist_ok=True)
        config = {"webui_port": self.webui_port, "log_file": "auto", **config}
        (self.svc.wd / "config.json").write_text(json.dumps(config))
        self.daemon = self.svc.start("--daemon", "--force-root", env=self.env, wait_for=self.sock, ready=True)
        return self

    def run(self, *args, input=b"", env=None, timeout=60):
        e = dict(self.env)
        e.update(env or {})
        r = self.svc.run(*args, env=e, input=input, timeout=timeout)
        r.out, r.err = r.stdout.decode(), r.stderr.decode()
        return r

    def json(self, *args):
        r = self.run(*args, "--json")
        return r, json.loads(r.out)

    def login(self):
        r = self.run("login", TOKEN)
        assert (r.returncode, r.out) == (0, "logged in as tester\n"), r.err

    def saved(self):
        return json.loads((self.svc.wd / "config.json").read_text())

    def state_of(self, name):
        return next(t for t in self.json("tunnels")[1] if t["name"] == name)


@pytest.fixture
def cl(svc, fake, sock_dir, stubs):
    return Client(svc, fake, str(sock_dir / "control.sock"), stubs).start()


def test_status_in_both_forms_and_not_ready_until_logged_in(cl):
    r = cl.run("status")
    assert r.returncode == 3
    assert "not logged in" in r.out and r.out.startswith("tunlab-service 3.1.9 (pid ")
    assert r.err == "not ready: not logged in (NoLogin)\n"

    r, st = cl.json("status")
    assert r.returncode == 3
    assert (st["logged_in"], st["user"], st["tunnels"]) == (False, None, {"total": 0, "enabled": 0, "running": 0})

    cl.login()
    r, st = cl.json("status")
    assert r.returncode == 0, r.err
    assert st["version"] == "3.1.9" and st["logged_in"] is True and st["user"] == "tester"
    assert st["tunnels"] == {"total": 5, "enabled": 0, "running": 0}
    assert st["update"]["status"] == "NoUpdate"
    assert st["webui"] == f"http://localhost:{cl.webui_port}"
    assert pathlib.Path(st["working_dir"]) == cl.svc.wd.resolve()
    assert pathlib.Path(st["log_file"]).parent == cl.svc.wd.resolve() / "Logs"
    assert st["pid"] == cl.daemon.proc.pid
    text = cl.run("status")
    assert text.returncode == 0 and "logged in as tester" in text.out and text.err == ""
    assert "0 running, 0 enabled, 5 in all" in text.out and "\x1b[" not in text.out


def test_tunnels_listing_matches_the_tunnel_stream(cl):
    cl.login()
    assert cl.run("enable", "web", "--wait").returncode == 0
    client = Control(cl.sock, cl.pb, cl.rpc)
    try:
        with client.stream("StreamTunnels") as s:
            streamed = {}
            while len(streamed) < 5:
                u = s.next()
                streamed[u.tunnel.id] = u.tunnel
    finally:
        client.close()
    r, listed = cl.json("tunnels")
    assert r.returncode == 0, r.err
    assert [t["id"] for t in listed] == [10, 11, 12, 13, 14]
    state_name = cl.pb.Tunnel.State.Name
    for t in listed:
        m = streamed[t["id"]]
        assert (t["name"], t["type"], t["enabled"], t["state"]) == (m.name, m.type, m.enabled, state_name(m.state))
        assert t["local"] == f"{m.local_ip}:{m.local_port}"
        assert set(t) >= {"id", "name", "type", "node", "enabled", "state", "local", "remote", "up_bytes",
                          "down_bytes", "connections", "restarts", "since", "last_error"}
    web = listed[0]
    assert web["node"] == "Node A" and web["remote"] == "node-a.invalid:10080"
    assert web["state"] == "RUNNING" and web["restarts"] == 0
    assert abs(web["since"] - time.time()) < 60
    assert listed[1]["since"] is None and listed[1]["last_error"] is None

    text = cl.run("tunnels")
    assert text.returncode == 0
    lines = text.out.splitlines()
    assert lines[0].split()[:6] == ["ID", "NAME", "TYPE", "NODE", "ON", "STATE"]
    assert lines[1].split()[:7] == ["10", "web", "tcp", "Node", "A", "yes", "RUNNING"], lines[1]
    assert "\x1b[" not in text.out


def test_enable_wait_disable_and_names_that_do_not_name_one_tunnel(cl):
    cl.login()
    r = cl.run("enable", "web", "--wait=20")
    assert (r.returncode, r.out) == (0, "enabled web (10)\nrunning: web\n"), r.err
    assert cl.saved()["auto_start_tunnels"] == [10]
    assert cl.state_of("web")["state"] == "RUNNING"

    # An id works as well as a name; nothing is switched while one name is bad.
    for args, message in ((["11", "dup"], '"dup" names more than one tunnel (ids 13, 14); give the id'),
                          (["nope"], 'no tunnel "nope"')):
        r = cl.run("enable", *args)
        assert r.returncode == 1 and r.out == ""
        assert r.err.startswith(f"Error: {message}\n"), r.err
    assert cl.saved()["auto_start_tunnels"] == [10]
    r = cl.run("disable", "10")
    assert (r.returncode, r.out) == (0, "disabled web (10)\n")
    assert cl.saved()["auto_start_tunnels"] == []


def test_enable_wait_gives_up_with_the_last_problem(cl):
    cl.login()
    r = cl.run("enable", "bad", "--wait=2")
    assert r.returncode == 3, (r.out, r.err)
    assert r.err.startswith("not RUNNING after 2 s: bad (12) is "), r.err
    assert "last problem at " in r.err
    listed = cl.state_of("bad")
    assert listed["last_error"]["text"] in ("node refused the connection", "frpc 异常退出")


def test_login_from_standard_input_and_logout(cl):
    r = cl.run("login", "-", input=b"wrong-key-000000000000\n")
    assert (r.returncode, r.out, r.err) == (1, "", "Error: 访问密钥无效\n")
    r = cl.run("login", "-", input=f"  {TOKEN}\n".encode())
    assert (r.returncode, r.out) == (0, "logged in as tester\n"), r.err
    assert cl.saved()["token"] == TOKEN
    # Without a key and without a terminal there is nothing to ask.
    r = cl.run("login")
    assert r.returncode == 1 and "Usage:" in r.err and r.out == ""
    r = cl.run("logout")
    assert (r.returncode, r.out) == (0, "logged out\n")
    assert cl.json("status")[1]["logged_in"] is False


def test_login_asks_for_the_key_on_a_terminal_without_echo(cl):
    leader, follower = pty.openpty()
    proc = subprocess.Popen([str(BINARY), "login"], env={**cl.svc.env, **cl.env}, stdin=follower, stdout=follower,
                            stderr=follower)
    os.close(follower)
    seen = b""

    def read_until(marker, timeout=20):
        nonlocal seen
        deadline = time.monotonic() + timeout
        while marker not in seen:
            ready, _, _ = select.select([leader], [], [], max(0, deadline - time.monotonic()))
            assert ready, f"no {marker!r} in {seen!r}"
            try:
                seen += os.read(leader, 4096)
            except OSError:
                break
        return seen

    try:
        read_until(b"access key: ")
        os.write(leader, TOKEN.encode() + b"\n")
        read_until(b"logged in as tester")
        assert proc.wait(20) == 0
        assert TOKEN.encode() not in seen
    finally:
        if proc.poll() is None:
            proc.kill()
        os.close(leader)


def test_log_backlog_levels_and_forms(cl):
    cl.login()
    r = cl.run("log", "-n", "5")
    lines = r.out.splitlines()
    assert r.returncode == 0 and len(lines) == 5
    assert all(LINE.match(line) for line in lines), lines
    r, records = cl.json("log", "-n", "3")
    assert r.returncode == 0 and len(records) == 3
    assert set(records[0]) == {"time", "level", "category", "source", "text"}
    assert records[-1]["level"] in ("Debug", "Info", "Warn", "Error", "Fatal")
    r = cl.run("log", "--level", "warn")
    assert r.returncode == 0
    assert all(" Warn " in line or " Error " in line or " Fatal " in line or "|Error]" in line
               for line in r.out.splitlines()), r.out
    r = cl.run("log", "--level", "loud")
    assert r.returncode == 1 and r.out == "" and "unknown level" in r.err and "Usage:" in r.err


def test_log_follow_shows_only_the_named_tunnel(cl):
    cl.login()
    proc = subprocess.Popen([str(BINARY), "log", "-f", "-n", "0", "--tunnel", "web", "--json"],
                            env={**cl.svc.env, **cl.env}, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    got = []
    cond = threading.Condition()

    def read():
        for raw in proc.stdout:
            with cond:
                got.append(json.loads(raw))
                cond.notify_all()

    threading.Thread(target=read, daemon=True).start()
    try:
        # A tunnel that the filter drops comes up first; by then the stream is subscribed.
        assert cl.run("enable", "ssh", "--wait=20").returncode == 0
        started = time.monotonic()
        assert cl.run("enable", "web").returncode == 0
        with cond:
            assert cond.wait_for(lambda: got, timeout=2), "no line of web within 2 s"
        assert time.monotonic() - started < 2
        assert cl.run("enable", "web", "--wait=20").returncode == 0
        assert cl.run("disable", "ssh").returncode == 0
        with cond:
            cond.wait_for(lambda: any(g["text"] == "frpc 已退出" for g in got), timeout=1)
            sources = {g["source"] for g in got}
        assert sources <= {"Tunnel/web", "web", "隧道 web 启动成功"}, sources
    finally:
        proc.terminate()
        proc.wait(10)


def test_stop_ends_the_daemon(cl):
    r = cl.run("stop")
    assert (r.returncode, r.out) == (0, "stopped\n"), r.err
    assert cl.daemon.proc.poll() is not None
    r = cl.run("status")
    assert r.returncode == 1 and cl.sock in r.err


def test_wait_until_ready_and_its_timeout(svc, fake, sock_dir, stubs):
    cl = Client(svc, fake, str(sock_dir / "control.sock"), stubs)
    # Started before the daemon: it waits for the socket, the login and the tunnels.
    waiting = subprocess.Popen([str(BINARY), "wait", "--timeout", "60"], env={**svc.env, **cl.env},
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        cl.start()
        r = cl.run("wait", "--timeout", "1")
        assert (r.returncode, r.err) == (3, "not ready after 1 s: not logged in (NoLogin)\n")
        cl.login()
        assert cl.run("enable", "web").returncode == 0
        out, err = waiting.communicate(timeout=60)
        assert (waiting.returncode, out) == (0, b"ready\n"), err
    finally:
        if waiting.poll() is None:
            waiting.kill()
    r = cl.run("wait", "--tunnel", "ssh", "--timeout", "1")
    assert r.returncode == 3 and r.err.startswith("not ready after 1 s: ssh (11) is IDLE, disabled"), r.err
    assert cl.run("wait", "--tunnel", "web", "--timeout", "20").returncode == 0


def test_no_daemon_names_the_paths_tried(svc, tmp_path, sock_dir):
    # Another run of scripts/run on this machine may serve the default paths.
    defaults = [pathlib.Path("/run/tunlab-service/control.sock"), pathlib.Path("/tmp/tunlab-service.sock")]
    xdg = tmp_path / "xdg"
    xdg.mkdir()
    if not any(p.exists() for p in defaults):
        r = svc.run("status", env={"XDG_RUNTIME_DIR": str(xdg)})
        assert r.returncode == 1 and r.stdout == b""
        err = r.stderr.decode()
        assert err.startswith("Error: no tunlab-service daemon answers (tried /run/tunlab-service/control.sock, "
                              f"{xdg}/tunlab-service.sock, /tmp/tunlab-service.sock)\n"), err
        assert "tunlab-service --daemon" in err
    # A socket left behind by a daemon that has gone, named by the variable.
    stale = sock_dir / "stale.sock"
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(stale))
    s.close()
    for env, args in (({"TUNLAB_SERVICE_SOCK": str(stale)}, []), ({}, ["--socket", str(stale)])):
        r = svc.run("tunnels", *args, env=env)
        assert r.returncode == 1 and r.stdout == b""
        assert r.stderr.decode().startswith(f"Error: no tunlab-service daemon answers (tried {stale})\n")
    # --socket comes before the variable.
    r = svc.run("status", "--socket", str(sock_dir / "none.sock"), env={"TUNLAB_SERVICE_SOCK": str(stale)})
    assert f"(tried {sock_dir / 'none.sock'})" in r.stderr.decode()


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"), reason="needs root to run as another user")
def test_a_socket_of_another_user_is_named_as_such(cl, tmp_path):
    wd = tempfile.mkdtemp(prefix="tl-nobody-")
    os.chmod(wd, 0o777)
    os.chmod(pathlib.Path(cl.sock).parent, 0o755)  # the socket itself stays 0600
    try:
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", str(BINARY), "status",
                            "--socket", cl.sock], env={"PATH": os.environ["PATH"], "TUNLAB_SERVICE_WD": wd},
                           capture_output=True, timeout=30)
        assert r.returncode == 1 and r.stdout == b""
        assert "exists but may not be opened" in r.stderr.decode(), r.stderr
    finally:
        shutil.rmtree(wd, ignore_errors=True)


def test_colour_only_on_a_terminal_without_no_color(cl):
    cl.login()

    def on_terminal(extra_env):
        leader, follower = pty.openpty()
        proc = subprocess.Popen([str(BINARY), "tunnels"], env={**cl.svc.env, **cl.env, "TERM": "xterm", **extra_env},
                                stdout=follower, stderr=follower, stdin=subprocess.DEVNULL)
        os.close(follower)
        out = b""
        while True:
            ready, _, _ = select.select([leader], [], [], 20)
            if not ready:
                break
            try:
                chunk = os.read(leader, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        proc.wait(20)
        os.close(leader)
        return out.decode()

    assert "\x1b[" in on_terminal({})
    plain = on_terminal({"NO_COLOR": "1"})
    assert "\x1b[" not in plain and "NAME" in plain


def test_webui_prints_the_local_address_when_the_opener_cannot_be_used(svc):
    port = free_port()
    svc.wd.mkdir(parents=True, exist_ok=True)
    (svc.wd / "config.json").write_text(json.dumps({"webui_port": port, "webui_pass": "pa ss/word", "webui_host": "localhost"}))
    address = f"http://localhost:{port}/?token=pa+ss%2Fword\n"
    # In a container the opener does nothing.
    r = svc.run("webui", env={"TUNLAB_SERVICE_DOCKER": "1"})
    assert r.returncode == 0 and r.stdout.decode().endswith(address), r.stdout
    # Without xdg-open the opener fails: the address, then the failure as before.
    bare = svc.wd.parent / "bare-bin"
    bare.mkdir()
    r = svc.run("webui", env={"PATH": str(bare)}, input=b"\n")
    assert r.returncode == 1
    assert address in r.stdout.decode()
    assert r.stderr.decode().startswith("Error: 无法打开 Web UI URL")


def test_update_check_says_what_is_offered(cl):
    r = cl.run("update", "--check")
    assert r.returncode == 0, r.err
    assert r.out.startswith("installed: tunlab-service 3.1.9, frpc ") and r.out.endswith("no update is offered\n")
    # Turned off in the daemon's configuration: nothing to check.
    assert cl.run("stop").returncode == 0
    cl.start(update_interval=0)
    r = cl.run("update")
    assert (r.returncode, r.out) == (1, "")
    assert r.err == "Error: update checks are off in the daemon's configuration (update_interval)\n"
