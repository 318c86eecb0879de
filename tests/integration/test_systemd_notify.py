"""systemd notifications: the daemon given a NOTIFY_SOCKET, the way a
Type=notify unit starts it, tells the listening socket when it is ready,
what it is doing, that it is alive, and that it stops."""
import os
import shutil
import socket
import tempfile
import time

import pytest

from conftest import fake_frpc
from control_client import Control
from test_grpc_control import TOKEN, action, fake, stubs  # noqa: F401  (fixtures)


class NotifyListener:
    """A datagram socket standing in for systemd's notification socket."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.messages = []

    def wait_for(self, text, timeout=15):
        """Waits for a datagram with the line `text`; returns the index of the datagram."""
        deadline = time.monotonic() + timeout
        while True:
            for i, m in enumerate(self.messages):
                if text in m.split("\n"):
                    return i
            left = deadline - time.monotonic()
            assert left > 0, f"no {text!r}; received {self.messages}"
            self.sock.settimeout(left)
            try:
                self.messages.append(self.sock.recv(4096).decode())
            except socket.timeout:
                pass

    def drain(self, seconds):
        """Collects whatever arrives during `seconds`."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            self.sock.settimeout(left)
            try:
                self.messages.append(self.sock.recv(4096).decode())
            except socket.timeout:
                pass

    def close(self):
        self.sock.close()


@pytest.fixture
def notified(svc, fake, stubs):  # noqa: F811
    pb, rpc = stubs
    tmp = tempfile.mkdtemp(prefix="tl-notify-")
    listener = NotifyListener(os.path.join(tmp, "notify"))
    sock = os.path.join(tmp, "control.sock")
    env = {"TUNLAB_SERVICE_SOCK": sock, "TUNLAB_API_ENDPOINTS": fake.endpoints_env,
           "TUNLAB_FRPC_PATH": str(fake_frpc()), "NOTIFY_SOCKET": listener.sock.getsockname(),
           "WATCHDOG_USEC": "600000"}
    daemon = svc.start("--daemon", "--systemd", "--force-root", env=env, wait_for=sock, ready=True)
    client = Control(sock, pb, rpc)
    yield daemon, listener, client, pb
    client.close()
    daemon.stop()
    listener.close()
    shutil.rmtree(tmp, ignore_errors=True)


def test_ready_status_watchdog_and_stopping(notified):
    daemon, listener, client, pb = notified
    ready = listener.wait_for("READY=1")
    assert listener.wait_for("STATUS=not logged in") > ready

    # WATCHDOG_USEC is 600 ms: a ping every 200 ms or so, so at least three in 1.2 s even on a busy machine.
    first = listener.wait_for("WATCHDOG=1")
    listener.drain(1.2)
    assert sum(m == "WATCHDOG=1" for m in listener.messages[first + 1:]) >= 3, listener.messages

    client.call("Login", pb.LoginRequest(token=TOKEN))
    listener.wait_for("STATUS=logged in, 0/0 tunnels running")
    client.call("UpdateTunnel", pb.TunnelUpdate(action=action(pb, "Update"), tunnel=pb.Tunnel(id=10, enabled=True)))
    listener.wait_for("STATUS=logged in, 1/1 tunnels running", timeout=20)

    daemon.proc.terminate()
    listener.wait_for("STOPPING=1")
    daemon.proc.wait(10)
