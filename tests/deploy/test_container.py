"""The container image (scripts/container-image) run with podman: the daemon
logs in to the fake service on the host's loopback (--network=host), runs a
tunnel with the static fake frpc placed in its volume, reports healthy through
the image's health check, ends with status 0 on podman stop, and the volume
keeps what it saved."""
import json
import os
import pathlib
import subprocess
import time
import uuid

import pytest

from conftest import ROOT, TOKEN, UID, host_arch, static_frpc, version
from control_client import Control

PODMAN = [str(ROOT / "scripts" / "podman")]


def podman(*args, check=True, timeout=60):
    return subprocess.run([*PODMAN, *args], capture_output=True, text=True, check=check, timeout=timeout)


@pytest.fixture(scope="module")
def image():
    if os.geteuid() != 0:
        pytest.skip("podman runs rootful here")
    name = os.environ.get("TUNLAB_IMAGE", f"tunlab-service:{version()}-{host_arch()}")
    assert podman("image", "exists", name, check=False).returncode == 0, "run scripts/container-image first"
    return name


@pytest.fixture
def container(image, fake, short_tmp, stubs):
    """A started container with a fresh named volume; yields what the tests need and removes both."""
    tag = uuid.uuid4().hex[:8]
    name, volume = f"tl-test-{tag}", f"tl-test-{tag}"
    podman("volume", "create", volume)
    # The daemon's user owns the socket directory; the host's root reaches the socket in it.
    run = short_tmp / "run"
    run.mkdir()
    os.chown(run, UID, UID)
    try:
        mountpoint = pathlib.Path(podman("volume", "inspect", "--format", "{{.Mountpoint}}", volume).stdout.strip())
        # The volume is empty until a container first mounts it; frpc is put in afterwards.
        podman("create", "--name", name, "--network=host", "-v", f"{volume}:/var/lib/tunlab-service",
               "-v", f"{run}:/run/tunlab-service", "-e", f"TUNLAB_API_ENDPOINTS={fake.endpoints_env}",
               "--health-interval", "disable", image)
        podman("init", name)
        frpc = mountpoint / "frpc"
        frpc.write_bytes(static_frpc().read_bytes())
        os.chmod(frpc, 0o755)
        os.chown(frpc, UID, UID)
        podman("start", name)
        sock = run / "control.sock"
        deadline = time.monotonic() + 20
        while not sock.exists():
            state = podman("inspect", "--format", "{{.State.Status}}", name).stdout.strip()
            assert state == "running", podman("logs", name).stdout + podman("logs", name).stderr
            assert time.monotonic() < deadline, "the daemon made no socket"
            time.sleep(0.05)
        pb, rpc = stubs
        client = Control(str(sock), pb, rpc)
        try:
            yield type("C", (), dict(name=name, volume=mountpoint, client=client, pb=pb))
        finally:
            client.close()
    finally:
        podman("rm", "-f", "-t", "0", name, check=False)
        podman("volume", "rm", "-f", volume, check=False)


def login_and_run(c):
    pb = c.pb
    c.client.call("Login", pb.LoginRequest(token=TOKEN))
    with c.client.stream("StreamTunnels") as tunnels:
        c.client.call("UpdateTunnel", pb.TunnelUpdate(action=pb.TunnelUpdate.Action.Value("Update"),
                                                     tunnel=pb.Tunnel(id=10, enabled=True)))
        tunnels.wait_for(lambda u: u.tunnel.id == 10 and u.tunnel.state == pb.Tunnel.State.Value("RUNNING"),
                         timeout=30)


def test_runs_as_its_user_runs_a_tunnel_and_stops_with_status_0(container):
    pid = podman("inspect", "--format", "{{.State.Pid}}", container.name).stdout.strip()
    uid_line = next(line for line in open(f"/proc/{pid}/status") if line.startswith("Uid:"))
    assert uid_line.split()[1:] == [str(UID)] * 4
    login_and_run(container)
    started = time.monotonic()
    podman("stop", "-t", "15", container.name, timeout=30)
    assert time.monotonic() - started < 12, "the daemon did not end on SIGTERM by itself"
    assert podman("inspect", "--format", "{{.State.ExitCode}}", container.name).stdout.strip() == "0"
    saved = json.loads((container.volume / "config.json").read_text())
    assert saved["token"] == TOKEN and saved["auto_start_tunnels"] == [10]


def test_image_settings_and_health_check(container, image):
    info = json.loads(podman("image", "inspect", image).stdout)[0]
    assert info["Healthcheck"]["Test"] == ["CMD", "/opt/tunlab-service/bin/tunlab-service", "wait", "--timeout", "5"]
    config = info["Config"]
    assert config["StopSignal"] == "SIGTERM" and config["User"] == f"{UID}:{UID}"
    assert "TUNLAB_SERVICE_DOCKER=1" in config["Env"] and list(config["Volumes"]) == ["/var/lib/tunlab-service"]
    # Not logged in: the check fails (status 3 of wait) within its own time-out.
    assert podman("healthcheck", "run", container.name, check=False, timeout=30).returncode != 0
    login_and_run(container)
    got = podman("healthcheck", "run", container.name, check=False, timeout=30)
    assert got.returncode == 0, got.stdout + got.stderr
    health = podman("inspect", "--format", "{{.State.Health.Status}}", container.name).stdout.strip()
    assert health == "healthy"
