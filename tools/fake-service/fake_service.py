#!/usr/bin/python3
"""Fake tunnel service API: a local stand-in of the service's HTTP API.

It serves the API's four base endpoints ("http://127.0.0.1:<port>/v4/") on four
ports of 127.0.0.1, keeps users, nodes, tunnels, notifications and tunnel
configurations in memory, and answers the operations the daemon uses:

    GET  user/info            the user whose access key is the bearer token
    GET  user/notification    JSON array of notifications
    GET  nodes                JSON object: node id (decimal) -> node
    GET  tunnels              JSON array of the user's tunnels
    POST tunnels              create (name, node, type, note, remote, extra, local_ip, local_port)
    POST tunnel/migrate       id, node
    POST tunnel/edit          id, note, local_ip, local_port, extra
    POST tunnel/auth          id, ip
    POST tunnel/delete        ids -> {"deleted": [...], "failed": [...]}
    POST tunnel/config        query, frpc, topt -> the frpc configuration as text
    POST system/update        components, os, arch, channel -> the signed update offer
    GET  /files/<md5>         (outside /v4/) a file the update offer names

The update check answers without an access key too; the offer and its files are
described in updates.py.

The service's refusals are status 500 with {"code": N, "msg": "..."}; a missing
or unknown access key is code 401.

Run (Debian's interpreter, which has python3-aiohttp):

    /usr/bin/python3 tools/fake-service/fake_service.py [--ports 0,0,0,0]
        [--admin-port 0] [--ports-file FILE] [--state FILE.json]
        [--tls-cert CERT.pem --tls-key KEY.pem] [--host 127.0.0.1]

Port 0 lets the system choose. Once listening it prints one JSON line on
standard output and, with --ports-file, writes the same JSON to that file
(atomically), so tests can find it:

    {"endpoints": ["http://127.0.0.1:P1/v4/", ...], "ports": [P1, P2, P3, P4],
     "admin": "http://127.0.0.1:PA"}

With --tls-cert/--tls-key the four endpoints speak HTTPS ("https://..."). --host
makes them listen on another local address (the admin port stays on 127.0.0.1);
the endpoint URLs then name that address.

Control interface (JSON over HTTP on the admin port):

    GET    /admin/info               the JSON line above
    POST   /admin/endpoint/{i}       {"mode": "ok" | "refuse" | "cdn" | "stall", "status": 503}
           refuse: the port stops listening (it stays reserved) and open connections are dropped;
           cdn:    answers every request as the CDN's block page
                   ("Server: cloudflare", status `status`, default 503);
           stall:  reads requests and holds them unanswered until released.
    POST   /admin/release            stalled requests go on and get their normal answers
    GET    /admin/requests           recorded requests, oldest first (see below)
    DELETE /admin/requests           forget them
    POST   /admin/script             {"path": "user/info", "status": 201, "body": "...",
                                      "json": {...}, "content_type": "...", "headers": {...},
                                      "endpoint": i, "method": "GET", "times": 1,
                                      "pad": N (N spaces after "body"),
                                      "body_hex": "..." (raw bytes in place of "body")}
           the next `times` matching requests get this answer instead
    GET    /admin/state              the whole model
    POST   /admin/state              replace parts of it: any of "users" (token -> user),
                                     "nodes" (id -> node), "tunnels" (list, each with
                                     "owner": token), "notifications" (list), "configs"
                                     (tunnel id -> text), "updates" (the update offer)
    POST   /admin/reset              default model, every endpoint "ok", stalled requests
                                     released, no scripts, no records

Each recorded request is {"endpoint": i, "method", "path" (below /v4/), "query",
"http_version", "client_port" (the same for requests on one connection), "headers":
[[name, value], ...] as sent, "form": {name: [values]}, "body"}. Requests are
recorded on every endpoint mode except "refuse".

The default model has the access key "test-token" (user id 1, "tester"), two
nodes (1, 2), two tunnels (10, 11) and one notification.
"""

import argparse
import asyncio
import copy
import json
import os
import socket
import ssl
import sys
import urllib.parse

