"""Self-update end to end over the gRPC socket: the daemon checks, downloads a
signed new frpc from the fake service with its progress on StreamUpdate,
replaces its frpc when the update is confirmed, stops, and the next start
finds the new version."""
import json
import shutil
import stat
import time

import pytest

from conftest import BINARY, fake_frpc, start_controlled
from test_grpc_control import fake, stubs  # noqa: F401 (fixtures)

NEW_VERSION = "0.52.0-orvex-1"


def new_frpc_script():
    """The "new frpc": the fake frpc under another version, padded so the
    download takes long enough to show its progress."""
    return (f"#!/bin/sh\nFAKE_FRPC_VERSION={NEW_VERSION} exec {fake_frpc()} \"$@\"\n"
            + "#" + "x" * 200_000 + "\n")


@pytest.fixture
def installed(svc, tmp_path):
    """The daemon copied into a directory of its own with the fake frpc as its
    frpc beside it, so an update may replace both."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    shutil.copy2(BINARY, bindir / "tunlab-service")
    shutil.copy2(fake_frpc(), bindir / "frpc")
    svc.binary = bindir / "tunlab-service"
    # The last check was just now: only the client's check runs.
    svc.wd.mkdir(parents=True, exist_ok=True)
    (svc.wd / "config.json").write_text(json.dumps({"update_last_check": int(time.time())}))
    return bindir


def start(svc, fake, stubs):
    # The frpc the updater replaces is the installed one.
    c = start_controlled(svc, fake, stubs, frpc=False)
    return c.daemon, c.client


def status(pb, name):
    return pb.SoftwareUpdate.Status.Value(name)


def test_check_download_confirm_restart(svc, fake, stubs, installed):
    pb, _ = stubs
    script = new_frpc_script()
    fake.state(updates={"tasks": [{"ver": "0.52.0", "name": "frpc", "type": "bin", "target": "__frpc__",
                                   "note": "faster", "time": 1714521600, "content_text": script,
                                   "serve": {"rate": 100_000}}]})
    daemon, client = start(svc, fake, stubs)
    with client.stream("StreamUpdate") as updates:
        first = updates.next()
        assert first.update.frpc_version == "0.51.0-orvex-10"
        state = client.call("CheckUpdate")
        assert state.status == status(pb, "Downloading")
        assert state.download_total == len(script)
        progress = updates.wait_for(lambda u: u.HasField("update") and 0 < u.update.download_completed < len(script))
        assert progress.update.status == status(pb, "Downloading")
        ready = updates.wait_for(lambda u: u.HasField("update") and u.update.status == status(pb, "Ready"))
    assert ready.update.release_note == "frpc v0.52.0 (2024-05-01)\nfaster"
    assert [r for r in fake.requests() if r["path"] == "system/update"][-1]["form"]["components"] == [
        "frpc=0.51.0-orvex-10,tunlab-service=3.1.9"]

    client.call("ConfirmUpdate")
    assert daemon.proc.wait(15) == 0
    client.close()
    frpc = installed / "frpc"
    assert frpc.read_text() == script
    assert stat.S_IMODE(frpc.stat().st_mode) == 0o755
    log = (svc.wd / "Logs" / "Update.log").read_text()
    assert "  => 更新文件 " in log and "     + 操作成功完成" in log, log

    daemon, client = start(svc, fake, stubs)
    with client.stream("StreamUpdate") as updates:
        assert updates.next().update.frpc_version == NEW_VERSION
    client.close()
    daemon.stop()


def test_confirm_before_ready_is_refused(svc, fake, stubs, installed):
    daemon, client = start(svc, fake, stubs)
    err = client.error("ConfirmUpdate")
    assert err.details() == "更新状态不正确"
    fake.state(updates={"tasks": [], "sign": "bad"})
    assert client.call("CheckUpdate").status == status(stubs[0], "Failed")
    assert daemon.proc.poll() is None
    client.close()
    daemon.stop()
