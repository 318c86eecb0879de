"""The control API on the local gRPC socket, end to end: the daemon against the
fake tunnel service and the fake frpc, driven the way a local user interface
drives it."""
import json
import pathlib
import sys
import time

import grpc
import pytest

from conftest import ROOT, start_controlled, stop_controlled
from control_client import load_stubs

sys.path.insert(0, str(ROOT / "tools" / "fake-service"))
from fake_client import FakeService  # noqa: E402
from stand_in import threads_by_name  # noqa: E402 (conftest puts tools/ on the path)

TOKEN = "test-token-0123456789"  # at least 16 bytes: a key of valid form
# The fake frpc's script: report a successful start, then traffic every second.
RUNNING_FRPC = "#fake: report start\n#fake: traffic\n"


@pytest.fixture(scope="session")
def stubs(tmp_path_factory):
    return load_stubs(tmp_path_factory.mktemp("stubs"))


@pytest.fixture
def fake(tmp_path):
    state = {
        "users": {TOKEN: {"id": 1, "name": "tester", "group": {"name": "普通用户", "level": 1}}},
        "tunnels": [
            {"id": 10, "node": 1, "name": "web", "type": "tcp", "note": "", "extra": "", "local_ip": "127.0.0.1",
             "local_port": 8080, "remote": "10080", "status": 1, "owner": TOKEN},
            {"id": 11, "node": 2, "name": "ssh", "type": "tcp", "note": "admin", "extra": "",
             "local_ip": "127.0.0.1", "local_port": 22, "remote": "10022", "status": 1, "owner": TOKEN},
        ],
        "configs": {"10": RUNNING_FRPC, "11": RUNNING_FRPC},
    }
    with FakeService(tmp_path, state=state) as f:
        yield f


@pytest.fixture
def ctl(svc, fake, stubs):
    """A daemon with its control socket, and a gRPC client on it."""
    c = start_controlled(svc, fake, stubs)
    yield c
    stop_controlled(c)


def action(pb, name):
    return pb.TunnelUpdate.Action.Value(name)


def tunnel_state(pb, name):
    return pb.Tunnel.State.Value(name)


def user_status(pb, name):
    return pb.User.Status.Value(name)


def login(ctl):
    ctl.client.call("Login", ctl.pb.LoginRequest(token=TOKEN))


def saved_config(ctl):
    return json.loads((ctl.svc.wd / "config.json").read_text())


def wait_until(pred, timeout=10):
    deadline = time.monotonic() + timeout
    while not pred():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.05)


def test_login_broadcasts_the_state(ctl):
    pb = ctl.pb
    with ctl.client.stream("StreamUpdate") as updates:
        first = updates.next()
        for part in ("user", "nodes", "config", "update", "notifications"):
            assert first.HasField(part), part
        assert first.user.status == user_status(pb, "NoLogin")

        err = ctl.client.error("Login", pb.LoginRequest(token="short"))
        assert err.code() == grpc.StatusCode.UNKNOWN and err.details() == "访问密钥无效"

        # Surrounding white space is not part of the key.
        ctl.client.call("Login", pb.LoginRequest(token=f"  {TOKEN}\n"))
        nodes = updates.wait_for(lambda m: m.HasField("nodes"))
        assert sorted(nodes.nodes.nodes.keys()) == [1, 2]
        user = updates.wait_for(lambda m: m.HasField("user") and m.user.status == user_status(pb, "LoggedIn"))
        assert user.user.name == "tester"
        assert not user.HasField("nodes")  # later messages carry one part each
    assert saved_config(ctl)["token"] == TOKEN


def test_tunnel_enable_runs_frpc_and_disable_stops_it(ctl):
    pb = ctl.pb
    login(ctl)
    with ctl.client.stream("StreamTunnels") as tunnels, ctl.client.stream("StreamStats") as stats:
        snapshot = [tunnels.next(), tunnels.next()]
        assert sorted((u.action, u.tunnel.id) for u in snapshot) == [(action(pb, "Add"), 10), (action(pb, "Add"), 11)]

        reply = ctl.client.call("UpdateTunnel", pb.TunnelUpdate(action=action(pb, "Update"),
                                                                 tunnel=pb.Tunnel(id=10, enabled=True)))
        assert reply == pb.TunnelUpdate()
        tunnels.wait_for(lambda u: u.tunnel.id == 10 and u.tunnel.state == tunnel_state(pb, "RUNNING"), timeout=20)
        assert saved_config(ctl)["auto_start_tunnels"] == [10]
        sample = stats.wait_for(lambda s: 10 in s.tunnels and s.tunnels[10].total_ul > 0, timeout=20)
        assert 11 not in sample.tunnels

        ctl.client.call("UpdateTunnel", pb.TunnelUpdate(action=action(pb, "Update"),
                                                       tunnel=pb.Tunnel(id=10, enabled=False)))
        tunnels.wait_for(lambda u: u.tunnel.id == 10 and not u.tunnel.enabled
                         and u.tunnel.state == tunnel_state(pb, "IDLE"), timeout=20)
        assert saved_config(ctl)["auto_start_tunnels"] == []


