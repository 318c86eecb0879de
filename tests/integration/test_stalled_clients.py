"""Clients that misbehave on the control transports: streams opened and never
read (over gRPC and over the Web UI), a Web UI client that shuts the daemon
down while it streams, and a flood of calls on one Mux connection. The daemon
must go on serving everybody else, keep its tunnels on schedule and stop
cleanly."""
import asyncio
import os
import shutil
import signal
import sys
import tempfile
import time
import types

import grpc
import pytest

from conftest import ROOT, fake_frpc
from control_client import Control, load_stubs
from webui_client import connect, frame, load_transport, parse, stalled_socket, start_webui

sys.path.insert(0, str(ROOT / "tools" / "fake-service"))
from fake_client import FakeService  # noqa: E402

TOKEN = "test-token-0123456789"
CLOSE, DATA, DATA_CLOSE = 2, 4, 6
STOP_LINE = "INFO Service/Logger 日志记录已停止"

# "steady" logs a numbered tick every half second for longer than the test
# runs; "crashy" floods the log with long lines, then exits with an error,
# so that it is restarted 5 s later again and again.
TICKS = 120
STEADY_FRPC = "#fake: report start\n#fake: traffic\n" + "".join(
    f"#fake: stdout tick {i}\n#fake: sleep 500\n" for i in range(TICKS))
CRASHY_FRPC = "#fake: report start\n" + ("#fake: stdout noise " + "x" * 200 + "\n") * 200 + \
    "#fake: sleep 1500\n#fake: exit 3\n"
RESTART_DELAY = 5.0  # 50 main-loop ticks


@pytest.fixture(scope="session")
def pbs(tmp_path_factory):
    pb, rpc = load_stubs(tmp_path_factory.mktemp("stubs"))
    return pb, rpc, load_transport(tmp_path_factory.mktemp("mux"))


@pytest.fixture
def running(svc, tmp_path, pbs):
    """A daemon with its gRPC socket and Web UI, logged in with two running tunnels."""
    state = {"users": {TOKEN: {"id": 1, "name": "tester", "group": {"name": "普通用户", "level": 1}}},
             "tunnels": [tunnel(10, "steady"), tunnel(11, "crashy")],
             "configs": {"10": STEADY_FRPC, "11": CRASHY_FRPC}}
    sock_dir = tempfile.mkdtemp(prefix="tl-stall-")
    sock = os.path.join(sock_dir, "control.sock")
    with FakeService(tmp_path, state=state) as fake:
        env = {"TUNLAB_SERVICE_SOCK": sock, "TUNLAB_API_ENDPOINTS": fake.endpoints_env,
               "TUNLAB_FRPC_PATH": str(fake_frpc())}
        log_file = svc.wd / "daemon.log"
        port, daemon = start_webui(svc, env=env, token=TOKEN, auto_start_tunnels=[10, 11],
                                   log_file=str(log_file))
        yield types.SimpleNamespace(port=port, daemon=daemon, sock=sock, log_file=log_file, pbs=pbs)
        daemon.stop()
    shutil.rmtree(sock_dir, ignore_errors=True)


def tunnel(id, name):
    return {"id": id, "node": 1, "name": name, "type": "tcp", "note": "", "extra": "", "local_ip": "127.0.0.1",
            "local_port": 8000 + id, "remote": str(10000 + id), "status": 1, "owner": TOKEN}


def stalled_grpc(sock, pb, rpc):
    """Streams opened over a connection with small flow-control windows and never read."""
    channel = grpc.insecure_channel(f"unix:{sock}", options=[("grpc.http2.lookahead_bytes", 16384),
                                                             ("grpc.http2.bdp_probe", 0)])
    stub = rpc.TunlabServiceStub(channel)
    calls = [getattr(stub, m)(pb.Empty()) for m in ("StreamLog", "StreamTunnels", "StreamStats")]
    return channel, calls


def max_gap(times, end):
    return max(b - a for a, b in zip(times, times[1:] + [end]))


