"""The local stand-in of the remote-management relay and the controller
library, without the daemon: a websockets client plays the daemon's link and
its side of the challenge (with PyNaCl), so the relay's pairing, forwarding,
refusals and records can be checked on their own."""
import asyncio
import hashlib
import hmac
import http.client
import json
import os
import subprocess
import sys
import time
import urllib.error
import urllib.parse

import nacl.secret
import pyotp
import pytest
import websockets

from conftest import BINARY, ROOT
from control_client import load_stubs

sys.path.insert(0, str(ROOT / "tools" / "fake-relay"))
from controller import CallError, ControllerError, FakeRelay, RemoteController  # noqa: E402

SUBPROTOCOL = "tunlab-remote-mgmt-v2"
TOKEN = "relay-access-key"
KEY = bytes(range(32))
AUTH, NEW, CLOSE, DATA = 0, 1, 2, 4


@pytest.fixture(scope="module")
def pbs(tmp_path_factory):
    pb, _ = load_stubs(tmp_path_factory.mktemp("stubs"))
    import transport_pb2
    return pb, transport_pb2


@pytest.fixture
def relay(tmp_path):
    with FakeRelay(tmp_path, tokens=[TOKEN, "second-key"]) as r:
        yield r


def upgrade_answer(relay, headers):
    """Status and body of an upgrade request to /listen that is refused."""
    conn = http.client.HTTPConnection("127.0.0.1", relay.info["port"], timeout=5)
    base = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
            "Sec-WebSocket-Version": "13"}
    conn.request("GET", "/listen", headers={**base, **headers})
    r = conn.getresponse()
    out = r.status, r.read().decode()
    conn.close()
    return out


async def daemon_link(relay, token=TOKEN, identifier="host-1"):
    return await websockets.connect(
        relay.info["listen_url"], subprotocols=[SUBPROTOCOL],
        extra_headers={"Authorization": f"Bearer {token}", "X-Tunlab-Identifier": identifier,
                       "User-Agent": "tunlab-service/1.2.3"})


async def recv(ws, timeout=5):
    return await asyncio.wait_for(ws.recv(), timeout)


async def closed_with(ws, timeout=5):
    """(code, reason) of the close the relay sends."""
    with pytest.raises(websockets.ConnectionClosed) as e:
        while True:
            await recv(ws, timeout)
    return e.value.code, e.value.reason


def test_refusals_and_bearer_check(relay):
    ok = {"Authorization": f"Bearer {TOKEN}", "Sec-WebSocket-Protocol": SUBPROTOCOL}
    cases = [
        ({"Sec-WebSocket-Protocol": SUBPROTOCOL}, 401, "invalid access key"),
        ({**ok, "Authorization": "Bearer someone-else"}, 401, "invalid access key"),
        ({**ok, "Authorization": TOKEN}, 401, "invalid access key"),  # not a bearer token
        ({"Authorization": f"Bearer {TOKEN}"}, 400, "unsupported subprotocol"),
        ({**ok, "Sec-WebSocket-Protocol": "tunlab-remote-mgmt-v1"}, 400, "unsupported subprotocol"),
    ]
    for headers, status, body in cases:
        assert upgrade_answer(relay, headers) == (status, body), headers

    relay.refuse(503, "maintenance", times=2)
    assert upgrade_answer(relay, ok) == (503, "maintenance")
    assert upgrade_answer(relay, ok) == (503, "maintenance")
    relay.refuse(401, "key revoked")
    assert upgrade_answer(relay, ok) == (401, "key revoked")
    relay.refuse(0)

    async def accepted():
        ws = await daemon_link(relay)
        assert ws.subprotocol == SUBPROTOCOL
        await ws.close()
    asyncio.run(accepted())

    attempts = relay.attempts()
    assert [a["status"] for a in attempts] == [401, 401, 401, 400, 400, 503, 503, 401, 101]
    assert [a["link"] for a in attempts][-2:] == [None, 1]
    last = attempts[-1]
    assert (last["user_agent"], last["identifier"], last["token"], last["protocols"]) == (
        "tunlab-service/1.2.3", "host-1", TOKEN, [SUBPROTOCOL])
    assert all(a["monotonic"] <= b["monotonic"] for a, b in zip(attempts, attempts[1:]))
    assert abs(last["time"] - time.time()) < 60

    relay.reset()
    assert relay.attempts() == [] and relay.state()["links"] == 1


