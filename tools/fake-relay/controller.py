#!/usr/bin/python3
"""A remote-management controller: what the web panel does through the relay,
as a library for tests and as a command line tool.

It attaches to the relay's /control socket, answers the daemon's challenge
and then makes calls of the daemon's control API as Mux frames, each one
sealed with the remote-management key (24-byte nonce + NaCl secretbox).

    from controller import RemoteController, load_protos
    pb, mux = load_protos()
    async with RemoteController(info["control"], "ACCESS-KEY", key) as c:   # connects
        tunnels = [u async for u in c.stream("StreamTunnels", idle=1.0)]
        await c.call("UpdateTunnel", pb.TunnelUpdate(action=pb.TunnelUpdate.Update,
                                                     tunnel=pb.Tunnel(id=10, enabled=True)))

A call the daemon refuses raises CallError (its status name and text); a
session the relay ends, or a message that does not open with the key, raises
ControllerError. connect(answer=b"...") sends a chosen answer instead of the
right one; send_frame/recv_frame/send_raw/send_text work below the calls.
FakeRelay starts the relay (fake_relay.py) for a test and drives its admin
interface.

The challenge is Mux{ctl=Auth, id=0, service_code=mode, payload=challenge}:
for "nonce" 24 random bytes, answered with HMAC-SHA-256 of them under the key;
for "totp" empty, answered with the current code of the authenticator secret
(a bare Base32 secret or an otpauth:// URI with digits/algorithm/period).

Command line (Debian's interpreter):

    /usr/bin/python3 tools/fake-relay/controller.py --relay ws://127.0.0.1:P --token ACCESS-KEY
        (--key HEX|BASE64 | --password PW [--binary build/tunlab-service]) [--totp SECRET]
        list | switch ID on|off | log

--password derives the key with `tunlab-service remote-kdf`.
"""

import argparse
import asyncio
import atexit
import base64
import hashlib
import hmac
import importlib
import json
import pathlib
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

import nacl.exceptions
import nacl.secret
import pyotp
import websockets

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE.parent))
from stand_in import PYTHON, StandIn  # noqa: E402

SERVICE = "TunlabService"
AUTH, NEW, CLOSE, DATA, RAW = 0, 1, 2, 4, 8


def load_protos():
    """(grpc_service_pb2, transport_pb2). Reuses modules already imported (a
    test's stubs), or generates them from proto/ into a temporary directory."""
    if "grpc_service_pb2" not in sys.modules or "transport_pb2" not in sys.modules:
        out = tempfile.mkdtemp(prefix="tunlab-protos-")
        atexit.register(shutil.rmtree, out, True)
        subprocess.run([PYTHON, "-m", "grpc_tools.protoc", f"-I{ROOT / 'proto'}", f"--python_out={out}",
                        "grpc_service.proto", "transport.proto"], check=True)
        sys.path.insert(0, out)
    return importlib.import_module("grpc_service_pb2"), importlib.import_module("transport_pb2")


class ControllerError(Exception):
    """The session cannot go on: the relay closed it, or a message did not open."""


class RelayClosed(ControllerError):
    def __init__(self, code, reason):
        super().__init__(f"relay closed the controller socket: {code} {reason}".rstrip())
        self.code, self.reason = code, reason


class CallError(Exception):
    """A call the daemon answered with a status other than OK."""

    def __init__(self, method, status, message):
        super().__init__(f"{method}: {status}: {message}")
        self.method, self.status, self.message = method, status, message


def totp_code(conf, at=None):
    """The current code of an authenticator setting: a bare Base32 secret or an
    otpauth:// URI (secret, digits, algorithm, period)."""
    conf = conf.strip()
    params = {}
    if ":" in conf:
        params = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(conf).query))
        secret = params.get("secret", "")
    else:
        secret = conf
    digest = {"md5": hashlib.md5, "sha256": hashlib.sha256, "sha512": hashlib.sha512}.get(
        params.get("algorithm", "").lower(), hashlib.sha1)
    totp = pyotp.TOTP(secret.strip().upper(), digits=int(params.get("digits", 6)), digest=digest,
                      interval=int(params.get("period", 30)))
    return totp.at(time.time() if at is None else at)


def nonce_answer(key, challenge):
    return hmac.new(key, challenge, hashlib.sha256).digest()


