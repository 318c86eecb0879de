"""The OpenWrt package (scripts/openwrt-package): its layout, its maintainer
scripts, and what its procd init script registers, run under the shell with
procd's and uci's functions replaced by stubs that record their calls."""
import gzip
import io
import os
import pathlib
import subprocess
import tarfile

import pytest

from conftest import BUILD, ROOT, version

INIT = ROOT / "packaging" / "openwrt" / "tunlab-service.init"
EXE = "/opt/tunlab-service/bin/tunlab-service"


@pytest.fixture(scope="module")
def ipk():
    found = sorted((BUILD / "openwrt").glob(f"tunlab-service_{version()}-1_*.ipk"))
    assert found, "run scripts/openwrt-package first"
    return found[-1]


def members(data):
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as t:
        return {m.name: (m, t.extractfile(m).read() if m.isfile() else None) for m in t.getmembers()}


def test_package_layout(ipk):
    outer = members(ipk.read_bytes())
    assert list(outer) == ["./debian-binary", "./data.tar.gz", "./control.tar.gz"]
    assert outer["./debian-binary"][1] == b"2.0\n"
    control = members(outer["./control.tar.gz"][1])
    fields = dict(line.split(": ", 1) for line in control["./control"][1].decode().splitlines()
                  if ": " in line and not line.startswith(" "))
    assert fields["Package"] == "tunlab-service" and fields["Version"] == f"{version()}-1"
    assert ipk.name.endswith(f"_{fields['Architecture']}.ipk")
    for script in ("./postinst", "./prerm"):
        assert control[script][0].mode & 0o111, f"{script} is not executable"
    assert control["./conffiles"][1].decode().split() == ["/etc/config/tunlab-service",
                                                          "/etc/tunlab-service/config.json"]
    data = members(outer["./data.tar.gz"][1])
    for path, mode in [("./etc/init.d/tunlab-service", 0o755), ("./etc/config/tunlab-service", 0o600),
                       ("./lib/upgrade/keep.d/tunlab-service", 0o644), (f".{EXE}", 0o755)]:
        assert path in data, path
        assert data[path][0].mode & 0o777 == mode, path
        assert data[path][0].uid == 0 and data[path][0].gid == 0, path
    assert data["./etc/init.d/tunlab-service"][1] == INIT.read_bytes()
    libs = [n for n in data if n.startswith("./opt/tunlab-service/lib/")]
    assert any("/ld" in n for n in libs) and any("/libc.so.6" in n for n in libs)


@pytest.mark.parametrize("script", [INIT, INIT.parent / "postinst", INIT.parent / "prerm"], ids=lambda p: p.name)
def test_scripts_parse(script):
    subprocess.run(["sh", "-n", str(script)], check=True)


# rc.common sources the init script and calls its functions; these stubs stand
# in for procd's and uci's, and for the commands that would change the host.
HARNESS = r'''
log() { printf '%s\n' "$*" >>"$CALLS"; }
config_load() { log "config_load $*"; }
config_get() {
  # config_get VAR SECTION OPTION DEFAULT
  if [ -n "$UCI_WORKDIR" ] && [ "$2.$3" = main.workdir ]; then eval "$1=\$UCI_WORKDIR"; else eval "$1=\$4"; fi
}
procd_open_instance() { log "open_instance"; }
procd_close_instance() { log "close_instance"; }
procd_set_param() { log "param $*"; }
mkdir() { log "mkdir $*"; }
chown() { log "chown $*"; }
chmod() { log "chmod $*"; }
. "$INIT"
[ "$USE_PROCD" = 1 ] || { echo "USE_PROCD is not 1" >&2; exit 9; }
"$@"
'''


def run_init(tmp_path, *call, workdir=None):
    calls = tmp_path / "calls"
    calls.write_text("")
    env = {"PATH": os.environ["PATH"], "CALLS": str(calls), "INIT": str(INIT), "UCI_WORKDIR": workdir or ""}
    got = subprocess.run(["sh", "-c", HARNESS, "harness", *call], env=env, capture_output=True, text=True)
    return got, calls.read_text().splitlines()


@pytest.mark.parametrize("workdir", [None, "/mnt/usb/tunlab"])
def test_init_script_registers_the_daemon(tmp_path, workdir):
    got, calls = run_init(tmp_path, "start_service", workdir=workdir)
    assert got.returncode == 0, got.stderr
    wd = workdir or "/etc/tunlab-service"
    assert calls == [
        "config_load tunlab-service",
        f"mkdir -p {wd} /var/run/tunlab-service",
        f"chown -R tunlab:tunlab {wd}",
        "chown tunlab:tunlab /var/run/tunlab-service",
        f"chmod 0750 {wd} /var/run/tunlab-service",
        "open_instance",
        f"param command {EXE} --daemon --systemd",
        f"param env TUNLAB_SERVICE_WD={wd} TUNLAB_SERVICE_SOCK=/var/run/tunlab-service/control.sock "
        f"TUNLAB_FRPC_PATH={wd}/frpc SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt",
        "param user tunlab",
        "param respawn 3600 5 5",
        "param term_timeout 15",
        "param stdout 1",
        "param stderr 1",
        "close_instance",
    ]


def test_init_script_offers_no_reload(tmp_path):
    got, calls = run_init(tmp_path, "reload_service")
    assert got.returncode != 0 and "restart" in got.stderr
    assert not [c for c in calls if c.startswith("param")]