def test_pairing_forwarding_and_replacement(relay):
    async def go():
        daemon = await daemon_link(relay)
        first = await websockets.connect(relay.info["control"] + "?token=" + TOKEN)
        assert await recv(daemon) == "NEW"
        assert relay.state()["controller"]

        big = os.urandom(200_000)
        await first.send(b"\x00\x01from-controller")
        assert await recv(daemon) == b"\x00\x01from-controller"
        await daemon.send(big)
        assert await recv(first) == big
        await first.send("RESET")  # text goes to the daemon as it is
        assert await recv(daemon) == "RESET"

        # A newer controller takes over: the older one is closed, the daemon
        # sees NEW again (no RESET in between), and only the newer one gets
        # the daemon's messages.
        second = await websockets.connect(relay.info["control"] + "?token=" + TOKEN)
        assert await closed_with(first) == (1000, "replaced by a newer controller")
        assert await recv(daemon) == "NEW"
        await daemon.send(b"to-second")
        assert await recv(second) == b"to-second"
        await second.close()
        assert await recv(daemon) == "RESET"
        assert not relay.state()["controller"]

        stranger = await websockets.connect(relay.info["control"] + "?token=second-key")
        assert await closed_with(stranger) == (4404, "daemon not connected")

        # A newer link with the same key replaces the older one, and the
        # controller of the older one learns that its daemon went away.
        third = await websockets.connect(relay.info["control"] + "?token=" + TOKEN)
        assert await recv(daemon) == "NEW"
        newer = await daemon_link(relay, identifier="host-2")
        assert await closed_with(daemon) == (1000, "replaced by a newer connection")
        assert await closed_with(third) == (1001, "daemon gone: 1000 replaced by a newer connection")
        state = relay.wait(lambda s: s["link"] == 2)
        assert (state["connected"], state["links"], state["daemons"]) == (True, 2, [TOKEN])
        await newer.close()
        relay.wait(lambda s: not s["connected"])
        assert [(l["link"], l["identifier"], l["end"]) for l in relay.links()] == [
            (1, "host-1", "replaced"), (2, "host-2", "daemon-close")]

    asyncio.run(go())


def test_admin_send_close_drop_and_received(relay):
    async def go():
        with pytest.raises(urllib.error.HTTPError) as e:
            relay.send("nobody")
        assert e.value.code == 404

        daemon = await daemon_link(relay)
        ctl = await websockets.connect(relay.info["control"] + "?token=" + TOKEN)
        assert await recv(daemon) == "NEW"
        relay.send("UNKNOWN-COMMAND")
        relay.send(b"\xff\x00\x10")
        assert [await recv(daemon), await recv(daemon)] == ["UNKNOWN-COMMAND", b"\xff\x00\x10"]
        await daemon.send("hello")
        await daemon.send(b"\x01\x02")
        assert await recv(ctl) == b"\x01\x02"  # text from the daemon stays with the relay

        relay.close_daemon(1008, "access key revoked")
        assert await closed_with(daemon) == (1008, "access key revoked")
        assert await closed_with(ctl) == (1001, "daemon gone: 1008 access key revoked")
        relay.wait(lambda s: not s["connected"])

        # The daemon closes on its own, then a link is cut without a close frame.
        daemon = await daemon_link(relay)
        await daemon.close(4000, "going away")
        relay.wait(lambda s: not s["connected"])
        daemon = await daemon_link(relay)
        relay.wait(lambda s: s["connected"])
        relay.drop()
        code, _ = await closed_with(daemon)
        assert code == 1006  # no close frame came
        relay.wait(lambda s: not s["connected"])

        got = [(r["link"], r["type"], r["hex"], r.get("code"), r.get("reason")) for r in relay.received()]
        assert got == [
            (1, "text", b"hello".hex(), None, None),
            (1, "binary", "0102", None, None),
            (1, "close", (1008).to_bytes(2, "big").hex() + b"access key revoked".hex(), 1008, "access key revoked"),
            (2, "close", (4000).to_bytes(2, "big").hex() + b"going away".hex(), 4000, "going away"),
        ]
        assert [l["end"] for l in relay.links()] == ["relay-close", "daemon-close", "dropped"]
        relay.reset()
        assert relay.received() == []

    asyncio.run(go())


class DaemonSide:
    """The daemon's end of the remote session: seals and opens Mux frames
    with the key and answers calls from a table."""

    def __init__(self, ws, mux, key=KEY):
        self.ws, self.mux, self.box = ws, mux, nacl.secret.SecretBox(key)

    async def send(self, **fields):
        await self.ws.send(bytes(self.box.encrypt(self.mux.Mux(**fields).SerializeToString())))

    async def recv(self):
        """The next frame; None when the relay says the controller left."""
        data = await recv(self.ws)
        if data == "RESET":
            return None
        m = self.mux.Mux()
        m.ParseFromString(self.box.decrypt(data))
        return m

    async def challenge(self, mode, payload, answered=True):
        """Sends the challenge once a controller attaches; returns its answer."""
        assert await recv(self.ws) == "NEW"
        await self.send(ctl=AUTH, id=0, payload=payload, service_code=mode)
        return await self.recv() if answered else None


