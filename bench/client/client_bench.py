#!/usr/bin/python3
"""The client commands as whole processes against a daemon with 1000 tunnels,
beside Debian's supervisorctl against a supervisord with 1000 programs,
measured in the same run:

    /usr/bin/python3 bench/client/client_bench.py [--build build] [--tunnels 1000] [--runs 30]

It starts the fake tunnel service with an account of that many tunnels, the
daemon logged in to it (the tunnels switched off: the listing costs the same
either way, and a thousand frpc would measure the machine), and supervisord
with as many programs that are not started. Each figure is the wall time
from starting the process to its end, as a script or a health check sees it;
the median and the 90th percentile of the runs are printed, and the ratio of
the medians. Goal: under 50 ms each, at least 10 times faster than
`supervisorctl status`.
"""
import argparse
import json
import os
import pathlib
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "fake-service"))
from fake_client import FakeService  # noqa: E402

TOKEN = "bench-token-0123456789abcdef"


def wait_until(pred, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            sys.exit(f"client_bench: {what} did not happen within {timeout} s")
        time.sleep(0.05)


def timed(argv, env, runs):
    """Wall times in ms of `runs` runs of argv; the exit status is not judged
    (status answers 3 while tunnels are off, supervisorctl too)."""
    out = []
    for _ in range(runs):
        t = time.perf_counter()
        subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        out.append((time.perf_counter() - t) * 1000)
    return out


def figures(name, ms):
    ms = sorted(ms)
    p90 = ms[min(len(ms) - 1, int(len(ms) * 0.9))]
    print(f"{name:<34} median {statistics.median(ms):6.1f} ms   min {ms[0]:6.1f} ms   p90 {p90:6.1f} ms"
          f"   ({len(ms)} runs)")
    return statistics.median(ms)


def start_daemon(build, work, n):
    tunnels = [{"id": 1000 + i, "node": 1 + i % 2, "name": f"t{i:04}", "type": "tcp", "note": "", "extra": "",
                "local_ip": "127.0.0.1", "local_port": 10000 + i, "remote": str(20000 + i), "status": 1,
                "owner": TOKEN} for i in range(n)]
    state = {"users": {TOKEN: {"id": 1, "name": "bench", "group": {"name": "g", "level": 1}}},
             "tunnels": tunnels, "configs": {}}
    fake = FakeService(work, state=state).__enter__()
    try:
        return fake, *start_logged_in(build, work, fake, n)
    except BaseException:
        fake.__exit__(None, None, None)
        raise


def start_logged_in(build, work, fake, n):
    sock = str(work / "control.sock")
    wd = work / "wd"
    wd.mkdir()
    (wd / "config.json").write_text(json.dumps({"webui_port": 0, "log_stdout": False}))
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(work), "TUNLAB_SERVICE_WD": str(wd),
           "TUNLAB_SERVICE_DOCKER": "0", "TUNLAB_SERVICE_SOCK": sock, "TUNLAB_API_ENDPOINTS": fake.endpoints_env,
           "TUNLAB_FRPC_PATH": str(build / "tools" / "fake-frpc" / "fake-frpc")}
    args = [str(build / "tunlab-service"), "--daemon"] + (["--force-root"] if os.geteuid() == 0 else [])
    daemon = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: os.path.exists(sock), "the daemon's socket")
    def cli(*words):
        return [str(build / "tunlab-service"), *words, "--socket", sock]

    subprocess.run(cli("login", TOKEN), env=env, check=True, stdout=subprocess.DEVNULL)
    listed = json.loads(subprocess.run(cli("tunnels", "--json"), env=env, check=True, capture_output=True).stdout)
    if len(listed) != n:
        daemon.kill()
        sys.exit(f"client_bench: the daemon lists {len(listed)} tunnels, not {n}")
    return daemon, cli, env


def start_supervisord(work, n):
    sock = work / "supervisor.sock"
    conf = work / "supervisord.conf"
    lines = ["[unix_http_server]", f"file={sock}", "", "[supervisord]", "nodaemon=true",
             f"logfile={work / 'supervisord.log'}", f"pidfile={work / 'supervisord.pid'}",
             f"childlogdir={work}", "", "[rpcinterface:supervisor]",
             "supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface", "",
             "[supervisorctl]", f"serverurl=unix://{sock}", ""]
    for i in range(n):
        lines += [f"[program:p{i:04}]", "command=/bin/sleep infinity", "autostart=false", ""]
    conf.write_text("\n".join(lines))
    proc = subprocess.Popen(["supervisord", "-c", str(conf)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(work)}
    ctl = ["supervisorctl", "-c", str(conf), "status"]
    wait_until(lambda: subprocess.run(ctl, env=env, capture_output=True).stdout.count(b"\n") >= n,
               "supervisord's programs")
    return proc, ctl, env


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--tunnels", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=30)
    a = ap.parse_args()
    if not shutil.which("supervisord"):
        sys.exit("client_bench: Debian's supervisor package is missing (scripts/bootstrap installs it)")
    work = pathlib.Path(tempfile.mkdtemp(prefix="tl-bench-"))
    fake = daemon = sup = None
    try:
        fake, daemon, cli, env = start_daemon(pathlib.Path(a.build).resolve(), work, a.tunnels)
        sup, ctl, sup_env = start_supervisord(work, a.tunnels)
        # One warm-up each, so that no figure pays for cold page caches.
        timed(cli("status"), env, 1)
        timed(ctl, sup_env, 1)
        print(f"{a.tunnels} tunnels / programs, whole processes (load average {os.getloadavg()[0]:.1f} "
              f"on {os.cpu_count()} CPUs):")
        st = figures("tunlab-service status", timed(cli("status"), env, a.runs))
        tj = figures("tunlab-service tunnels --json", timed(cli("tunnels", "--json"), env, a.runs))
        sv = figures("supervisorctl status (baseline)", timed(ctl, sup_env, a.runs))
        print(f"supervisorctl / status: {sv / st:.1f}x   supervisorctl / tunnels --json: {sv / tj:.1f}x")
        ok = st < 50 and tj < 50 and sv / st >= 10 and sv / tj >= 10
        print("goal (under 50 ms each, 10x faster):", "met" if ok else "NOT met")
    finally:
        for p in (daemon, sup):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    p.kill()
        if fake:
            fake.__exit__(None, None, None)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
