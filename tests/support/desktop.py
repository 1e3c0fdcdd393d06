"""Driving the real Ostrane program in a desktop session made by tests/support/desktop_session.

Controls are found through the accessibility tree (AT-SPI) by role and text, clicked with xdotool at
their centre, and windows are captured with ImageMagick's import. Run with /usr/bin/python3, which
has pyatspi and python3-xlib.
"""
import contextlib
import os
import subprocess
import sys
import time

import pyatspi

TITLE = "岚舟 Ostrane"

# Every wait of these tests stretches by this factor: the sanitizer run (scripts/test-sanitizers)
# sets it, since its programs run several times slower. What is waited for stays the same.
TIME_SCALE = float(os.environ.get("OSTRANE_TEST_TIME_SCALE", "1"))


def scaled(seconds):
    """A time-out in seconds, stretched for slow builds."""
    return seconds * TIME_SCALE


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def wait_for(what, check, seconds=30):
    end = time.monotonic() + scaled(seconds)
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.2)
    fail("timed out waiting for " + what)


def start_accessibility():
    """Starts the accessibility registry before the program, so Qt finds it when it starts."""
    pyatspi.Registry.getDesktop(0)


def _walk(node, visit):
    try:
        if visit(node):
            return node
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None:
                found = _walk(child, visit)
                if found is not None:
                    return found
    except Exception:  # a control that went away while the tree was read
        return None
    return None


def application(name="Ostrane"):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == name:
            return app
    return None


def extents(node):
    try:
        component = node.queryComponent()
    except NotImplementedError:
        # Qt offers no geometry for a control while it is hidden, and the client keeps the list of
        # a control's interfaces from when it first saw it: read that list again once it shows.
        try:
            node.clear_cache()
            component = node.queryComponent()
        except Exception:
            return None
    except Exception:
        return None
    try:
        box = component.getExtents(pyatspi.DESKTOP_COORDS)
    except Exception:
        return None
    if box.width <= 0 or box.height <= 0:
        return None
    return box


def visible(node):
    return extents(node) is not None and node.getState().contains(pyatspi.STATE_SHOWING)


def _matches(role, name, exact):
    def match(node):
        text = node.name or ""
        return node.getRoleName() == role and (text == name if exact else name in text) and visible(node)

    return match


def find(role, name, within=None, exact=True):
    """The first showing control of this role ("push button", "label", ...) whose text is name
    (or contains it when exact is False), or None."""
    root = within or application()
    return _walk(root, _matches(role, name, exact)) if root is not None else None


def find_all(role, name, within=None, exact=True):
    """Every showing control of this role whose text is name (or contains it), in tree order."""
    found = []
    root = within or application()
    match = _matches(role, name, exact)

    def collect(node):
        if match(node):
            found.append(node)
        return False

    if root is not None:
        _walk(root, collect)
    return found


def wait_control(role, name, seconds=30, **kwargs):
    return wait_for(f"{role} '{name}'", lambda: find(role, name, **kwargs), seconds)


def texts(within=None):
    """Every showing control's text, in tree order."""
    found = []
    root = within or application()

    def collect(node):
        if node.name and visible(node):
            found.append(node.name)
        return False

    if root is not None:
        _walk(root, collect)
    return found


def key(*keys):
    """Presses keys (xdotool's names: "Tab", "ctrl+q") one after the other."""
    subprocess.run(["xdotool", "key", "--delay", "60", *keys], check=True)


def has_state(node, state):
    """Whether a control is in an AT-SPI state (pyatspi.STATE_FOCUSED, ...); False once it is gone."""
    try:
        return node.getState().contains(state)
    except Exception:
        return False


def focused_name():
    """The name of the control that has the keyboard focus, or None."""
    found = _walk(application(), lambda n: has_state(n, pyatspi.STATE_FOCUSED))
    return found.name if found is not None else None


def click(node, times=1):
    """Clicks the control's centre (times=2 for a double click)."""
    box = extents(node)
    if box is None:
        fail(f"'{node.name}' is not on screen")
    x, y = box.x + box.width // 2, box.y + box.height // 2
    subprocess.run(
        ["xdotool", "mousemove", "--sync", str(x), str(y), "click", "--repeat", str(times), "1"], check=True
    )


def enabled(node):
    return node.getState().contains(pyatspi.STATE_ENABLED)


def click_control(role, name, seconds=30, **kwargs):
    """Clicks the control once it shows and is enabled."""
    node = wait_for(
        f"{role} '{name}' enabled",
        lambda: (lambda n: n if n is not None and enabled(n) else None)(find(role, name, **kwargs)),
        seconds,
    )
    click(node)


def main_window_id(seconds=30):
    """The main window's X id, once it is mapped. (xdotool's own --sync gives up when a window
    it is looking at goes away meanwhile, as Qt's start-up windows do.)"""

    def search():
        out = subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", TITLE], capture_output=True, text=True
        ).stdout.split()
        return out[0] if out else None

    return wait_for("the main window", search, seconds)


