"""The local stand-in of the tunnel service's API: operations, failure switches, recording."""
import json
import pathlib
import socket
import sys
import urllib.error
import urllib.parse
import urllib.request

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools" / "fake-service"))
from fake_client import FakeService  # noqa: E402


def call(base, method, path, form=None, token="test-token", timeout=5):
    data = urllib.parse.urlencode(form).encode() if form is not None else None
    headers = {"Authorization": f"Bearer {token}"} if token else {}
    req = urllib.request.Request(base + path, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, dict(r.headers), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode()


@pytest.fixture
def fake(tmp_path):
    with FakeService(tmp_path) as f:
        yield f


def test_operations_and_recording(fake):
    base = fake.endpoints[1]
    status, _, body = call(base, "GET", "user/info")
    assert status == 200 and json.loads(body)["name"] == "tester"
    status, _, body = call(base, "GET", "user/info", token="wrong")
    assert status == 500 and json.loads(body)["code"] == 401

    status, _, body = call(base, "POST", "tunnels", {"name": "new", "node": "2", "type": "tcp", "note": "",
                                                     "remote": "1", "extra": "", "local_ip": "127.0.0.1",
                                                     "local_port": "80"})
    created = json.loads(body)
    assert status == 200 and created["node"] == 2 and created["local_port"] == 80
    _, _, body = call(base, "GET", "tunnels")
    assert created["id"] in [t["id"] for t in json.loads(body)]
    _, _, body = call(base, "POST", "tunnel/delete", {"ids": str(created["id"])})
    assert json.loads(body) == {"deleted": [created["id"]], "failed": []}
    status, _, body = call(base, "POST", "tunnel/config", {"query": "10", "frpc": "0.51.0", "topt": "0"})
    assert status == 200 and "[web]" in body

    recs = fake.requests()
    assert [r["path"] for r in recs][:2] == ["user/info", "user/info"]
    assert all(r["endpoint"] == 1 for r in recs)
    assert ["Authorization", "Bearer test-token"] in recs[0]["headers"]
    assert recs[2]["form"]["local_ip"] == ["127.0.0.1"]


def test_state_and_scripted_answers(fake):
    fake.state(nodes={"7": {"name": "Only"}})
    _, _, body = call(fake.endpoints[0], "GET", "nodes")
    assert json.loads(body) == {"7": {"name": "Only"}}
    fake.script(path="user/info", status=201, json={"id": 9}, times=2)
    assert call(fake.endpoints[0], "GET", "user/info")[0] == 201
    assert call(fake.endpoints[2], "GET", "user/info")[0] == 201
    assert call(fake.endpoints[2], "GET", "user/info")[0] == 200
    fake.script(path="nodes", status=204, body="")
    assert call(fake.endpoints[0], "GET", "nodes")[0] == 204
    fake.reset()
    assert fake.requests() == []
    assert "1" in json.loads(call(fake.endpoints[0], "GET", "nodes")[2])


def test_failure_switches(fake):
    base, port = fake.endpoints[3], fake.info["ports"][3]
    fake.endpoint(3, "cdn", 429)
    status, headers, _ = call(base, "GET", "user/info")
    assert status == 429 and headers["Server"] == "cloudflare"

    fake.endpoint(3, "refuse")
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=2)
    # Tests run side by side: a refused port that another process could take
    # would answer requests that must fail.
    with socket.socket() as squatter, pytest.raises(OSError, match="Address already in use"):
        squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        squatter.bind(("127.0.0.1", port))
    fake.endpoint(3, "stall")
    with pytest.raises((TimeoutError, socket.timeout, urllib.error.URLError)):
        call(base, "GET", "user/info", timeout=0.5)
    fake.endpoint(3, "ok")
    assert call(base, "GET", "user/info")[0] == 200
    assert [r["path"] for r in fake.requests()] == ["user/info", "user/info", "user/info"]
