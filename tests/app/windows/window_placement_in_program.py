#!/usr/bin/python3
"""The main window of the real program keeps its size and place from one run to the next.

Run inside tests/support/desktop_session (an X server without a window manager, 1280x800). The first
run opens at the default size; the window is moved and resized from outside, as a window manager
does, then closed. The second run opens at that size and place. A place stored off the screen (a
monitor since unplugged) brings the window back onto the screen.

Usage: window_placement_in_program.py <source dir> <build dir> <screenshot dir>
"""
import glob
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import desktop  # noqa: E402
from desktop import fail, wait_for  # noqa: E402


def geometry(window):
    """The window's (x, y, width, height) on the screen, as xdotool reads it."""
    out = subprocess.run(
        ["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True, check=True
    ).stdout
    values = dict(re.findall(r"^(\w+)=(-?\d+)$", out, re.M))
    return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))


def run(source, build, check):
    app = desktop.run_program(source, build)
    try:
        window = desktop.main_window_id(60)
        check(window)
        desktop.close_and_expect_exit(app, window)
    finally:
        desktop.end(app)
    desktop.reap_children()


def settings_file():
    found = glob.glob(os.path.join(os.environ["XDG_CONFIG_HOME"], "Ostrane", "*.conf"))
    return found[0] if found else None


def main():
    source, build, shots = sys.argv[1:4]

    def first(window):
        wait_for("the default size", lambda: geometry(window)[2:] == (970, 640), 20)
        subprocess.run(["xdotool", "windowsize", window, "1100", "700"], check=True)
        subprocess.run(["xdotool", "windowmove", window, "60", "40"], check=True)
        wait_for("the new size and place", lambda: geometry(window) == (60, 40, 1100, 700), 20)

    def second(window):
        if not wait_for("the kept size and place", lambda: geometry(window) == (60, 40, 1100, 700), 20):
            fail(f"the window opened at {geometry(window)}")
        # The whole screen shows where the window came back; taken once the window has painted.
        path = os.path.join(shots, "program_window_placement.png")

        def painted():
            desktop.screenshot(path)
            mean = subprocess.run(
                ["convert", path, "-format", "%[fx:mean]", "info:"],
                capture_output=True,
                text=True,
                check=True,
            ).stdout
            return float(mean) > 0.05

        wait_for("the window to paint", painted, 20)

    run(source, build, first)
    run(source, build, second)

    # A place beyond the screen's edges comes back onto it, at the size kept.
    path = settings_file()
    if path is None:
        fail("no settings file was written")
    with open(path) as f:
        text = f.read()
    text, count = re.subn(r"geometry=@Rect\([^)]*\)", "geometry=@Rect(3000 2000 1100 700)", text)
    if count != 1:
        fail(f"no stored geometry in {path}: {text}")
    with open(path, "w") as f:
        f.write(text)

    def third(window):
        def on_screen():
            x, y, width, height = geometry(window)
            return (
                (width, height) == (1100, 700)
                and x >= 0
                and y >= 0
                and x + width <= 1280
                and y + height <= 800
            )

        if not wait_for("the window on the screen", on_screen, 20):
            fail(f"the window opened at {geometry(window)}")

    run(source, build, third)
    print("ok")


if __name__ == "__main__":
    main()
