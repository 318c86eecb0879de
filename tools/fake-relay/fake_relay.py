#!/usr/bin/python3
"""Fake remote-management relay: a local stand-in of the relay that pairs a
daemon with a controller (a browser on the service's web panel).

The daemon keeps a WebSocket open to "/listen"; a controller attaches on
"/control" and the relay forwards binary messages between the two without
reading them (they are sealed with the remote-management key end to end):

    GET /listen              the daemon's link. Needs the subprotocol
                             "tunlab-remote-mgmt-v2" and "Authorization: Bearer
                             <access key>"; also reads "User-Agent" and
                             "X-Tunlab-Identifier". Refusals are plain HTTP
                             answers: 401 "invalid access key" for a wrong or
                             missing key, 400 without the subprotocol, and
                             whatever POST /admin/refuse set. One link per
                             access key: a newer one replaces the older, which
                             is closed with 1000.
    GET /control?token=KEY   a controller for the daemon linked with KEY; with
                             none, the socket is closed with 4404 "daemon not
                             connected". The daemon gets the text "NEW" when a
                             controller attaches (again when a newer one
                             replaces the older, which is closed with 1000) and
                             "RESET" when it leaves. Binary messages go both
                             ways verbatim; the controller's text messages go to
                             the daemon verbatim. When the daemon's link ends
                             the controller is closed with 1001 and a reason
                             "daemon gone: <the daemon's close code and reason,
                             or how the link ended>".

Run (Debian's interpreter):

    /usr/bin/python3 tools/fake-relay/fake_relay.py [--port 0] [--ports-file FILE]
        [--token KEY ...] [--tls-cert CERT.pem --tls-key KEY.pem]

Without --token any non-empty bearer token is an accepted access key. Port 0
lets the system choose. Once listening it prints one JSON line on standard
output and, with --ports-file, writes the same JSON to that file (atomically):

    {"listen": "ws://127.0.0.1:P", "listen_url": "ws://127.0.0.1:P/listen",
     "control": "ws://127.0.0.1:P/control", "admin": "http://127.0.0.1:P", "port": P}

"listen" is the base URL the daemon is given. With --tls-cert/--tls-key the
port speaks TLS ("wss://"); the admin interface (and /control) are then also
served in plain HTTP on a second port, which "admin" names.

WebSocket framing is done here rather than by a library so that what the
daemon sends is seen exactly: every close frame with its code and reason, a
link cut without one, client frames that are not masked (answered with 1002).
The relay answers pings with pongs and counts them.

Admin interface (JSON over HTTP):

    GET  /admin/info       the JSON line above
    POST /admin/refuse     {"status": 503, "body": "maintenance", "times": N}
                           later /listen attempts get this answer (status 0:
                           accept again; "times" limits it to the next N)
    GET  /admin/attempts   every /listen attempt, oldest first: {"n", "monotonic"
                           (CLOCK_MONOTONIC seconds), "time" (Unix seconds),
                           "path", "headers" [[name, value], ...], "user_agent",
                           "authorization", "token", "identifier", "protocols",
                           "status" (101 or the refusal), "body", "link"}
    POST /admin/send       {"text": "..."} or {"hex": "..."}: to the daemon
    POST /admin/close      {"code": 1008, "reason": "..."}: a close frame to the
                           daemon; its close frame in answer is recorded
    POST /admin/drop       cuts the daemon's TCP connection without a close frame
    GET  /admin/received   what daemons sent, in order: {"link": n, "type":
                           "text" | "binary" | "close", "hex", "text" (text only),
                           "code", "reason" (close only), "monotonic", "time"}
    GET  /admin/links      every daemon link: {"link", "token", "identifier",
                           "opened", "ended" (monotonic), "end": null (open) |
                           "daemon-close" | "relay-close" | "replaced" |
                           "dropped" | "eof" | "protocol-error", "pings", "controllers"}
    GET  /admin/state      {"connected": bool, "links": n (links ever accepted),
                           "link": the current link's number or null,
                           "controller": bool, "daemons": [tokens]}
    POST /admin/reset      forgets attempts, received messages and the refusal
                           (link numbers go on counting; open links stay)

send, close and drop act on the newest connected daemon, or on the one of
{"token": KEY}; with none they answer 404. Link numbers start at 1.
"""

