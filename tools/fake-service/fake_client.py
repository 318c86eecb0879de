"""Starts tools/fake-service/fake_service.py for a test and drives its control interface.

    from fake_client import FakeService   # after adding tools/fake-service to sys.path
    with FakeService(tmp_path) as fake:
        fake.endpoint(0, "refuse")
        env = {"TUNLAB_API_ENDPOINTS": fake.endpoints_env}
        ...
        assert fake.requests()[0]["form"] == {...}
"""
import json
import os
import pathlib
import subprocess
import time
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"  # Debian's interpreter carries python3-aiohttp


class FakeService:
    def __init__(self, workdir, tls_cert=None, tls_key=None, state=None):
        self.workdir = pathlib.Path(workdir)
        self.args = []
        if tls_cert:
            self.args += ["--tls-cert", str(tls_cert), "--tls-key", str(tls_key)]
        if state is not None:
            path = self.workdir / "fake-state.json"
            path.write_text(json.dumps(state))
            self.args += ["--state", str(path)]
        self.proc = None
        self.info = None

    def start(self, timeout=15):
        ports_file = self.workdir / "fake-service-ports.json"
        if ports_file.exists():
            ports_file.unlink()
        self.proc = subprocess.Popen([PYTHON, str(HERE / "fake_service.py"), "--ports-file", str(ports_file),
                                      *self.args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + timeout
        while not ports_file.exists():
            if self.proc.poll() is not None:
                raise RuntimeError("fake service exited: " + self.proc.stderr.read().decode())
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("fake service did not start")
            time.sleep(0.05)
        self.info = json.loads(ports_file.read_text())
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def endpoints(self):
        return self.info["endpoints"]

    @property
    def endpoints_env(self):
        """The value for TUNLAB_API_ENDPOINTS."""
        return ",".join(self.endpoints)

    def admin(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.info["admin"] + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as resp:
            return json.loads(resp.read() or b"null")

    def endpoint(self, index, mode, status=503):
        return self.admin("POST", f"/admin/endpoint/{index}", {"mode": mode, "status": status})

    def requests(self):
        return self.admin("GET", "/admin/requests")

    def clear_requests(self):
        return self.admin("DELETE", "/admin/requests")

    def script(self, **answer):
        return self.admin("POST", "/admin/script", answer)

    def state(self, **parts):
        return self.admin("POST", "/admin/state", parts) if parts else self.admin("GET", "/admin/state")

    def release(self):
        return self.admin("POST", "/admin/release", {})

    def reset(self):
        return self.admin("POST", "/admin/reset", {})
