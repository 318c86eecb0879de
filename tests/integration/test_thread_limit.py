"""The daemon under a pids limit (a cgroup's pids.max) that leaves no room for
another thread: Web UI sockets, Mux calls and gRPC calls that need one are
refused, the daemon goes on, and once there is room again everything works.
Needs a writable cgroup v1 pids hierarchy (root in a container has one);
skipped elsewhere."""
import asyncio
import os
import pathlib
import sys
import tempfile
import uuid

import grpc
import pytest
import websockets

from conftest import ROOT
from control_client import Control, load_stubs
from webui_client import connect, frame, load_transport, parse, start_webui

sys.path.insert(0, str(ROOT / "tools" / "fake-service"))
from fake_client import FakeService  # noqa: E402

PIDS = pathlib.Path("/sys/fs/cgroup/pids")
CLOSE = 2


@pytest.fixture
def cgroup(svc):
    group = PIDS / f"tunlab-test-{uuid.uuid4().hex[:12]}"
    try:
        group.mkdir()
    except OSError as e:
        pytest.skip(f"no writable pids cgroup: {e}")
    yield group
    svc.close()  # the group must be empty to go
    group.rmdir()


@pytest.fixture(scope="session")
def pbs(tmp_path_factory):
    pb, rpc = load_stubs(tmp_path_factory.mktemp("stubs"))
    return pb, rpc, load_transport(tmp_path_factory.mktemp("mux"))


def threads(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Threads:"):
            return int(line.split()[1])
    raise AssertionError("no Threads line")


def test_work_without_a_thread_is_refused_and_the_daemon_goes_on(svc, tmp_path, cgroup, pbs):
    pb, rpc, mux = pbs
    # The daemon joins the group before it starts its first thread.
    wrapper = tmp_path / "in-cgroup"
    wrapper.write_text(f'#!/bin/sh\necho $$ > {cgroup}/cgroup.procs && exec {svc.binary} "$@"\n')
    wrapper.chmod(0o755)
    svc.binary = wrapper
    sock = os.path.join(tempfile.mkdtemp(prefix="tl-pids-"), "control.sock")
    with FakeService(tmp_path, state={"users": {}, "tunnels": [], "configs": {}}) as fake:
        port, daemon = start_webui(svc, env={"TUNLAB_API_ENDPOINTS": fake.endpoints_env, "TUNLAB_SERVICE_SOCK": sock})
        pid = daemon.proc.pid

        async def under_the_limit():
            ws = await connect(port)
            # Answered: the socket has been handed over, and the call's
            # thread lingers for the next call.
            await ws.send(frame(mux, 100, "ClearLog"))
            assert parse(mux, await asyncio.wait_for(ws.recv(), 10)).service_code == "OK"
            # Below what runs: threads that end (the lingering one among
            # them) make no room for new ones.
            (cgroup / "pids.max").write_text(f"{threads(pid) - 4}\n")
            # Streams hold their threads: the lingering thread may take one,
            # the others find none. Each gets its first frame.
            calls = 3
            for i in range(1, calls + 1):
                await ws.send(frame(mux, i, "StreamLog"))
            first = {}
            while len(first) < calls:
                m = parse(mux, await asyncio.wait_for(ws.recv(), 10))
                first.setdefault(m.id, m)
            refused = [m for m in first.values() if m.ctl == CLOSE]
            assert len(refused) >= calls - 1, list(first.values())
            for m in refused:
                assert (m.service_code, m.method_message) == (
                    "ResourceExhausted", "cannot start a thread: Resource temporarily unavailable")
            refused_calls = len(refused)
            refused_sockets = 0
            for _ in range(10):
                try:
                    other = await connect(port)
                    await other.send(frame(mux, 1, "ClearLog"))
                    await asyncio.wait_for(other.recv(), 10)
                    await other.close()
                except websockets.ConnectionClosed:  # the hand-over found no thread
                    refused_sockets += 1
            await ws.close()
            return refused_calls, refused_sockets

        refused_calls, refused_sockets = asyncio.run(under_the_limit())
        assert refused_calls > 0 and refused_sockets > 0, (refused_calls, refused_sockets)

        # gRPC's own pool answers what it has no thread for; it does not abort.
        control = Control(sock, pb, rpc)
        try:
            for _ in range(5):
                try:
                    control.call("ClearLog", timeout=10)
                except grpc.RpcError as e:
                    assert e.code() == grpc.StatusCode.RESOURCE_EXHAUSTED, e
        finally:
            control.close()
        assert daemon.proc.poll() is None, daemon.lines[-20:]

        (cgroup / "pids.max").write_text("max\n")

        async def with_room():
            ws = await connect(port)
            await ws.send(frame(mux, 99, "ClearLog"))
            m = parse(mux, await asyncio.wait_for(ws.recv(), 10))
            await ws.close()
            return m

        m = asyncio.run(with_room())
        assert (m.id, m.service_code) == (99, "OK"), m
        errors = [line for line in daemon.lines if " Error " in line]
        assert any("无法接受 WebSocket 连接" in line for line in errors), errors
        assert any("无法处理控制调用" in line for line in errors), errors
        assert daemon.stop() == 0, daemon.lines[-20:]
