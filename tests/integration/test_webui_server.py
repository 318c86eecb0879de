"""The Web UI server of a running daemon: the password challenge, the origin
rules, the limits of its configuration, the app's files and the limits that
keep one client from exhausting it."""
import asyncio
import gzip
import http.client
import json
import re
import socket
import time
import urllib.error
import urllib.request

import pytest
import websockets

from webui_client import PASSWORD, SUBPROTOCOL, frame, load_transport, open_socket, parse, proof, start_webui

HOSTED = "https://webui.tunlab.example"  # the build's hosted Web UI
EVIL = "http://evil.example:8080"


@pytest.fixture(scope="session")
def mux_pb(tmp_path_factory):
    return load_transport(tmp_path_factory.mktemp("mux"))


def test_proof_in_either_case_opens_the_control_socket(svc, mux_pb):
    port, _ = start_webui(svc)

    async def go():
        for case, subprotocols in ((str.lower, [SUBPROTOCOL]), (str.upper, ["other", SUBPROTOCOL]), (str.lower, None)):
            ws, challenge = await open_socket(port, subprotocols=subprotocols)
            assert len(challenge) == 44 and challenge.endswith("=")
            assert ws.subprotocol == (SUBPROTOCOL if subprotocols else None)
            assert [e.name for e in ws.extensions] == ["permessage-deflate"]
            await ws.send(json.dumps({"v": "zelk-1-response", "token": case(proof(challenge))}))
            await ws.send(frame(mux_pb, 3, "ClearLog"))
            reply = parse(mux_pb, await asyncio.wait_for(ws.recv(), 5))
            assert (reply.ctl, reply.id, reply.service_code) == (6, 3, "OK")
            await ws.close()

    asyncio.run(go())


def test_wrong_answers_close_with_their_status(svc):
    port, daemon = start_webui(svc)

    async def closed_with(answer):
        ws, challenge = await open_socket(port)
        await ws.send(answer(challenge))
        with pytest.raises(websockets.ConnectionClosed):
            await asyncio.wait_for(ws.recv(), 5)
        return ws.close_code, ws.close_reason

    async def go():
        wrong = lambda c: json.dumps({"v": "zelk-1-response", "token": proof(c, "another password")})
        echoed = lambda c: json.dumps({"v": "zelk-1-challenge", "token": c})
        assert await closed_with(wrong) == (1008, "")
        assert await closed_with(echoed) == (1002, "")
        assert await closed_with(lambda c: "not json") == (1002, "")

    asyncio.run(go())
    assert not [line for line in daemon.lines if "Service/WebUI" in line and "WARN" in line.upper()]


ORIGINS = {
    # mode: [(origin or None, accepted)]; SAME is the requested host itself.
    "strict": [(None, True), ("SAME", True), (HOSTED, False), (EVIL, False)],
    "tunlab": [(None, True), ("SAME", True), (HOSTED, True), (EVIL, False)],
    "any": [(None, True), (HOSTED, True), (EVIL, True)],
}


@pytest.mark.parametrize("mode", sorted(ORIGINS))
def test_origin_modes(svc, mode):
    port, daemon = start_webui(svc, origin_mode=mode)

    async def status(origin):
        if origin == "SAME":
            origin = f"http://127.0.0.1:{port}"
        try:
            ws = await websockets.connect(f"ws://127.0.0.1:{port}/launcher/control", origin=origin)
        except websockets.InvalidStatusCode as e:
            return e.status_code
        await ws.close()
        return 101

    for origin, accepted in ORIGINS[mode]:
        assert asyncio.run(status(origin)) == (101 if accepted else 403), origin
        if not accepted:
            host = origin.split("//", 1)[1]
            daemon.wait_for_line(f"Origin 请求头检查未通过 ({host}), 已拦截来自 127.0.0.1:", timeout=5)
    if mode == "any":
        assert not [line for line in daemon.lines if "Origin" in line]


def test_short_password_keeps_the_web_ui_off(svc):
    svc.wd.mkdir(parents=True, exist_ok=True)
    (svc.wd / "config.json").write_text(json.dumps({"webui_pass": "1234567"}))
    daemon = svc.start("--daemon", "--force-root", ready=True)
    daemon.wait_for_line("Web UI 密码长度过短 (最少 8 字符), 将不会启动 Web UI")
    assert not [line for line in daemon.lines if "Web UI 已在" in line]


