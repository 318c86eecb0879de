#!/usr/bin/python3
"""The daemon's memory: resident and private memory of the daemon process
itself, from /proc/PID/smaps_rollup (private dirty: its own heap, stacks and
written data; private clean: file pages no other process maps at that moment,
so it shrinks when another program maps the same libraries), idle (logged in, no
tunnel enabled) and with N tunnels RUNNING (the fake service and the fake
frpc stand in; the frpc processes are not counted). The baseline of the same
run is the idle figure. Beside the memory, the daemon's threads by name
(/proc/PID/task/*/comm), idle and busy. Goals for the idle daemon: at most 12
threads on any machine, private dirty under 5 MiB.

    bench/footprint/footprint.py [--binary build/tunlab-service] [--tunnels 100]
"""
import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "integration"))
sys.path.insert(0, str(ROOT / "tools" / "fake-service"))
sys.path.insert(0, str(ROOT / "tools"))
from control_client import Control, load_stubs  # noqa: E402
from fake_client import FakeService  # noqa: E402
from stand_in import threads_by_name  # noqa: E402

TOKEN = "test-token-0123456789"


def memory(pid):
    fields = {}
    for line in open(f"/proc/{pid}/smaps_rollup"):
        parts = line.split()
        if len(parts) == 3 and parts[2] == "kB":
            fields[parts[0].rstrip(":")] = int(parts[1])
    return fields["Rss"], fields["Private_Dirty"], fields["Private_Clean"]


def settle(pid, seconds=3.0):
    """The figures once they have stopped growing for a while (allocators, lazy pools)."""
    last, stable_since = None, time.monotonic()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        now = memory(pid)
        if now != last:
            last, stable_since = now, time.monotonic()
        elif time.monotonic() - stable_since >= seconds:
            break
        time.sleep(0.2)
    return last


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=str(ROOT / "build" / "tunlab-service"))
    ap.add_argument("--frpc", default=str(ROOT / "build" / "tools" / "fake-frpc" / "fake-frpc"))
    ap.add_argument("--tunnels", type=int, default=100)
    args = ap.parse_args()

    # A binary just built is still dirty in the page cache, and its mapped
    # pages would count as the daemon's private dirty memory.
    os.sync()
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tl-footprint-"))
    try:
        n = args.tunnels
        state = {
            "users": {TOKEN: {"id": 1, "name": "tester", "group": {"name": "普通用户", "level": 1}}},
            "tunnels": [{"id": 100 + i, "node": 1, "name": f"t{i}", "type": "tcp", "note": "", "extra": "",
                         "local_ip": "127.0.0.1", "local_port": 20000 + i, "remote": str(30000 + i), "status": 1,
                         "owner": TOKEN} for i in range(n)],
            "configs": {str(100 + i): "#fake: report start\n#fake: traffic\n" for i in range(n)},
        }
        pb, rpc = load_stubs(tmp / "stubs")
        with FakeService(tmp, state=state) as fake:
            wd = tmp / "wd"
            wd.mkdir()
            (wd / "config.json").write_text(json.dumps({"token": TOKEN}))
            sock = tmp / "control.sock"
            env = {"PATH": "/usr/bin:/bin", "TUNLAB_SERVICE_WD": str(wd), "TUNLAB_SERVICE_SOCK": str(sock),
                   "TUNLAB_SERVICE_DOCKER": "0", "TUNLAB_API_ENDPOINTS": fake.endpoints_env,
                   "TUNLAB_FRPC_PATH": args.frpc, "LANG": "C.UTF-8"}
            proc = subprocess.Popen([args.binary, "--daemon", "--force-root"], env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + 20
                while not sock.exists():
                    assert proc.poll() is None and time.monotonic() < deadline, "the daemon did not start"
                    time.sleep(0.05)
                client = Control(str(sock), pb, rpc)
                with client.stream("StreamUpdate") as s:
                    s.wait_for(lambda m: m.HasField("user") and m.user.status == pb.User.Status.Value("LoggedIn"),
                               timeout=30)
                idle = settle(proc.pid)
                idle_threads = threads_by_name(proc.pid)
                running = set()
                with client.stream("StreamTunnels") as s:
                    for i in range(n):
                        client.call("UpdateTunnel", pb.TunnelUpdate(action=pb.TunnelUpdate.Action.Value("Update"),
                                                                     tunnel=pb.Tunnel(id=100 + i, enabled=True)))
                    while len(running) < n:
                        u = s.wait_for(lambda u: u.tunnel.state == pb.Tunnel.State.Value("RUNNING"), timeout=60)
                        running.add(u.tunnel.id)
                busy = settle(proc.pid)
                busy_threads = threads_by_name(proc.pid)
                client.close()
            finally:
                proc.terminate()
                proc.wait(20)
        print(f"footprint: {args.binary}")
        for label, m in (("idle, logged in (baseline)", idle), (f"{n} tunnels RUNNING", busy)):
            print(f"  {label:28} RSS {m[0] / 1024:6.1f} MiB, private dirty {m[1] / 1024:5.1f} MiB,"
                  f" private clean {m[2] / 1024:5.1f} MiB")
        print(f"  per tunnel: RSS {(busy[0] - idle[0]) / n:.0f} KiB, private dirty {(busy[1] - idle[1]) / n:.0f} KiB")
        for label, t in (("idle", idle_threads), (f"{n} tunnels", busy_threads)):
            listing = ", ".join(f"{name} {count}" if count > 1 else name for name, count in sorted(t.items()))
            print(f"  threads, {label:11} {sum(t.values()):3} ({listing})")
        print(f"  goals (idle): at most 12 threads on any machine (os.cpu_count() here: {os.cpu_count()}),"
              f" private dirty under 5 MiB")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