import argparse
import asyncio
import base64
import hashlib
import json
import os
import ssl
import struct
import sys
import time
import urllib.parse

SUBPROTOCOL = "tunlab-remote-mgmt-v2"
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MAX_MESSAGE = 64 << 20
CLOSE_WAIT = 5.0  # how long a close frame waits for the peer's answer

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10

STATUS_TEXT = {101: "Switching Protocols", 200: "OK", 400: "Bad Request", 401: "Unauthorized",
               403: "Forbidden", 404: "Not Found", 405: "Method Not Allowed", 429: "Too Many Requests",
               500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable"}


class Request:
    """An HTTP/1.1 request head and its body."""

    def __init__(self, method, target, version, headers, body=b""):
        self.method, self.target, self.version, self.headers, self.body = method, target, version, headers, body
        url = urllib.parse.urlsplit(target)
        self.path = url.path
        self.query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))

    def header(self, name, default=""):
        name = name.lower()
        for k, v in self.headers:
            if k.lower() == name:
                return v
        return default

    def is_upgrade(self):
        return (self.header("Upgrade").lower() == "websocket"
                and "upgrade" in [t.strip().lower() for t in self.header("Connection").split(",")]
                and self.header("Sec-WebSocket-Key") != "")


async def read_request(reader, writer):
    """The next request on the connection, or None when it ends first."""
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
        return None
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3:
        return None
    headers = []
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers.append((k.strip(), v.strip()))
    req = Request(parts[0], parts[1], parts[2], headers)
    length = req.header("Content-Length")
    if length.isdigit() and int(length) > 0:
        try:
            if req.header("Expect").lower() == "100-continue":
                writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            req.body = await reader.readexactly(int(length))
        except (asyncio.IncompleteReadError, ConnectionError):
            return None
    return req


def http_response(status, body=b"", content_type="text/plain; charset=utf-8", headers=()):
    if isinstance(body, str):
        body = body.encode()
    head = [f"HTTP/1.1 {status} {STATUS_TEXT.get(status, 'Status')}", f"Content-Type: {content_type}",
            f"Content-Length: {len(body)}", "Connection: close", *[f"{k}: {v}" for k, v in headers]]
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


def json_response(status, value):
    return http_response(status, json.dumps(value), "application/json")


def truncate_reason(text):
    """A close reason within the 123 bytes a close frame has room for."""
    data = text.encode()[:123]
    return data.decode("utf-8", "ignore")


class Message:
    def __init__(self, kind, data=b"", code=None, reason=""):
        self.kind, self.data, self.code, self.reason = kind, data, code, reason


