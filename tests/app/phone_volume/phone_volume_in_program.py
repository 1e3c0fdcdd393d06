#!/usr/bin/python3
"""The phone's storage opened from the real program, and what is left of it when the program quits
or its engine is killed, in a desktop session of its own with GVfs on its private bus.

The phone simulator pairs with the program through the code on the screen and serves a folder as
its drive; "打开手机存储" mounts it. Quitting in each way a person does (Ctrl+Q, closing the main
window, SIGTERM, SIGHUP) must end the program with 0 and leave no phone volume mounted: a volume
outliving its server answers only I/O errors. Then the engine is killed (SIGKILL) with the volume
mounted: once the program has noticed, no phone reads as online and neither the volume nor the
pairing can be changed until the engine is started again, which shows the phone online once more.

Run inside tests/support/desktop_session with OSTRANE_TEST_MOUNT_NS=1 (GVfs's FUSE view needs a
mount namespace of the session's own). Skips (77) where /dev/fuse is unusable.

Usage: phone_volume_in_program.py <source dir> <build dir> <screenshot dir>
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "support"))
sys.path.insert(0, os.path.join(here, "..", "windows"))
import desktop  # noqa: E402
import pairing_in_program as pairing  # noqa: E402
from desktop import fail, wait_for  # noqa: E402

PHONE = "存储测试机"
STOPPED = "传输引擎已停止，可重新启动并继续任务"
ONLINE_TITLES = ("Wi-Fi 在线", "USB 已连接", "等待确认连接")


def fuse_usable():
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
        return True
    except OSError:
        return False


def phone_mounts():
    """The lines of `gio mount -l` that name a WebDAV server on this computer's loopback."""
    out = subprocess.run(["gio", "mount", "-l"], capture_output=True, text=True, timeout=30).stdout
    return [line.strip() for line in out.splitlines() if "127.0.0.1" in line and "Mount(" in line]


def start_drive(source, state, folder, log):
    """The phone's drive session, serving `folder` until it is ended."""
    return subprocess.Popen(
        [sys.executable, "-m", "tools.phone_sim", "drive", "--state", state, "--folder", folder],
        cwd=source,
        stdout=log,
        stderr=log,
    )


class Drive:
    """The phone's drive session; one that ended on its own (a busy engine that dropped a
    connection of its start) is started again, as the phone app does."""

    def __init__(self, source, state, folder, log):
        self.args = (source, state, folder, log)
        self.process = start_drive(*self.args)

    def keep_going(self):
        if self.process.poll() is not None:
            self.process = start_drive(*self.args)

    def stop(self):
        stop(self.process)

    def log_tail(self):
        log = self.args[3]
        log.flush()
        with open(log.name, errors="replace") as f:
            return f.read()[-2000:]


def stop(process):
    if process.poll() is None:
        process.kill()
    process.wait()


def in_pane(node):
    return not pairing.in_sidebar(node)


def pane_button(text, seconds=60):
    """The main pane's button of that text, once it shows."""

    def look():
        for node in desktop.find_all("push button", text):
            if in_pane(node):
                return node
        return None

    return wait_for(f"'{text}'", look, seconds)


def click(node, button=1):
    """Clicks the control's centre once the pointer has come to rest there (a press that follows
    the pointer's arrival at once can go unseen)."""
    box = desktop.extents(node)
    x, y = box.x + box.width // 2, box.y + box.height // 2
    subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y)], check=True)
    time.sleep(0.5)
    subprocess.run(["xdotool", "click", str(button)], check=True)


def open_storage(drive):
    """Clicks the main pane's "打开手机存储" once the phone's drive is available, and waits for
    its volume. (The button's accessibility state does not tell whether it is enabled yet: a click
    that came too early is made again, which at worst joins the mount under way.)"""
    for _ in range(3):
        drive.keep_going()
        click(pane_button("打开手机存储"))
        end = time.monotonic() + desktop.scaled(15)
        while time.monotonic() < end:
            mounted = phone_mounts()
            if mounted:
                return mounted
            drive.keep_going()
            time.sleep(0.3)
    listing = subprocess.run(["gio", "mount", "-l"], capture_output=True, text=True).stdout
    fail(
        f"no phone volume after 打开手机存储; the window shows {desktop.texts()}; gio lists {listing};"
        f" the phone wrote {drive.log_tail()}"
    )


