"""The persistent restart policy and the event hooks, end to end: the daemon
logs in with a stored key against the fake tunnel service, starts the saved
tunnels with the fake frpc, and runs the hooks of its config.json."""
import calendar
import http.server
import json
import os
import re
import shutil
import sys
import tempfile
import threading
import time

import pytest

from conftest import ROOT, fake_frpc

sys.path.insert(0, str(ROOT / "tools" / "fake-service"))
from fake_client import FakeService  # noqa: E402

TOKEN = "test-token-0123456789"
CRASHING = "#fake: exit 2\n"
RUNNING = "#fake: report start\n#fake: stdout tunnel-is-up\n"


def tunnel(tid, name):
    return {"id": tid, "node": 1, "name": name, "type": "tcp", "note": "", "extra": "", "local_ip": "127.0.0.1",
            "local_port": 8080, "remote": str(10000 + tid), "status": 1, "owner": TOKEN}


@pytest.fixture
def fake(tmp_path):
    state = {
        "users": {TOKEN: {"id": 1, "name": "tester", "group": {"name": "普通用户", "level": 1}}},
        "tunnels": [tunnel(10, "web"), tunnel(11, "ssh")],
        "configs": {"10": CRASHING, "11": CRASHING},
    }
    with FakeService(tmp_path, state=state) as f:
        yield f


class Webhook:
    """A local HTTP server that records the JSON bodies posted to it."""

    def __init__(self):
        self.posts = []
        self.cond = threading.Condition()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with outer.cond:
                    outer.posts.append((self.path, dict(self.headers), json.loads(body)))
                    outer.cond.notify_all()
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/notify/secret-token"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def wait_for(self, pred, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for post in self.posts:
                    if pred(post[2]):
                        return post
                left = deadline - time.monotonic()
                assert left > 0, f"no such post; got {self.posts}"
                self.cond.wait(left)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def webhook():
    w = Webhook()
    yield w
    w.close()


@pytest.fixture
def sock():
    # Unix socket paths are short; pytest's temporary directories may not be.
    d = tempfile.mkdtemp(prefix="tl-hooks-")
    yield os.path.join(d, "control.sock")
    shutil.rmtree(d, ignore_errors=True)


def start(svc, fake, sock=None, **settings):
    svc.wd.mkdir(parents=True, exist_ok=True)
    cfg = {"token": TOKEN, "auto_start_tunnels": [10, 11]}
    cfg.update(settings)
    (svc.wd / "config.json").write_text(json.dumps(cfg))
    env = {"TUNLAB_API_ENDPOINTS": fake.endpoints_env, "TUNLAB_FRPC_PATH": str(fake_frpc()),
           "TUNLAB_SERVICE_SOCK": sock}
    return svc.start("--daemon", "--force-root", env=env, ready=True)


def recorder(path, events):
    """A command hook that appends one line per event to `path`."""
    line = '"$TUNLAB_EVENT|$TUNLAB_TUNNEL_ID|$TUNLAB_TUNNEL_NAME|$TUNLAB_MESSAGE|$TUNLAB_TIME"'
    return {"events": events, "command": ["/bin/sh", "-c", f"echo {line} >> '{path}'"]}


def recorded(path):
    if not path.exists():
        return []
    return [line.split("|") for line in path.read_text().splitlines()]


def wait_until(pred, timeout):
    deadline = time.monotonic() + timeout
    while not pred():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.05)


def count(daemon, text):
    return sum(text in line for line in list(daemon.lines))