def close_window(window_id):
    """Asks a window to close as a window manager would (WM_DELETE_WINDOW): Xvfb has none.
    Returns once the X server has delivered the request."""
    from Xlib import X, display, protocol

    d = display.Display()
    window = d.create_resource_object("window", int(window_id))
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    window.send_event(
        protocol.event.ClientMessage(
            window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0])
        )
    )
    # A round trip before hanging up: the X server drops a connection whose hang-up it sees
    # together with requests it has not read yet (a busy server often does), and the request
    # with it; the window would then never hear of the close.
    d.sync()
    d.close()


def close_and_expect_exit(app, window_id, busy=False):
    """Asks the program's window to close once and requires the program (a Popen) to end with 0;
    with busy, while another client keeps the X server busy."""
    with busy_display() if busy else contextlib.nullcontext():
        close_window(window_id)
    try:
        status = app.wait(timeout=scaled(30))
    except subprocess.TimeoutExpired:
        app.kill()
        app.wait()
        fail("the program did not end after one request to close its window")
    if status != 0:
        fail(f"the program ended with {status}")


def _draw_off_screen():
    """Fills a large off-screen pixmap over and over, until killed."""
    from Xlib import display

    d = display.Display()
    screen = d.screen()
    pixmap = screen.root.create_pixmap(1024, 1024, screen.root_depth)
    gc = pixmap.create_gc(foreground=0)
    shade = 0
    while True:
        for _ in range(50):
            shade = (shade + 1) & 0xFFFFFF
            gc.change(foreground=shade)
            pixmap.fill_rectangle(gc, 0, 0, 1024, 1024)
        d.sync()


@contextlib.contextmanager
def busy_display():
    """Keeps the X server busy while the block runs, as other programs on a desktop do: two more
    processes draw off screen, one with drawing queued while the other waits for the server."""
    here = os.path.dirname(os.path.abspath(__file__))
    code = f"import sys; sys.path.insert(0, {here!r}); import desktop; desktop._draw_off_screen()"
    drawers = [subprocess.Popen([sys.executable, "-c", code]) for _ in range(2)]
    try:
        time.sleep(0.5)
        yield
    finally:
        for drawer in drawers:
            drawer.kill()
            drawer.wait()


def screenshot(path, window="root"):
    """Captures a window (an X window id, or the whole screen) as PNG."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["import", "-window", window, path], check=True)
    return path


def processes():
    """Every live (not zombie) process as (pid, parent pid, executable path, argv[0])."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode("utf-8", "replace")
            try:
                exe = os.readlink(f"/proc/{pid}/exe")
            except OSError:
                exe = ""
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2 :].split()
        if fields[0] != "Z":
            found.append((int(pid), int(fields[1]), exe, argv0))
    return found


PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Orphans of the program (its engine, adb) are handed to this process, so that a test can see
    that none is left; and the loopback interface of the test's namespace is brought up."""
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        fail("prctl(PR_SET_CHILD_SUBREAPER)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def reap_children(when=""):
    """Reaps what the program left to this subreaper (become_subreaper); fails when a process of it
    still runs. when prefixes the failure ("after SIGTERM ")."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            fail(f"{when}a process of the program is still running")


def bundle_with_recorded_engine(build, tree):
    """A copy of the built bundle in `tree` whose engine appends its exit status to a file.
    Returns the bundle, its bin folder and the status file."""
    import shutil

    bundle = os.path.join(tree, "Ostrane.app")
    shutil.copytree(os.path.join(build, "Ostrane.app"), bundle, symlinks=True)
    bin_dir = os.path.join(bundle, "Contents", "bin")
    engine = os.path.join(bin_dir, "ostrane-engine")
    os.rename(engine, engine + ".real")
    status_file = os.path.join(tree, "engine-status")
    with open(engine, "w") as f:
        f.write('#!/bin/sh\n"$0.real" "$@"\nstatus=$?\n' f"echo $status >> '{status_file}'\nexit $status\n")
    os.chmod(engine, 0o755)
    return bundle, bin_dir, status_file


def engines(bundle):
    """Running engine processes of a bundle made by bundle_with_recorded_engine (other tests on the
    machine run theirs)."""
    real = os.path.join(bundle, "Contents", "bin", "ostrane-engine.real")
    return [pid for pid, _, _, argv0 in processes() if argv0 == real]


def run_program(source, build, **env):
    """Starts the program of a build through the source tree's scripts/run, as a user would; env
    adds to the environment."""
    return subprocess.Popen(
        [os.path.join(source, "scripts", "run")], env=dict(os.environ, OSTRANE_BUILD_DIR=build, **env)
    )


def end(app):
    """Ends the program when a check gave up while it still ran (a passing run has ended it)."""
    if app.poll() is None:
        app.kill()
        app.wait()
