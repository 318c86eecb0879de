"""remote-conf in its non-interactive and interactive forms."""
import base64
import shutil
import subprocess
import time

import pytest

KDF_EMPTY = "4CU61sF9BkF4rP3SES2UYlmoEenTHDFL2HJHYG5+p5I="
KDF_12345678 = "cTnxB8UiuPvO19nBdxWVJCYTRF6aAqcZY3gAhYvYhe8="


@pytest.mark.parametrize("flag,enabled", [("1", True), ("yes", False), ("0", False)])
def test_three_arguments_set_everything(svc, flag, enabled):
    r = svc.run("remote-conf", flag, "my-token", "12345678")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b""
    c = svc.config()
    assert c["remote_management"] is enabled
    assert c["token"] == "my-token"
    assert c["remote_management_key"] == KDF_12345678


def test_empty_key_is_derived_too(svc):
    assert svc.run("remote-conf", "1", "t", "").returncode == 0
    assert svc.config()["remote_management_key"] == KDF_EMPTY
    assert len(base64.b64decode(svc.config()["remote_management_key"])) == 32


def test_save_failure_is_reported(svc):
    svc.wd.mkdir(parents=True)
    (svc.wd / "config.json").mkdir()  # a directory where the file should be
    r = svc.run("remote-conf", "1", "t", "k", "-c", "sub/none.json")
    assert r.returncode == 1
    assert r.stderr.decode().startswith("Error: ")


class Tmux:
    def __init__(self, name):
        self.name = name

    def keys(self, *keys):
        subprocess.run(["tmux", "send-keys", "-t", self.name, *keys], check=True)

    def screen(self):
        return subprocess.run(["tmux", "capture-pane", "-p", "-t", self.name],
                              capture_output=True, text=True).stdout

    def wait_for(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while text not in self.screen():
            assert time.monotonic() < deadline, self.screen()
            time.sleep(0.1)


@pytest.fixture
def open_form(svc, tmp_path):
    """Returns a function that opens the form in a tmux session."""
    if not shutil.which("tmux"):
        pytest.skip("tmux is not installed")
    name = f"tl{tmp_path.name[-12:]}".replace(".", "")
    from conftest import BINARY
    env = " ".join(f"{k}='{v}'" for k, v in svc.env.items())
    done = tmp_path / "done"
    cmd = f"env {env} TERM=xterm-256color {BINARY} remote-conf; echo $? > {done}; sleep 30"

    def start():
        subprocess.run(["tmux", "new-session", "-d", "-x", "100", "-y", "30", "-s", name, cmd], check=True)
        t = Tmux(name)
        t.done = done
        return t

    yield start
    subprocess.run(["tmux", "kill-session", "-t", name], capture_output=True)


def wait_exit(t):
    deadline = time.monotonic() + 10
    while not t.done.exists() or not t.done.read_text().strip():
        assert time.monotonic() < deadline, t.screen()
        time.sleep(0.1)
    return int(t.done.read_text())


def test_form_save_at_once_enables_and_derives_empty_key(svc, open_form):
    assert svc.run("remote-conf", "0", "kept-token", "12345678").returncode == 0
    tmux = open_form()
    tmux.wait_for("Remote Management Key")
    screen = tmux.screen()
    assert " Remote Management " in screen and "Enable" in screen
    assert "kept-token" not in screen  # masked
    tmux.keys("M-s")  # the Save button's accelerator
    assert wait_exit(tmux) == 0
    c = svc.config()
    assert c["remote_management"] is True
    assert c["token"] == "kept-token"
    assert c["remote_management_key"] == KDF_EMPTY


def test_form_quit_discards(svc, open_form):
    assert svc.run("remote-conf", "0", "kept-token", "12345678").returncode == 0
    tmux = open_form()
    tmux.wait_for("Remote Management Key")
    tmux.keys("M-q")
    assert wait_exit(tmux) == 0
    c = svc.config()
    assert c["remote_management"] is False
    assert c["remote_management_key"] == KDF_12345678
