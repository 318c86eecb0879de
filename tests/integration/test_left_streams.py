"""Streams whose clients have gone: every stream holds a thread of the daemon
while it runs, so a stream that a client cancelled, or whose connection
closed, must end at once and not at its next message (a quiet state stream
gets one a minute). Counted in the daemon's threads."""
import asyncio
import os
import shutil
import tempfile
import time

import grpc
import pytest

from control_client import load_stubs
from webui_client import connect, frame, load_transport, parse, start_webui

CALLS = 200
SETTLE = 5.0  # seconds a released thread may take to go


@pytest.fixture(scope="module")
def pbs(tmp_path_factory):
    pb, rpc = load_stubs(tmp_path_factory.mktemp("stubs"))
    return pb, rpc, load_transport(tmp_path_factory.mktemp("mux"))


@pytest.fixture
def daemon(svc):
    sock_dir = tempfile.mkdtemp(prefix="tl-left-")
    sock = os.path.join(sock_dir, "control.sock")
    port, d = start_webui(svc, env={"TUNLAB_SERVICE_SOCK": sock})
    d.sock, d.port = sock, port
    yield d
    d.stop()
    shutil.rmtree(sock_dir, ignore_errors=True)


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no Threads line")


def settled(pid, at_most, timeout):
    """Waits until the daemon has at most `at_most` threads; returns the last count."""
    deadline = time.monotonic() + timeout
    while True:
        n = threads(pid)
        if n <= at_most or time.monotonic() > deadline:
            return n
        time.sleep(0.05)


def test_cancelled_grpc_streams_give_their_threads_back(daemon, pbs):
    pb, rpc, _ = pbs
    pid = daemon.proc.pid
    channel = grpc.insecure_channel(f"unix:{daemon.sock}")
    stub = rpc.TunlabServiceStub(channel)
    # The snapshot's arrival shows the call's handler is running.
    first = stub.StreamUpdate(pb.Empty())
    next(first)
    base = threads(pid)

    calls = [getattr(stub, ("StreamUpdate", "StreamTunnels", "StreamLog")[i % 3])(pb.Empty()) for i in range(CALLS)]
    for c in calls:
        next(c)
    opened = threads(pid)
    assert opened >= base + CALLS // 2, (base, opened)

    for c in calls:
        c.cancel()
    left = settled(pid, base + 10, SETTLE)
    assert left <= base + 10, f"{left} threads {SETTLE} s after cancelling (opened {opened}, base {base})"

    # The stream that stayed is still served.
    assert stub.ClearLog(pb.Empty(), timeout=10) is not None
    first.cancel()
    channel.close()


def test_closed_grpc_connections_end_their_streams(daemon, pbs):
    pb, rpc, _ = pbs
    pid = daemon.proc.pid
    base = threads(pid)
    channels = [grpc.insecure_channel(f"unix:{daemon.sock}") for _ in range(8)]
    calls = [rpc.TunlabServiceStub(ch).StreamUpdate(pb.Empty()) for ch in channels for _ in range(8)]
    for c in calls:
        next(c)
    opened = threads(pid)
    for ch in channels:
        ch.close()
    left = settled(pid, base + 10, SETTLE)
    assert left <= base + 10, f"{left} threads {SETTLE} s after closing (opened {opened}, base {base})"


def test_closed_web_ui_sockets_end_their_streams(daemon, pbs):
    _, _, mux = pbs
    pid = daemon.proc.pid
    base = threads(pid)

    async def body():
        sockets = []
        for _ in range(4):
            ws = await connect(daemon.port)
            for i in range(1, 17):
                await ws.send(frame(mux, i, ("StreamTunnels", "StreamUpdate")[i % 2]))
            seen = set()
            while len(seen) < 16:
                seen.add(parse(mux, await asyncio.wait_for(ws.recv(), 10)).id)
            sockets.append(ws)
        opened = threads(pid)
        for ws in sockets:
            await ws.close()
        return opened

    opened = asyncio.run(body())
    assert opened >= base + 32, (base, opened)
    left = settled(pid, base + 10, SETTLE)
    assert left <= base + 10, f"{left} threads {SETTLE} s after closing (opened {opened}, base {base})"