def test_update_tunnel_refusals(ctl):
    pb = ctl.pb
    login(ctl)
    saved_before = saved_config(ctl)
    ctl.fake.clear_requests()
    cases = [
        pb.TunnelUpdate(action=action(pb, "Update")),  # no tunnel
        pb.TunnelUpdate(action=action(pb, "Update"), tunnel=pb.Tunnel(id=999, enabled=True)),
        pb.TunnelUpdate(action=action(pb, "Delete"), tunnel=pb.Tunnel(id=0)),
        pb.TunnelUpdate(action=action(pb, "Unknown"), tunnel=pb.Tunnel(id=10)),
        pb.TunnelUpdate(action=action(pb, "Clear"), tunnel=pb.Tunnel(id=10)),
    ]
    for req in cases:
        err = ctl.client.error("UpdateTunnel", req)
        assert (err.code(), err.details()) == (grpc.StatusCode.UNKNOWN, "invalid arguement"), req
    assert [(r["method"], r["path"]) for r in ctl.fake.requests()] == []
    assert saved_config(ctl) == saved_before


def test_add_edit_delete_go_through_the_api(ctl):
    pb = ctl.pb
    login(ctl)
    with ctl.client.stream("StreamTunnels") as tunnels:
        tunnels.drain()
        created = ctl.client.call("UpdateTunnel", pb.TunnelUpdate(action=action(pb, "Add"), tunnel=pb.Tunnel(
            node=1, name="new", type="tcp", local_ip="127.0.0.1", local_port=3000, remote="13000")))
        assert created.action == action(pb, "Unknown") and created.tunnel.name == "new"
        new_id = created.tunnel.id
        tunnels.wait_for(lambda u: u.action == action(pb, "Add") and u.tunnel.id == new_id)

        ctl.fake.clear_requests()
        ctl.client.call("UpdateTunnel", pb.TunnelUpdate(action=action(pb, "Edit"), tunnel=pb.Tunnel(
            id=11, note="changed", local_ip="127.0.0.2", local_port=2222, name="ignored")))
        ctl.client.call("UpdateTunnel", pb.TunnelUpdate(action=action(pb, "Edit"), tunnel=pb.Tunnel(
            id=11, node=1, note="ignored")))
        posts = [(r["path"], r["form"]) for r in ctl.fake.requests() if r["method"] == "POST"]
        assert posts == [
            ("tunnel/edit", {"id": ["11"], "note": ["changed"], "local_ip": ["127.0.0.2"], "local_port": ["2222"],
                             "extra": [""]}),
            ("tunnel/migrate", {"id": ["11"], "node": ["1"]}),
        ]
        tunnels.wait_for(lambda u: u.tunnel.id == 11 and u.tunnel.node == 1 and u.tunnel.note == "changed")

        ctl.client.call("UpdateTunnel", pb.TunnelUpdate(action=action(pb, "Delete"), tunnel=pb.Tunnel(id=new_id)))
        tunnels.wait_for(lambda u: u.action == action(pb, "Delete") and u.tunnel.id == new_id)

    # The service's refusal reaches the client unchanged.
    err = ctl.client.error("UpdateTunnel", pb.TunnelUpdate(action=action(pb, "Edit"), tunnel=pb.Tunnel(id=4242)))
    assert err.code() == grpc.StatusCode.UNKNOWN and "隧道不存在" in err.details()


def test_logout_clears_tunnels_and_user(ctl):
    pb = ctl.pb
    with ctl.client.stream("StreamTunnels") as before:
        only = before.next()
        assert only.action == action(pb, "Clear") and not only.HasField("tunnel")
        assert [m for m in before.drain() if m.action != action(pb, "Unknown")] == []

    err = ctl.client.error("ReloadTunnels")
    assert err.details() == "用户未登录"
    assert ctl.client.error("ReloadNodes", pb.ReloadNodesRequest()).details() == "用户未登录"

    login(ctl)
    with ctl.client.stream("StreamTunnels") as tunnels, ctl.client.stream("StreamUpdate") as updates:
        tunnels.drain()
        updates.next()
        ctl.client.call("Logout")
        tunnels.wait_for(lambda u: u.action == action(pb, "Clear"))
        updates.wait_for(lambda m: m.HasField("user") and m.user.status == user_status(pb, "NoLogin"))
    assert saved_config(ctl)["token"] == ""


def test_reload_nodes_is_throttled_unless_forced(ctl):
    pb = ctl.pb
    login(ctl)

    def node_fetches():
        return sum(1 for r in ctl.fake.requests() if r["path"] == "nodes")

    ctl.fake.clear_requests()
    ctl.client.call("ReloadNodes", pb.ReloadNodesRequest())
    ctl.client.call("ReloadNodes", pb.ReloadNodesRequest())
    assert node_fetches() == 1
    ctl.client.call("ReloadNodes", pb.ReloadNodesRequest(force=True))
    assert node_fetches() == 2
    ctl.client.call("ReloadTunnels")
    assert any(r["path"] == "tunnels" for r in ctl.fake.requests())


