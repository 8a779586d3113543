#!/usr/bin/env python3
"""The Debian packages as an operator gets them.

usage: test_package.py PACKAGE_DIR SOURCE_DIR

Unpacks tarnwick_<version>_amd64.deb and tarnwick-dev_<version>_amd64.deb
from PACKAGE_DIR into a temporary root (dpkg -x, nothing is installed on the
machine), then checks what they hold: the control fields, the conffile, the
service unit's hardening (and `systemd-analyze verify` where the machine has
it), `tarnwick --help`, a usage error, a one-node testnet run from the
unpacked executable on loopback with the packaged default config, and
examples/consumer built against the unpacked -dev package. Everything it
made is removed at the end, also on failure.
"""
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "node"))
from tarnwick_harness import Failure, check, pick_base_port, result, wait_until  # noqa: E402

# Lines the unit must hold exactly.
UNIT_LINES = [
    "User=tarnwick",
    "Group=tarnwick",
    "StateDirectory=tarnwick/%i",
    "WorkingDirectory=/var/lib/tarnwick/%i",
    "ExecStart=/usr/bin/tarnwick run --home /var/lib/tarnwick/%i --log-stderr",
    "NoNewPrivileges=yes",
    "ProtectSystem=strict",
    "ReadWritePaths=/var/lib/tarnwick/%i",
    "ProtectHome=yes",
    "PrivateTmp=yes",
    "PrivateDevices=yes",
    "CapabilityBoundingSet=",
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK",
    "MemoryDenyWriteExecute=yes",
    "SystemCallFilter=@system-service",
    "RestartPreventExitStatus=2",
]


def run(args, **kw):
    kw.setdefault("timeout", 300)
    return subprocess.run(args, capture_output=True, text=True, **kw)


def deb_field(deb, field):
    out = run(["dpkg-deb", "-f", deb, field])
    check(out.returncode == 0, "dpkg-deb -f %s %s: %s" % (deb, field, out.stderr))
    return out.stdout.strip()


def one(pattern):
    found = glob.glob(pattern)
    check(len(found) == 1, "expected one file %s, found %r" % (pattern, found))
    return found[0]


def check_packages(pkgdir, root):
    runtime = one(os.path.join(pkgdir, "tarnwick_*_amd64.deb"))
    dev = one(os.path.join(pkgdir, "tarnwick-dev_*_amd64.deb"))
    check(deb_field(runtime, "Package") == "tarnwick", "runtime package name")
    check(deb_field(dev, "Package") == "tarnwick-dev", "-dev package name")
    version = deb_field(runtime, "Version")
    check(os.path.basename(runtime) == "tarnwick_%s_amd64.deb" % version, "runtime file name")
    # Read off the executable's shared libraries, never typed by hand.
    depends = deb_field(runtime, "Depends")
    for library in ("libc6 (>=", "libstdc++6 (>=", "libprotobuf", "libgoogle-glog",
                    "libleveldb", "libssl3"):
        check(library in depends, "Depends of the runtime package lacks %s: %s" % (library, depends))
    for deb in (runtime, dev):
        out = run(["dpkg", "-x", deb, root])
        check(out.returncode == 0, "dpkg -x %s: %s" % (deb, out.stderr))
    control = tempfile.mkdtemp(prefix="tarnwick-control-")
    try:
        out = run(["dpkg-deb", "-e", runtime, control])
        check(out.returncode == 0, "dpkg-deb -e: %s" % out.stderr)
        with open(os.path.join(control, "conffiles")) as f:
            check(f.read() == "/etc/tarnwick/node.conf\n", "conffiles")
        for script in ("postinst", "prerm", "postrm"):
            check(os.access(os.path.join(control, script), os.X_OK), "%s not executable" % script)
        with open(os.path.join(control, "postinst")) as f:
            check("useradd --system" in f.read(), "postinst makes no system user")
    finally:
        shutil.rmtree(control)
    for path in ("usr/bin/tarnwick", "usr/lib/systemd/system/tarnwick@.service",
                 "etc/tarnwick/node.conf", "usr/include/tarnwick/core/Block.h"):
        check(os.path.exists(os.path.join(root, path)), "missing /" + path)
    check(glob.glob(os.path.join(root, "usr/lib/*/cmake/tarnwick/tarnwickConfig.cmake")),
          "the -dev package has no tarnwickConfig.cmake")
    with open(os.path.join(root, "usr/lib/systemd/system/tarnwick@.service")) as f:
        lines = [line.strip() for line in f]
    for line in UNIT_LINES:
        check(line in lines, "the unit lacks the line %r" % line)
    return version