from aiohttp import web

from updates import Updates

DEFAULT_STATE = {
    "users": {
        "test-token": {
            "id": 1, "name": "tester", "avatar": "https://avatar.invalid/1.png", "speed": "10 Mbps",
            "tunnels": 5, "realname": 1,
            "group": {"name": "普通用户", "level": 1, "expires": 0},
            "traffic": [1024, 2048],
        },
    },
    "nodes": {
        "1": {"name": "Node A", "flag": 1, "host": "node-a.invalid", "description": "first", "vip": 0,
              "band": "100M"},
        "2": {"name": "Node B", "flag": 0, "host": "node-b.invalid", "description": "second", "vip": 1,
              "band": "1G"},
    },
    "tunnels": [
        {"id": 10, "node": 1, "name": "web", "type": "tcp", "note": "", "extra": "", "local_ip": "127.0.0.1",
         "local_port": 8080, "remote": "10080", "status": 1, "owner": "test-token"},
        {"id": 11, "node": 2, "name": "ssh", "type": "tcp", "note": "admin", "extra": "",
         "local_ip": "127.0.0.1", "local_port": 22, "remote": "10022", "status": 1, "owner": "test-token"},
    ],
    "notifications": [
        {"match": ["*"], "type": "info", "title": "欢迎", "content": "fake service"},
    ],
    "configs": {},
    "updates": {},
}

TUNNEL_FIELDS = ("id", "node", "name", "type", "note", "extra", "local_ip", "local_port", "remote", "status")


class ApiError(Exception):
    def __init__(self, code, msg):
        super().__init__(msg)
        self.code = code
        self.msg = msg


def api_error(code, msg):
    return web.json_response({"code": code, "msg": msg}, status=500)


class Model:
    """The service's data; every handler runs on the one event loop."""

    def __init__(self):
        self.reset()

    def reset(self):
        s = copy.deepcopy(DEFAULT_STATE)
        self.users, self.nodes, self.tunnels = s["users"], s["nodes"], s["tunnels"]
        self.notifications, self.configs, self.updates = s["notifications"], s["configs"], s["updates"]
        self.next_id = 100

    def dump(self):
        return {"users": self.users, "nodes": self.nodes, "tunnels": self.tunnels,
                "notifications": self.notifications, "configs": self.configs, "updates": self.updates}

    def load(self, patch):
        for key in ("users", "nodes", "tunnels", "notifications", "configs", "updates"):
            if key in patch:
                setattr(self, key, patch[key])
        ids = [t["id"] for t in self.tunnels if isinstance(t.get("id"), int)]
        self.next_id = max([self.next_id - 1] + ids) + 1

    def user(self, request):
        auth = request.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        if token not in self.users:
            raise ApiError(401, "访问密钥无效")
        return token, self.users[token]

    def tunnel(self, token, tid):
        for t in self.tunnels:
            if t.get("id") == tid and t.get("owner") == token:
                return t
        raise ApiError(404, "隧道不存在")


def public_tunnel(t):
    return {k: t[k] for k in TUNNEL_FIELDS if k in t}


def form_int(form, name):
    try:
        return int(form.get(name, [""])[0])
    except ValueError:
        raise ApiError(400, f"参数 {name} 无效")


def form_str(form, name):
    return form.get(name, [""])[0]


