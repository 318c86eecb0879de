"""Working directory rules and start-up failures."""
import os


def test_home_fallback_creates_working_directory(svc, tmp_path):
    home = tmp_path / "h"
    r = svc.run("--version", env={"TUNLAB_SERVICE_WD": None, "XDG_CONFIG_HOME": "", "HOME": str(home)})
    assert r.returncode == 0
    assert (home / ".config" / "tunlab-service").is_dir()


def test_relative_working_directory(svc, tmp_path):
    import subprocess
    from conftest import BINARY
    env = dict(svc.env, TUNLAB_SERVICE_WD="rel/wd")
    r = subprocess.run([str(BINARY), "--help"], env=env, cwd=tmp_path, capture_output=True)
    assert r.returncode == 0
    assert (tmp_path / "rel" / "wd").is_dir()


def test_no_home_is_fatal(svc):
    r = svc.run("--version", env={"TUNLAB_SERVICE_WD": None, "XDG_CONFIG_HOME": None, "HOME": None})
    assert r.returncode == 2
    assert r.stderr.decode() == ("can't figure out working directory, please set TUNLAB_SERVICE_WD, "
                                 "XDG_CONFIG_HOME or HOME\n")


def test_uncreatable_working_directory_is_fatal(svc, tmp_path):
    (tmp_path / "file").write_text("x")
    r = svc.run("--version", env={"TUNLAB_SERVICE_WD": str(tmp_path / "file" / "sub")})
    assert r.returncode == 2
    assert r.stderr.decode().startswith("failed to create working directory: ")
    assert r.stdout == b""


def test_root_check(svc):
    if os.getuid() != 0:
        r = svc.start("--daemon", wait_for=svc.wd / "lock.pid", ready=True)
        assert r.proc.poll() is None
        return
    r = svc.run("--daemon")
    assert r.returncode == 1
    assert r.stderr.decode() == "Error: running daemon as root is not supported\n"
    assert not (svc.wd / "config.json").exists()
    # Inside a container the superuser may run the daemon.
    d = svc.start("--daemon", env={"TUNLAB_SERVICE_DOCKER": "true"}, wait_for=svc.wd / "lock.pid", ready=True)
    assert d.stop() == 0