def check_unit(root, work):
    if shutil.which("systemd-analyze") is None:
        print("systemd-analyze not found: unit not verified")
        return
    # An instance of the unit whose executable is the unpacked one.
    unit = os.path.join(work, "tarnwick@pkgtest.service")
    with open(os.path.join(root, "usr/lib/systemd/system/tarnwick@.service")) as f:
        text = f.read().replace("/usr/bin/tarnwick", os.path.join(root, "usr/bin/tarnwick"))
    with open(unit, "w") as f:
        f.write(text)
    out = run(["systemd-analyze", "verify", unit])
    check(out.returncode == 0, "systemd-analyze verify: %s%s" % (out.stdout, out.stderr))
    out = run(["systemd-analyze", "security", "--offline=yes", unit])
    if out.returncode == 0:
        last = [line for line in out.stdout.splitlines() if "exposure level" in line]
        print(last[-1] if last else "systemd-analyze security: no exposure line")


def check_executable(root, work):
    tarnwick = os.path.join(root, "usr/bin/tarnwick")
    out = run([tarnwick, "--help"])
    check(out.returncode == 0 and out.stdout.startswith("usage: tarnwick COMMAND"),
          "tarnwick --help: %d %r" % (out.returncode, out.stdout[:200]))
    # A host list of the wrong length: one line and exit status 2.
    out = run([tarnwick, "testnet", "--nodes", "2", "--dir", os.path.join(work, "bad"),
               "--hosts", "192.0.2.1"])
    check(out.returncode == 2 and out.stderr == "tarnwick testnet: the host list names 1 hosts "
          "for 2 nodes (one host per node)\n", "bad host list: %d %r" % (out.returncode, out.stderr))

    net = os.path.join(work, "net")
    base = pick_base_port(2)
    out = run([tarnwick, "testnet", "--nodes", "1", "--dir", net, "--base-port", str(base),
               "--height-interval", "1", "--genesis-delay", "1"])
    check(out.returncode == 0, "testnet: %r" % out.stderr)
    home = os.path.join(net, "node0")
    # The packaged default config in the node's home, as the service copies
    # it; this test's loopback ports and the testnet's genesis as flags.
    shutil.copy(os.path.join(root, "etc/tarnwick/node.conf"), os.path.join(home, "node.conf"))
    log = open(os.path.join(work, "run.log"), "w+")
    node = subprocess.Popen([tarnwick, "run", "--home", home, "--log-stderr",
                             "--genesis", "../genesis.pb", "--listen-address", "127.0.0.1",
                             "--listen-port", str(base), "--rpc-port", str(base + 1)],
                            stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_until("three blocks", 60, lambda: result(base + 1, "status")["index"] >= 3)
        status = result(base + 1, "status")
        check(status["clockHeight"] >= status["height"] - 1, "clock height %r" % status)
        node.send_signal(signal.SIGTERM)
        check(node.wait(timeout=60) == 0, "tarnwick run exited with %r" % node.returncode)
    finally:
        if node.poll() is None:
            node.kill()
            node.wait()
        log.seek(0)
        text = log.read()
        log.close()
    for line in ("tarnwick: listening for peers on 127.0.0.1:%d (TCP and UDP)\n" % base,
                 "tarnwick: dialling no peers (no bootstrap entry)\n", "tarnwick: stopped\n"):
        check(line in text, "run's output lacks %r:\n%s" % (line, text[-2000:]))


def check_dev(root, source, work):
    usr = os.path.join(root, "usr")
    build = os.path.join(work, "consumer")
    out = run(["cmake", "-S", os.path.join(source, "examples", "consumer"), "-B", build, "-G",
               "Ninja", "-DCMAKE_PREFIX_PATH=" + usr], timeout=600)
    check(out.returncode == 0, "consumer configure: %s%s" % (out.stdout, out.stderr))
    out = run(["cmake", "--build", build], timeout=600)
    check(out.returncode == 0, "consumer build: %s%s" % (out.stdout, out.stderr))
    out = run([os.path.join(build, "consumer")])
    check(out.returncode == 0, "consumer: %d %s%s" % (out.returncode, out.stdout, out.stderr))


def main():
    if len(sys.argv) != 3:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    pkgdir, source = (os.path.abspath(a) for a in sys.argv[1:])
    work = tempfile.mkdtemp(prefix="tarnwick-package-")
    try:
        root = os.path.join(work, "root")
        version = check_packages(pkgdir, root)
        check_unit(root, work)
        check_executable(root, work)
        check_dev(root, source, work)
        print("package test passed: tarnwick %s" % version)
        return 0
    except (Failure, subprocess.TimeoutExpired, OSError, ValueError, KeyError) as e:
        print("package test failed: %s" % e, file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
