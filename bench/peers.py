"""Servers the benchmarks compare the engine with, which the project's set-up does not install.

nginx and restic come from Debian's own packages, unpacked into the build folder rather than
installed: no root, no service started or enabled, nothing outside the build folder. A program
already on PATH (or nginx in /usr/sbin) is used as it is.
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(os.path.dirname(HERE), "build", "bench-peers")


def unpacked_package(package, program):
    """The path of `program` inside Debian's `package`, unpacked into build/bench-peers on first use."""
    unpacked = os.path.join(PEERS, package, program.lstrip("/"))
    if os.path.exists(unpacked):
        return unpacked
    print("fetching Debian's %s package into build/bench-peers ..." % package, file=sys.stderr, flush=True)
    os.makedirs(PEERS, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=PEERS) as work:
        # apt-get download writes into the current folder; it needs no root.
        run = subprocess.run(
            ["apt-get", "download", "-qq", package],
            cwd=work,
            capture_output=True,
            text=True,
            stdin=subprocess.DEVNULL,
        )
        debs = glob.glob(os.path.join(work, package + "_*.deb"))
        if run.returncode != 0 or not debs:
            sys.exit(
                "cannot fetch Debian's %s package (run `sudo apt-get update` first?): %s"
                % (package, run.stderr)
            )
        staged = os.path.join(work, package)
        subprocess.run(["dpkg-deb", "-x", debs[0], staged], check=True)
        os.replace(staged, os.path.join(PEERS, package))
    return unpacked


def nginx():
    """The path of an nginx program; unpacks Debian's package on first use."""
    found = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    return found or unpacked_package("nginx", "/usr/sbin/nginx")


def restic():
    """The path of a restic program; unpacks Debian's package on first use."""
    return shutil.which("restic") or unpacked_package("restic", "/usr/bin/restic")