def test_update_config_is_saved_and_broadcast(ctl):
    pb = ctl.pb
    with ctl.client.stream("StreamUpdate") as updates:
        current = updates.next().config
        assert current.remote_management_key == ""
        req = pb.ServiceConfig()
        req.CopyFrom(current)
        req.update_interval = 3600
        req.frpc_log_level = "DEBUG"  # not one of the accepted spellings: kept as it was
        req.frpc_force_tls = True
        req.remote_management_key = "remote-password"
        req.remote_mgmt_allow_config = not current.remote_mgmt_allow_config
        ctl.client.call("UpdateConfig", req)
        got = updates.wait_for(lambda m: m.HasField("config")).config
    assert got.update_interval == 86400
    assert got.frpc_log_level == current.frpc_log_level
    assert got.frpc_force_tls
    assert got.remote_management_key == "SET"
    assert got.remote_mgmt_allow_config == current.remote_mgmt_allow_config
    saved = saved_config(ctl)
    assert saved["update_interval"] == 86400 and saved["frpc_force_tls"] is True
    assert saved["remote_management_key"] and "remote-password" not in json.dumps(saved)


def _varint(buf, i):
    shift = value = 0
    while True:
        b = buf[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, i


def _fields(buf):
    """(field number, bytes) of the length-delimited fields of an encoded message."""
    i = 0
    while i < len(buf):
        key, i = _varint(buf, i)
        if key & 7 == 0:
            _, i = _varint(buf, i)
            continue
        assert key & 7 == 2, "unexpected wire type"
        n, i = _varint(buf, i)
        yield key >> 3, buf[i:i + n]
        i += n


def test_server_reflection_lists_the_service(ctl):
    # Standard gRPC tools discover the API through reflection. The request is
    # ServerReflectionRequest{list_services: ""}, encoded by hand.
    call = ctl.client.channel.stream_stream("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                            request_serializer=lambda b: b, response_deserializer=lambda b: b)
    responses = list(call(iter([b"\x3a\x00"]), timeout=10))
    names = [name.decode() for resp in responses for num, listing in _fields(resp) if num == 6
             for num2, service in _fields(listing) if num2 == 1
             for num3, name in _fields(service) if num3 == 1]
    assert "TunlabService" in names


def test_streams_and_daemon_methods(ctl):
    pb = ctl.pb
    # Subscribed before the login: a record logged while a subscription is
    # being set up may miss it.
    with ctl.client.stream("StreamLog") as log:
        log.drain()
        login(ctl)
        log.wait_for(lambda r: r.data == "登录成功")
    ctl.client.call("ClearLog")
    with ctl.client.stream("StreamLog") as log:
        backlog = log.drain()
        assert backlog and all(r.data != "登录成功" for r in backlog)

    assert ctl.client.call("CheckUpdate").status == ctl.pb.SoftwareUpdate.Status.Value("NoUpdate")
    assert ctl.client.call("AuthTunnel", pb.TunnelAuthRequest(id=10, ip="192.0.2.7")) == pb.Empty()
    auth = [r for r in ctl.fake.requests() if r["path"] == "tunnel/auth"]
    assert auth and auth[-1]["form"] == {"id": ["10"], "ip": ["192.0.2.7"]}

    with ctl.client.stream("StreamTunnels") as tunnels:
        tunnels.drain()
        ctl.client.call("Shutdown")
        tunnels.ended.wait(15)
    assert ctl.daemon.proc.wait(15) == 0
    assert not pathlib.Path(ctl.sock).exists()


def test_idle_daemon_keeps_at_most_12_threads(ctl):
    """Thread pools sized by the machine's cores, or tasks for features
    nobody uses, would show here on a large machine. Short tasks of the main
    loop come and go, so the count must hold for a second, not once."""
    pb = ctl.pb
    login(ctl)
    with ctl.client.stream("StreamTunnels") as tunnels, ctl.client.stream("StreamLog"):
        ctl.client.call("UpdateTunnel", pb.TunnelUpdate(action=action(pb, "Update"),
                                                       tunnel=pb.Tunnel(id=10, enabled=True)))
        tunnels.wait_for(lambda u: u.tunnel.id == 10 and u.tunnel.state == tunnel_state(pb, "RUNNING"), timeout=20)
        for _ in range(20):
            ctl.client.call("ClearLog")
    pid = ctl.daemon.proc.pid
    deadline = time.monotonic() + 30
    held_since, seen = None, None
    while True:
        seen = threads_by_name(pid)
        now = time.monotonic()
        if sum(seen.values()) > 12:
            held_since = None
        elif held_since is None:
            held_since = now
        if held_since is not None and now - held_since >= 1:
            break
        assert now < deadline, f"{sum(seen.values())} threads: {seen}"
        time.sleep(0.1)