def pair(source, window, shots, state):
    """Pairs the phone simulator through the pairing code on the screen."""
    desktop.click(pairing.control_where("push button", "Wi-Fi 配对", pairing.in_sidebar, 60))
    desktop.wait_control("label", "扫码配对", 10)
    links = pairing.shown_codes(window, shots, "program_volume_pairing")
    match = pairing.LINK.match(links[0]) if len(links) == 1 else None
    if not match:
        fail(f"no pairing link on the screen: {links}")
    host, port, pin, ticket = match.group(1), int(match.group(2)), match.group(3), match.group(4)
    startup = json.dumps({"pin": pin, "port": port, "usbPort": port, "adminPort": 1, "adminToken": "unused"})
    paired = subprocess.run(
        [sys.executable, "-m", "tools.phone_sim", "pair", "--startup", startup, "--host", host]
        + ["--ticket", ticket, "--state", state, "--name", PHONE],
        cwd=source,
        capture_output=True,
        text=True,
        timeout=desktop.scaled(60),
    )
    if paired.returncode != 0:
        fail(f"the phone could not pair: {paired.stderr.strip()}")
    desktop.click_control("push button", "完成", 20)
    wait_for("the sheet to close", lambda: not pairing.sheet_shown(), 10)


def quit_program(app, way, window):
    """Ends the program in one of the ways a person does."""
    if way == "Ctrl+Q":
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)
        subprocess.run(["xdotool", "key", "ctrl+q"], check=True)
    elif way == "closing the main window":
        desktop.close_window(window)
    else:
        os.kill(app.pid, getattr(signal, way))


def choose_in_menu(row, text):
    """Right-clicks the sidebar row and clicks the item of its menu with this text; then closes
    whatever the click left open."""
    click(row, 3)
    item = wait_for(f"'{text}' in the row's menu", lambda: desktop.find("menu item", text), 10)
    click(item)
    time.sleep(1.5)
    subprocess.run(["xdotool", "key", "Escape"], check=True)
    time.sleep(0.5)


def killed_engine(source, bundle, state, folder, log, window, shots):
    """The engine killed with the volume mounted, then started again from the window."""
    drive = Drive(source, state, folder, log)
    try:
        open_storage(drive)
        wait_for("the phone online", lambda: any(desktop.find("label", t) for t in ONLINE_TITLES), 30)
        engines = desktop.engines(bundle)
        if len(engines) != 1:
            fail(f"{len(engines)} engines run")
        os.kill(engines[0], signal.SIGKILL)
        desktop.wait_control("label", STOPPED, 15)
        time.sleep(1.5)  # a poll or two more: nothing comes back
        desktop.screenshot(os.path.join(shots, "program_volume_engine_killed.png"), window)
        shown = [t for t in ONLINE_TITLES if desktop.find("label", t)]
        if shown:
            fail(f"with the engine stopped the window still shows {shown}")
        desktop.wait_control("label", "等待手机上线", 5)

        # Nothing that needs the engine can be chosen. (The accessibility states of Qt 6.4's
        # controls do not follow their enabled state: what a click does is checked instead.)
        buttons = [n for n in desktop.find_all("push button", "打开手机存储") if in_pane(n)]
        if not buttons:
            fail("with the engine stopped the header has no 打开手机存储")
        click(buttons[0])
        time.sleep(2)
        if "传输引擎尚未启动" in desktop.texts() or not desktop.find("label", STOPPED):
            fail(f"with the engine stopped 打开手机存储 could be clicked: {desktop.texts()}")
        rows = [n for n in desktop.find_all("push button", PHONE) if pairing.in_sidebar(n)]
        if not rows:
            fail("the phone is not in the sidebar")
        mounted = phone_mounts()
        choose_in_menu(rows[0], "打开手机存储")
        choose_in_menu(rows[0], "推出手机卷")
        choose_in_menu(rows[0], "移除配对")
        texts = desktop.texts()
        if "移除设备配对？" in texts or "传输引擎尚未启动" in texts or phone_mounts() != mounted:
            fail(f"with the engine stopped the phone's menu could be used: {texts}, {phone_mounts()}")
        if not desktop.find("label", STOPPED):
            fail("the stop text went")
        drive.stop()

        # Started again: the dead volume goes, and the phone comes back online with its storage.
        click(pane_button("重新启动传输引擎", 10))
        wait_for("the engine to start again", lambda: len(desktop.engines(bundle)) == 1, 30)
        wait_for("the dead volume to go", lambda: not phone_mounts(), 20)
        drive = Drive(source, state, folder, log)
        wait_for(
            "the phone online again",
            lambda: drive.keep_going() or any(desktop.find("label", t) for t in ONLINE_TITLES),
            30,
        )
        open_storage(drive)
    finally:
        drive.stop()


