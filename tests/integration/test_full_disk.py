"""A configuration change on a full disk: the daemon runs in a working
directory on a 1 MB tmpfs that a filler file has filled up. The change must
be answered with the save's error and logged, must stay in force in the
running daemon, and must reach the file with the next change once there is
room again."""
import json
import os
import shutil
import subprocess
import tempfile
import time

import grpc
import pytest

from control_client import Control, load_stubs
from webui_client import start_webui

SAVE_FAILED = "无法保存配置文件"


@pytest.fixture
def tiny_wd(svc):
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    svc.wd.mkdir(parents=True)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(svc.wd)]).returncode != 0:
        pytest.skip("mount is not allowed here")
    yield svc.wd
    svc.close()  # the daemon goes before its directory
    subprocess.run(["umount", str(svc.wd)], check=True)


def fill(directory):
    """Writes a filler file until the file system is full; returns its path."""
    path = directory / "filler"
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError as e:
            assert e.errno == 28, e  # ENOSPC
    return path


def logged(daemon, text, count, timeout=10):
    """The daemon's output lines with `text`, once there are `count` of them or the time is up."""
    deadline = time.monotonic() + timeout
    while True:
        found = [line for line in list(daemon.lines) if text in line]
        if len(found) >= count or time.monotonic() > deadline:
            return found
        time.sleep(0.05)


def test_a_save_on_a_full_disk_is_an_error_and_the_next_one_writes_the_change(svc, tiny_wd, tmp_path):
    pb, rpc = load_stubs(tmp_path / "stubs")
    sock_dir = tempfile.mkdtemp(prefix="tl-full-")
    sock = os.path.join(sock_dir, "control.sock")
    try:
        _, daemon = start_webui(svc, env={"TUNLAB_SERVICE_SOCK": sock}, log_file="")
        client = Control(sock, pb, rpc)
        with client.stream("StreamUpdate") as updates:
            current = updates.next().config
            assert not current.frpc_force_tls
            filler = fill(tiny_wd)

            req = pb.ServiceConfig()
            req.CopyFrom(current)
            req.frpc_force_tls = True
            for _ in range(3):
                err = client.error("UpdateConfig", req)
                assert err.code() == grpc.StatusCode.UNKNOWN
                assert "no space left on device" in err.details(), err.details()
            # The running daemon follows the change; the file does not have it.
            got = updates.wait_for(lambda m: m.HasField("config") and m.config.frpc_force_tls).config
            assert got.frpc_force_tls
            assert json.loads((tiny_wd / "config.json").read_text())["frpc_force_tls"] is False
            failures = logged(daemon, SAVE_FAILED, 3)
            assert len(failures) == 3, failures
            assert all("no space left on device" in line for line in failures), failures

            filler.unlink()
            req.frpc_traffic_opt = 1
            client.call("UpdateConfig", req)
        saved = json.loads((tiny_wd / "config.json").read_text())
        assert saved["frpc_force_tls"] is True and saved["frpc_traffic_opt"] == 1
        assert len([line for line in daemon.lines if SAVE_FAILED in line]) == 3
        client.close()
    finally:
        shutil.rmtree(sock_dir, ignore_errors=True)