class Api:
    """The /v4/ operations over the model."""

    def __init__(self, model):
        self.m = model
        self.updates = Updates()

    async def user_info(self, request, form):
        _, user = self.m.user(request)
        return web.json_response(user)

    async def notifications(self, request, form):
        self.m.user(request)
        return web.json_response(self.m.notifications)

    async def nodes(self, request, form):
        self.m.user(request)
        return web.json_response(self.m.nodes)

    async def tunnels(self, request, form):
        token, _ = self.m.user(request)
        return web.json_response([public_tunnel(t) for t in self.m.tunnels if t.get("owner") == token])

    async def create(self, request, form):
        token, _ = self.m.user(request)
        node = form_int(form, "node")
        if str(node) not in self.m.nodes:
            raise ApiError(400, "节点不存在")
        t = {"id": self.m.next_id, "node": node, "name": form_str(form, "name"), "type": form_str(form, "type"),
             "note": form_str(form, "note"), "extra": form_str(form, "extra"),
             "local_ip": form_str(form, "local_ip"), "local_port": form_int(form, "local_port"),
             "remote": form_str(form, "remote"), "status": 1, "owner": token}
        self.m.next_id += 1
        self.m.tunnels.append(t)
        return web.json_response(public_tunnel(t))

    async def migrate(self, request, form):
        token, _ = self.m.user(request)
        t = self.m.tunnel(token, form_int(form, "id"))
        node = form_int(form, "node")
        if str(node) not in self.m.nodes:
            raise ApiError(400, "节点不存在")
        t["node"] = node
        return web.json_response({})

    async def edit(self, request, form):
        token, _ = self.m.user(request)
        t = self.m.tunnel(token, form_int(form, "id"))
        t.update(note=form_str(form, "note"), local_ip=form_str(form, "local_ip"),
                 local_port=form_int(form, "local_port"), extra=form_str(form, "extra"))
        return web.json_response(public_tunnel(t))

    async def auth(self, request, form):
        token, _ = self.m.user(request)
        t = self.m.tunnel(token, form_int(form, "id"))
        t.setdefault("authorized", []).append(form_str(form, "ip"))
        return web.json_response({})

    async def delete(self, request, form):
        token, _ = self.m.user(request)
        deleted, failed = [], []
        for tid in (int(v) for v in form.get("ids", []) if v.lstrip("-").isdigit()):
            before = len(self.m.tunnels)
            self.m.tunnels = [t for t in self.m.tunnels if not (t.get("id") == tid and t.get("owner") == token)]
            (deleted if len(self.m.tunnels) < before else failed).append(tid)
        return web.json_response({"deleted": deleted, "failed": failed})

    async def config(self, request, form):
        token, _ = self.m.user(request)
        tid = form_int(form, "query")
        t = self.m.tunnel(token, tid)
        text = self.m.configs.get(str(tid))
        if text is None:
            node = self.m.nodes.get(str(t["node"]), {})
            text = (f"[common]\nserver_addr = {node.get('host', '')}\nserver_port = 7000\n"
                    f"user = {token}\n# frpc {form_str(form, 'frpc')} topt {form_str(form, 'topt')}\n\n"
                    f"[{t['name']}]\ntype = {t['type']}\nlocal_ip = {t['local_ip']}\n"
                    f"local_port = {t['local_port']}\nremote_port = {t['remote']}")
        return web.Response(text=text, content_type="text/plain")

    async def update_check(self, request, form):
        return self.updates.check(self.m.updates, request, form)

    def routes(self):
        return {
            ("POST", "system/update"): self.update_check,
            ("GET", "user/info"): self.user_info,
            ("GET", "user/notification"): self.notifications,
            ("GET", "nodes"): self.nodes,
            ("GET", "tunnels"): self.tunnels,
            ("POST", "tunnels"): self.create,
            ("POST", "tunnel/migrate"): self.migrate,
            ("POST", "tunnel/edit"): self.edit,
            ("POST", "tunnel/auth"): self.auth,
            ("POST", "tunnel/delete"): self.delete,
            ("POST", "tunnel/config"): self.config,
        }