class RemoteController:
    """One controller session through the relay.

    control_url is the relay's /control URL or its base URL; key the 32-byte
    remote-management key; mode "nonce" or "totp" (with totp, the
    authenticator setting)."""

    def __init__(self, control_url, token, key, mode="nonce", totp=None, ssl_context=None, protos=None):
        url = urllib.parse.urlsplit(control_url)
        path = url.path if url.path not in ("", "/") else "/control"
        query = urllib.parse.urlencode({"token": token})
        self.url = urllib.parse.urlunsplit((url.scheme, url.netloc, path, query, ""))
        if len(key) != 32:
            raise ValueError(f"the remote-management key has 32 bytes, not {len(key)}")
        self.box = nacl.secret.SecretBox(bytes(key))
        self.key = bytes(key)
        self.mode, self.totp = mode, totp
        self.ssl = ssl_context
        self.pb, self.mux = protos or load_protos()
        self.ws = None
        self.challenge = None  # the challenge frame connect() read
        self._frames = asyncio.Queue()  # frames of no running call, and the session's end
        self._calls = {}  # call number -> queue of its frames
        self._abandoned = set()  # streams left early: their frames are dropped
        self._next_id = 1
        self._reader = None
        self.closed = None  # the exception that ended the session

    async def __aenter__(self):
        await self.connect()
        return self

    async def __aexit__(self, *exc):
        await self.close()

    # ---- session ----

    async def attach(self):
        """Opens the socket to the relay and starts reading; nothing else."""
        self.ws = await websockets.connect(self.url, ssl=self.ssl, max_size=None)
        self._reader = asyncio.ensure_future(self._read())

    async def connect(self, answer=None, timeout=10):
        """Attaches, reads and checks the challenge, and answers it. `answer`
        replaces the right response: bytes, or a function of the challenge
        frame that returns them. Returns the challenge frame."""
        await self.attach()
        self.challenge = await self.read_challenge(timeout)
        if answer is None:
            payload = self.right_answer(self.challenge)
        else:
            payload = answer(self.challenge) if callable(answer) else answer
        await self.answer(payload)
        return self.challenge

    async def read_challenge(self, timeout=10):
        m = await self.recv_frame(timeout)
        if m.ctl != AUTH or m.id != 0:
            raise ControllerError(f"expected the challenge, got ctl={m.ctl} id={m.id}")
        if m.service_code != self.mode:
            raise ControllerError(f"the daemon asks for {m.service_code!r}, not {self.mode!r}")
        if self.mode == "nonce" and len(m.payload) != 24:
            raise ControllerError(f"a nonce challenge has 24 bytes, not {len(m.payload)}")
        return m

    def right_answer(self, challenge):
        if self.mode == "totp":
            if self.totp is None:
                raise ControllerError("the daemon asks for a TOTP code: give the authenticator secret")
            return totp_code(self.totp).encode()
        return nonce_answer(self.key, challenge.payload)

    async def answer(self, payload, mode=None):
        await self.send_frame(self.mux.Mux(ctl=AUTH, id=0, payload=payload, service_code=mode or self.mode))

    async def close(self):
        if self.ws is not None:
            await self.ws.close()
        if self._reader is not None:
            await asyncio.wait([self._reader], timeout=5)

    # ---- frames ----

    def seal(self, plaintext):
        return bytes(self.box.encrypt(plaintext))

    def open(self, message):
        try:
            return self.box.decrypt(message)
        except nacl.exceptions.CryptoError:
            raise ControllerError(f"a {len(message)}-byte message from the daemon does not open with the key "
                                  "(wrong key, or damaged)") from None

    async def send_frame(self, frame):
        """Seals and sends a Mux frame (or its serialized bytes)."""
        data = frame if isinstance(frame, (bytes, bytearray)) else frame.SerializeToString()
        await self.ws.send(self.seal(bytes(data)))

    async def send_raw(self, data):
        """A binary message exactly as given, sealed or not."""
        await self.ws.send(data)

    async def send_text(self, text):
        """A text message, which the relay hands to the daemon verbatim."""
        await self.ws.send(text)

    async def recv_frame(self, timeout=10):
        """The next frame that belongs to no running call."""
        item = await asyncio.wait_for(self._frames.get(), timeout)
        if isinstance(item, Exception):
            self._frames.put_nowait(item)  # the session stays ended for later readers
            raise item
        return item

    async def _read(self):
        try:
            async for message in self.ws:
                if isinstance(message, str):
                    continue  # the relay sends controllers binary messages only
                m = self.mux.Mux()
                m.ParseFromString(self.open(message))
                if m.id in self._abandoned:
                    continue
                (self._calls.get(m.id) or self._frames).put_nowait(m)
            end = RelayClosed(self.ws.close_code, self.ws.close_reason)
        except websockets.ConnectionClosed as e:
            end = RelayClosed(e.code, e.reason)
        except Exception as e:  # noqa: BLE001 - ends the session with the cause
            end = e
        self.closed = end
        self._frames.put_nowait(end)
        for q in self._calls.values():
            q.put_nowait(end)

    # ---- calls ----

    def _types(self, method, request, response_cls):
        desc = self.pb.DESCRIPTOR.services_by_name[SERVICE].methods_by_name.get(method)
        if request is None:
            request = getattr(self.pb, desc.input_type.name)() if desc else self.pb.Empty()
        if response_cls is None:
            response_cls = getattr(self.pb, desc.output_type.name) if desc else self.pb.Empty
        return request, response_cls

    async def _start(self, method, request):
        id = self._next_id
        self._next_id += 1
        q = self._calls[id] = asyncio.Queue()
        if self.closed is not None:
            q.put_nowait(self.closed)
        await self.send_frame(self.mux.Mux(ctl=NEW, id=id, payload=request.SerializeToString(),
                                           service_code=SERVICE, method_message=method))
        return id, q

    @staticmethod
    async def _next(q, timeout):
        item = await asyncio.wait_for(q.get(), timeout)
        if isinstance(item, Exception):
            raise item
        return item

    async def call(self, method, request_msg=None, response_cls=None, timeout=30):
        """A unary call: its response, or CallError with the daemon's status."""
        request_msg, response_cls = self._types(method, request_msg, response_cls)
        id, q = await self._start(method, request_msg)
        try:
            payload = b""
            while True:
                m = await self._next(q, timeout)
                if m.ctl & DATA:
                    payload = m.payload
                if m.ctl & CLOSE or m.ctl == AUTH:
                    break
            if m.service_code != "OK":
                raise CallError(method, m.service_code, m.method_message)
            out = response_cls()
            out.ParseFromString(payload)
            return out
        finally:
            del self._calls[id]

    async def stream(self, method, request_msg=None, response_cls=None, timeout=30, idle=None):
        """A server stream as an async iterator of responses. It ends when the
        daemon closes the stream, or, with `idle`, after that many seconds
        without a message. Leaving early drops the stream's later frames (the
        daemon cannot be asked to stop it)."""
        request_msg, response_cls = self._types(method, request_msg, response_cls)
        id, q = await self._start(method, request_msg)
        try:
            while True:
                try:
                    m = await self._next(q, idle if idle is not None else timeout)
                except asyncio.TimeoutError:
                    if idle is not None:
                        return
                    raise
                if m.ctl & DATA:
                    out = response_cls()
                    out.ParseFromString(m.payload)
                    yield out
                if m.ctl & CLOSE or m.ctl == AUTH:
                    if m.service_code != "OK":
                        raise CallError(method, m.service_code, m.method_message)
                    return
        finally:
            del self._calls[id]
            self._abandoned.add(id)


