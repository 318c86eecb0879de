"""Mux frames over the Web UI's authenticated WebSocket, against the running
daemon and the fake tunnel service: replies per call number, the transport's
own errors, and what gets no reply at all."""
import asyncio
import sys

import pytest

from conftest import ROOT
from control_client import load_stubs
from webui_client import connect, frame, load_transport, parse, start_webui

sys.path.insert(0, str(ROOT / "tools" / "fake-service"))
from fake_client import FakeService  # noqa: E402

TOKEN = "test-token-0123456789"
CLOSE, DATA = 2, 4


@pytest.fixture(scope="session")
def pbs(tmp_path_factory):
    pb, _ = load_stubs(tmp_path_factory.mktemp("stubs"))
    return pb, load_transport(tmp_path_factory.mktemp("mux"))


@pytest.fixture
def webui(svc, tmp_path):
    state = {"users": {TOKEN: {"id": 1, "name": "tester", "group": {"name": "普通用户", "level": 1}}},
             "tunnels": [], "configs": {}}
    with FakeService(tmp_path, state=state) as fake:
        port, _ = start_webui(svc, env={"TUNLAB_API_ENDPOINTS": fake.endpoints_env})
        yield port


class Peer:
    """An authenticated socket whose replies are sorted by call number."""

    def __init__(self, ws, mux):
        self.ws, self.mux = ws, mux

    async def call(self, id, method, payload=b"", **kw):
        await self.ws.send(frame(self.mux, id, method, payload, **kw))

    async def next(self, timeout=5):
        return parse(self.mux, await asyncio.wait_for(self.ws.recv(), timeout))

    async def next_for(self, id, timeout=5):
        while True:
            m = await self.next(timeout)
            if m.id == id:
                return m

    async def quiet(self, id, seconds=0.5):
        """Asserts that nothing arrives for `id` within `seconds`."""
        try:
            while True:
                m = await self.next(seconds)
                assert m.id != id, m
        except asyncio.TimeoutError:
            pass


def run(port, mux, body):
    async def go():
        ws = await connect(port)
        try:
            await body(Peer(ws, mux))
        finally:
            await ws.close()
    asyncio.run(go())


def test_unary_calls_and_transport_errors(webui, pbs):
    pb, mux = pbs

    async def body(p):
        await p.call(1, "Login", pb.LoginRequest(token=TOKEN).SerializeToString())
        reply = await p.next_for(1, timeout=10)
        assert (reply.ctl, reply.service_code, reply.payload) == (6, "OK", b"")
        await p.quiet(1)

        await p.call(2, "Login", service="OtherService")
        reply = await p.next_for(2)
        assert (reply.ctl, reply.service_code, reply.method_message) == (
            CLOSE, "InvalidArgument", "unknown service OtherService")

        await p.call(3, "Nope")
        reply = await p.next_for(3)
        assert (reply.ctl, reply.service_code, reply.method_message) == (CLOSE, "Unimplemented", "unknown method Nope")

        # Call number 0: failures get no reply, successes do.
        await p.call(0, "Nope")
        await p.call(0, "ClearLog")
        reply = await p.next()
        assert (reply.id, reply.ctl, reply.service_code) == (0, 6, "OK")

        # Not a Mux: an error only when a call number could be read first.
        await p.ws.send(b"\x10\x07\x1a\xff")  # id 7, then a truncated payload
        reply = await p.next_for(7)
        assert reply.ctl == CLOSE and reply.service_code == "InvalidArgument"
        assert reply.method_message.startswith("failed to unmarshal mux: ")
        await p.ws.send(b"\x1a\xff")
        await p.call(8, "ClearLog")
        assert (await p.next()).id == 8

    run(webui, mux, body)


def test_streams_keep_running_past_a_client_close(webui, pbs):
    pb, mux = pbs

    async def body(p):
        await p.call(5, "StreamLog")
        first = await p.next_for(5)
        assert (first.ctl, first.service_code) == (DATA, "OK")
        await p.call(5, "StreamLog", ctl=mux.Mux.Close)
        refused = await p.next()
        while refused.ctl == DATA:  # backlog still arriving
            refused = await p.next()
        assert (refused.id, refused.ctl, refused.service_code, refused.method_message) == (
            5, CLOSE, "InvalidArgument", "invalid mux ctl")
        # A login writes log lines, which the stream still delivers.
        await p.call(6, "Login", pb.LoginRequest(token=TOKEN).SerializeToString())
        while True:
            m = await p.next(10)
            if m.id == 5:
                assert m.ctl == DATA
                entry = pb.Log()
                entry.ParseFromString(m.payload)
                break

    run(webui, mux, body)


def test_requests_beyond_the_receive_limit_are_refused_and_the_socket_goes_on(webui, pbs):
    pb, mux = pbs

    async def body(p):
        padded = b"\x0a\x84\x80\x80\x02" + b"x" * (4 * 1024 * 1024 + 4)  # an Empty with 4 MiB + 4 unknown bytes
        await p.call(9, "StreamTunnels", padded)
        reply = await p.next_for(9)
        assert (reply.ctl, reply.service_code, reply.method_message) == (
            CLOSE, "ResourceExhausted", "received message larger than max (4194313 vs. 4194304)")
        await p.call(10, "ClearLog")
        assert (await p.next_for(10)).service_code == "OK"

    run(webui, mux, body)
