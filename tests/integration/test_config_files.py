"""config.json as the commands leave it on disk."""
import json
import os
import random
import re
import signal
import stat
import subprocess
import time

from conftest import BINARY, READY_LINE


def test_first_start_writes_defaults(svc):
    assert svc.run("remote-conf", "0", "", "").returncode == 0
    path = svc.wd / "config.json"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    text = path.read_text()
    assert not text.endswith("\n")
    c = json.loads(text)
    assert list(c)[:3] == ["version", "token", "auto_start_tunnels"]
    assert c["version"] == "3.1.9" and len(c["webui_pass"]) == 24
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                        c["installation_id"])
    assert not (svc.wd / "webui.crt").exists()


def test_wrongly_typed_file_is_moved_aside_and_backup_used(svc):
    svc.wd.mkdir(parents=True)
    (svc.wd / "config.json.bak").write_text(json.dumps({"token": "from-backup"}))
    (svc.wd / "config.json").write_text(json.dumps({"webui_port": "7102"}))
    r = svc.run("webui", "--init", env={"PATH": "/nonexistent"})
    assert r.stdout.decode().startswith("failed to parse config: ")
    errors = [p.name for p in svc.wd.iterdir() if p.name.startswith("config.json.error-")]
    assert len(errors) == 1 and re.fullmatch(r"config\.json\.error-\d{14}", errors[0])
    assert svc.config()["token"] == "from-backup"


def test_public_host_gets_a_certificate(svc):
    svc.wd.mkdir(parents=True)
    (svc.wd / "config.json").write_text(json.dumps({"webui_host": "0.0.0.0"}))
    assert svc.run("remote-conf", "0", "", "").returncode == 0
    c = svc.config()
    assert (c["webui_cert"], c["webui_cert_key"]) == ("webui.crt", "webui.key")
    for name in ("webui.crt", "webui.key"):
        assert stat.S_IMODE((svc.wd / name).stat().st_mode) == 0o600
    subject = subprocess.run(["openssl", "x509", "-noout", "-subject", "-in", str(svc.wd / "webui.crt")],
                             capture_output=True, text=True).stdout
    assert "CN = OrvexFrp Launcher WebUI" in subject
    assert (svc.wd / "webui.key").read_text().startswith("-----BEGIN RSA PRIVATE KEY-----")


def readable(path):
    try:
        json.loads(path.read_text())
        return True
    except (OSError, ValueError):
        return False


def test_killed_saves_never_lose_both_files(svc):
    """Each run saves twice; a kill at any moment must leave one good file."""
    assert svc.run("remote-conf", "1", "t", "k").returncode == 0
    rng = random.Random(7)
    env = dict(svc.env)
    for i in range(40):
        p = subprocess.Popen([str(BINARY), "remote-conf", "1", f"t{i}", "k"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, 0.03))
        p.send_signal(signal.SIGKILL)
        p.wait()
        main, bak = svc.wd / "config.json", svc.wd / "config.json.bak"
        assert readable(main) or readable(bak), f"iteration {i}: {os.listdir(svc.wd)}"
        (svc.wd / "lock.pid").unlink(missing_ok=True)


def test_logging_keys_reach_the_logger(svc):
    """log_file names the file; log_stdout_time and log_stdout shape standard output."""
    svc.wd.mkdir(parents=True)
    (svc.wd / "config.json").write_text(json.dumps({"log_file": "own.log", "log_stdout_time": False}))
    d = svc.start("--daemon", "--force-root", ready=True)
    assert d.wait_for_line(READY_LINE).startswith("Info ")
    assert d.stop() == 0
    assert (svc.wd / "own.log").read_text().count(READY_LINE) == 1
    assert not (svc.wd / "logs").exists()

    c = svc.config()
    c["log_stdout"] = False
    (svc.wd / "config.json").write_text(json.dumps(c))
    d = svc.start("--daemon", "--force-root")
    deadline = time.monotonic() + 15
    while (svc.wd / "own.log").read_text().count(READY_LINE) < 2:
        assert time.monotonic() < deadline and d.proc.poll() is None, d.proc.stderr.read().decode()
        time.sleep(0.05)
    assert d.stop() == 0
    d._reader.join(5)  # everything the process wrote has been read
    assert d.lines == []