def test_app_files_and_routes(svc):
    port, _ = start_webui(svc)
    base = f"http://127.0.0.1:{port}"
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(base + "/launcher/control", timeout=5)
    assert refused.value.code == 403
    try:
        index = urllib.request.urlopen(base + "/", timeout=5).read()
    except urllib.error.HTTPError as e:
        pytest.skip(f"no web app embedded in this build ({e.code})")
    # The app's own routes get its start page.
    assert urllib.request.urlopen(base + "/tunnels/12", timeout=5).read() == index
    asset = re.search(rb'(?:src|href)="(?:\./|/)?([^"?#]+\.(?:js|css))"', index)
    assert asset, "the start page names no script or style"
    with urllib.request.urlopen(f"{base}/{asset[1].decode()}", timeout=5) as res:
        assert res.headers["Content-Type"].split(";")[0] in ("text/javascript", "text/css")
        body = res.read()
        etag = res.headers["ETag"]
    assert body != index
    req = urllib.request.Request(f"{base}/{asset[1].decode()}", headers={"If-None-Match": etag})
    with pytest.raises(urllib.error.HTTPError) as cached:
        urllib.request.urlopen(req, timeout=5)
    assert cached.value.code == 304
    # A browser that accepts gzip gets the copy made at build time: the same
    # bytes once inflated, an entity tag of its own, and a year of caching.
    gz = urllib.request.Request(f"{base}/{asset[1].decode()}", headers={"Accept-Encoding": "br, gzip"})
    with urllib.request.urlopen(gz, timeout=5) as res:
        assert res.headers["Content-Encoding"] == "gzip"
        assert res.headers["Vary"] == "Accept-Encoding"
        assert res.headers["ETag"] != etag
        assert "max-age=31536000" in res.headers["Cache-Control"]
        packed = res.read()
    assert len(packed) < len(body) and gzip.decompress(packed) == body
    with urllib.request.urlopen(base + "/", timeout=5) as res:
        assert res.headers["Cache-Control"] == "no-cache"


def test_wrong_passwords_are_refused_slowly_and_the_right_one_gets_in_at_once(svc, mux_pb):
    """A guesser on the user's own address makes the guesses wait (0.5 s,
    doubling per failure), not the user's right password."""
    port, _ = start_webui(svc)

    async def go():
        # Opened ahead, so each answer's time is the daemon's wait alone.
        sockets = [await open_socket(port) for _ in range(5)]

        async def answered_after(i, password):
            ws, challenge = sockets[i]
            start = time.monotonic()
            await ws.send(json.dumps({"v": "zelk-1-response", "token": proof(challenge, password)}))
            if password == "another password":
                with pytest.raises(websockets.ConnectionClosed):
                    await asyncio.wait_for(ws.recv(), 10)
                assert ws.close_code == 1008
            else:
                await ws.send(frame(mux_pb, 1, "ClearLog"))
                assert parse(mux_pb, await asyncio.wait_for(ws.recv(), 5)).service_code == "OK"
                await ws.close()
            return time.monotonic() - start

        wrong, right = "another password", PASSWORD
        assert await answered_after(0, wrong) >= 0.45
        assert await answered_after(1, wrong) >= 0.95
        assert await answered_after(2, wrong) >= 1.95
        # The next guess would wait 4 s.
        assert await answered_after(3, right) < 1.0
        # The right password cleared the count.
        assert 0.45 <= await answered_after(4, wrong) < 1.5

    asyncio.run(go())


def test_one_host_cannot_hold_every_connection(svc):
    port, _ = start_webui(svc)
    request = f"GET / HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n".encode()

    def answered(sock):
        sock.settimeout(5)
        try:
            sock.sendall(request)
            return sock.recv(12).startswith(b"HTTP/1.1 ")
        except ConnectionError:
            return False

    held = [socket.create_connection(("127.0.0.1", port)) for _ in range(64)]
    try:
        with socket.create_connection(("127.0.0.1", port)) as extra:
            assert not answered(extra)
        assert answered(held[0])
    finally:
        for sock in held:
            sock.close()
    deadline = time.monotonic() + 5
    while True:
        with socket.create_connection(("127.0.0.1", port)) as again:
            if answered(again):
                break
        assert time.monotonic() < deadline, "the places were not given back"
        time.sleep(0.05)


def test_odd_ranges_are_ignored_and_only_get_and_head_are_served(svc):
    port, _ = start_webui(svc)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)

    def ask(method, path, **headers):
        conn.request(method, path, headers=headers)
        res = conn.getresponse()
        return res.status, res.headers, res.read()

    status, _, whole = ask("GET", "/")
    assert status == 200 and len(whole) > 10
    for odd in ("items=0-1", "bytes=5-2", "bytes=--1", "bytes=abc"):
        status, headers, body = ask("GET", "/", Range=odd)
        assert (status, body) == (200, whole), odd
        assert "Content-Range" not in headers, odd
    status, headers, body = ask("GET", "/", Range="bytes=0-4")
    assert (status, body, headers["Content-Range"]) == (206, whole[:5], f"bytes 0-4/{len(whole)}")
    status, headers, _ = ask("GET", "/", Range=f"bytes={len(whole)}-")
    assert (status, headers["Content-Range"]) == (416, f"bytes */{len(whole)}")

    for method in ("POST", "PUT", "DELETE", "OPTIONS"):
        status, headers, _ = ask(method, "/index.html")
        assert (status, headers["Allow"]) == (405, "GET, HEAD"), method
    status, _, body = ask("HEAD", "/")
    assert (status, body) == (200, b"")
    # The control route keeps its own answer for what is no WebSocket upgrade.
    assert ask("POST", "/launcher/control")[0] == 403
    conn.close()
