"""Servers the benchmarks compare the engine with, which the project's set-up does not install.

nginx comes from Debian's own package, unpacked into the build folder rather than installed: no
root, no service started or enabled, nothing outside the build folder. An nginx already on PATH or
in /usr/sbin is used as it is.
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(os.path.dirname(HERE), "build", "bench-peers")


def nginx():
    """The path of an nginx program; unpacks Debian's package on first use."""
    found = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if found:
        return found
    unpacked = os.path.join(PEERS, "nginx", "usr", "sbin", "nginx")
    if os.path.exists(unpacked):
        return unpacked
    print("fetching Debian's nginx package into build/bench-peers ...", file=sys.stderr, flush=True)
    os.makedirs(PEERS, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=PEERS) as work:
        # apt-get download writes into the current folder; it needs no root.
        run = subprocess.run(
            ["apt-get", "download", "-qq", "nginx"],
            cwd=work,
            capture_output=True,
            text=True,
            stdin=subprocess.DEVNULL,
        )
        debs = glob.glob(os.path.join(work, "nginx_*.deb"))
        if run.returncode != 0 or not debs:
            sys.exit("cannot fetch Debian's nginx package (run `sudo apt-get update` first?): " + run.stderr)
        staged = os.path.join(work, "nginx")
        subprocess.run(["dpkg-deb", "-x", debs[0], staged], check=True)
        os.replace(staged, os.path.join(PEERS, "nginx"))
    return unpacked
