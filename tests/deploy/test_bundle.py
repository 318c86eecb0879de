"""The self-contained bundle (scripts/bundle) in a root that holds nothing but
the bundle and the files the container image adds: no library of the host can
help it there. The daemon runs as the image's unprivileged user against the
fake service on loopback and supervises a statically linked fake frpc, which
sits beside the executable, where the daemon looks for frpc by default."""
import os
import shutil
import signal
import subprocess
import tarfile

import pytest

from conftest import (BUILD, PREFIX, TOKEN, UID, host_arch, static_frpc, version, wait_for_socket,
                      wait_logged_in_and_running, write_config)


@pytest.fixture
def root(short_tmp):
    """The bundle's tarball and the container image's files unpacked into an empty directory."""
    if os.geteuid() != 0:
        pytest.skip("chroot needs root")
    arch = host_arch()
    tarball = BUILD / "bundle" / f"tunlab-service-{version()}-linux-{arch}.tar.xz"
    files = BUILD / "container" / "image-files.tar"
    assert tarball.exists() and files.exists(), "run scripts/container-image first (it makes the bundle too)"
    r = short_tmp / "root"
    r.mkdir()
    for archive in (tarball, files):
        with tarfile.open(archive) as t:
            t.extractall(r, numeric_owner=True)
    shutil.copy(static_frpc(), r / PREFIX.lstrip("/") / "bin" / "frpc")
    (r / "proc").mkdir()
    return r


def in_root(root, *argv, user=None):
    """The command line that runs argv in the root, with /proc mounted in a mount namespace of its
    own (the daemon reads its own path there, as it does in any container)."""
    spec = [f"--userspec={user}:{user}"] if user is not None else []
    script = 'mount -t proc proc "$0/proc" && exec chroot "$@"'
    return ["unshare", "--mount", "--fork", "sh", "-c", script, str(root), *spec, str(root), *argv]


def test_the_root_holds_only_the_bundle_and_the_image_files(root):
    top = sorted(p.name for p in root.iterdir())
    assert top == ["etc", "opt", "proc", "run", "tmp", "var"]
    assert not (root / "lib").exists() and not (root / "usr").exists()
    exe = root / PREFIX.lstrip("/") / "bin" / "tunlab-service"
    out = subprocess.run(["readelf", "-ld", str(exe)], capture_output=True, text=True, check=True).stdout
    assert f"[Requesting program interpreter: {PREFIX}/lib/" in out
    assert "Library rpath: [$ORIGIN/../lib]" in out


def test_version_in_the_empty_root(root):
    got = subprocess.run(in_root(root, f"{PREFIX}/bin/tunlab-service", "-v"), capture_output=True,
                         env={"TUNLAB_SERVICE_WD": "/tmp/wd"}, timeout=30)
    assert got.returncode == 0, got.stderr.decode()
    assert got.stdout.decode() == version() + "\n"


def test_daemon_logs_in_and_runs_a_tunnel_in_the_empty_root(root, fake, stubs):
    wd = root / "var" / "lib" / "tunlab-service"
    write_config(wd, token=TOKEN, auto_start_tunnels=[10])
    sock = root / "run" / "tunlab-service" / "control.sock"
    env = {"TUNLAB_SERVICE_WD": "/var/lib/tunlab-service", "TUNLAB_SERVICE_SOCK": "/run/tunlab-service/control.sock",
           "TUNLAB_API_ENDPOINTS": fake.endpoints_env, "LANG": "C.UTF-8"}
    proc = subprocess.Popen(in_root(root, f"{PREFIX}/bin/tunlab-service", "--daemon", user=UID), env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        wait_for_socket(proc, sock, timeout=20)
        wait_logged_in_and_running(sock, stubs, 10)
        # The frpc that runs is the static one beside the executable.
        frpcs = [p for p in os.listdir("/proc") if p.isdigit() and _exe(p) == f"{root}{PREFIX}/bin/frpc"]
        assert frpcs, "no frpc runs in the root"
    finally:
        daemon = _child(proc.pid)
        if daemon:
            os.kill(daemon, signal.SIGTERM)
        try:
            status = proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise
        log = proc.stdout.read().decode(errors="replace")
    assert status == 0, log
    assert (wd / "config.json").exists()


def _exe(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def _child(pid):
    """unshare --fork's one child: the daemon (sh and chroot exec into it)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            kids = f.read().split()
    except OSError:
        return None
    return int(kids[0]) if kids else None