def test_persistent_restarts_and_the_hooks_hear_of_it(svc, fake, webhook, tmp_path, sock):
    events = tmp_path / "events.txt"
    daemon = start(svc, fake, sock, tunnel_restart_policy="persistent", tunnel_restart_max_delay=10,
                   hooks=[recorder(events, ["tunnel_failing", "tunnel_running", "tunnel_disabled"]),
                          {"events": ["daemon_started", "tunnel_running"], "url": webhook.url}])
    began = time.monotonic()

    # ssh fails once, then comes up: the hook hears both, in that order.
    wait_until(lambda: any(e[0] == "tunnel_failing" and e[1] == "11" for e in recorded(events)), 15)
    fake.state(configs={"10": CRASHING, "11": RUNNING})
    wait_until(lambda: any(e[0] == "tunnel_running" for e in recorded(events)), 20)
    ssh = [e for e in recorded(events) if e[1] == "11"]
    assert [e[0] for e in ssh[:2]] == ["tunnel_failing", "tunnel_running"]
    assert ssh[0][2] == "ssh" and ssh[0][3] == "frpc 异常退出"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", ssh[0][4])

    # The same event as JSON, through the API client's way out.
    path, headers, body = webhook.wait_for(lambda b: b["event"] == "tunnel_running", 10)
    assert path == "/notify/secret-token"
    assert body["tunnel_id"] == 11 and body["tunnel_name"] == "ssh" and body["message"] == ""
    assert headers["Content-Type"] == "application/json"
    assert "Authorization" not in headers and "X-Installation-Id" not in headers
    started = webhook.wait_for(lambda b: b["event"] == "daemon_started", 1)[2]
    assert started["tunnel_id"] is None and started["tunnel_name"] is None

    # web exits at once, every time: restarted past the default's three
    # strikes, with delays that double up to the 10 s cap.
    daemon.wait_for_line("将在 ", timeout=10)
    wait_until(lambda: count(daemon, "(第 3 次重试)") == 1, 40)
    # Clients see the attempt and when the next try is due (at least 8 s away now).
    listed = svc.run("tunnels", "--json", env={"TUNLAB_SERVICE_SOCK": sock})
    assert listed.returncode == 0, listed.stderr
    web = next(t for t in json.loads(listed.stdout) if t["name"] == "web")
    assert web["enabled"] and web["attempt"] == 3
    assert 0 < web["next_try"] - time.time() <= 13, web
    table = svc.run("tunnels", env={"TUNLAB_SERVICE_SOCK": sock}).stdout.decode()
    assert "attempt 3, next try at " in table, table
    web = [line for line in daemon.lines if "Tunnel/web" in line]
    delays = [int(m.group(1)) for m in (re.search(r"将在 (\d+) 秒后重启隧道 \(第 \d+ 次重试\)", l) for l in web) if m]
    assert 4 <= delays[0] <= 6 and 8 <= delays[1] <= 12 and 8 <= delays[2] <= 12, delays
    wait_until(lambda: count(daemon, "Tunnel/web 开始加载隧道配置") >= 4, 15)
    assert time.monotonic() - began < 45
    assert count(daemon, "隧道持续启动失败") == 0
    assert not any(e[0] == "tunnel_disabled" for e in recorded(events))
    # A burst of failures of one tunnel is one run per 10 s window.
    web_failing = [e for e in recorded(events) if e[0] == "tunnel_failing" and e[1] == "10"]
    assert 1 <= len(web_failing) <= 1 + (time.monotonic() - began) / 10 + 1
    assert daemon.stop() == 0


def test_a_hanging_hook_is_killed_and_supervision_goes_on(svc, fake, tmp_path):
    fake.state(configs={"10": RUNNING, "11": RUNNING})
    events = tmp_path / "events.txt"
    pids = tmp_path / "pids"
    hang = {"events": ["daemon_started"], "command": ["/bin/sh", "-c", f"echo $$ >> '{pids}'; exec sleep 60"]}
    t0 = time.time()
    daemon = start(svc, fake, hooks=[hang, hang, recorder(events, ["tunnel_running"])])
    # Both hook slots are taken by hangs; the tunnels come up regardless.
    daemon.wait_for_line("tunnel-is-up", timeout=15)
    assert count(daemon, "已强制结束") == 0
    daemon.wait_for_line("钩子 /bin/sh 执行失败 (daemon_started): 10 秒内未结束, 已强制结束", timeout=20)
    assert time.time() - t0 >= 10
    wait_until(lambda: len(recorded(events)) == 2, 10)
    # The tunnels were RUNNING well before the hangs were cut off.
    for e in recorded(events):
        assert e[0] == "tunnel_running"
        assert calendar.timegm(time.strptime(e[4], "%Y-%m-%dT%H:%M:%SZ")) - t0 < 9
    assert sorted(e[1] for e in recorded(events)) == ["10", "11"]
    for pid in pids.read_text().split():
        wait_until(lambda: not os.path.exists(f"/proc/{pid}") or
                   open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] == "Z", 5)
    assert daemon.stop() == 0


def test_a_refused_key_and_the_daemons_start_and_stop(svc, fake, tmp_path):
    events = tmp_path / "events.txt"
    daemon = start(svc, fake, token="refused-token-0123456789",
                   hooks=[recorder(events, ["daemon_started", "login_lost", "daemon_stopping"])])
    daemon.wait_for_line("访问密钥无效, 已禁用自动登录")
    wait_until(lambda: len(recorded(events)) == 2, 10)
    assert daemon.stop() == 0
    got = [(e[0], e[1], e[3]) for e in recorded(events)]
    assert got == [("daemon_started", "", ""), ("login_lost", "", "访问密钥无效, 已禁用自动登录"),
                   ("daemon_stopping", "", "")]
