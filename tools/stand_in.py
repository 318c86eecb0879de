"""A stand-in of tools/ (the fake tunnel service, the fake relay) run as a
helper process: it writes its addresses as JSON to a ports file once it is
listening, and is steered through a JSON admin interface over HTTP.

    class FakeThing(StandIn):
        def __init__(self, workdir):
            super().__init__(workdir, HERE / "fake_thing.py", "fake thing", ["--flag"])
"""
import json
import pathlib
import subprocess
import time
import urllib.request

PYTHON = "/usr/bin/python3"  # Debian's interpreter carries the modules the stand-ins need


def end_process(proc, timeout):
    """Asks `proc` to end (SIGTERM), kills it if it is still there after
    `timeout` seconds, and returns its exit status."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def threads_by_name(pid):
    """The threads of process `pid` now, counted by name (/proc/PID/task/*/comm)."""
    names = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
        except FileNotFoundError:  # the thread ended meanwhile
            continue
        names[name] = names.get(name, 0) + 1
    return names


class StandIn:
    def __init__(self, workdir, program, label, args=()):
        self.workdir = pathlib.Path(workdir)
        self.program = pathlib.Path(program)
        self.label = label
        self.args = list(args)
        self.proc = None
        self.info = None

    def start(self, timeout=15):
        slug = self.label.replace(" ", "-")
        ports_file = self.workdir / f"{slug}-ports.json"
        if ports_file.exists():
            ports_file.unlink()
        log = self.workdir / f"{slug}.log"  # its standard error
        with open(log, "wb") as err:
            self.proc = subprocess.Popen([PYTHON, str(self.program), "--ports-file", str(ports_file), *self.args],
                                         stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + timeout
        while not ports_file.exists():
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.label} exited: " + log.read_text())
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"{self.label} did not start")
            time.sleep(0.05)
        self.info = json.loads(ports_file.read_text())
        return self

    def stop(self):
        if self.proc:
            end_process(self.proc, 5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def admin(self, method, path, body=None):
        """The JSON answer (None for an empty one); urllib.error.HTTPError for a 4xx one (its .code)."""
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.info["admin"] + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as resp:
            return json.loads(resp.read() or b"null")