class FakeRelay(StandIn):
    """tools/fake-relay/fake_relay.py as a helper process of a test, and a
    client of its admin interface.

        with FakeRelay(tmp_path, tokens=["key"]) as relay:
            relay.info["listen"], relay.state(), relay.received()
    """

    def __init__(self, workdir, tokens=(), tls_cert=None, tls_key=None):
        args = [a for t in tokens for a in ("--token", t)]
        if tls_cert:
            args += ["--tls-cert", str(tls_cert), "--tls-key", str(tls_key)]
        super().__init__(workdir, HERE / "fake_relay.py", "fake relay", args)

    def refuse(self, status, body="", times=None):
        return self.admin("POST", "/admin/refuse", {"status": status, "body": body, "times": times})

    def attempts(self):
        return self.admin("GET", "/admin/attempts")

    def received(self):
        return self.admin("GET", "/admin/received")

    def links(self):
        return self.admin("GET", "/admin/links")

    def state(self):
        return self.admin("GET", "/admin/state")

    def send(self, data, **target):
        body = {"text": data} if isinstance(data, str) else {"hex": bytes(data).hex()}
        return self.admin("POST", "/admin/send", {**body, **target})

    def close_daemon(self, code=1000, reason="", **target):
        return self.admin("POST", "/admin/close", {"code": code, "reason": reason, **target})

    def drop(self, **target):
        return self.admin("POST", "/admin/drop", target)

    def reset(self):
        return self.admin("POST", "/admin/reset", {})

    def wait(self, pred, timeout=10):
        """Polls the state until pred(state) holds; returns it."""
        deadline = time.monotonic() + timeout
        while True:
            s = self.state()
            if pred(s):
                return s
            if time.monotonic() > deadline:
                raise AssertionError(f"relay state never matched: {s}")
            time.sleep(0.02)


