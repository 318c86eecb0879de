#!/usr/bin/python3
"""A small local HTTP proxy for tests: forwards absolute-form requests
("GET http://host:port/path") and tunnels CONNECT, and remembers each request
line it handled.

    /usr/bin/python3 tools/fake-service/fake_proxy.py [--port 0]

Once listening it prints one JSON line, {"proxy": "http://127.0.0.1:P"}. A
plain "GET /log" sent to the proxy itself answers the JSON list of request
lines handled so far ("CONNECT host:port HTTP/1.1", "GET http://... HTTP/1.1").
Upstream connections are only made to 127.0.0.1 and localhost.
"""
import argparse
import asyncio
import json
import urllib.parse

LOG = []
ALLOWED = ("127.0.0.1", "localhost")
HOP_HEADERS = (b"connection:", b"proxy-connection:", b"keep-alive:")


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


async def relay(client_r, client_w, up_r, up_w):
    await asyncio.gather(pipe(client_r, up_w), pipe(up_r, client_w))


def reply(writer, status, body=b"", ctype="text/plain"):
    writer.write(f"HTTP/1.1 {status}\r\nContent-Type: {ctype}\r\nContent-Length: {len(body)}\r\n"
                 f"Connection: close\r\n\r\n".encode() + body)


async def handle(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
        writer.close()
        return
    first, _, rest = head.partition(b"\r\n")
    method, target, version = first.decode("latin-1").split(" ", 2)
    if target == "/log":
        reply(writer, "200 OK", json.dumps(LOG).encode(), "application/json")
        await writer.drain()
        writer.close()
        return
    if method == "CONNECT":
        host, _, port = target.rpartition(":")
        path = None
    else:
        u = urllib.parse.urlsplit(target)
        host, port = u.hostname or "", str(u.port or 80)
        path = (u.path or "/") + (f"?{u.query}" if u.query else "")
    if host.strip("[]") not in ALLOWED:
        reply(writer, "403 Forbidden")
        writer.close()
        return
    LOG.append(first.decode("latin-1"))
    try:
        up_r, up_w = await asyncio.open_connection(host.strip("[]"), int(port))
    except OSError:
        reply(writer, "502 Bad Gateway")
        writer.close()
        return
    if path is None:
        writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
    else:
        # One request per upstream connection keeps the forwarding a plain pipe.
        lines = [l for l in rest.split(b"\r\n") if l and not l.lower().startswith(HOP_HEADERS)]
        up_w.write(f"{method} {path} {version}\r\n".encode() + b"\r\n".join(lines + [b"Connection: close"]) +
                   b"\r\n\r\n")
    await relay(reader, writer, up_r, up_w)


async def main(port):
    server = await asyncio.start_server(handle, "127.0.0.1", port)
    print(json.dumps({"proxy": f"http://127.0.0.1:{server.sockets[0].getsockname()[1]}"}), flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    p = argparse.ArgumentParser(description="Local HTTP proxy for tests")
    p.add_argument("--port", type=int, default=0)
    try:
        asyncio.run(main(p.parse_args().port))
    except KeyboardInterrupt:
        pass
