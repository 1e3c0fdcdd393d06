#!/usr/bin/python3
"""SIGTERM (a session's logout) and SIGINT (Ctrl-C) end the real program as closing its window does.

Under Xvfb in a network namespace, the program starts from a copy of the built bundle whose engine
records its exit status; once its engine runs and its control socket exists (the program opens it
after its window), one signal is sent to the program alone. It must end with 0, its engine with 0 (its input closed, never
killed), and its control socket file must be gone. This process is a child subreaper, so an engine
left behind would still be seen here.

Usage: program_signals.py <build dir>
"""
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import desktop  # noqa: E402
from desktop import fail, wait_for  # noqa: E402

PR_SET_CHILD_SUBREAPER = 36


def engines(bundle):
    """Running engine processes of this test's bundle."""
    real = os.path.join(bundle, "Contents", "bin", "ostrane-engine.real")
    return [pid for pid, _, _, argv0 in desktop.processes() if argv0 == real]


def sockets(root, pid):
    """The control socket files of the program with this process id under the test's folders."""
    name = f"app-{pid}.sock"
    return [os.path.join(folder, name) for folder, _, files in os.walk(root) if name in files]


def run_and_signal(bin_dir, bundle, status_file, number):
    """Starts the program, sends it the signal once it runs, and checks how everything ended."""
    what = signal.Signals(number).name
    open(status_file, "w").close()
    # Everything the program writes lives in the private folders of tests/support/isolated.
    private = os.environ["OSTRANE_TEST_BOX"]
    env = dict(os.environ, QT_QPA_PLATFORM="xcb")
    app = subprocess.Popen([os.path.join(bin_dir, "Ostrane")], env=env)
    try:
        wait_for("the engine", lambda: len(engines(bundle)) == 1)
        socket_files = wait_for("the control socket", lambda: sockets(private, app.pid))
        os.kill(app.pid, number)
        try:
            status = app.wait(timeout=desktop.scaled(30))
        except subprocess.TimeoutExpired:
            fail(f"the program did not end after {what}")
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()
    if status != 0:
        fail(f"after {what} the program ended with {status}")
    wait_for(f"the engine to end after {what}", lambda: not engines(bundle), 10)
    with open(status_file) as f:
        statuses = f.read().split()
    if statuses != ["0"]:
        fail(f"after {what} the engine's exit statuses were {statuses}")
    left = [path for path in socket_files if os.path.lexists(path)]
    if left:
        fail(f"after {what} the control socket is left: {left}")
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            fail(f"after {what} a process of the program is still running")


def main():
    build = sys.argv[1]
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        fail("prctl(PR_SET_CHILD_SUBREAPER)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    with tempfile.TemporaryDirectory() as tree:
        bundle = os.path.join(tree, "Ostrane.app")
        shutil.copytree(os.path.join(build, "Ostrane.app"), bundle, symlinks=True)
        bin_dir = os.path.join(bundle, "Contents", "bin")
        engine = os.path.join(bin_dir, "ostrane-engine")
        os.rename(engine, engine + ".real")
        status_file = os.path.join(tree, "engine-status")
        with open(engine, "w") as f:
            f.write(
                '#!/bin/sh\n"$0.real" "$@"\nstatus=$?\n' f"echo $status >> '{status_file}'\nexit $status\n"
            )
        os.chmod(engine, 0o755)
        for number in (signal.SIGTERM, signal.SIGINT):
            run_and_signal(bin_dir, bundle, status_file, number)
    print("ok")


if __name__ == "__main__":
    main()
