"""The bundles of the router architectures under qemu-user, with a root that
holds only the bundle (-L): it answers -v, and the daemon logs in to the fake
service on loopback and supervises the host's fake frpc to RUNNING (qemu-user
hands the exec of a host program to the host's kernel). The cross builds take
long and are made by hand (scripts/cross-build ARCH); without one, its test is
skipped."""
import json
import shutil
import signal
import subprocess
import tarfile
import time

import pytest

from conftest import PREFIX, ROOT, TOKEN, fake_frpc, version, wait_for_socket, wait_logged_in_and_running

EMULATORS = {"armhf": "qemu-arm", "mipsel": "qemu-mipsel", "arm64": "qemu-aarch64"}


@pytest.mark.parametrize("arch", ["armhf", "mipsel"])
def test_bundle_under_qemu(arch, short_tmp, fake, stubs):
    tarball = ROOT / f"build-{arch}" / "bundle" / f"tunlab-service-{version()}-linux-{arch}.tar.xz"
    if not tarball.exists():
        pytest.skip(f"no {arch} bundle (scripts/cross-build {arch} makes it)")
    if shutil.which(EMULATORS[arch]) is None:
        pytest.skip(f"{EMULATORS[arch]} is not installed")
    root = short_tmp / "root"
    root.mkdir()
    with tarfile.open(tarball) as t:
        t.extractall(root, numeric_owner=True)
    assert sorted(p.name for p in root.iterdir()) == ["opt"]
    exe = root / PREFIX.lstrip("/") / "bin" / "tunlab-service"
    cmd = [EMULATORS[arch], "-L", str(root), str(exe)]

    wd = short_tmp / "wd"
    started = time.monotonic()
    got = subprocess.run([*cmd, "-v"], capture_output=True, text=True, env={"TUNLAB_SERVICE_WD": str(wd)}, timeout=60)
    assert got.returncode == 0 and got.stdout == version() + "\n", got.stderr
    print(f"{arch}: -v in {time.monotonic() - started:.2f} s")

    wd.mkdir(exist_ok=True)
    (wd / "config.json").write_text(json.dumps({"token": TOKEN, "auto_start_tunnels": [10]}))
    sock = short_tmp / "control.sock"
    env = {"TUNLAB_SERVICE_WD": str(wd), "TUNLAB_SERVICE_SOCK": str(sock), "TUNLAB_API_ENDPOINTS": fake.endpoints_env,
           "TUNLAB_FRPC_PATH": str(fake_frpc()), "LANG": "C.UTF-8"}
    started = time.monotonic()
    proc = subprocess.Popen([*cmd, "--daemon", "--force-root"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    try:
        wait_for_socket(proc, sock, timeout=60)
        wait_logged_in_and_running(sock, stubs, 10, timeout=60)
        print(f"{arch}: start to a RUNNING tunnel in {time.monotonic() - started:.2f} s")
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            status = proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise
    assert status == 0, proc.stdout.read().decode(errors="replace")
