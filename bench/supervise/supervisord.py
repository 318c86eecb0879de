#!/usr/bin/python3
"""Supervision side by side: the daemon's figures from build/bench/supervise,
then Debian's supervisord keeping as many copies of the same fake frpc
running, each reporting success and then traffic every second on standard
error (which supervisord reads and writes to a log file per program), in
the same run:

    /usr/bin/python3 bench/supervise/supervisord.py [--build build] [--tunnels 1000] [--seconds 30]

For supervisord: the time from its start to every program RUNNING (with
startsecs=0, which counts a program as running as soon as it is started:
the most favourable reading for it), then, over the same sample length as
the daemon's, its resident set and its CPU as a share of one core (the
process itself; the fake frpc processes are not counted on either side).
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def running(ctl, env, n):
    out = subprocess.run(ctl, env=env, capture_output=True, text=True).stdout
    return sum(1 for line in out.splitlines() if " RUNNING " in line)


def supervisord(build, work, n, seconds):
    frpc = build / "tools" / "fake-frpc" / "fake-frpc"
    sock = work / "supervisor.sock"
    conf = work / "supervisord.conf"
    lines = ["[unix_http_server]", f"file={sock}", "", "[supervisord]", "nodaemon=true", "minfds=16384",
             f"logfile={work / 'supervisord.log'}", f"pidfile={work / 'supervisord.pid'}", f"childlogdir={work}", "",
             "[rpcinterface:supervisor]",
             "supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface", "",
             "[supervisorctl]", f"serverurl=unix://{sock}", ""]
    for i in range(1, n + 1):
        lines += [f"[program:t{i:04}]", f"command={frpc} -n -f bench:{i} --traffic_int 1000",
                  "environment=FAKE_FRPC_SCRIPT=\"report start;traffic\"", "startsecs=0", "autostart=true",
                  f"stderr_logfile={work / f't{i:04}.err'}", f"stdout_logfile={work / f't{i:04}.out'}", ""]
    conf.write_text("\n".join(lines))
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(work)}
    ctl = ["supervisorctl", "-c", str(conf), "status"]
    started = time.monotonic()
    proc = subprocess.Popen(["supervisord", "-c", str(conf)], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        while running(ctl, env, n) < n:
            if proc.poll() is not None or time.monotonic() - started > 300:
                sys.exit(f"supervisord: not every program RUNNING after {time.monotonic() - started:.0f} s")
            time.sleep(0.2)
        to_running = time.monotonic() - started
        time.sleep(5)  # the same settling as the daemon's
        cpu0, t0, max_rss = cpu_seconds(proc.pid), time.monotonic(), 0.0
        while time.monotonic() - t0 < seconds:
            time.sleep(1)
            max_rss = max(max_rss, rss_mb(proc.pid))
        cpu = (cpu_seconds(proc.pid) - cpu0) / (time.monotonic() - t0) * 100
        return to_running, max_rss, cpu, running(ctl, env, n)
    finally:
        proc.terminate()
        try:
            proc.wait(60)
        except subprocess.TimeoutExpired:
            proc.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--tunnels", type=int, default=1000)
    ap.add_argument("--seconds", type=int, default=30)
    a = ap.parse_args()
    if not shutil.which("supervisord"):
        sys.exit("supervisord.py: Debian's supervisor package is missing (scripts/bootstrap installs it)")
    build = pathlib.Path(a.build).resolve()
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs", flush=True)
    subprocess.run([str(build / "bench" / "supervise"), str(a.tunnels), str(a.seconds), "0"], check=True)
    work = pathlib.Path(tempfile.mkdtemp(prefix="tl-supervisord-"))
    try:
        to_running, rss, cpu, at_end = supervisord(build, work, a.tunnels, a.seconds)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"supervisord (baseline): {a.tunnels} programs, the same fake frpc, {a.seconds} s sample")
    print(f"  start to all RUNNING   {to_running:8.2f} s")
    print(f"  RUNNING at the end     {at_end:8d}")
    print(f"  resident set (max)     {rss:8.1f} MB")
    print(f"  CPU, share of one core {cpu:8.2f} %")
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
