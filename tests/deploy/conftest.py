"""Fixtures for the tests of the shipped forms of the daemon: the bundle in an
empty root, the container image, the OpenWrt package. They run the daemon
against the fake tunnel service on loopback, with a statically linked fake
frpc (nothing else runs in those roots), and watch it through its gRPC socket."""
import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "integration"))
sys.path.insert(0, str(ROOT / "tools" / "fake-service"))
from control_client import Control  # noqa: E402

# The black-box tests' helpers, loaded under a name of their own: "conftest"
# is this module here, and the control tests import fake_frpc, start_controlled
# and stop_controlled from it.
_spec = importlib.util.spec_from_file_location("integration_conftest", ROOT / "tests" / "integration" / "conftest.py")
integration = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(integration)
fake_frpc = integration.fake_frpc
start_controlled = integration.start_controlled
stop_controlled = integration.stop_controlled
# The control tests' fake service (tunnels 10 and 11, whose frpc reports a start) and stubs.
from test_grpc_control import TOKEN, fake, stubs  # noqa: E402,F401  (fixtures)

BUILD = ROOT / "build"
PREFIX = "/opt/tunlab-service"
UID = 10001


def version():
    for line in (BUILD / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("TUNLAB_BUILD_VERSION:"):
            return line.split("=", 1)[1]
    pytest.fail("no TUNLAB_BUILD_VERSION in build/CMakeCache.txt")


def host_arch():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()


def static_frpc():
    for p in (BUILD / "fake-frpc-static", BUILD / "tools" / "fake-frpc" / "fake-frpc-static"):
        if p.exists():
            return p
    pytest.fail("build fake-frpc-static first")


@pytest.fixture
def short_tmp():
    """A directory with a short path: Unix socket paths below it must fit in 108 bytes."""
    d = tempfile.mkdtemp(prefix="tl-deploy-")
    yield pathlib.Path(d)
    shutil.rmtree(d, ignore_errors=True)


def write_config(wd, **settings):
    """config.json with the saved key and the tunnels to start, owned by the service's user."""
    import json
    wd.mkdir(parents=True, exist_ok=True)
    path = wd / "config.json"
    path.write_text(json.dumps(settings))
    for p in (wd, path):
        os.chown(p, UID, UID)


def wait_for_socket(proc, sock, timeout=30):
    """Waits until the daemon started as `proc` has made its control socket."""
    deadline = time.monotonic() + timeout
    while not sock.exists():
        assert proc.poll() is None, proc.stdout.read().decode(errors="replace")
        assert time.monotonic() < deadline, "the daemon made no socket"
        time.sleep(0.05)


def wait_logged_in_and_running(sock, stubs, tunnel_id, timeout=30):
    """Connects to the daemon's socket and waits until it is logged in as the
    fake service's user and the tunnel is RUNNING."""
    pb, rpc = stubs
    client = Control(str(sock), pb, rpc, timeout=timeout)
    try:
        with client.stream("StreamUpdate") as s:
            s.wait_for(lambda m: m.HasField("user") and m.user.status == pb.User.Status.Value("LoggedIn")
                       and m.user.name == "tester", timeout=timeout)
        with client.stream("StreamTunnels") as s:
            s.wait_for(lambda u: u.tunnel.id == tunnel_id and u.tunnel.state == pb.Tunnel.State.Value("RUNNING"),
                       timeout=timeout)
    finally:
        client.close()
