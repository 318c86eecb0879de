"""The fake service's update offer: the signed update check and the files it names.

The offer is part of the model ("updates" in POST /admin/state):

    {"tasks": [TASK or null, ...],   the list offered (default: none)
     "sign": "ok" | "missing" | "bad" | "other-nonce" | "other-channel" | "other-body",
                                      (missing: no signature header; bad: one bit of the
                                      signature flipped; other-*: signed over another
                                      nonce, channel or body than the one sent)
     "status": 200,                   the check's HTTP status
     "body": "..."}                   raw body instead of the task list (e.g. "null")

A TASK holds any of the task's own members ("ver", "name", "type", "note", "time",
"target", and "url", "size", "md5", "sig" to override what is derived) and the file
to serve, one of "content_text", "content_b64" or "content_file" (a path). From the
file the service derives "md5", "size", "sig" (signed with the update-file key over
the content, or over its gzip-decompressed form for types ending in "-gzip") and
"url" (GET /files/<md5> on the endpoint that answered the check). A task with
"skip_if": {"frpc": "0.52.0"} is left out when the check names that component with
that version (it is installed already). How the file is served can be changed per
task with "serve":

    {"status": 404, "length": N (the Content-Length sent), "rate": bytes per second,
     "corrupt": true (one byte changed), "hold": true (stalls after the first bytes)}

The check answers with or without an access key.
"""

import asyncio
import base64
import gzip
import hashlib
import json
import os

from aiohttp import web
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

KEYS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "fixtures", "keys")


def load_key(name):
    with open(os.path.join(KEYS, name), "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def sign(key, data):
    return key.sign(data, padding.PKCS1v15(), hashes.SHA256())


class Updates:
    def __init__(self):
        self.task_key = load_key("update_task_sign.pem")
        self.file_key = load_key("orvex_sign.pem")
        self.files = {}  # md5 -> (content, serve options)

    def content_of(self, task):
        if "content_text" in task:
            return task["content_text"].encode()
        if "content_b64" in task:
            return base64.b64decode(task["content_b64"])
        if "content_file" in task:
            with open(task["content_file"], "rb") as f:
                return f.read()
        return None

    def published(self, task, base):
        """The task as the check lists it, its file registered for download."""
        if task is None:
            return None
        out = {k: v for k, v in task.items() if not k.startswith("content_") and k not in ("serve", "skip_if")}
        content = self.content_of(task)
        if content is None:
            return out
        md5 = hashlib.md5(content).hexdigest()
        out.setdefault("md5", md5)
        out.setdefault("size", len(content))
        if "sig" not in out:
            covered = gzip.decompress(content) if task.get("type", "").endswith("-gzip") else content
            out["sig"] = base64.b64encode(sign(self.file_key, covered)).decode()
        out.setdefault("url", f"{base}/files/{md5}")
        self.files[md5] = (content, task.get("serve", {}))
        return out

    def check(self, offer, request, form):
        """The answer to POST system/update."""
        base = f"{request.scheme}://{request.host}"
        body = offer.get("body")
        if body is None:
            installed = dict(c.split("=", 1) for c in form.get("components", [""])[0].split(",") if "=" in c)
            tasks = [t for t in offer.get("tasks", [])
                     if t is None or not any(installed.get(k) == v for k, v in t.get("skip_if", {}).items())]
            body = json.dumps([self.published(t, base) for t in tasks])
        nonce = request.headers.get("X-OrvexFrp-Update-Nonce", "")
        fields = [form.get(k, [""])[0] for k in ("components", "os", "arch", "channel")]
        mode = offer.get("sign", "ok")
        signed_nonce = "0" * 64 if mode == "other-nonce" else nonce
        if mode == "other-channel":
            fields[3] += "x"
        signed_body = body + " " if mode == "other-body" else body
        message = (signed_nonce + "\n" + "%".join(fields) + "\n").encode() + signed_body.encode()
        signature = bytearray(sign(self.task_key, message))
        if mode == "bad":
            signature[0] ^= 1
        headers = {}
        if mode != "missing":
            headers["X-OrvexFrp-Update-Sign"] = base64.b64encode(bytes(signature)).decode()
        return web.Response(status=offer.get("status", 200), body=body.encode(), headers=headers,
                            content_type="application/json")

    async def download(self, request, md5):
        """GET /files/<md5>."""
        if md5 not in self.files:
            return web.Response(status=404, text="404 page not found")
        content, serve = self.files[md5]
        if "status" in serve:
            return web.Response(status=serve["status"], text="unavailable")
        if serve.get("corrupt"):
            content = bytes([content[0] ^ 1]) + content[1:]
        resp = web.StreamResponse(status=200, headers={"Content-Type": "application/octet-stream"})
        resp.content_length = serve.get("length", len(content))
        await resp.prepare(request)
        rate = serve.get("rate", 0)
        chunk = max(1024, rate // 10) if rate else 65536
        for i in range(0, len(content), chunk):
            await resp.write(content[i:i + chunk])
            if serve.get("hold"):
                await asyncio.Event().wait()
            if rate:
                await asyncio.sleep(chunk / rate)
        if resp.content_length != len(content):
            # The announced length was a lie; end the connection rather than hang.
            request.transport.close()
            return resp
        await resp.write_eof()
        return resp
