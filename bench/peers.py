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


def start(args, **kwargs):
    """Starts a peer server in a process group of its own, so that stop() can end its workers too."""
    return subprocess.Popen(args, start_new_session=True, **kwargs)


def stop(proc, grace=10):
    """Ends a peer started by start(): asks it to stop (nginx's master then ends its workers), waits,
    and ends whatever of its group is left, so that no worker outlives the benchmark."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    try:
        os.killpg(proc.pid, 9)
    except ProcessLookupError:
        pass


def h2load(url, requests, headers=None, connections=1, streams=1, h1=True):
    """Requests per second of `h2load` against url; fails unless every answer was 2xx."""
    args = ["h2load", "-n", str(requests), "-c", str(connections), "-m", str(streams)]
    if h1:
        args.append("--h1")
    for name, value in (headers or {}).items():
        args += ["-H", f"{name}: {value}"]
    out = subprocess.run(args + [url], capture_output=True, text=True, check=True).stdout
    rate = None
    ok = 0
    for line in out.splitlines():
        words = line.split()
        if line.startswith("finished in"):
            rate = float(words[3])
        elif line.startswith("status codes:"):
            ok = int(words[2])
    if rate is None or ok != requests:
        raise RuntimeError(f"h2load: {ok} of {requests} answers were 2xx:\n{out}")
    return rate