class Endpoint:
    """One base endpoint: its port, its listener and its failure mode."""

    def __init__(self, index, host, port, ssl_ctx):
        self.index, self.host, self.port, self.ssl_ctx = index, host, port, ssl_ctx
        self.mode, self.status = "ok", 503
        self.runner = None
        self.site = None
        # While refusing, a bound socket that does not listen holds the port:
        # connections are refused, and no other process (tests run side by
        # side) can take the port and answer in our place.
        self.placeholder = None
        self.unstall = asyncio.Event()

    def release(self):
        """Lets every stalled request go on as if the endpoint were "ok"."""
        self.unstall.set()
        self.unstall = asyncio.Event()

    async def listen(self):
        # SO_REUSEPORT on both lets the listener and the placeholder share
        # the port for the instant of a switch, so it is never free.
        self.site = web.TCPSite(self.runner, self.host, self.port, ssl_context=self.ssl_ctx,
                                reuse_address=True, reuse_port=True)
        await self.site.start()
        self.port = self.site._server.sockets[0].getsockname()[1]
        if self.placeholder is not None:
            self.placeholder.close()
            self.placeholder = None

    def hold_port(self):
        s = socket.socket(socket.AF_INET6 if ":" in self.host else socket.AF_INET, socket.SOCK_STREAM)
        # No SO_REUSEADDR: with it, a non-listening socket shares its port
        # with anyone else who asks for it by number.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind((self.host, self.port))
        self.placeholder = s

    async def set_mode(self, mode, status):
        previous = self.mode
        self.mode, self.status = mode, status
        if mode == "refuse" and previous != "refuse":
            # Only the listener closes: stopping the site would wait for open
            # connections to finish. Connections opened before fail too, as
            # they would when the host goes away.
            self.hold_port()
            self.site._server.close()
            for proto in list(self.runner.server.connections):
                if proto.transport is not None:
                    proto.transport.abort()
        elif previous == "refuse" and mode != "refuse":
            await self.listen()


class FakeService:
    def __init__(self, ssl_ctx, host="127.0.0.1"):
        self.host = host
        self.model = Model()
        self.api = Api(self.model)
        self.routes = self.api.routes()
        self.ssl_ctx = ssl_ctx
        self.endpoints = []
        self.requests = []
        self.scripts = []
        self.admin_port = 0

    def info(self):
        scheme = "https" if self.ssl_ctx else "http"
        return {"endpoints": [f"{scheme}://{self.host}:{e.port}/v4/" for e in self.endpoints],
                "ports": [e.port for e in self.endpoints],
                "admin": f"http://127.0.0.1:{self.admin_port}"}

    async def record(self, ep, request, path):
        body = await request.read()
        text = body.decode("utf-8", "replace")
        form = {}
        if request.content_type == "application/x-www-form-urlencoded":
            form = urllib.parse.parse_qs(text, keep_blank_values=True)
        self.requests.append({
            "endpoint": ep.index, "method": request.method, "path": path, "query": request.query_string,
            "http_version": f"{request.version.major}.{request.version.minor}",
            "client_port": (request.transport.get_extra_info("peername") or ("", 0))[1],
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
            "form": form, "body": text})
        return form

    def take_script(self, ep, request, path):
        for s in self.scripts:
            if s.get("path") not in (None, path):
                continue
            if s.get("endpoint") not in (None, ep.index) or s.get("method") not in (None, request.method):
                continue
            s["times"] = s.get("times", 1) - 1
            if s["times"] <= 0:
                self.scripts.remove(s)
            return s
        return None

    def make_handler(self, ep):
        async def handle(request):
            if ep.mode == "refuse":
                request.transport.abort()
                raise asyncio.CancelledError()
            path = request.path[len("/v4/"):] if request.path.startswith("/v4/") else None
            form = await self.record(ep, request, path if path is not None else request.path)
            if ep.mode == "stall":
                await ep.unstall.wait()
            elif ep.mode == "cdn":
                return web.Response(status=ep.status, text="<html><body>Attention Required!</body></html>",
                                    content_type="text/html", headers={"Server": "cloudflare"})
            if path is None and request.method == "GET" and request.path.startswith("/files/"):
                return await self.api.updates.download(request, request.path[len("/files/"):])
            script = self.take_script(ep, request, path)
            if script is not None:
                return scripted(script)
            handler = self.routes.get((request.method, path))
            if handler is None:
                return web.Response(status=404, text="404 page not found")
            try:
                return await handler(request, form)
            except ApiError as e:
                return api_error(e.code, e.msg)
        return handle

    async def start(self, ports, admin_port):
        for i, port in enumerate(ports):
            ep = Endpoint(i, self.host, port, self.ssl_ctx)
            app = web.Application()
            app.router.add_route("*", "/{tail:.*}", self.make_handler(ep))
            ep.runner = web.AppRunner(app, access_log=None, handle_signals=False)
            await ep.runner.setup()
            await ep.listen()
            self.endpoints.append(ep)
        admin = web.Application()
        admin.add_routes([
            web.get("/admin/info", lambda r: web.json_response(self.info())),
            web.post("/admin/endpoint/{i}", self.admin_endpoint),
            web.get("/admin/requests", lambda r: web.json_response(self.requests)),
            web.delete("/admin/requests", self.admin_clear_requests),
            web.post("/admin/script", self.admin_script),
            web.get("/admin/state", lambda r: web.json_response(self.model.dump())),
            web.post("/admin/state", self.admin_state),
            web.post("/admin/reset", self.admin_reset),
            web.post("/admin/release", self.admin_release),
        ])
        runner = web.AppRunner(admin, access_log=None, handle_signals=False)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", admin_port, reuse_address=True)
        await site.start()
        self.admin_port = site._server.sockets[0].getsockname()[1]

    async def admin_endpoint(self, request):
        i = int(request.match_info["i"])
        if not 0 <= i < len(self.endpoints):
            return web.json_response({"error": "no such endpoint"}, status=404)
        body = await request.json()
        mode = body.get("mode", "ok")
        if mode not in ("ok", "refuse", "cdn", "stall"):
            return web.json_response({"error": f"unknown mode {mode}"}, status=400)
        await self.endpoints[i].set_mode(mode, int(body.get("status", 503)))
        return web.json_response({"endpoint": i, "mode": mode})

    async def admin_clear_requests(self, request):
        self.requests.clear()
        return web.json_response({})

    async def admin_script(self, request):
        self.scripts.append(await request.json())
        return web.json_response({})

    async def admin_state(self, request):
        self.model.load(await request.json())
        return web.json_response(self.model.dump())

    async def admin_release(self, request):
        for ep in self.endpoints:
            ep.release()
        return web.json_response({})

    async def admin_reset(self, request):
        self.model.reset()
        self.requests.clear()
        self.scripts.clear()
        for ep in self.endpoints:
            await ep.set_mode("ok", 503)
            ep.release()
        return web.json_response({})


