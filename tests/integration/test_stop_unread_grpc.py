"""The stop with a gRPC client that has stopped reading its socket: the
daemon's writes to it find the socket full, which gRPC covers with a poll of
its own, and the stop must not wait for that poll (10 s, past the stop
watchdog). The client speaks HTTP/2 by hand, so that nothing reads for it."""
import fcntl
import os
import shutil
import signal
import socket
import struct
import tempfile
import termios
import time

import pytest

from control_client import Control, load_stubs
from webui_client import start_webui

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):
    """A header field as a literal without indexing, neither part Huffman-coded."""
    name, value = name.encode(), value.encode()
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def recv_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        assert chunk, "closed by the daemon"
        data += chunk
    return data


def unread_state_stream(sock_path):
    """Opens StreamUpdate with the largest windows, then never reads again."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sock_path)
    big = 0x7FFFFFFF
    headers = b"".join(literal(n, v) for n, v in [
        (":method", "POST"), (":scheme", "http"), (":path", "/TunlabService/StreamUpdate"),
        (":authority", "localhost"), ("content-type", "application/grpc"), ("te", "trailers")])
    s.sendall(PREFACE + h2_frame(4, 0, 0, struct.pack(">HI", 4, big))
              + h2_frame(8, 0, 0, struct.pack(">I", big - 65535))
              + h2_frame(1, 4, 1, headers) + h2_frame(0, 1, 1, b"\x00\x00\x00\x00\x00"))
    s.settimeout(5)
    head = recv_exactly(s, 9)
    assert head[3] == 4, f"the server began with frame type {head[3]}"
    recv_exactly(s, int.from_bytes(head[:3], "big"))
    s.sendall(h2_frame(4, 1, 0))  # acknowledges the server's settings
    return s


def unread_bytes(s):
    return struct.unpack("i", fcntl.ioctl(s.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]


@pytest.fixture
def daemon(svc):
    sock_dir = tempfile.mkdtemp(prefix="tl-unread-")
    sock = os.path.join(sock_dir, "control.sock")
    _, d = start_webui(svc, env={"TUNLAB_SERVICE_SOCK": sock})
    d.sock = sock
    yield d
    d.stop()
    shutil.rmtree(sock_dir, ignore_errors=True)


def test_sigterm_is_prompt_while_a_grpc_client_does_not_read_its_socket(daemon, tmp_path):
    pb, rpc = load_stubs(tmp_path / "stubs")
    stalled = unread_state_stream(daemon.sock)
    control = Control(daemon.sock, pb, rpc)
    # Every change of the settings is broadcast to the stream: until the socket is full.
    req = pb.ServiceConfig(frpc_log_level="info")
    last, steady = -1, 0
    deadline = time.monotonic() + 60
    while steady < 3:
        assert time.monotonic() < deadline, f"the socket never filled ({unread_bytes(stalled)} bytes)"
        for _ in range(100):
            req.frpc_force_tls = not req.frpc_force_tls
            control.call("UpdateConfig", req)
        n = unread_bytes(stalled)
        steady = steady + 1 if n == last else 0
        last = n
    control.close()

    began = time.monotonic()
    daemon.proc.send_signal(signal.SIGTERM)
    code = daemon.proc.wait(15)
    took = time.monotonic() - began
    stalled.close()
    assert code == 0 and took < 4, f"exit {code} after {took:.1f} s"
