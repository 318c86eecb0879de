"""The webui command and its URL opener."""
import json
import os
import urllib.parse


def fake_opener(tmp_path, status=0):
    bindir = tmp_path / "bin"
    bindir.mkdir(exist_ok=True)
    opener = bindir / "xdg-open"
    opener.write_text(f'#!/bin/sh\nprintf "%s" "$1" >> {tmp_path}/opened\nexit {status}\n')
    opener.chmod(0o755)
    return {"PATH": f"{bindir}:{os.environ.get('PATH', '/usr/bin:/bin')}"}


def test_open_connect_address(svc, tmp_path):
    r = svc.run("webui", env=fake_opener(tmp_path))
    assert r.returncode == 0, r.stderr
    url = (tmp_path / "opened").read_text()
    assert url.startswith("web+tunlabl://connect?host=ws%3A%2F%2Flocalhost%3A7102&token=")
    query = urllib.parse.parse_qs(url.split("?", 1)[1])
    assert query["token"] == [svc.config()["webui_pass"]]


def test_init_enables_port_then_prints_install_address(svc, tmp_path):
    svc.wd.mkdir(parents=True)
    (svc.wd / "config.json").write_text(json.dumps({"webui_port": 0, "webui_pass": "p&ss"}))
    r = svc.run("webui", "--init", env=fake_opener(tmp_path))
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    expected = "https://webui.tunlab.example/?install&host=ws%3A%2F%2Flocalhost%3A7102&token=p%26ss"
    assert out == f"配置文件已更新, 请重启服务\n\nPWA 安装 URL: \n{expected}\n"
    assert (tmp_path / "opened").read_text() == expected
    assert svc.config()["webui_port"] == 7102
    # With the port already on, nothing is saved or announced.
    r = svc.run("webui", "--init", env=fake_opener(tmp_path))
    assert r.stdout.decode() == f"PWA 安装 URL: \n{expected}\n"


def test_failed_opener_pauses(svc, tmp_path):
    r = svc.run("webui", env=fake_opener(tmp_path, status=4), input=b"x\n")
    assert r.returncode == 1
    assert r.stderr.decode() == ("Error: 无法打开 Web UI URL, 请确认是否已正确安装 PWA 并允许 "
                                 "web+tunlabl:// 协议:\n    exit status 4\n")
    # Besides the specified pause, the local address with its token, which is
    # what a user whose opener failed can still use.
    address, pause = r.stdout.decode().split("\n", 1)
    assert pause == "按任意键继续...\n"
    assert address.startswith("http://localhost:7102/?token=")
    assert urllib.parse.parse_qs(address.split("?", 1)[1])["token"] == [svc.config()["webui_pass"]]


def test_docker_never_opens(svc, tmp_path):
    r = svc.run("webui", env=dict(fake_opener(tmp_path, status=4), TUNLAB_SERVICE_DOCKER="1"))
    assert r.returncode == 0
    assert not (tmp_path / "opened").exists()
