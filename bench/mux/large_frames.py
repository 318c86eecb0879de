#!/usr/bin/env python3
"""Resident set of the daemon around large Mux calls over the Web UI socket.

    bench/mux/large_frames.py [--calls 8] [--mib 15] [--binary build/tunlab-service]

Starts the daemon with the fake tunnel service, opens one authenticated
WebSocket and prints VmRSS (and the peak, VmHWM) before any call, that is the
baseline of this run, then after `calls` StreamTunnels calls whose request
payload is `mib` MiB each have all been answered (a first stream message or a
refusal), and once more after a 4 MiB call, the largest one taken. The calls
stay open while the figures are read: what a running call holds is counted.

The daemon runs twice: with the C library's allocator as it comes, and with
its mmap threshold fixed at 128 KiB (MALLOC_MMAP_THRESHOLD_), where every
large block goes back to the system when freed, so the figures show what is
still held rather than what the allocator keeps for reuse.
"""
import argparse
import asyncio
import pathlib
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "integration"))
sys.path.insert(0, str(ROOT / "tools" / "fake-service"))

import conftest  # noqa: E402
from fake_client import FakeService  # noqa: E402
from webui_client import connect, frame, load_transport, parse, start_webui  # noqa: E402


def status_kib(pid, field):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise KeyError(field)


def empty_with_unknown_field(size):
    """An encoded Empty whose one unknown field carries `size` bytes."""
    length, varint = size, bytearray()
    while True:
        byte = length & 0x7F
        length >>= 7
        varint.append(byte | (0x80 if length else 0))
        if not length:
            break
    return b"\x0a" + bytes(varint) + b"x" * size


def figures(pid, label):
    rss, hwm = status_kib(pid, "VmRSS"), status_kib(pid, "VmHWM")
    print(f"{label:<44} VmRSS {rss / 1024:8.1f} MiB   VmHWM {hwm / 1024:8.1f} MiB", flush=True)
    return rss


async def run(port, mux, pid, calls, mib):
    ws = await connect(port, max_size=None)
    try:
        before = figures(pid, "baseline (authenticated, no call)")
        payload = empty_with_unknown_field(mib * 1024 * 1024)
        for i in range(calls):
            await ws.send(frame(mux, 100 + i, "StreamTunnels", payload))
        answers = {}
        while len(answers) < calls:
            m = parse(mux, await asyncio.wait_for(ws.recv(), 60))
            answers.setdefault(m.id, (m.ctl, m.service_code, m.method_message))
        kinds = sorted(set(answers.values()))
        after = figures(pid, f"{calls} calls of {mib} MiB answered")
        print(f"  answers: {kinds}")
        print(f"  growth: {(after - before) / 1024:.1f} MiB, {(after - before) / 1024 / calls:.1f} MiB per call")

        await ws.send(frame(mux, 200, "StreamTunnels", empty_with_unknown_field(4 * 1024 * 1024 - 8)))
        while True:
            m = parse(mux, await asyncio.wait_for(ws.recv(), 60))
            if m.id == 200:
                print(f"  4 MiB call: ctl {m.ctl} {m.service_code} {m.method_message}")
                break
        figures(pid, "after one more call of 4 MiB")
    finally:
        await ws.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=8)
    ap.add_argument("--mib", type=int, default=15)
    ap.add_argument("--binary", default=str(conftest.BINARY))
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        svc = conftest.Service(tmp)
        svc.binary = pathlib.Path(a.binary)
        mux = load_transport(tmp / "stubs")
        with FakeService(tmp, state={"users": {}, "tunnels": [], "configs": {}}) as fake:
            for malloc_env in ({}, {"MALLOC_MMAP_THRESHOLD_": "131072"}):
                print(f"-- allocator: {malloc_env or 'as it comes'}")
                env = {"TUNLAB_API_ENDPOINTS": fake.endpoints_env, **malloc_env}
                try:
                    port, daemon = start_webui(svc, env=env)
                    asyncio.run(run(port, mux, daemon.proc.pid, a.calls, a.mib))
                finally:
                    svc.close()
                    svc.daemons.clear()


if __name__ == "__main__":
    main()
