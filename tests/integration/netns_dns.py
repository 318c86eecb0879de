"""The daemon finds the service by name through its own resolvers. Run only
inside a private network namespace (test_dns.py starts it with `unshare -n`):
there the service's stand-in gets an address of its own that is not private,
so the resolver's filter lets it through, and nothing outside can reach it.

The system resolver has no network here, so a login that works shows that the
name went through the configured DNS server."""
import json
import os
import subprocess
import sys
import tempfile

import pytest

from conftest import ROOT, fake_frpc
from control_client import Control, load_stubs

sys.path.insert(0, str(ROOT / "tools" / "fake-service"))
from fake_client import FakeService  # noqa: E402
from stand_in import StandIn  # noqa: E402

TOKEN = "test-token-0123456789"
ADDRESS = "198.51.100.10"  # documentation range: neither private nor on the blocked list
CONNECT_FAILURE = "无法连接到 OrvexFrp API"


@pytest.fixture(scope="module", autouse=True)
def namespace():
    if os.environ.get("TUNLAB_IN_NETNS") != "1":
        pytest.skip("runs only inside the private network namespace that test_dns.py makes")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "add", f"{ADDRESS}/32", "dev", "lo"], check=True)


@pytest.fixture
def dns(tmp_path):
    log = tmp_path / "questions.log"
    records = ["api.tunlab.test=" + ADDRESS, "lan.tunlab.test=10.1.2.3", "lie.tunlab.test=8.7.198.46"]
    args = [a for r in records for a in ("--record", r)] + ["--log", str(log)]
    with StandIn(tmp_path, ROOT / "tools" / "fake-dns" / "fake_dns.py", "fake dns", args) as d:
        d.questions = lambda: log.read_text().split() if log.exists() else []
        yield d


@pytest.fixture
def fake(tmp_path):
    state = {"users": {TOKEN: {"id": 1, "name": "tester", "group": {"name": "普通用户", "level": 1}}},
             "tunnels": [], "configs": {}}
    with FakeService(tmp_path, state=state, host=ADDRESS) as f:
        yield f


def start(svc, fake, dns, host, tmp_path):
    pb, rpc = load_stubs(tmp_path / "stubs")
    svc.wd.mkdir(parents=True, exist_ok=True)
    (svc.wd / "config.json").write_text(json.dumps({"api_dns_override": [f"udp://127.0.0.1:{dns.info['port']}"]}))
    sock = os.path.join(tempfile.mkdtemp(prefix="tl-dns-"), "control.sock")
    endpoints = ",".join(e.replace(ADDRESS, host) for e in fake.endpoints)
    env = {"TUNLAB_SERVICE_SOCK": sock, "TUNLAB_API_ENDPOINTS": endpoints, "TUNLAB_FRPC_PATH": str(fake_frpc())}
    svc.start("--daemon", "--force-root", env=env, wait_for=sock, ready=True)
    return pb, Control(sock, pb, rpc)


def test_login_by_name_through_the_configured_resolver(svc, fake, dns, tmp_path):
    pb, client = start(svc, fake, dns, "api.tunlab.test", tmp_path)
    try:
        client.call("Login", pb.LoginRequest(token=TOKEN))
        assert "api.tunlab.test" in dns.questions()
        assert any(r["path"] == "user/info" for r in fake.requests())
    finally:
        client.close()


@pytest.mark.parametrize("host", ["lan.tunlab.test", "lie.tunlab.test"])
def test_private_and_blocked_answers_are_not_used(svc, fake, dns, tmp_path, host):
    pb, client = start(svc, fake, dns, host, tmp_path)
    try:
        err = client.error("Login", pb.LoginRequest(token=TOKEN))
        assert CONNECT_FAILURE in err.details(), err.details()
        assert host in dns.questions()
        assert fake.requests() == []
    finally:
        client.close()
