#!/usr/bin/python3
"""The desktop program as a person runs it, under Xvfb (no window manager) in a network namespace.

scripts/run starts the program from a copy of the built bundle whose engine records its exit status;
the window shows and the engine starts; a second program hands over to the first (which comes to
the front) and exits 0 without a second engine; one request to close the window (WM_DELETE_WINDOW),
sent while the X server is busy with another client, ends the program with 0 and the engine with 0.
This process is a child subreaper, so an engine left behind by the program would still be seen here.

Usage: program_lifecycle.py <source dir> <build dir> <screenshot dir>
"""
import os
import subprocess
import sys
import tempfile
import time

from Xlib import display

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import desktop  # noqa: E402
from desktop import TITLE, fail, wait_for  # noqa: E402


def find_window(d):
    net_name = d.intern_atom("_NET_WM_NAME")
    utf8 = d.intern_atom("UTF8_STRING")
    for w in d.screen().root.query_tree().children:
        try:
            prop = w.get_full_property(net_name, utf8)
        except Exception:
            continue
        if prop and prop.value.decode("utf-8", "replace") == TITLE:
            return w
    return None


def main():
    source, build, shots = sys.argv[1:4]
    desktop.become_subreaper()
    os.makedirs(shots, exist_ok=True)

    with tempfile.TemporaryDirectory() as tree:
        bundle, bin_dir, status_file = desktop.bundle_with_recorded_engine(build, tree)

        env = dict(os.environ, OSTRANE_BUILD_DIR=tree, QT_QPA_PLATFORM="xcb")
        app = subprocess.Popen([os.path.join(source, "scripts", "run")], env=env)
        d = display.Display()
        window = wait_for("the main window", lambda: find_window(d))
        wait_for("the engine", lambda: len(desktop.engines(bundle)) == 1)
        time.sleep(1.5)
        subprocess.run(["import", "-window", "root", os.path.join(shots, "program_running.png")], check=True)

        # A second program: it hands over and ends, starting no engine; the first comes to the front.
        second = subprocess.run([os.path.join(bin_dir, "Ostrane")], env=env, timeout=desktop.scaled(30))
        if second.returncode != 0:
            fail(f"the second program ended with {second.returncode}")
        if len(desktop.engines(bundle)) != 1:
            fail(f"engines running: {desktop.engines(bundle)}")
        # (That the first program receives "activate" is checked by launch_location_test: without a
        # window manager, raising a window changes nothing the X server reports.)

        # Close the window once, as a window manager would, while the X server is busy with
        # another client (a close sent by a connection that hung up at once used to get lost).
        desktop.close_and_expect_exit(app, window.id, busy=True)
        wait_for("the engine to end", lambda: not desktop.engines(bundle), 10)
        desktop.reap_children()
        with open(status_file) as f:
            statuses = f.read().split()
        if statuses != ["0"]:
            fail(f"engine exit statuses: {statuses}")
    print("ok")


if __name__ == "__main__":
    main()
