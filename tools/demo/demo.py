#!/usr/bin/python3
"""Runs the daemon in demo configuration: the fake tunnel service with a demo
account, the daemon pointed at it with the fake frpc, and the Web UI on
localhost.

    /usr/bin/python3 tools/demo/demo.py [--build build] [--wd build/demo]
        [--webui-port 7102] [--relay-port 7103] [--fresh] [--machine]

The demo account, its nodes and tunnels are tools/demo/demo_state.json; its
access key is printed (it only opens the local fake service). Each tunnel's
frpc configuration makes the fake frpc report a successful start and then
traffic every second.

The daemon runs from a copy in the working directory's bin/ with the fake frpc
beside it as its frpc, so that self-update can replace that frpc: the fake
service offers a newer fake frpc (version NEW_FRPC_VERSION). Nothing checks on
its own for a day; the About page's check button starts it, then confirming
installs it, the daemon stops, the demo starts it again, and the new version
shows. --fresh brings the old frpc back.

Remote management is on as well: the fake relay (tools/fake-relay) runs
beside the fake service, and the daemon's link to it uses the key derived from
the demo remote password (printed), so the relay's controller tool can drive
the daemon:

    /usr/bin/python3 tools/fake-relay/controller.py --relay ws://127.0.0.1:7103 \
        --token demo-access-key-0123456789abcdef --password tunlab-demo-remote list

The daemon serves its gRPC control socket in the working directory
(control.sock), and the executable's client commands are printed to try on it
(tunlab-service status --socket ...).

The working directory is reused between runs (logs, the saved access key and
the Web UI password survive); --fresh empties it first. Its config.json gets
webui_host "localhost", the chosen port and, when it has none of at least 8
characters, a new random Web UI password.

Without --machine the daemon's log goes to the terminal and Ctrl-C (or
SIGTERM) stops the daemon, then the fake service.

With --machine (used by the browser tests) the daemon's output goes to
standard error, and standard output carries one JSON object per line:

    {"event": "ready", "url": ..., "password": ..., "access_key": ..., "wd": ...,
     "webui_port": N, "config": ".../config.json", "admin": fake admin URL,
     "relay": controller URL base, "remote_password": ..., "daemon_pid": N,
     "socket": the daemon's control socket}
    {"event": "stopped"}           after "stop-daemon"
    {"event": "started", ...}      after "start-daemon" (same fields as ready)
    {"event": "updated"}, then {"event": "started", ...}
                                   the daemon applied an update and stopped; the demo
                                   started it again
    {"event": "daemon-exited", "code": N}   the daemon ended by itself
    {"event": "failed", "reason": ...}      start-up failed; the launcher exits 1

Standard input takes the commands "stop-daemon", "start-daemon" and "stop",
one a line; the end of standard input counts as "stop".
"""
import argparse
import fcntl
import json
import os
import pathlib
import queue
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
PYTHON = "/usr/bin/python3"  # Debian's interpreter carries python3-aiohttp
STATE_FILE = HERE / "demo_state.json"
MIN_PASSWORD = 8  # the Web UI refuses shorter passwords
START_TIMEOUT = 30
STOP_TIMEOUT = 12  # the daemon's own stop watchdog fires after 10 s
REMOTE_PASSWORD = "tunlab-demo-remote"  # the demo's remote-management password
NEW_FRPC_VERSION = "0.52.0-orvex-1"  # what the demo's update offers


class Failed(Exception):
    pass


class Stop(Exception):
    """Raised by the signal handlers to leave the main loop."""


def demo_access_key():
    users = json.loads(STATE_FILE.read_text())["users"]
    return next(iter(users))


def wait_until(predicate, timeout, what, alive=None):
    deadline = time.monotonic() + timeout
    while not predicate():
        if alive is not None and alive.poll() is not None:
            raise Failed(f"{what}: process exited with status {alive.returncode}")
        if time.monotonic() > deadline:
            raise Failed(f"{what}: no answer within {timeout} s")
        time.sleep(0.05)


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def stop_process(proc, timeout):
    if proc is None or proc.poll() is not None:
        return None if proc is None else proc.returncode
    proc.terminate()
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()


