"""Remote management end to end: the daemon logs in to the fake tunnel
service, opens its link to the fake relay, and a controller attached through
the relay drives it with sealed Mux frames."""
import asyncio
import base64
import json
import os
import shutil
import sys
import tempfile
import time
import types

import pytest

from conftest import ROOT, fake_frpc
from control_client import Control, load_stubs

sys.path.insert(0, str(ROOT / "tools" / "fake-service"))
sys.path.insert(0, str(ROOT / "tools" / "fake-relay"))
from fake_client import FakeService  # noqa: E402
from controller import CallError, FakeRelay, RemoteController  # noqa: E402

TOKEN = "remote-token-0123456789"
PASSWORD = "remote password 42"
RUNNING_FRPC = "#fake: report start\n#fake: traffic\n"
DENIED = "method not available for remote management"


@pytest.fixture(scope="module")
def stubs(tmp_path_factory):
    return load_stubs(tmp_path_factory.mktemp("stubs"))


def start(svc, tmp_path, stubs, **settings):
    """A daemon logged in to the fake service, with remote management set up
    by a local UpdateConfig; returns what the tests use."""
    state = {
        "users": {TOKEN: {"id": 1, "name": "tester", "group": {"name": "普通用户", "level": 1}}},
        "tunnels": [{"id": 10, "node": 1, "name": "web", "type": "tcp", "note": "", "extra": "",
                     "local_ip": "127.0.0.1", "local_port": 8080, "remote": "10080", "status": 1, "owner": TOKEN}],
        "configs": {"10": RUNNING_FRPC},
    }
    stack = []
    fake = FakeService(tmp_path, state=state).__enter__()
    stack.append(lambda: fake.__exit__(None, None, None))
    relay = FakeRelay(tmp_path, tokens=[TOKEN]).__enter__()
    stack.append(lambda: relay.__exit__(None, None, None))
    sock_dir = tempfile.mkdtemp(prefix="tl-remote-")
    stack.append(lambda: shutil.rmtree(sock_dir, ignore_errors=True))
    sock = os.path.join(sock_dir, "control.sock")
    svc.wd.mkdir(parents=True, exist_ok=True)
    (svc.wd / "config.json").write_text(json.dumps(settings))
    env = {"TUNLAB_SERVICE_SOCK": sock, "TUNLAB_API_ENDPOINTS": fake.endpoints_env,
           "TUNLAB_FRPC_PATH": str(fake_frpc()), "TUNLAB_REMOTE_RELAY": relay.info["listen"]}
    daemon = svc.start("--daemon", "--force-root", env=env, wait_for=sock, ready=True)
    pb, rpc = stubs
    client = Control(sock, pb, rpc)
    stack.append(client.close)
    client.call("Login", pb.LoginRequest(token=TOKEN))
    client.call("UpdateConfig", pb.ServiceConfig(remote_management=True, remote_management_key=PASSWORD,
                                                 frpc_log_level="info"))
    key = base64.b64decode(svc.run("remote-kdf", PASSWORD).stdout.strip())
    assert len(key) == 32
    relay.wait(lambda s: s["connected"])
    daemon.wait_for_line("远程管理连接成功")
    return types.SimpleNamespace(svc=svc, daemon=daemon, relay=relay, client=client, pb=pb, key=key,
                                 control=relay.info["control"], close=lambda: [f() for f in reversed(stack)])


@pytest.fixture
def remote(svc, tmp_path, stubs):
    r = start(svc, tmp_path, stubs)
    yield r
    r.daemon.stop()
    r.close()


def controller(r, **kw):
    return RemoteController(r.control, TOKEN, r.key, **kw)


def test_controller_streams_the_log_and_switches_a_tunnel(remote):
    pb = remote.pb

    async def body():
        async with controller(remote) as c:
            async def tunnel_until(enabled, state):
                async for u in c.stream("StreamTunnels", timeout=20):
                    if u.tunnel.id == 10 and u.tunnel.enabled == enabled and u.tunnel.state == state:
                        return u.tunnel

            log = c.stream("StreamLog", timeout=20)
            await c.call("UpdateTunnel", pb.TunnelUpdate(action=pb.TunnelUpdate.Update,
                                                         tunnel=pb.Tunnel(id=10, enabled=True)))
            await asyncio.wait_for(tunnel_until(True, pb.Tunnel.RUNNING), 20)
            seen = []
            async for entry in log:
                seen.append(entry.data)
                if any("远程管理连接成功" in s for s in seen):
                    break
            await c.call("UpdateTunnel", pb.TunnelUpdate(action=pb.TunnelUpdate.Update,
                                                         tunnel=pb.Tunnel(id=10, enabled=False)))
            off = await asyncio.wait_for(tunnel_until(False, pb.Tunnel.IDLE), 20)
            assert not off.enabled

    asyncio.run(body())


def test_remote_callers_get_only_what_the_rules_allow(svc, tmp_path, stubs):
    r = start(svc, tmp_path, stubs, remote_management_allow_config=False)
    try:
        pb = r.pb

        async def body():
            async with controller(r) as c:
                for method, req in [("Login", pb.LoginRequest(token=TOKEN)), ("Shutdown", pb.Empty()),
                                    ("OpenCWD", pb.Empty()), ("UpdateConfig", pb.ServiceConfig())]:
                    with pytest.raises(CallError) as err:
                        await c.call(method, req)
                    assert DENIED in str(err.value), method
                with pytest.raises(CallError) as err:
                    async for _ in c.stream("StreamStats", pb.Empty()):
                        pass
                assert DENIED in str(err.value)

        asyncio.run(body())
        assert r.daemon.proc.poll() is None
    finally:
        r.daemon.stop()
        r.close()


def test_logout_disconnects_and_a_new_controller_replaces_the_old(remote):
    pb = remote.pb

    async def body():
        async with controller(remote) as first:
            await first.call("UpdateTunnel", pb.TunnelUpdate(action=pb.TunnelUpdate.Update,
                                                             tunnel=pb.Tunnel(id=10, enabled=False)))
            async with controller(remote) as second:
                await second.call("UpdateTunnel", pb.TunnelUpdate(action=pb.TunnelUpdate.Update,
                                                                  tunnel=pb.Tunnel(id=10, enabled=False)))

    asyncio.run(body())
    remote.client.call("Logout")
    remote.relay.wait(lambda s: not s["connected"])
    closes = [m for m in remote.relay.received() if m["type"] == "close"]
    assert closes and closes[-1]["code"] == 1000
    # Logged out: the reconnection a minute later would find no access key.
    time.sleep(0.5)
    assert len(remote.relay.attempts()) == 1
