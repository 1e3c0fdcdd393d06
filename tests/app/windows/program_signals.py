#!/usr/bin/python3
"""SIGTERM (a session's logout), SIGINT (Ctrl-C) and SIGHUP (its terminal closed) end the real program
as closing its window does, also when the lock file Qt's settings take is a FIFO, a folder or a link
to /dev/zero (which used to hang the start for good).

Under Xvfb in a network namespace, the program starts from a copy of the built bundle whose engine
records its exit status; once its engine runs and its control socket exists (the program opens it
after its window), one signal is sent to the program alone. It must end with 0, its engine with 0 (its input closed, never
killed), and its control socket file must be gone. This process is a child subreaper, so an engine
left behind would still be seen here.

Usage: program_signals.py <build dir>
"""
import os
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import desktop  # noqa: E402
from desktop import fail, wait_for  # noqa: E402


def sockets(root, pid):
    """The control socket files of the program with this process id under the test's folders."""
    name = f"app-{pid}.sock"
    return [os.path.join(folder, name) for folder, _, files in os.walk(root) if name in files]


def place_settings_lock(what):
    """Puts what the row names where Qt's settings take their lock; None removes it and what was set
    aside."""
    config = os.path.join(os.environ["XDG_CONFIG_HOME"], "Ostrane")
    os.makedirs(config, exist_ok=True)
    lock = os.path.join(config, "Ostrane.conf.lock")
    for path in (lock, lock + ".unusable"):
        if os.path.isdir(path) and not os.path.islink(path):
            os.rmdir(path)
        elif os.path.lexists(path):
            os.unlink(path)
    if what == "fifo":
        os.mkfifo(lock, 0o600)
    elif what == "folder":
        os.mkdir(lock, 0o700)
    elif what == "zero":
        os.symlink("/dev/zero", lock)
    return lock


def run_and_signal(bin_dir, bundle, status_file, number, lock=None):
    """Starts the program, sends it the signal once it runs, and checks how everything ended."""
    what = signal.Signals(number).name + (f" with a settings lock that is a {lock}" if lock else "")
    open(status_file, "w").close()
    # Everything the program writes lives in the private folders of tests/support/isolated.
    private = os.environ["OSTRANE_TEST_BOX"]
    lock_path = place_settings_lock(lock)
    env = dict(os.environ, QT_QPA_PLATFORM="xcb")
    app = subprocess.Popen([os.path.join(bin_dir, "Ostrane")], env=env)
    try:
        wait_for("the engine", lambda: len(desktop.engines(bundle)) == 1)
        socket_files = wait_for("the control socket", lambda: sockets(private, app.pid))
        os.kill(app.pid, number)
        try:
            status = app.wait(timeout=desktop.scaled(30))
        except subprocess.TimeoutExpired:
            fail(f"the program did not end after {what}")
    finally:
        desktop.end(app)
    if status != 0:
        fail(f"after {what} the program ended with {status}")
    wait_for(f"the engine to end after {what}", lambda: not desktop.engines(bundle), 10)
    with open(status_file) as f:
        statuses = f.read().split()
    if statuses != ["0"]:
        fail(f"after {what} the engine's exit statuses were {statuses}")
    left = [path for path in socket_files if os.path.lexists(path)]
    if left:
        fail(f"after {what} the control socket is left: {left}")
    desktop.reap_children(f"after {what} ")
    if lock and not os.path.lexists(lock_path + ".unusable"):
        fail(f"the unusable settings lock ({lock}) was not set aside")


def main():
    build = sys.argv[1]
    desktop.become_subreaper()
    # The program keeps ignoring hang-ups when it is started with them ignored (nohup): its runs
    # here start with the default, whatever the test runner was started with.
    signal.signal(signal.SIGHUP, signal.SIG_DFL)

    with tempfile.TemporaryDirectory() as tree:
        bundle, bin_dir, status_file = desktop.bundle_with_recorded_engine(build, tree)
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            run_and_signal(bin_dir, bundle, status_file, number)
        for lock in ("fifo", "folder", "zero"):
            run_and_signal(bin_dir, bundle, status_file, signal.SIGTERM, lock)
        place_settings_lock(None)
    print("ok")


if __name__ == "__main__":
    main()