def main():
    source, build, shots = sys.argv[1:4]
    if not fuse_usable():
        print("/dev/fuse cannot be opened here: GVfs has no FUSE view to mount into; skipped")
        sys.exit(77)
    os.makedirs(shots, exist_ok=True)
    desktop.become_subreaper()
    # Hang-ups end the program only when it starts with their default (not under nohup).
    signal.signal(signal.SIGHUP, signal.SIG_DFL)
    desktop.start_accessibility()
    with tempfile.TemporaryDirectory() as tree:
        bundle, bin_dir, status_file = desktop.bundle_with_recorded_engine(build, tree)
        folder = os.path.join(tree, "phone")
        os.makedirs(os.path.join(folder, "DCIM"))
        with open(os.path.join(folder, "DCIM", "a.jpg"), "wb") as f:
            f.write(b"j" * 100000)
        state = os.path.join(tree, "phone.json")
        # No file manager runs here: what the program asks to be shown is only noted.
        tools = os.path.join(tree, "bin")
        os.makedirs(tools)
        with open(os.path.join(tools, "xdg-open"), "w") as f:
            f.write(f"#!/bin/sh\necho \"$@\" >> '{tree}/shown'\n")
        os.chmod(os.path.join(tools, "xdg-open"), 0o755)
        env = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"], PYTHONDONTWRITEBYTECODE="1")
        log = open(os.path.join(tree, "phone.log"), "w")
        shot_name = "program_volume_failed"
        app = None
        try:
            for number, way in enumerate(("Ctrl+Q", "closing the main window", "SIGTERM", "SIGHUP")):
                open(status_file, "w").close()
                app = subprocess.Popen([os.path.join(bin_dir, "Ostrane")], env=env)
                window = desktop.main_window_id(60)
                if number == 0:
                    pair(source, window, shots, state)
                drive = Drive(source, state, folder, log)
                try:
                    mounted = open_storage(drive)
                    desktop.screenshot(os.path.join(shots, "program_volume_open.png"), window)
                    quit_program(app, way, window)
                    try:
                        status = app.wait(timeout=desktop.scaled(30))
                    except subprocess.TimeoutExpired:
                        fail(f"the program did not end after {way}")
                finally:
                    drive.stop()
                if status != 0:
                    fail(f"after {way} the program ended with {status}")
                left = phone_mounts()
                if left:
                    fail(f"after {way} the phone volume is still mounted: {left} (was {mounted})")
                wait_for(f"the engine to end after {way}", lambda: not desktop.engines(bundle), 10)
                with open(status_file) as f:
                    if f.read().split() != ["0"]:
                        fail(f"after {way} the engine did not end with 0")

            app = subprocess.Popen([os.path.join(bin_dir, "Ostrane")], env=env)
            window = desktop.main_window_id(60)
            killed_engine(source, bundle, state, folder, log, window, shots)
            desktop.close_and_expect_exit(app, window)
            if phone_mounts():
                fail("after the engine started again, quitting left the phone volume mounted")
            shot_name = None
        finally:
            if shot_name and app is not None and app.poll() is None:
                desktop.screenshot(os.path.join(shots, shot_name + ".png"))
            if app is not None:
                desktop.end(app)
            # An engine left running by a failed run writes its status into the folder as it ends.
            end = time.monotonic() + 10
            while desktop.engines(bundle) and time.monotonic() < end:
                time.sleep(0.2)
            log.close()
        desktop.reap_children()
    print("ok")


if __name__ == "__main__":
    main()