def test_nonce_challenge_and_calls_through_the_library(relay, pbs):
    pb, mux = pbs
    tunnels = [pb.TunnelUpdate(action=pb.TunnelUpdate.Add, tunnel=pb.Tunnel(id=i, name=f"t{i}")) for i in (10, 11)]

    async def serve(side):
        """Answers calls until the controller goes: unary ones with Data+Close,
        StreamTunnels with two messages, anything else with Unimplemented."""
        seen = []
        while True:
            m = await side.recv()
            if m is None:
                return seen
            if m.ctl != NEW:
                continue
            seen.append((m.id, m.method_message, m.payload))
            if m.method_message == "UpdateTunnel":
                reply = pb.TunnelUpdate(action=pb.TunnelUpdate.Update, tunnel=pb.Tunnel(id=99))
                await side.send(ctl=DATA | CLOSE, id=m.id, service_code="OK", payload=reply.SerializeToString())
            elif m.method_message == "StreamTunnels":
                for t in tunnels:
                    await side.send(ctl=DATA, id=m.id, service_code="OK", payload=t.SerializeToString())
                await side.send(ctl=CLOSE, id=m.id, service_code="OK")
            else:
                await side.send(ctl=CLOSE, id=m.id, service_code="Unimplemented",
                                method_message=f"unknown method {m.method_message}")

    async def go():
        side = DaemonSide(await daemon_link(relay), mux)
        nonce = os.urandom(24)
        ctl = RemoteController(relay.info["listen"], TOKEN, KEY)  # the base URL finds /control
        connecting = asyncio.ensure_future(ctl.connect())
        answer = await side.challenge("nonce", nonce)
        assert (answer.ctl, answer.id, answer.service_code) == (AUTH, 0, "nonce")
        assert answer.payload == hmac.new(KEY, nonce, hashlib.sha256).digest()
        assert (await connecting).payload == nonce

        server = asyncio.ensure_future(serve(side))
        request = pb.TunnelUpdate(action=pb.TunnelUpdate.Update, tunnel=pb.Tunnel(id=10, enabled=True))
        reply = await ctl.call("UpdateTunnel", request)
        assert reply.tunnel.id == 99
        assert [u.tunnel.id async for u in ctl.stream("StreamTunnels")] == [10, 11]
        with pytest.raises(CallError) as e:
            await ctl.call("Nope")
        assert (e.value.status, e.value.message) == ("Unimplemented", "unknown method Nope")
        await ctl.close()
        seen = await asyncio.wait_for(server, 5)
        assert [(i, name) for i, name, _ in seen] == [(1, "UpdateTunnel"), (2, "StreamTunnels"), (3, "Nope")]
        assert seen[0][2] == request.SerializeToString()

        # A chosen wrong answer goes out as given; a controller with another
        # key cannot open the challenge and says so.
        ctl = RemoteController(relay.info["control"], TOKEN, KEY)
        connecting = asyncio.ensure_future(ctl.connect(answer=b"\x00" * 32))
        assert (await side.challenge("nonce", nonce)).payload == b"\x00" * 32
        await connecting
        await ctl.close()
        assert await recv(side.ws) == "RESET"
        wrong = RemoteController(relay.info["control"], TOKEN, bytes(32))
        connecting = asyncio.ensure_future(wrong.connect())
        await side.challenge("nonce", nonce, answered=False)
        with pytest.raises(ControllerError, match="does not open with the key"):
            await connecting
        await wrong.close()
        assert await recv(side.ws) == "RESET"

        # The relay ending the session ends the controller's calls too.
        ctl = RemoteController(relay.info["control"], TOKEN, KEY)
        connecting = asyncio.ensure_future(ctl.connect())
        await side.challenge("nonce", nonce)
        await connecting
        call = asyncio.ensure_future(ctl.call("ClearLog"))
        assert (await side.recv()).method_message == "ClearLog"
        await side.ws.close(1008, "bad")
        with pytest.raises(ControllerError, match="1001 daemon gone: 1008 bad"):
            await call

    asyncio.run(go())


@pytest.mark.parametrize("setting,digits,digest", [
    ("  jbswy3dpehpk3pxp ", 6, hashlib.sha1),
    ("otpauth://totp/tunlab:host?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&digits=8&algorithm=SHA256&issuer=x",
     8, hashlib.sha256),
])
def test_totp_challenge_through_the_library(relay, pbs, setting, digits, digest):
    _, mux = pbs
    secret = setting.strip().upper() if "://" not in setting else urllib.parse.parse_qs(
        urllib.parse.urlsplit(setting).query)["secret"][0]

    async def go():
        side = DaemonSide(await daemon_link(relay), mux)
        ctl = RemoteController(relay.info["control"], TOKEN, KEY, mode="totp", totp=setting)
        connecting = asyncio.ensure_future(ctl.connect())
        answer = await side.challenge("totp", b"")
        await connecting
        totp = pyotp.TOTP(secret, digits=digits, digest=digest)
        now = time.time()
        assert answer.service_code == "totp" and len(answer.payload) == digits
        assert answer.payload.decode() in (totp.at(now), totp.at(now - 30))
        await ctl.close()
        assert await recv(side.ws) == "RESET"

        # A controller set for the other mode refuses the challenge.
        ctl = RemoteController(relay.info["control"], TOKEN, KEY, mode="nonce")
        connecting = asyncio.ensure_future(ctl.connect())
        await side.challenge("totp", b"", answered=False)
        with pytest.raises(ControllerError, match="asks for 'totp'"):
            await connecting
        await ctl.close()
        await side.ws.close()

    asyncio.run(go())


