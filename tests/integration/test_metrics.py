"""The metrics listener end to end: the real Prometheus server scraping the
daemon while a tunnel is switched on and off through the control API,
promtool's verdict on the exposition, the health and readiness routes and
the bearer rule over HTTP."""
import gzip
import json
import socket
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

from conftest import end_process, start_controlled, stop_controlled
from test_grpc_control import RUNNING_FRPC, TOKEN, action, fake, login, stubs  # noqa: F401 (fixtures)

METRICS_TOKEN = "metrics-bearer-0123456789"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        got = pred()
        if got:
            return got
        assert time.monotonic() < deadline, what
        time.sleep(0.1)


def get(url, token=None, headers=None):
    """(status, headers, body) of one GET; HTTP errors are answers too."""
    req = urllib.request.Request(url, headers=dict(headers or {}))
    if token is not None:
        req.add_header("Authorization", f"Bearer {token}")
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def start_daemon(svc, fake, stubs, listen, token=""):
    cfg = {"metrics_listen": listen, "webui_port": 0}
    if token:
        cfg["metrics_token"] = token
    return start_controlled(svc, fake, stubs, config=cfg)


@pytest.fixture
def served(svc, fake, stubs):  # noqa: F811 (fixtures imported above)
    """A daemon whose metrics listener is on a free loopback port, with a token."""
    port = free_port()
    d = start_daemon(svc, fake, stubs, f"127.0.0.1:{port}", METRICS_TOKEN)
    d.base = f"http://127.0.0.1:{port}"
    d.port = port
    yield d
    stop_controlled(d)


def switch(d, tunnel_id, on):
    d.client.call("UpdateTunnel", d.pb.TunnelUpdate(action=action(d.pb, "Update"),
                                                     tunnel=d.pb.Tunnel(id=tunnel_id, enabled=on)))