def test_clients_that_never_read_hold_up_nobody(running):
    pb, rpc, mux = running.pbs
    up = pb.Tunnel.State.Value("RUNNING")
    healthy = Control(running.sock, pb, rpc)
    log, tunnels = healthy.stream("StreamLog"), healthy.stream("StreamTunnels")
    tunnels.wait_for(lambda u: u.tunnel.id == 11 and u.tunnel.state == up, timeout=20)

    channel, _calls = stalled_grpc(running.sock, pb, rpc)
    web = stalled_socket(running.port, [frame(mux, i, m) for i, m in
                                       enumerate(("StreamLog", "StreamTunnels", "StreamStats"), 1)])
    stalled_at = time.monotonic()
    time.sleep(22)
    end = time.monotonic()

    # Every tick of the steady tunnel reaches the healthy client, none late.
    ticks = [(t, int(m.data.split()[1])) for t, m in list(log.arrivals)
             if t > stalled_at + 1 and m.source == "steady" and m.data.startswith("tick ")]
    assert ticks, "no tick reached the healthy client"
    numbers = [n for _, n in ticks]
    assert numbers == list(range(numbers[0], numbers[0] + len(numbers))), numbers
    assert max_gap([t for t, _ in ticks], end) < 3

    # Each crash of the other tunnel is followed by its restart, on time.
    crashes = [t for t, m in list(log.arrivals)
               if t > stalled_at and m.source == "Tunnel/crashy" and m.data == "frpc 异常退出"]
    restarts = [t for t, u in list(tunnels.arrivals) if u.tunnel.id == 11 and u.tunnel.state == up]
    assert len(crashes) >= 2, crashes
    for crashed in crashes:
        if crashed > end - RESTART_DELAY - 3:
            continue
        back = [t - crashed for t in restarts if t > crashed]
        assert back and RESTART_DELAY - 1 <= back[0] <= RESTART_DELAY + 3, back[:1]

    # SIGTERM still ends it promptly and in order.
    stop_at = time.monotonic()
    running.daemon.proc.send_signal(signal.SIGTERM)
    assert running.daemon.proc.wait(10) == 0
    took = time.monotonic() - stop_at
    lines = running.log_file.read_text().splitlines()
    # The usual stop takes well under a second; the stop once waited here
    # for gRPC's library shutdown (a 10 s poll that covered a full socket).
    assert took < 5, lines[-15:]
    assert lines[-1].endswith(STOP_LINE), lines[-3:]
    assert "frpc[steady|Info] fake-frpc: stopping" in lines
    web.close()
    channel.close()
    healthy.close()


def test_shutdown_from_the_web_ui_is_answered_and_ends_its_streams(svc, pbs):
    _, _, mux = pbs
    port, daemon = start_webui(svc)

    async def body():
        ws = await connect(port)
        for i, method in ((1, "StreamLog"), (2, "StreamTunnels")):
            await ws.send(frame(mux, i, method))
        last = {}
        while set(last) != {1, 2}:
            m = parse(mux, await asyncio.wait_for(ws.recv(), 5))
            last[m.id] = (m.ctl, m.service_code)
        await ws.send(frame(mux, 9, "Shutdown"))
        try:
            while True:
                m = parse(mux, await asyncio.wait_for(ws.recv(), 10))
                last[m.id] = (m.ctl, m.service_code)
        except Exception:  # the daemon closes the socket as it goes
            pass
        return last

    last = asyncio.run(body())
    assert last == {1: (CLOSE, "OK"), 2: (CLOSE, "OK"), 9: (DATA_CLOSE, "OK")}
    assert daemon.proc.wait(10) == 0


def test_a_flood_of_calls_on_one_connection_is_answered(svc, pbs):
    _, _, mux = pbs
    port, daemon = start_webui(svc)
    count = 5000

    async def body():
        ws = await connect(port)
        answers = {}

        async def read():
            while len(answers) < count:
                m = parse(mux, await ws.recv())
                answers.setdefault(m.id, []).append((m.ctl, m.service_code))

        reader = asyncio.create_task(read())
        for i in range(1, count + 1):
            await ws.send(frame(mux, i, "ClearLog"))
        await asyncio.wait_for(reader, 30)
        await ws.send(frame(mux, count + 1, "ClearLog"))
        later = parse(mux, await asyncio.wait_for(ws.recv(), 5))
        await ws.close()
        return answers, later

    answers, later = asyncio.run(body())
    assert sorted(answers) == list(range(1, count + 1))
    kinds = {a for replies in answers.values() for a in replies}
    assert all(len(replies) == 1 for replies in answers.values())
    assert kinds <= {(DATA_CLOSE, "OK"), (CLOSE, "ResourceExhausted")}, kinds
    assert (later.id, later.ctl, later.service_code) == (count + 1, DATA_CLOSE, "OK")
    assert daemon.proc.poll() is None
