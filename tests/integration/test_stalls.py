"""Outside parties that stall: an API that never answers, a relay whose accept
queue is full, a standard output that nobody reads, an frpc whose child keeps
its pipes. Supervision goes on meanwhile, and SIGTERM still ends the daemon
promptly and in order."""
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

from conftest import READY_LINE, ROOT, fake_frpc
from control_client import Control, load_stubs

sys.path.insert(0, str(ROOT / "tools" / "fake-service"))
from fake_client import FakeService  # noqa: E402

TOKEN = "stall-token-0123456789"
USERS = {TOKEN: {"id": 1, "name": "tester", "group": {"name": "普通用户", "level": 1}}}
STOP_LINE = "INFO Service/Logger 日志记录已停止"


@pytest.fixture(scope="module")
def stubs(tmp_path_factory):
    return load_stubs(tmp_path_factory.mktemp("stubs"))


@pytest.fixture
def sock():
    d = tempfile.mkdtemp(prefix="tl-stalls-")
    yield os.path.join(d, "control.sock")
    shutil.rmtree(d, ignore_errors=True)


class StalledPort:
    """A listening port of 127.0.0.1 that answers no connect: its accept queue
    (backlog 0) is filled first and nothing accepts."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(0)
        self.port = self.server.getsockname()[1]
        self.fillers = []
        for _ in range(64):
            c = socket.socket()
            c.setblocking(False)
            self.fillers.append(c)
            try:
                c.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            if not select.select([], [c], [], 0.3)[1]:
                self.fillers_waiting = syn_sent(self.port)
                return
        raise AssertionError("the accept queue never filled")

    def close(self):
        for c in self.fillers:
            c.close()
        self.server.close()


@pytest.fixture
def stalled_port():
    p = StalledPort()
    yield p
    p.close()


def write_config(svc, **settings):
    svc.wd.mkdir(parents=True, exist_ok=True)
    (svc.wd / "config.json").write_text(json.dumps(settings))


def stops_promptly(daemon, limit=5):
    """SIGTERM ends the daemon with status 0 well within the stop watchdog."""
    began = time.monotonic()
    daemon.proc.send_signal(signal.SIGTERM)
    code = daemon.proc.wait(12)
    took = time.monotonic() - began
    assert code == 0 and took < limit, (code, took, daemon.proc.stderr.read().decode(errors="replace"))


# ---- an API that never answers ---------------------------------------------

def test_a_stalled_api_holds_up_neither_the_ticks_nor_the_stop(svc, tmp_path, stubs, sock):
    pb, rpc = stubs
    with FakeService(tmp_path, state={"users": USERS}) as fake:
        for i in range(4):
            fake.endpoint(i, "stall")
        write_config(svc, token=TOKEN)
        daemon = svc.start("--daemon", "--force-root", ready=True, wait_for=sock,
                           env={"TUNLAB_SERVICE_SOCK": sock, "TUNLAB_API_ENDPOINTS": fake.endpoints_env})
        deadline = time.monotonic() + 10
        while not any(r["path"] == "user/info" for r in fake.requests()):
            assert time.monotonic() < deadline, "the auto-login never asked"
            time.sleep(0.05)
        # The statistics sample is handed over by the tick every second.
        client = Control(sock, pb, rpc)
        stats = client.stream("StreamStats")
        first = stats.next(timeout=5)
        for _ in range(3):
            stats.next(timeout=3)
        assert first is not None
        times = [t for t, _ in stats.arrivals]
        assert times[-1] - times[0] >= 1.5, times
        stats.cancel()
        client.close()
        stops_promptly(daemon)
        assert daemon.lines[-1].endswith(STOP_LINE), daemon.lines[-3:]


# ---- a connect that gets no answer ------------------------------------------

def test_a_stalled_update_check_connect_ends_with_the_stop(svc, stalled_port):
    # Without a key the first tick's only API call is the update check.
    write_config(svc)
    daemon = svc.start("--daemon", "--force-root", ready=True,
                       env={"TUNLAB_API_ENDPOINTS": f"http://127.0.0.1:{stalled_port.port}/v4/"})
    wait_for_syn(stalled_port)
    stops_promptly(daemon)


def test_a_stalled_relay_connect_ends_with_the_stop(svc, tmp_path, stubs, sock, stalled_port):
    pb, rpc = stubs
    with FakeService(tmp_path, state={"users": USERS}) as fake:
        write_config(svc)
        daemon = svc.start("--daemon", "--force-root", ready=True, wait_for=sock,
                           env={"TUNLAB_SERVICE_SOCK": sock, "TUNLAB_API_ENDPOINTS": fake.endpoints_env,
                                "TUNLAB_REMOTE_RELAY": f"ws://127.0.0.1:{stalled_port.port}/listen"})
        client = Control(sock, pb, rpc)
        client.call("Login", pb.LoginRequest(token=TOKEN))
        client.call("UpdateConfig", pb.ServiceConfig(remote_management=True, remote_management_key="a password"))
        daemon.wait_for_line("远程管理连接中...")
        wait_for_syn(stalled_port)
        client.close()
        stops_promptly(daemon)


def syn_sent(port):
    """Connects to the port of 127.0.0.1 that wait for an answer."""
    want = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as f:
        return sum(1 for line in f.readlines()[1:] if line.split()[2] == want and line.split()[3] == "02")


def wait_for_syn(stalled, timeout=10):
    """Waits until a connect besides the fillers' hangs on the stalled port."""
    deadline = time.monotonic() + timeout
    while syn_sent(stalled.port) <= stalled.fillers_waiting:
        assert time.monotonic() < deadline, f"no connect to port {stalled.port} under way"
        time.sleep(0.05)


