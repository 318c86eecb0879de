"""Shared fixtures for black-box tests of build/tunlab-service."""
import os
import pathlib
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINARY = ROOT / "build" / "tunlab-service"


class Daemon:
    """A tunlab-service process started in a test's working directory."""

    def __init__(self, proc, wd):
        self.proc = proc
        self.wd = wd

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

    def run(self, *args, env=None, input=b"", timeout=30):
        e = dict(self.env)
        e.update(env or {})
        e = {k: v for k, v in e.items() if v is not None}
        return subprocess.run([str(BINARY), *args], env=e, input=input, capture_output=True,
                              timeout=timeout)

    def start(self, *args, env=None, wait_for=None):
        """Starts a daemon; waits until `wait_for` (a path) exists."""
        e = dict(self.env)
        e.update(env or {})
        e = {k: v for k, v in e.items() if v is not None}
        proc = subprocess.Popen([str(BINARY), *args], env=e, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        d = Daemon(proc, self.wd)
        self.daemons.append(d)
        if wait_for is not None:
            deadline = time.monotonic() + 10
            while not pathlib.Path(wait_for).exists():
                assert proc.poll() is None, proc.stderr.read().decode()
                assert time.monotonic() < deadline, f"{wait_for} never appeared"
                time.sleep(0.02)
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
