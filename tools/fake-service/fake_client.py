"""Starts tools/fake-service/fake_service.py for a test and drives its control interface.

    from fake_client import FakeService   # after adding tools/fake-service to sys.path
    with FakeService(tmp_path) as fake:
        fake.endpoint(0, "refuse")
        env = {"TUNLAB_API_ENDPOINTS": fake.endpoints_env}
        ...
        assert fake.requests()[0]["form"] == {...}
"""
import json
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
from stand_in import StandIn  # noqa: E402


class FakeService(StandIn):
    def __init__(self, workdir, tls_cert=None, tls_key=None, state=None, host=None):
        args = ["--host", host] if host else []
        if tls_cert:
            args += ["--tls-cert", str(tls_cert), "--tls-key", str(tls_key)]
        if state is not None:
            path = pathlib.Path(workdir) / "fake-state.json"
            path.write_text(json.dumps(state))
            args += ["--state", str(path)]
        super().__init__(workdir, HERE / "fake_service.py", "fake service", args)

    @property
    def endpoints(self):
        return self.info["endpoints"]

    @property
    def endpoints_env(self):
        """The value for TUNLAB_API_ENDPOINTS."""
        return ",".join(self.endpoints)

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
