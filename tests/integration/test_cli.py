"""The command tree: banner, versions, help, remote-kdf, completion."""
import re
import subprocess

from conftest import BINARY

KDF_12345678 = "cTnxB8UiuPvO19nBdxWVJCYTRF6aAqcZY3gAhYvYhe8="


def test_no_arguments_prints_banner(svc):
    r = svc.run()
    assert r.returncode == 0
    out = r.stdout.decode()
    assert out.startswith("OrvexFrp Service 3.1.9")
    assert "This is core daemon of OrvexFrp Launcher, it's not intended to be run directly.\n" in out
    assert "To launch in daemon mode, pass --daemon flag. Pass --help to see usage.\n\n" in out
    assert "\nSource code:\n\t" in out
    assert not (svc.wd / "config.json").exists()


def test_versions(svc):
    assert svc.run("-v").stdout == b"3.1.9\n"
    assert svc.run("--version").stdout == b"3.1.9\n"
    full = svc.run("-V").stdout.decode()
    assert re.fullmatch(r"3\.1\.9 \(built: \d{4}-\d\d-\d\d \d\d:\d\d\) [0-9a-f]{7}\n", full), full
    # -v wins over -V, and over --daemon: nothing is loaded.
    r = svc.run("--daemon", "-v", "-V")
    assert (r.returncode, r.stdout) == (0, b"3.1.9\n")
    assert not (svc.wd / "config.json").exists()
    assert svc.run("remote-kdf", "-v").stdout == b"3.1.9\n"


def test_remote_kdf(svc):
    r = svc.run("remote-kdf", "12345678")
    assert (r.returncode, r.stdout) == (0, KDF_12345678.encode())
    r = svc.run("remote-kdf", "1234567")
    assert r.returncode == 1
    assert r.stderr.decode() == "Error: 远程管理密钥长度过短, 请至少输入 8 位字符\n"
    assert "按任意键继续" not in r.stdout.decode()
    for args in ([], ["a" * 8, "b" * 8]):
        r = svc.run("remote-kdf", *args)
        assert r.returncode == 0
        assert "remote-kdf <plain text key>" in r.stdout.decode()


def test_help_hides_config_only_where_asked(svc):
    root = svc.run("--help").stdout.decode()
    assert "tunlab-service is the core daemon of OrvexFrp Launcher" in root
    assert "--config" in root and "--daemon" in root
    for cmd in ("remote-kdf", "remote-conf"):
        r = svc.run(cmd, "--help")
        assert r.returncode == 0
        assert "--config" not in r.stdout.decode()
        assert "--force-root" in r.stdout.decode()
    webui = svc.run("help", "webui").stdout.decode()
    assert "--init" in webui and "--config" in webui


def test_bad_command_lines_fail_with_message(svc):
    r = svc.run("--no-such-flag")
    assert r.returncode == 1 and r.stderr.decode().startswith("Error: unknown flag")
    r = svc.run("frobnicate")
    assert r.returncode == 1
    assert r.stderr.decode() == 'Error: unknown command "frobnicate" for "tunlab-service"\n'
    # The daemon's own commands print no usage with an error of their command line.
    for args in (["--no-such-flag"], ["-c"], ["remote-kdf", "--no-such-flag"]):
        r = svc.run(*args)
        assert r.returncode == 1 and "Usage:" not in r.stderr.decode(), args


def test_client_command_line_errors_show_the_usage(svc):
    for args, error, usage in [
        (["status", "--no-such-flag"], "unknown flag: --no-such-flag", "tunlab-service status [--json] [flags]"),
        (["log", "--lines"], "--lines: 1 required INT missing", "tunlab-service log [-n N]"),
        (["log", "-n", "x"], "Could not convert: --lines = x", "tunlab-service log [-n N]"),
        (["wait", "--socket"], "--socket: 1 required TEXT missing", "tunlab-service wait [--timeout SECONDS]"),
    ]:
        r = svc.run(*args)
        err = r.stderr.decode()
        assert r.returncode == 1 and r.stdout == b"", args
        assert err.startswith(f"Error: {error}\n\n"), err
        assert f"\nUsage:\n  {usage}" in err and "--socket string" in err, err


def test_completion_scripts(svc, tmp_path):
    bash = svc.run("completion", "bash")
    assert bash.returncode == 0
    script = tmp_path / "c.bash"
    script.write_bytes(bash.stdout)
    # The script must at least be valid bash and complete sub-commands.
    probe = subprocess.run(
        ["bash", "-c", f'source {script}; COMP_WORDS=(tunlab-service remote-); COMP_CWORD=1; '
                       '_tunlab_service; echo "${COMPREPLY[@]}"'],
        capture_output=True, text=True)
    assert probe.returncode == 0, probe.stderr
    assert probe.stdout.split() == ["remote-conf", "remote-kdf"]
    zsh = svc.run("completion", "zsh")
    assert zsh.returncode == 0 and zsh.stdout.startswith(b"#compdef tunlab-service")