class WebSocket:
    """The server end of an upgraded connection. One task reads (recv); any
    task may send."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.lock = asyncio.Lock()
        self.close_sent = False
        self.pings = 0
        self._watchdog = None

    def alive(self):
        return not self.writer.is_closing()

    async def _send(self, opcode, payload):
        if not self.alive():
            return False
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, n)
        elif n < 1 << 16:
            head = struct.pack("!BBH", 0x80 | opcode, 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
        async with self.lock:
            try:
                self.writer.write(head + payload)
                await self.writer.drain()
            except (ConnectionError, RuntimeError):
                return False
        return True

    async def send(self, data):
        """A text (str) or binary (bytes) message; False when the link is gone or closing."""
        if self.close_sent:
            return False
        if isinstance(data, str):
            return await self._send(OP_TEXT, data.encode())
        return await self._send(OP_BINARY, bytes(data))

    async def close(self, code=1000, reason=""):
        """Sends a close frame; the reader ends the connection when the
        peer's close frame arrives, or after CLOSE_WAIT without one."""
        if self.close_sent or not self.alive():
            return False
        self.close_sent = True
        payload = b"" if code is None else struct.pack("!H", code) + truncate_reason(reason).encode()
        ok = await self._send(OP_CLOSE, payload)
        self._watchdog = asyncio.get_running_loop().call_later(CLOSE_WAIT, self.abort)
        return ok

    def abort(self):
        """Ends the TCP connection at once, without a close frame."""
        transport = self.writer.transport
        if transport is not None and not transport.is_closing():
            transport.abort()

    def finish(self):
        if self._watchdog is not None:
            self._watchdog.cancel()
        if not self.writer.is_closing():
            self.writer.close()

    async def recv(self):
        """The next message: text, binary, close (with the peer's code and
        reason), eof (the connection ended without a close frame) or error
        (a protocol fault, already answered with close 1002)."""
        fragments, first_op = [], None
        while True:
            try:
                b0, b1 = await self.reader.readexactly(2)
                n = b1 & 0x7F
                if n == 126:
                    n = struct.unpack("!H", await self.reader.readexactly(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", await self.reader.readexactly(8))[0]
                if n > MAX_MESSAGE:
                    return await self._fault(1009, "message too big")
                mask = await self.reader.readexactly(4) if b1 & 0x80 else None
                payload = await self.reader.readexactly(n)
            except (asyncio.IncompleteReadError, ConnectionError, OSError):
                return Message("eof")
            if mask is None:
                return await self._fault(1002, "client frames must be masked")
            payload = _unmask(payload, mask)
            fin, op = b0 & 0x80, b0 & 0x0F
            if b0 & 0x70:
                return await self._fault(1002, "reserved bits set")
            if op == OP_CLOSE:
                code, reason = (None, "") if len(payload) < 2 else (
                    struct.unpack("!H", payload[:2])[0], payload[2:].decode("utf-8", "replace"))
                if not self.close_sent:
                    self.close_sent = True
                    await self._send(OP_CLOSE, payload[:2])
                return Message("close", payload, code=1005 if code is None else code, reason=reason)
            if op == OP_PING:
                self.pings += 1
                await self._send(OP_PONG, payload)
                continue
            if op == OP_PONG:
                continue
            if op == OP_CONT:
                if first_op is None:
                    return await self._fault(1002, "continuation without a message")
                fragments.append(payload)
            elif op in (OP_TEXT, OP_BINARY):
                if first_op is not None:
                    return await self._fault(1002, "new message inside a fragmented one")
                first_op, fragments = op, [payload]
            else:
                return await self._fault(1002, f"unknown opcode {op}")
            if fin:
                data = b"".join(fragments)
                return Message("text" if first_op == OP_TEXT else "binary", data)

    async def _fault(self, code, reason):
        await self.close(code, reason)
        return Message("error", reason=reason, code=code)


def _unmask(payload, mask):
    n = len(payload)
    key = int.from_bytes((mask * (n // 4 + 1))[:n], "big")
    return (int.from_bytes(payload, "big") ^ key).to_bytes(n, "big")


async def accept_websocket(req, writer, protocol=None):
    key = req.header("Sec-WebSocket-Key")
    accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
    head = ["HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
            f"Sec-WebSocket-Accept: {accept}"]
    if protocol:
        head.append(f"Sec-WebSocket-Protocol: {protocol}")
    writer.write(("\r\n".join(head) + "\r\n\r\n").encode())
    await writer.drain()


class Link:
    """A daemon's WebSocket to /listen."""

    def __init__(self, n, token, identifier, ws):
        self.n, self.token, self.identifier, self.ws = n, token, identifier, ws
        self.opened, self.ended, self.end = time.monotonic(), None, None
        self.controller = None
        self.controllers = 0
        self.gone_reason = "connection lost"  # for the controller, once the link has ended

    def describe(self):
        return {"link": self.n, "token": self.token, "identifier": self.identifier, "opened": self.opened,
                "ended": self.ended, "end": self.end, "pings": self.ws.pings, "controllers": self.controllers}


class Relay:
    def __init__(self, tokens):
        self.tokens = set(tokens)
        self.links_total = 0
        self.links = []  # every Link, oldest first
        self.daemons = {}  # access key -> the open Link
        self.info = {}
        self.reset()

    def reset(self):
        self.refusal = {"status": 0, "body": "", "times": None}
        self.attempts = []
        self.received = []

    def accepts(self, token):
        return token in self.tokens if self.tokens else token != ""

    def record(self, link, kind, **fields):
        self.received.append({"link": link.n, "type": kind, "monotonic": time.monotonic(), "time": time.time(),
                              **fields})

    # ---- connections ----

    async def handle(self, reader, writer):
        try:
            req = await asyncio.wait_for(read_request(reader, writer), 30)
            if req is None:
                return
            if req.path == "/listen":
                await self.listen(req, reader, writer)
            elif req.path == "/control":
                await self.control(req, reader, writer)
            elif req.path.startswith("/admin/"):
                try:
                    status, value = await self.admin(req)
                except (ValueError, KeyError, TypeError) as e:
                    status, value = 400, {"error": f"bad request: {e}"}
                writer.write(json_response(status, value))
                await writer.drain()
            else:
                writer.write(http_response(404, "not found"))
                await writer.drain()
        except (asyncio.TimeoutError, ConnectionError):
            pass
        finally:
            if not writer.is_closing():
                writer.close()

    async def listen(self, req, reader, writer):
        auth = req.header("Authorization")
        token = auth[len("Bearer "):].strip() if auth.startswith("Bearer ") else ""
        attempt = {
            "n": len(self.attempts) + 1, "monotonic": time.monotonic(), "time": time.time(), "path": req.target,
            "headers": [[k, v] for k, v in req.headers], "user_agent": req.header("User-Agent", None),
            "authorization": req.header("Authorization", None), "token": token,
            "identifier": req.header("X-Tunlab-Identifier", None),
            "protocols": [p.strip() for p in req.header("Sec-WebSocket-Protocol").split(",") if p.strip()],
            "status": None, "body": "", "link": None,
        }
        self.attempts.append(attempt)

        async def refuse(status, body):
            attempt["status"], attempt["body"] = status, body
            writer.write(http_response(status, body))
            await writer.drain()

        r = self.refusal
        if r["status"]:
            if r["times"] is not None:
                r["times"] -= 1
                if r["times"] <= 0:
                    self.refusal = {"status": 0, "body": "", "times": None}
            return await refuse(r["status"], r["body"])
        if not req.is_upgrade():
            return await refuse(400, "websocket upgrade expected")
        if not self.accepts(token):
            return await refuse(401, "invalid access key")
        if SUBPROTOCOL not in attempt["protocols"]:
            return await refuse(400, "unsupported subprotocol")

        await accept_websocket(req, writer, SUBPROTOCOL)
        attempt["status"] = 101
        self.links_total += 1
        ws = WebSocket(reader, writer)
        link = Link(self.links_total, token, attempt["identifier"], ws)
        attempt["link"] = link.n
        self.links.append(link)
        older = self.daemons.get(token)
        self.daemons[token] = link
        if older is not None:
            older.end = "replaced"
            await older.ws.close(1000, "replaced by a newer connection")
        try:
            await self.pump_daemon(link)
        finally:
            ws.finish()
            link.ended = time.monotonic()
            if self.daemons.get(token) is link:
                del self.daemons[token]
            ctl, link.controller = link.controller, None
            if ctl is not None:
                await ctl.close(1001, "daemon gone: " + link.gone_reason)

    async def pump_daemon(self, link):
        ws = link.ws
        while True:
            m = await ws.recv()
            if m.kind == "text":
                self.record(link, "text", hex=m.data.hex(), text=m.data.decode("utf-8", "replace"))
            elif m.kind == "binary":
                self.record(link, "binary", hex=m.data.hex())
                if link.controller is not None:
                    await link.controller.send(m.data)
            elif m.kind == "close":
                self.record(link, "close", hex=m.data.hex(), code=m.code, reason=m.reason)
                link.end = link.end or "daemon-close"  # the relay's own closes set it beforehand
                link.gone_reason = f"{m.code} {m.reason}".strip()
                return
            elif m.kind == "error":
                link.end = link.end or "protocol-error"
                link.gone_reason = f"protocol error: {m.reason}"
                return
            else:
                link.end = link.end or "eof"
                link.gone_reason = "dropped" if link.end == "dropped" else "connection lost"
                return

    async def control(self, req, reader, writer):
        if not req.is_upgrade():
            writer.write(http_response(400, "websocket upgrade expected"))
            return await writer.drain()
        offered = [p.strip() for p in req.header("Sec-WebSocket-Protocol").split(",") if p.strip()]
        await accept_websocket(req, writer, offered[0] if offered else None)
        ws = WebSocket(reader, writer)
        try:
            link = self.daemons.get(req.query.get("token", ""))
            if link is None or link.ws.close_sent:
                await ws.close(4404, "daemon not connected")
                while (await ws.recv()).kind not in ("close", "eof", "error"):
                    pass
                return
            older, link.controller = link.controller, ws
            link.controllers += 1
            if older is not None:
                await older.close(1000, "replaced by a newer controller")
            await link.ws.send("NEW")
            while True:
                m = await ws.recv()
                if m.kind not in ("text", "binary"):
                    break
                if link.controller is ws:
                    await link.ws.send(m.data.decode("utf-8", "replace") if m.kind == "text" else m.data)
            if link.controller is ws:
                link.controller = None
                await link.ws.send("RESET")
        finally:
            ws.finish()

    # ---- admin ----

    def target(self, body):
        """The daemon link an admin call acts on."""
        if "token" in body:
            return self.daemons.get(body["token"])
        return max(self.daemons.values(), key=lambda link: link.n, default=None)

    async def admin(self, req):
        name = req.path[len("/admin/"):]
        try:
            body = json.loads(req.body) if req.body.strip() else {}
        except ValueError:
            return 400, {"error": "body is not JSON"}
        if not isinstance(body, dict):
            return 400, {"error": "body must be a JSON object"}
        get = req.method == "GET"
        if get and name == "info":
            return 200, self.info
        if get and name == "attempts":
            return 200, self.attempts
        if get and name == "received":
            return 200, self.received
        if get and name == "links":
            return 200, [link.describe() for link in self.links]
        if get and name == "state":
            current = self.target({})
            return 200, {"connected": current is not None, "links": self.links_total,
                         "link": current.n if current else None,
                         "controller": current is not None and current.controller is not None,
                         "daemons": sorted(self.daemons)}
        if req.method != "POST":
            return 405, {"error": f"{req.method} /admin/{name} not supported"}
        if name == "refuse":
            status = int(body.get("status", 0))
            self.refusal = {"status": status, "body": str(body.get("body", "")), "times": body.get("times")}
            return 200, {"ok": True}
        if name == "reset":
            self.reset()
            return 200, {"ok": True}
        if name not in ("send", "close", "drop"):
            return 404, {"error": f"no admin call {name}"}
        link = self.target(body)
        if link is None or link.ws.close_sent:
            return 404, {"error": "daemon not connected"}
        if name == "send":
            data = body["text"] if "text" in body else bytes.fromhex(body.get("hex", ""))
            ok = await link.ws.send(data)
        elif name == "close":
            link.end = "relay-close"
            ok = await link.ws.close(body.get("code", 1000), body.get("reason", ""))
        else:
            link.end = "dropped"
            link.ws.abort()
            ok = True
        return (200, {"ok": True, "link": link.n}) if ok else (404, {"error": "daemon link gone"})


def write_ports_file(path, info):
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w") as f:
        json.dump(info, f)
    os.replace(tmp, path)


async def main(args):
    relay = Relay(args.token or [])
    ssl_ctx = None
    if args.tls_cert:
        ssl_ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ssl_ctx.load_cert_chain(args.tls_cert, args.tls_key)
    server = await asyncio.start_server(relay.handle, "127.0.0.1", args.port, ssl=ssl_ctx, reuse_address=True)
    port = server.sockets[0].getsockname()[1]
    scheme = "wss" if ssl_ctx else "ws"
    admin = f"http://127.0.0.1:{port}"
    servers = [server]
    if ssl_ctx:
        plain = await asyncio.start_server(relay.handle, "127.0.0.1", 0, reuse_address=True)
        admin = f"http://127.0.0.1:{plain.sockets[0].getsockname()[1]}"
        servers.append(plain)
    relay.info = {"listen": f"{scheme}://127.0.0.1:{port}", "listen_url": f"{scheme}://127.0.0.1:{port}/listen",
                  "control": f"{scheme}://127.0.0.1:{port}/control", "admin": admin, "port": port}
    if args.ports_file:
        write_ports_file(args.ports_file, relay.info)
    print(json.dumps(relay.info), flush=True)
    await asyncio.gather(*(s.serve_forever() for s in servers))


if __name__ == "__main__":
    p = argparse.ArgumentParser(description="Local stand-in of the remote-management relay")
    p.add_argument("--port", type=int, default=0, help="port for the daemon, controllers and admin (0: any)")
    p.add_argument("--ports-file", help="also write the startup JSON line to this file")
    p.add_argument("--token", action="append", help="an accepted access key (repeatable; default: any)")
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    args = p.parse_args()
    if bool(args.tls_cert) != bool(args.tls_key):
        p.error("--tls-cert and --tls-key go together")
    try:
        asyncio.run(main(args))
    except KeyboardInterrupt:
        pass
    sys.exit(0)
