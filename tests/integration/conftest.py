"""Shared fixtures for black-box tests of build/tunlab-service."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import types

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
from stand_in import end_process  # noqa: E402
# TUNLAB_SERVICE_BINARY points the tests at another build directory's executable.
BINARY = pathlib.Path(os.environ.get("TUNLAB_SERVICE_BINARY", ROOT / "build" / "tunlab-service"))


READY_LINE = "守护进程初始化完成"


def fake_frpc():
    """The stand-in for frpc (tools/fake-frpc), wherever the build put it."""
    for p in (ROOT / "build" / "fake-frpc", ROOT / "build" / "tools" / "fake-frpc" / "fake-frpc"):
        if p.exists():
            return p
    pytest.fail("build fake-frpc first")


def start_controlled(svc, fake, stubs, *args, config=None, env=None, frpc=True):
    """The daemon pointed at the fake service, with its control socket and a
    gRPC client on it; stop it with stop_controlled. `config` is written as
    config.json first; `args` go after --daemon."""
    from control_client import Control

    pb, rpc = stubs
    if config is not None:
        svc.wd.mkdir(parents=True, exist_ok=True)
        (svc.wd / "config.json").write_text(json.dumps(config))
    # Unix socket paths are short; pytest's temporary directories may not be.
    sock_dir = tempfile.mkdtemp(prefix="tl-ctl-")
    sock = os.path.join(sock_dir, "control.sock")
    full_env = {"TUNLAB_SERVICE_SOCK": sock, "TUNLAB_API_ENDPOINTS": fake.endpoints_env}
    if frpc:
        full_env["TUNLAB_FRPC_PATH"] = str(fake_frpc())
    full_env.update(env or {})
    # Ready: the main loop's first pass, which reloads the catalogue of a
    # login that beat it, is behind us, so tests see only their own requests.
    daemon = svc.start("--daemon", *args, "--force-root", env=full_env, wait_for=sock, ready=True)
    return types.SimpleNamespace(svc=svc, fake=fake, daemon=daemon, client=Control(sock, pb, rpc), pb=pb, sock=sock,
                                 sock_dir=sock_dir)


def stop_controlled(c):
    c.client.close()
    c.daemon.stop()
    shutil.rmtree(c.sock_dir, ignore_errors=True)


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
        return end_process(self.proc, timeout)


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