# ---- a standard output that nobody reads ------------------------------------

def tunnel(id, name):
    return {"id": id, "node": 1, "name": name, "type": "tcp", "note": "", "extra": "", "local_ip": "127.0.0.1",
            "local_port": 8000 + id, "remote": str(10000 + id), "status": 1, "owner": TOKEN}


def wait_for_text(path, text, timeout=15):
    deadline = time.monotonic() + timeout
    while True:
        content = path.read_text(errors="replace") if path.exists() else ""
        if text in content:
            return content
        assert time.monotonic() < deadline, f"no {text!r} in {path.name}; its end: {content[-2000:]}"
        time.sleep(0.05)


def test_an_unread_standard_output_holds_up_neither_supervision_nor_the_stop(svc, tmp_path):
    # Far more output than a pipe holds, then a crash that must be seen at once.
    chatty = "#fake: report start\n" + ("#fake: stdout chatter " + "x" * 200 + "\n") * 1500 + "#fake: exit 3\n"
    state = {"users": USERS, "tunnels": [tunnel(10, "chatty")], "configs": {"10": chatty}}
    log_file = svc.wd / "daemon.log"
    with FakeService(tmp_path, state=state) as fake:
        write_config(svc, token=TOKEN, auto_start_tunnels=[10], log_file=str(log_file))
        env = dict(svc.env, TUNLAB_API_ENDPOINTS=fake.endpoints_env, TUNLAB_FRPC_PATH=str(fake_frpc()))
        # Standard output is a pipe that this test never reads.
        proc = subprocess.Popen([str(svc.binary), "--daemon", "--force-root"], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        try:
            content = wait_for_text(log_file, "frpc 异常退出", timeout=20)
            assert "标准输出无法及时写入" in content
            assert content.count("frpc[chatty|Info] chatter ") == 1500, "the file gets every line"
            began = time.monotonic()
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(12) == 0
            assert time.monotonic() - began < 5
            assert log_file.read_text().splitlines()[-1].endswith(STOP_LINE)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()


# ---- an frpc whose child keeps its pipes ------------------------------------

def test_an_frpc_exit_is_seen_though_its_child_keeps_the_pipes(svc, tmp_path):
    # The child holds standard output and error for 30 s after frpc has crashed.
    forking = "#fake: report start\n#fake: stdout forking\n#fake: fork-hold 30000\n#fake: stdout last words\n" \
              "#fake: exit 3\n"
    state = {"users": USERS, "tunnels": [tunnel(10, "forking")], "configs": {"10": forking}}
    log_file = svc.wd / "daemon.log"
    with FakeService(tmp_path, state=state) as fake:
        write_config(svc, token=TOKEN, auto_start_tunnels=[10], log_file=str(log_file))
        daemon = svc.start("--daemon", "--force-root", ready=True,
                           env={"TUNLAB_API_ENDPOINTS": fake.endpoints_env, "TUNLAB_FRPC_PATH": str(fake_frpc())})
        content = wait_for_text(log_file, "frpc[forking|Info] forking")
        began = time.monotonic()
        content = wait_for_text(log_file, "frpc 异常退出", timeout=10)
        assert time.monotonic() - began < 3, "the exit waited for the child"
        assert "frpc[forking|Info] last words" in content
        stops_promptly(daemon)