# ---- command line ----

def key_from_args(args):
    if args.key:
        text = args.key.strip()
        try:
            key = bytes.fromhex(text)
        except ValueError:
            key = base64.b64decode(text, validate=True)
        return key
    out = subprocess.run([args.binary, "remote-kdf", args.password], capture_output=True, check=True)
    return base64.b64decode(out.stdout.strip(), validate=True)


def tunnel_state(pb, t):
    return pb.Tunnel.State.Name(t.state)


async def run_cli(args):
    key = key_from_args(args)
    ctx = None
    if args.relay.startswith("wss:"):
        ctx = ssl.create_default_context()
        if args.insecure:
            ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    mode = "totp" if args.totp else "nonce"
    async with RemoteController(args.relay, args.token, key, mode=mode, totp=args.totp, ssl_context=ctx) as c:
        pb = c.pb
        if args.command == "list":
            tunnels = {}
            async for u in c.stream("StreamTunnels", idle=args.wait):
                if u.action == pb.TunnelUpdate.Clear:
                    tunnels.clear()
                elif u.action == pb.TunnelUpdate.Delete:
                    tunnels.pop(u.tunnel.id, None)
                else:
                    tunnels[u.tunnel.id] = u.tunnel
            print(f"{'ID':>6}  {'NAME':<20} {'TYPE':<6} {'NODE':>5}  {'LOCAL':<22} {'REMOTE':<8} {'ON':<3} STATE")
            for t in sorted(tunnels.values(), key=lambda t: t.id):
                print(f"{t.id:>6}  {t.name:<20} {t.type:<6} {t.node:>5}  {t.local_ip + ':' + str(t.local_port):<22} "
                      f"{t.remote:<8} {'yes' if t.enabled else 'no':<3} {tunnel_state(pb, t)}")
        elif args.command == "switch":
            update = pb.TunnelUpdate(action=pb.TunnelUpdate.Update,
                                     tunnel=pb.Tunnel(id=int(args.rest[0]), enabled=args.rest[1] == "on"))
            await c.call("UpdateTunnel", update)
            print(f"tunnel {args.rest[0]} switched {args.rest[1]}")
        else:
            async for entry in c.stream("StreamLog", timeout=None):
                stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(entry.time))
                print(f"{stamp} [{pb.Log.Level.Name(entry.level)}] {entry.source}: {entry.data}", flush=True)


def main():
    p = argparse.ArgumentParser(description="Drive a daemon through the remote-management relay")
    p.add_argument("--relay", required=True, help="the relay's base or /control URL (ws:// or wss://)")
    p.add_argument("--token", required=True, help="the daemon's access key")
    k = p.add_mutually_exclusive_group(required=True)
    k.add_argument("--key", help="the remote-management key (hex, or Base64 as remote-kdf prints it)")
    k.add_argument("--password", help="the remote-management password")
    p.add_argument("--binary", default=str(ROOT / "build" / "tunlab-service"),
                   help="tunlab-service, to derive the key from --password")
    p.add_argument("--totp", help="authenticator secret (Base32 or otpauth:// URI) when the daemon asks for TOTP")
    p.add_argument("--insecure", action="store_true", help="with wss://, accept any certificate")
    p.add_argument("--wait", type=float, default=1.0, help="list: seconds of quiet that end the tunnel list")
    p.add_argument("command", choices=["list", "switch", "log"])
    p.add_argument("rest", nargs="*")
    args = p.parse_args()
    if args.command == "switch":
        if len(args.rest) != 2 or args.rest[1] not in ("on", "off") or not args.rest[0].isdigit():
            p.error("usage: switch ID on|off")
    elif args.rest:
        p.error(f"{args.command} takes no arguments")
    try:
        asyncio.run(run_cli(args))
    except (ControllerError, CallError, OSError, websockets.InvalidStatusCode) as e:
        raise SystemExit(f"controller: {e}")
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