class FakeProcess:
    """One of the stand-ins in tools/, which writes its addresses to a file once it listens."""

    def __init__(self, wd, log, script, args, name):
        self.wd, self.log, self.script, self.args, self.name = wd, log, script, args, name
        self.proc = None
        self.info = None

    def start(self):
        ports_file = self.wd / f"{self.name.replace(' ', '-')}-ports.json"
        ports_file.unlink(missing_ok=True)
        self.proc = subprocess.Popen(
            [PYTHON, str(ROOT / "tools" / self.script), "--ports-file", str(ports_file), *self.args],
            stdout=subprocess.DEVNULL, stderr=self.log, stdin=subprocess.DEVNULL, start_new_session=True)
        wait_until(ports_file.exists, START_TIMEOUT, self.name, self.proc)
        self.info = json.loads(ports_file.read_text())

    def stop(self):
        stop_process(self.proc, 5)

    def admin(self, method, path, body):
        req = urllib.request.Request(self.info["admin"] + path, data=json.dumps(body).encode(), method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as resp:
            return json.loads(resp.read() or b"null")


class DaemonProcess:
    def __init__(self, binary, wd, webui_port, endpoints, relay, out):
        self.binary, self.wd = binary, wd
        self.webui_port, self.endpoints, self.relay, self.out = webui_port, endpoints, relay, out
        self.proc = None
        self.started = 0.0

    def env(self):
        e = {k: v for k, v in os.environ.items() if not k.startswith("TUNLAB_")}
        e.update({
            "TUNLAB_SERVICE_WD": str(self.wd),
            "TUNLAB_SERVICE_DOCKER": "0",
            "TUNLAB_API_ENDPOINTS": ",".join(self.endpoints),
            "TUNLAB_REMOTE_RELAY": self.relay,
            "TUNLAB_SERVICE_SOCK": str(self.socket()),
        })
        return e

    def socket(self):
        """The control socket, in the working directory unless that path is too long for one."""
        path = self.wd / "control.sock"
        if len(str(path)) < 100:
            return path
        return pathlib.Path(tempfile.gettempdir()) / f"tunlab-demo-{os.getuid()}.sock"

    def start(self):
        if port_open(self.webui_port):
            raise Failed(f"port {self.webui_port} is already in use; choose another with --webui-port")
        self.started = time.time()
        args = [str(self.binary), "--daemon"]
        if os.geteuid() == 0:
            args.append("--force-root")  # outside a container the daemon refuses root otherwise
        self.proc = subprocess.Popen(args, env=self.env(), cwd=self.wd, stdout=self.out, stderr=self.out,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        wait_until(lambda: port_open(self.webui_port), START_TIMEOUT,
                   f"Web UI on localhost:{self.webui_port}", self.proc)

    def stop(self):
        return stop_process(self.proc, STOP_TIMEOUT)

    def exited(self):
        return self.proc is not None and self.proc.poll() is not None

    def updated_itself(self):
        """It ended by itself after applying an update (it stops to let the new files take over)."""
        log = self.wd / "Logs" / "Update.log"
        return self.proc.returncode == 0 and log.exists() and log.stat().st_mtime >= self.started


def remote_key(binary):
    """The remote-management key of the demo password, as config.json stores it (Base64)."""
    out = subprocess.run([str(binary), "remote-kdf", REMOTE_PASSWORD], capture_output=True, text=True, check=True)
    return out.stdout.strip()


def prepare_config(wd, webui_port, key):
    """Writes the Web UI and remote-management settings into config.json;
    returns the Web UI password."""
    path = wd / "config.json"
    try:
        cfg = json.loads(path.read_text())
        if not isinstance(cfg, dict):
            cfg = {}
    except (OSError, ValueError):
        cfg = {}
    password = cfg.get("webui_pass")
    if not isinstance(password, str) or len(password) < MIN_PASSWORD:
        password = secrets.token_urlsafe(18)
    cfg.update(webui_host="localhost", webui_port=webui_port, webui_pass=password, remote_management=True,
               remote_management_key=key, remote_management_auth_mode="nonce",
               update_last_check=int(time.time()))
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(cfg, f, indent=4)
    return password


def install(binary, frpc, bindir):
    """The daemon, fresh from the build each time, and the fake frpc as its
    frpc unless an update has replaced it already. Returns the daemon's path."""
    bindir.mkdir(parents=True, exist_ok=True)
    tmp = bindir / "tunlab-service.new"
    shutil.copy2(binary, tmp)
    os.replace(tmp, bindir / "tunlab-service")
    if not (bindir / "frpc").exists():
        shutil.copy2(frpc, bindir / "frpc")
    return bindir / "tunlab-service"


def update_offer(frpc, wd):
    """The fake service's offer: a newer fake frpc (the build's fake frpc under
    another version, padded so that the download shows its progress)."""
    script = wd / "offer" / "frpc"
    script.parent.mkdir(exist_ok=True)
    script.write_text(f"#!/bin/sh\nFAKE_FRPC_VERSION={NEW_FRPC_VERSION} exec {frpc} \"$@\"\n"
                      + "#" + "0" * 1_000_000 + "\n")
    return {"tasks": [{"ver": NEW_FRPC_VERSION, "name": "frpc", "type": "bin", "target": "__frpc__",
                       "time": int(time.time()), "note": "- Faster reconnection\n- Demo release",
                       "content_file": str(script), "skip_if": {"frpc": NEW_FRPC_VERSION},
                       "serve": {"rate": 250_000}}]}


class Demo:
    def __init__(self, args):
        build = pathlib.Path(args.build).resolve()
        self.binary = build / "tunlab-service"
        self.frpc = build / "tools" / "fake-frpc" / "fake-frpc"
        self.wd = pathlib.Path(args.wd).resolve() if args.wd else build / "demo"
        self.webui_port = args.webui_port
        self.machine = args.machine
        self.fresh = args.fresh
        # Machine mode keeps standard output for the events.
        self.out = sys.stderr if self.machine else None
        self.fake = FakeProcess(self.wd, sys.stderr, "fake-service/fake_service.py", ["--state", str(STATE_FILE)],
                                "fake service")
        self.relay = FakeProcess(self.wd, sys.stderr, "fake-relay/fake_relay.py",
                                 ["--token", demo_access_key(), "--port", str(args.relay_port)], "fake relay")
        self.daemon = None
        self.password = None
        self.lock = None

    def check_build(self):
        for p in (self.binary, self.frpc):
            if not os.access(p, os.X_OK):
                raise Failed(f"{p} is missing; build it first")

    def claim(self):
        """Holds a lock beside the working directory for the demo's life, so a
        second demo neither shares nor (with --fresh) deletes a running one's
        files. Beside it, not in it: --fresh removes the directory itself."""
        self.wd.parent.mkdir(parents=True, exist_ok=True)
        self.lock = open(self.wd.parent / f".{self.wd.name}.demo-lock", "a+")
        try:
            fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            self.lock.seek(0)
            holder = self.lock.read().strip() or "another process"
            raise Failed(f"{self.wd} is in use by a running demo ({holder}); stop it or choose --wd")
        self.lock.truncate(0)
        self.lock.write(f"pid {os.getpid()}\n")
        self.lock.flush()

    def start(self):
        self.check_build()
        self.claim()
        if self.fresh and self.wd.exists():
            shutil.rmtree(self.wd)
        self.wd.mkdir(parents=True, exist_ok=True)
        self.password = prepare_config(self.wd, self.webui_port, remote_key(self.binary))
        self.fake.start()
        self.fake.admin("POST", "/admin/state", {"updates": update_offer(self.frpc, self.wd)})
        self.relay.start()
        installed = install(self.binary, self.frpc, self.wd / "bin")
        self.daemon = DaemonProcess(installed, self.wd, self.webui_port, self.fake.info["endpoints"],
                                    self.relay.info["listen"], self.out)
        self.daemon.start()

    def facts(self):
        url = f"http://localhost:{self.webui_port}/?" + urllib.parse.urlencode({"token": self.password})
        return {"url": url, "password": self.password, "access_key": demo_access_key(), "wd": str(self.wd),
                "webui_port": self.webui_port, "config": str(self.wd / "config.json"),
                "admin": self.fake.info["admin"], "relay": self.relay.info["listen"],
                "remote_password": REMOTE_PASSWORD, "daemon_pid": self.daemon.proc.pid,
                "socket": str(self.daemon.socket())}

    def stop(self):
        if self.daemon is not None:
            self.daemon.stop()
        self.relay.stop()
        self.fake.stop()

    def event(self, name, **fields):
        print(json.dumps({"event": name, **fields}, ensure_ascii=False), flush=True)

    def announce(self):
        f = self.facts()
        if self.machine:
            self.event("ready", **f)
            return
        print(f"\nDemo running (working directory {f['wd']}). Ctrl-C stops it.\n"
              f"  Web UI:           {f['url']}\n"
              f"  Demo access key:  {f['access_key']}\n"
              f"  Remote management through the fake relay (remote password {f['remote_password']}):\n"
              f"    /usr/bin/python3 tools/fake-relay/controller.py --relay {f['relay']} --token {f['access_key']} \\\n"
              f"        --password {f['remote_password']} list\n"
              f"  The executable as a client of the daemon's control socket:\n"
              f"    {self.binary} login {f['access_key']} --socket {f['socket']}\n"
              f"    {self.binary} status --socket {f['socket']}\n"
              f"    {self.binary} tunnels --socket {f['socket']}\n"
              f"    {self.binary} enable demo-web --wait --socket {f['socket']}\n"
              f"    {self.binary} log -f --tunnel demo-web --socket {f['socket']}\n", flush=True)

    def restart_after_update(self):
        if self.machine:
            self.event("updated")
        else:
            print("demo: the daemon installed an update and stopped; starting it again", file=sys.stderr)
        self.daemon.start()
        if self.machine:
            self.event("started", **self.facts())

    def command(self, line):
        """Handles one machine-mode command; returns False to end the demo."""
        if line in (None, "stop"):
            return False
        if line == "stop-daemon":
            self.daemon.stop()
            self.event("stopped")
        elif line == "start-daemon":
            self.daemon.start()
            self.event("started", **self.facts())
        elif line:
            self.event("error", reason=f"unknown command {line!r}")
        return True

    def loop(self):
        commands = queue.Queue()
        if self.machine:
            threading.Thread(target=read_commands, args=(commands,), daemon=True).start()
        reported = False
        while True:
            try:
                line = commands.get(timeout=0.2)
            except queue.Empty:
                if self.daemon.exited() and not reported and self.daemon.updated_itself():
                    self.restart_after_update()
                    continue
                if self.daemon.exited() and not reported:
                    reported = True
                    if not self.machine:
                        print(f"demo: the daemon exited with status {self.daemon.proc.returncode}", file=sys.stderr)
                        return self.daemon.proc.returncode
                    self.event("daemon-exited", code=self.daemon.proc.returncode)
                continue
            if not self.command(line):
                return 0
            reported = self.daemon.exited()  # a daemon stopped on request is not reported


def read_commands(q):
    for line in sys.stdin:
        q.put(line.strip())
    q.put(None)


def raise_stop(signum, frame):
    raise Stop()


def main():
    p = argparse.ArgumentParser(description="Run the daemon against the fake service with a demo account")
    p.add_argument("--build", default=str(ROOT / "build"), help="build directory with tunlab-service and fake-frpc")
    p.add_argument("--wd", help="demo working directory (default: <build>/demo)")
    p.add_argument("--webui-port", type=int, default=7102)
    p.add_argument("--relay-port", type=int, default=7103, help="the fake relay's port (0: any free one)")
    p.add_argument("--fresh", action="store_true", help="empty the working directory first")
    p.add_argument("--machine", action="store_true", help="JSON events on stdout, commands on stdin")
    demo = Demo(p.parse_args())
    signal.signal(signal.SIGINT, raise_stop)
    signal.signal(signal.SIGTERM, raise_stop)
    code = 0
    try:
        demo.start()
        demo.announce()
        code = demo.loop()
    except Failed as e:
        if demo.machine:
            demo.event("failed", reason=str(e))
        else:
            print(f"demo: {e}", file=sys.stderr)
        code = 1
    except Stop:
        pass
    finally:
        # A second Ctrl-C must not cut the children's stop short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        demo.stop()
    sys.exit(code)


if __name__ == "__main__":
    main()