class Prometheus:
    """Debian's Prometheus server scraping one target every second."""

    def __init__(self, tmp_path, target, token):
        self.port = free_port()
        conf = tmp_path / "prometheus.yml"
        conf.write_text(
            "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            "scrape_configs:\n  - job_name: tunlab\n    scrape_timeout: 1s\n"
            f"    authorization:\n      credentials: {token}\n"
            f"    static_configs:\n      - targets: ['{target}']\n")
        self.proc = subprocess.Popen(
            ["/usr/bin/prometheus", f"--config.file={conf}", f"--storage.tsdb.path={tmp_path / 'tsdb'}",
             f"--web.listen-address=127.0.0.1:{self.port}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.base = f"http://127.0.0.1:{self.port}"
        wait_until(lambda: self._ready(), 30, "Prometheus never became ready")

    def _ready(self):
        assert self.proc.poll() is None, self.proc.stderr.read().decode()
        try:
            return get(self.base + "/-/ready")[0] == 200
        except OSError:
            return False

    def value(self, query):
        """The instant vector's one value, or None while it has none."""
        status, _, body = get(self.base + "/api/v1/query?" + urllib.parse.urlencode({"query": query}))
        assert status == 200, body
        result = json.loads(body)["data"]["result"]
        assert len(result) <= 1, result
        return result[0]["value"][1] if result else None

    def target_health(self):
        _, _, body = get(self.base + "/api/v1/targets")
        targets = json.loads(body)["data"]["activeTargets"]
        return targets[0]["health"] if targets else None

    def stop(self):
        end_process(self.proc, 10)


def test_prometheus_sees_a_tunnel_switched_on_and_off(served, tmp_path):
    prom = Prometheus(tmp_path, f"127.0.0.1:{served.port}", METRICS_TOKEN)
    try:
        wait_until(lambda: prom.target_health() == "up", 15, "the daemon's target never came up")
        assert prom.value("tunlab_up") == "1"
        login(served)
        wait_until(lambda: prom.value('tunlab_tunnel_running{name="web"}') == "0", 10, "the tunnel never appeared")

        switch(served, 10, True)
        on = time.monotonic()
        wait_until(lambda: prom.value('tunlab_tunnel_running{name="web"}') == "1", 10, "RUNNING not seen in 10 s")
        print(f"running seen by Prometheus after {time.monotonic() - on:.1f} s")
        assert prom.value('tunlab_tunnel_info{name="web"}') == "1"
        assert prom.value('tunlab_tunnel_running{name="ssh"}') == "0"

        switch(served, 10, False)
        wait_until(lambda: prom.value('tunlab_tunnel_running{name="web"}') == "0", 10, "stop not seen in 10 s")
        assert prom.value('tunlab_tunnel_enabled{name="web"}') == "0"
        assert prom.value("tunlab_logged_in") == "1"
    finally:
        prom.stop()


def test_promtool_accepts_the_exposition(served):
    login(served)
    switch(served, 10, True)
    # With tunnels, traffic and API requests behind it, every family has samples.
    wait_until(lambda: b'tunlab_tunnel_running{id="10",name="web"} 1' in get(served.base + "/metrics",
                                                                               METRICS_TOKEN)[2],
               20, "the tunnel never ran")
    status, headers, body = get(served.base + "/metrics", METRICS_TOKEN)
    assert status == 200
    assert headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
    checked = subprocess.run(["/usr/bin/promtool", "check", "metrics"], input=body, capture_output=True, timeout=30)
    assert checked.returncode == 0 and checked.stdout == b"" and checked.stderr == b"", checked
    text = body.decode()
    for family in ("tunlab_build_info", "tunlab_api_requests_total", "tunlab_api_request_duration_seconds_bucket",
                   "tunlab_log_records_total", "tunlab_control_clients", "process_resident_memory_bytes",
                   "process_open_fds", "process_cpu_seconds_total", "process_start_time_seconds", "process_threads"):
        assert f"\n{family}" in text, family

    # Asked for gzip, the same text compressed.
    status, headers, packed = get(served.base + "/metrics", METRICS_TOKEN, {"Accept-Encoding": "gzip"})
    assert status == 200 and headers["Content-Encoding"] == "gzip"
    assert b"# TYPE tunlab_tunnel_running gauge" in gzip.decompress(packed)


def test_health_readiness_and_the_bearer_rule(served):
    for path in ("/metrics", "/healthz", "/readyz"):
        assert get(served.base + path)[0] == 401, path
        status, headers, _ = get(served.base + path, "wrong-token")
        assert status == 401 and headers["WWW-Authenticate"] == "Bearer", path
    status, _, body = get(served.base + "/healthz", METRICS_TOKEN)
    assert (status, body) == (200, b"ok")

    status, _, body = get(served.base + "/readyz", METRICS_TOKEN)
    assert status == 503 and json.loads(body)["logged_in"] is False
    login(served)
    switch(served, 10, True)
    # Ready once the enabled tunnel is RUNNING.
    wait_until(lambda: get(served.base + "/readyz", METRICS_TOKEN)[0] == 200, 20, "never ready")

    # UpdateConfig leaves the listener's keys alone.
    pb = served.pb
    with served.client.stream("StreamUpdate") as updates:
        current = updates.next().config
    req = pb.ServiceConfig()
    req.CopyFrom(current)
    req.update_interval = 3600
    served.client.call("UpdateConfig", req)
    saved = json.loads((served.svc.wd / "config.json").read_text())
    assert saved["metrics_listen"] == f"127.0.0.1:{served.port}" and saved["metrics_token"] == METRICS_TOKEN


def test_public_address_without_a_token_is_not_opened(svc, fake, stubs):  # noqa: F811
    port = free_port()
    d = start_daemon(svc, fake, stubs, f"0.0.0.0:{port}")
    try:
        line = d.daemon.wait_for_line("Service/Metrics")
        assert line.endswith(f"Error Service/Metrics 指标接口监听非本地地址 [0.0.0.0:{port}] 时未配置 metrics_token, "
                             "将不会启动指标接口"), line
        with socket.socket() as s, pytest.raises(ConnectionRefusedError):
            s.connect(("127.0.0.1", port))

        # Without a port the client command prints the same text.
        login(d)
        r = svc.run("metrics", env={"TUNLAB_SERVICE_SOCK": d.sock})
        assert r.returncode == 0 and r.stderr == b"", r
        assert b'tunlab_tunnel_info{id="11",name="ssh",type="tcp",node="2"} 1\n' in r.stdout
        assert b"\ntunlab_logged_in 1\n" in r.stdout
        checked = subprocess.run(["/usr/bin/promtool", "check", "metrics"], input=r.stdout, capture_output=True,
                                 timeout=30)
        assert checked.returncode == 0 and checked.stdout == b"" and checked.stderr == b"", checked
    finally:
        stop_controlled(d)
