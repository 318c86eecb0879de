"""The daemon's Web UI as a browser meets it: a daemon configured to serve it,
the WebSocket challenge, and Mux frames over the authenticated socket.

    port, daemon = start_webui(svc, origin_mode="strict")
    ws = await connect(port)
    await ws.send(frame(pb, 1, "ClearLog"))
"""
import hashlib
import hmac
import importlib
import json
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


async def connect(port, **kwargs):
    """A WebSocket that has proved the password."""
    ws, challenge = await open_socket(port, **kwargs)
    await ws.send(json.dumps({"v": "zelk-1-response", "token": proof(challenge)}))
    return ws


def frame(mux_pb, id, method, payload=b"", service="TunlabService", ctl=None):
    m = mux_pb.Mux(ctl=mux_pb.Mux.New if ctl is None else ctl, id=id, payload=payload, service_code=service,
                   method_message=method)
    return m.SerializeToString()


def parse(mux_pb, data):
    m = mux_pb.Mux()
    m.ParseFromString(data)
    return m
