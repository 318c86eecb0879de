"""The daemon's Web UI as a browser meets it: a daemon configured to serve it,
the WebSocket challenge, and Mux frames over the authenticated socket.

    port, daemon = start_webui(svc, origin_mode="strict")
    ws = await connect(port)
    await ws.send(frame(pb, 1, "ClearLog"))
"""
import base64
import hashlib
import hmac
import importlib
import json
import os
import socket

import websockets

from control_client import load_stubs

PASSWORD = "web-ui-password-123"
SUBPROTOCOL = "tunlab-launcher-grpc"


def load_transport(out_dir):
    """Imports transport_pb2 (the Mux frame), generated with the control API's stubs."""
    load_stubs(out_dir)
    return importlib.import_module("transport_pb2")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_webui(svc, origin_mode="tunlab", env=None, **settings):
    """Starts the daemon with the Web UI on a free port of localhost; returns the port."""
    port = free_port()
    svc.wd.mkdir(parents=True, exist_ok=True)
    cfg = {"webui_port": port, "webui_pass": PASSWORD, "webui_origin_mode": origin_mode, **settings}
    (svc.wd / "config.json").write_text(json.dumps(cfg))
    daemon = svc.start("--daemon", "--force-root", env=env, ready=True)
    daemon.wait_for_line(f"Web UI 已在 localhost:{port} 启动")
    return port, daemon


def proof(challenge, password=PASSWORD):
    return hmac.new(password.encode(), challenge.encode(), hashlib.sha256).hexdigest()


async def open_socket(port, **kwargs):
    """An upgraded WebSocket that has read the challenge; returns (ws, challenge)."""
    kwargs.setdefault("subprotocols", [SUBPROTOCOL])
    ws = await websockets.connect(f"ws://localhost:{port}/launcher/control", **kwargs)
    hello = json.loads(await ws.recv())
    assert list(hello) == ["v", "token"] and hello["v"] == "zelk-1-challenge"
    return ws, hello["token"]


async def connect(port, password=PASSWORD, **kwargs):
    """A WebSocket that has proved the password."""
    ws, challenge = await open_socket(port, **kwargs)
    await ws.send(json.dumps({"v": "zelk-1-response", "token": proof(challenge, password)}))
    return ws


def frame(mux_pb, id, method, payload=b"", service="TunlabService", ctl=None):
    m = mux_pb.Mux(ctl=mux_pb.Mux.New if ctl is None else ctl, id=id, payload=payload, service_code=service,
                   method_message=method)
    return m.SerializeToString()


def parse(mux_pb, data):
    m = mux_pb.Mux()
    m.ParseFromString(data)
    return m


def stalled_socket(port, frames, receive_buffer=4096):
    """A client that proves the password, sends `frames` (Mux frames) and never reads again: a blocking
    socket with a small receive buffer, so that what the daemon writes to it backs up after a few
    kilobytes. The caller closes it."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /launcher/control HTTP/1.1\r\nHost: localhost:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        assert chunk, "closed during the upgrade"
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 101"), head
    challenge = json.loads(_server_message(sock, rest))["token"]
    answer = json.dumps({"v": "zelk-1-response", "token": proof(challenge)}).encode()
    sock.sendall(_client_message(0x1, answer))
    for f in frames:
        sock.sendall(_client_message(0x2, f))
    return sock


def _server_message(sock, buf):
    """The payload of the first (unmasked, unfragmented) message from the server."""
    def need(n):
        nonlocal buf
        while len(buf) < n:
            chunk = sock.recv(4096)
            assert chunk, "closed before the challenge"
            buf += chunk
    need(2)
    size, start = buf[1] & 0x7F, 2
    if size == 126:
        need(4)
        size, start = int.from_bytes(buf[2:4], "big"), 4
    need(start + size)
    return buf[start:start + size]


def _client_message(opcode, payload):
    """One final, masked WebSocket frame, as clients must send them."""
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        length = bytes([0x80 | n])
    elif n < 1 << 16:
        length = bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        length = bytes([0x80 | 127]) + n.to_bytes(8, "big")
    return bytes([0x80 | opcode]) + length + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
