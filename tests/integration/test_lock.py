"""The single-instance lock between daemons and remote-conf."""
import time

LOCK_MSG = ("Error: singleton check failed, do not start duplicate process: "
            "failed to lock pid file: resource temporarily unavailable\n")


def wait_for_config(svc):
    deadline = time.monotonic() + 10
    while not (svc.wd / "config.json").exists():
        assert time.monotonic() < deadline
        time.sleep(0.02)


def test_second_daemon_is_refused(svc):
    first = svc.start("--daemon", "--force-root", wait_for=svc.wd / "lock.pid", ready=True)
    wait_for_config(svc)
    second = svc.run("--daemon", "--force-root")
    assert second.returncode == 1
    assert second.stderr.decode() == LOCK_MSG
    assert (svc.wd / "lock.pid").read_text() == str(first.proc.pid)

    conf = svc.run("remote-conf", "1", "tok", "12345678")
    assert conf.returncode == 1 and conf.stderr.decode() == LOCK_MSG

    assert first.stop() == 0
    assert not (svc.wd / "lock.pid").exists()
    assert svc.run("remote-conf", "1", "tok", "12345678").returncode == 0


def test_stale_lock_is_taken_over(svc):
    svc.wd.mkdir(parents=True)
    (svc.wd / "lock.pid").write_text("999999999")
    d = svc.start("--daemon", "--force-root", ready=True)
    deadline = time.monotonic() + 10
    while (svc.wd / "lock.pid").read_text() != str(d.proc.pid):
        assert time.monotonic() < deadline
        time.sleep(0.02)
    d.stop()


def test_empty_lock_path_disables_the_lock(svc):
    env = {"TUNLAB_SERVICE_LOCK": ""}
    a = svc.start("--daemon", "--force-root", env=env, ready=True)
    b = svc.start("--daemon", "--force-root", env=env, ready=True)
    assert a.proc.poll() is None and b.proc.poll() is None
    assert not (svc.wd / "lock.pid").exists()
