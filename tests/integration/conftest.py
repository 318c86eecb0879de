"""Shared fixtures for black-box tests of build/tunlab-service."""
import os
import pathlib
import subprocess
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# TUNLAB_SERVICE_BINARY points the tests at another build directory's executable.
BINARY = pathlib.Path(os.environ.get("TUNLAB_SERVICE_BINARY", ROOT / "build" / "tunlab-service"))


READY_LINE = "守护进程初始化完成"


def fake_frpc():
    """The stand-in for frpc (tools/fake-frpc), wherever the build put it."""
    for p in (ROOT / "build" / "fake-frpc", ROOT / "build" / "tools" / "fake-frpc" / "fake-frpc"):
        if p.exists():
            return p
    pytest.fail("build fake-frpc first")


class Daemon:
    """A tunlab-service process started in a test's working directory. Its
    standard output is collected line by line on a reader thread."""

    def __init__(self, proc, wd):
        self.proc = proc
        self.wd = wd
        self.lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for_line(self, text, timeout=15):
        """Waits until a standard-output line contains `text`; returns it."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                assert left > 0 and self.proc.poll() is None, (
                    f"no line with {text!r}; output so far: {self.lines}")
                self._cond.wait(min(left, 0.2))

    def stop(self, timeout=10):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


class Service:
    """Runs the executable with a private working directory and environment."""

    def __init__(self, tmp_path):
        self.wd = tmp_path / "wd"
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(tmp_path / "home"),
            "TUNLAB_SERVICE_WD": str(self.wd),
            "TUNLAB_SERVICE_DOCKER": "0",
            "LANG": "C.UTF-8",
        }
        self.daemons = []
        self.binary = BINARY  # a test may run a copy placed elsewhere

    def run(self, *args, env=None, input=b"", timeout=30):
        e = dict(self.env)
        e.update(env or {})
        e = {k: v for k, v in e.items() if v is not None}
        return subprocess.run([str(self.binary), *args], env=e, input=input, capture_output=True,
                              timeout=timeout)

    def start(self, *args, env=None, wait_for=None, ready=False):
        """Starts a process; waits until `wait_for` (a path) exists, and with
        `ready` until the daemon says it has started."""
        e = dict(self.env)
        e.update(env or {})
        e = {k: v for k, v in e.items() if v is not None}
        proc = subprocess.Popen([str(self.binary), *args], env=e, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        d = Daemon(proc, self.wd)
        self.daemons.append(d)
        if wait_for is not None:
            deadline = time.monotonic() + 10
            while not pathlib.Path(wait_for).exists():
                assert proc.poll() is None, proc.stderr.read().decode()
                assert time.monotonic() < deadline, f"{wait_for} never appeared"
                time.sleep(0.02)
        if ready:
            d.wait_for_line(READY_LINE)
        return d

    def config(self):
        import json
        return json.loads((self.wd / "config.json").read_text())

    def close(self):
        for d in self.daemons:
            d.stop()


@pytest.fixture
def svc(tmp_path):
    assert BINARY.exists(), "build the project first (scripts/test does)"
    s = Service(tmp_path)
    yield s
    s.close()
