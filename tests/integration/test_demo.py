"""The demo mode: its account and tunnels work with the real daemon and the
fake frpc, and its launcher starts, restarts and stops the daemon."""
import asyncio
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import urllib.parse
import urllib.request

import pytest

from conftest import BINARY, ROOT, end_process
from control_client import Control, load_stubs
from test_mux import Peer
from webui_client import connect, load_transport

sys.path.insert(0, str(ROOT / "tools" / "fake-service"))
from fake_client import FakeService  # noqa: E402

DEMO = ROOT / "tools" / "demo"
STATE = json.loads((DEMO / "demo_state.json").read_text())
FAKE_FRPC = BINARY.parent / "tools" / "fake-frpc" / "fake-frpc"


@pytest.fixture
def short_dir():
    # Unix socket paths are short; pytest's temporary directories may not be.
    d = tempfile.mkdtemp(prefix="tl-demo-")
    yield pathlib.Path(d)
    shutil.rmtree(d, ignore_errors=True)


def test_demo_account_runs_every_tunnel(svc, tmp_path, short_dir):
    pb, rpc = load_stubs(tmp_path / "stubs")
    key = next(iter(STATE["users"]))
    ids = sorted(t["id"] for t in STATE["tunnels"])
    with FakeService(tmp_path, state=STATE) as fake:
        sock = str(short_dir / "control.sock")
        env = {"TUNLAB_SERVICE_SOCK": sock, "TUNLAB_API_ENDPOINTS": fake.endpoints_env,
               "TUNLAB_FRPC_PATH": str(FAKE_FRPC)}
        svc.start("--daemon", "--force-root", env=env, wait_for=sock)
        client = Control(sock, pb, rpc)
        try:
            client.call("Login", pb.LoginRequest(token=key))
            with client.stream("StreamTunnels") as tunnels, client.stream("StreamStats") as stats:
                for tid in ids:
                    client.call("UpdateTunnel", pb.TunnelUpdate(action=pb.TunnelUpdate.Action.Value("Update"),
                                                                tunnel=pb.Tunnel(id=tid, enabled=True)))
                running = set()
                while running != set(ids):
                    u = tunnels.wait_for(lambda u: u.tunnel.state == pb.Tunnel.State.Value("RUNNING"), timeout=20)
                    running.add(u.tunnel.id)
                stats.wait_for(lambda s: all(t in s.tunnels and s.tunnels[t].total_dl > 0 for t in ids), timeout=20)
        finally:
            client.close()


class Launcher:
    def __init__(self, wd, port):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(DEMO / "demo.py"), "--machine", "--fresh", "--build", str(BINARY.parent),
             "--wd", str(wd), "--webui-port", str(port), "--relay-port", str(free_port())],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    def event(self):
        line = self.proc.stdout.readline()
        assert line, f"launcher ended with status {self.proc.wait()}"
        return json.loads(line)

    def command(self, cmd):
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()
        return self.event()

    def close(self):
        # Asked to stop, the launcher stops the daemon and its stand-ins; a
        # kill would leave them running.
        end_process(self.proc, 30)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def test_launcher_starts_restarts_and_stops_the_daemon(tmp_path):
    port = free_port()
    launcher = Launcher(tmp_path / "wd", port)
    try:
        ready = launcher.event()
        assert ready["event"] == "ready", ready
        cfg = json.loads(pathlib.Path(ready["config"]).read_text())
        assert (cfg["webui_host"], cfg["webui_port"]) == ("localhost", port)
        assert len(cfg["webui_pass"]) >= 8 and cfg["webui_pass"] == ready["password"]
        assert urllib.parse.parse_qs(urllib.parse.urlsplit(ready["url"]).query) == {"token": [ready["password"]]}
        assert ready["access_key"] in STATE["users"]
        with urllib.request.urlopen(ready["url"], timeout=10) as resp:
            assert resp.status == 200 and b"<html" in resp.read().lower()
        # The control socket is served too, for the client commands the demo prints.
        client = subprocess.run([str(BINARY), "status", "--json", "--socket", ready["socket"]], capture_output=True,
                                env={**os.environ, "TUNLAB_SERVICE_WD": str(tmp_path / "client-wd")}, timeout=30)
        assert client.returncode == 3 and json.loads(client.stdout)["working_dir"] == str(tmp_path / "wd"), client

        assert launcher.command("stop-daemon") == {"event": "stopped"}
        assert not listening(port)
        started = launcher.command("start-daemon")
        assert started["event"] == "started" and started["password"] == ready["password"]
        assert listening(port)

        daemon_pid = started["daemon_pid"]
        launcher.proc.stdin.close()  # the end of the commands stops everything
        assert launcher.proc.wait(30) == 0
        with pytest.raises(ProcessLookupError):
            os.kill(daemon_pid, 0)
        assert not listening(port)
    finally:
        launcher.close()


def test_a_second_demo_on_a_running_ones_directory_is_refused_before_touching_it(tmp_path):
    wd = tmp_path / "wd"
    first = Launcher(wd, free_port())
    try:
        assert first.event()["event"] == "ready"
        before = {p: p.stat().st_mtime_ns for p in wd.rglob("*") if p.is_file()}
        assert wd / "config.json" in before
        second = Launcher(wd, free_port())  # with --fresh, which would empty the directory
        try:
            refused = second.event()
            assert refused["event"] == "failed" and "in use by a running demo" in refused["reason"], refused
            assert second.proc.wait(30) == 1
        finally:
            second.close()
        assert (wd / "config.json").exists()
        assert first.command("stop-daemon") == {"event": "stopped"}
    finally:
        first.close()
    # Once the first has gone, the directory is free again.
    again = Launcher(wd, free_port())
    try:
        assert again.event()["event"] == "ready"
    finally:
        again.close()


def test_demo_update_installs_the_newer_frpc_and_the_daemon_comes_back(tmp_path):
    pb, _ = load_stubs(tmp_path / "stubs")
    mux = load_transport(tmp_path / "stubs")
    status = pb.SoftwareUpdate.Status.Value
    port = free_port()
    launcher = Launcher(tmp_path / "wd", port)

    async def session(password, body):
        ws = await connect(port, password=password)
        try:
            return await body(Peer(ws, mux))
        finally:
            await ws.close()

    def state(m):
        u = pb.StateUpdate()
        u.ParseFromString(m.payload)
        return u.update if u.HasField("update") else None

    async def update_and_confirm(p):
        await p.call(1, "StreamUpdate")
        first = state(await p.next_for(1))
        assert first.status == status("NoUpdate") and first.frpc_version == "0.51.0-orvex-10"
        await p.call(2, "CheckUpdate")
        while True:
            u = state(await p.next_for(1, timeout=20))
            if u is not None and u.status == status("Ready"):
                break
        assert "Demo release" in u.release_note
        await p.call(3, "ConfirmUpdate")
        reply = await p.next_for(3, timeout=20)
        assert reply.service_code == "OK", reply

    async def new_version(p):
        await p.call(1, "StreamUpdate")
        return state(await p.next_for(1)).frpc_version

    try:
        ready = launcher.event()
        assert ready["event"] == "ready", ready
        asyncio.run(session(ready["password"], update_and_confirm))
        assert launcher.event() == {"event": "updated"}
        started = launcher.event()
        assert started["event"] == "started", started
        assert asyncio.run(session(started["password"], new_version)) == "0.52.0-orvex-1"
        launcher.proc.stdin.close()  # stops the daemon and the stand-ins
        assert launcher.proc.wait(30) == 0
    finally:
        launcher.close()