@pytest.mark.parametrize("use_password", [False, True])
def test_command_line_switch_and_list(relay, pbs, use_password):
    pb, mux = pbs
    if use_password:
        if not BINARY.exists():
            pytest.skip("needs build/tunlab-service for remote-kdf")
        import base64
        out = subprocess.run([str(BINARY), "remote-kdf", "relay-password-1"], capture_output=True, check=True)
        key, key_args = base64.b64decode(out.stdout), ["--password", "relay-password-1", "--binary", str(BINARY)]
    else:
        key, key_args = KEY, ["--key", KEY.hex()]
    tunnel = pb.Tunnel(id=10, name="web", type="tcp", node=1, local_ip="127.0.0.1", local_port=8080, remote="10080",
                       enabled=True, state=pb.Tunnel.RUNNING)

    async def cli(*command):
        proc = await asyncio.create_subprocess_exec(
            "/usr/bin/python3", str(ROOT / "tools" / "fake-relay" / "controller.py"), "--relay",
            relay.info["listen"], "--token", TOKEN, *key_args, "--wait", "0.5", *command,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        return proc

    async def go():
        side = DaemonSide(await daemon_link(relay), mux, key)
        proc = await cli("switch", "10", "off")
        nonce = os.urandom(24)
        assert (await side.challenge("nonce", nonce)).payload == hmac.new(key, nonce, hashlib.sha256).digest()
        m = await side.recv()
        update = pb.TunnelUpdate()
        update.ParseFromString(m.payload)
        assert (m.method_message, update.action, update.tunnel.id, update.tunnel.enabled) == (
            "UpdateTunnel", pb.TunnelUpdate.Update, 10, False)
        await side.send(ctl=DATA | CLOSE, id=m.id, service_code="OK", payload=b"")
        out, err = await asyncio.wait_for(proc.communicate(), 20)
        assert proc.returncode == 0, err
        assert out.decode().strip() == "tunnel 10 switched off"
        assert await recv(side.ws) == "RESET"

        proc = await cli("list")
        await side.challenge("nonce", nonce)
        m = await side.recv()
        assert m.method_message == "StreamTunnels"
        for u in (pb.TunnelUpdate(action=pb.TunnelUpdate.Clear),
                  pb.TunnelUpdate(action=pb.TunnelUpdate.Add, tunnel=tunnel),
                  pb.TunnelUpdate(action=pb.TunnelUpdate.Add, tunnel=pb.Tunnel(id=11, name="gone")),
                  pb.TunnelUpdate(action=pb.TunnelUpdate.Delete, tunnel=pb.Tunnel(id=11))):
            await side.send(ctl=DATA, id=m.id, service_code="OK", payload=u.SerializeToString())
        out, err = await asyncio.wait_for(proc.communicate(), 20)  # the stream stays open: quiet ends the list
        assert proc.returncode == 0, err
        rows = out.decode().splitlines()
        assert len(rows) == 2 and rows[1].split() == ["10", "web", "tcp", "1", "127.0.0.1:8080", "10080", "yes",
                                                      "RUNNING"]

        proc = await cli("switch", "10", "sideways")
        _, err = await asyncio.wait_for(proc.communicate(), 20)
        assert proc.returncode != 0 and b"switch ID on|off" in err
        await side.ws.close()

    asyncio.run(go())


def test_startup_line_matches_the_ports_file(tmp_path):
    ports_file = tmp_path / "relay.json"
    proc = subprocess.Popen(["/usr/bin/python3", str(ROOT / "tools" / "fake-relay" / "fake_relay.py"), "--ports-file",
                             str(ports_file)], stdout=subprocess.PIPE)
    try:
        line = json.loads(proc.stdout.readline())
        assert json.loads(ports_file.read_text()) == line
        port = line["port"]
        assert line["listen"] == f"ws://127.0.0.1:{port}" and line["listen_url"] == line["listen"] + "/listen"
        assert line["control"] == line["listen"] + "/control" and line["admin"] == f"http://127.0.0.1:{port}"
    finally:
        proc.terminate()
        proc.wait(5)
        proc.stdout.close()