def scripted(s):
    headers = dict(s.get("headers", {}))
    if "json" in s:
        return web.Response(status=s.get("status", 200), text=json.dumps(s["json"]),
                            content_type="application/json", headers=headers)
    ct = s.get("content_type", "application/json")
    body = bytes.fromhex(s["body_hex"]) if "body_hex" in s else s.get("body", "").encode()
    body += b" " * s.get("pad", 0)
    return web.Response(status=s.get("status", 200), body=body, content_type=ct, headers=headers)


def write_ports_file(path, info):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(info, f)
    os.replace(tmp, path)


async def main(args):
    ssl_ctx = None
    if args.tls_cert:
        ssl_ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ssl_ctx.load_cert_chain(args.tls_cert, args.tls_key)
    svc = FakeService(ssl_ctx, args.host)
    if args.state:
        with open(args.state) as f:
            svc.model.load(json.load(f))
    ports = [int(p) for p in args.ports.split(",")]
    if len(ports) != 4:
        sys.exit("--ports needs four values")
    await svc.start(ports, args.admin_port)
    info = svc.info()
    if args.ports_file:
        write_ports_file(args.ports_file, info)
    print(json.dumps(info), flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    p = argparse.ArgumentParser(description="Local stand-in of the tunnel service's HTTP API")
    p.add_argument("--ports", default="0,0,0,0", help="four ports for the base endpoints (0: any)")
    p.add_argument("--admin-port", type=int, default=0)
    p.add_argument("--ports-file")
    p.add_argument("--state", help="JSON file with parts of the model (as POST /admin/state)")
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--host", default="127.0.0.1", help="local address of the four endpoints")
    try:
        asyncio.run(main(p.parse_args()))
    except KeyboardInterrupt:
        pass
