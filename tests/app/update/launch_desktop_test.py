#!/usr/bin/python3
"""The real program's start-up checks in a desktop session (tests/support/desktop_session, run in a
mount namespace of its own so squashfuse may mount there).

- Started from the installer image that scripts/package makes, mounted read-only with squashfuse:
  without a usable installed copy it shows the alert asking to move it to the applications folder;
  "打开访达" opens the image's folder and "退出" opens nothing, both ending with 0; with an installed
  copy of the same or a higher version it opens that copy instead and ends with 0.
- An older running instance (from an installed copy) is brought to the front by a newer one, which
  ends with 0 without starting a second engine.
- "ui.lock", which the running instance holds, reaches neither its engine nor the adb server its USB
  check started.

Skipped (77) only when /dev/fuse cannot mount here.

Usage: launch_desktop_test.py <source dir> <build dir> <fixture app> <screenshot dir>
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from Xlib import X, display

source, build, fixture_app, shots = sys.argv[1:5]
sys.path.insert(0, os.path.join(source, "tests", "support"))
import desktop  # noqa: E402

MESSAGE = "请先将岚舟拖入「应用程序」"
INFORMATIVE = "在安装窗口中，将 Ostrane 拖到 Applications 文件夹。已有旧版时，请先退出岚舟，再拖入并选择「替换」。" "安装后，从「应用程序」打开岚舟。"
BUNDLE_ID = "com.kestrova.ostrane.mac"


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def installed_copy(folder, version, program=None):
    """A bundle of this product in an applications folder (program: its main executable)."""
    app = os.path.join(folder, "Ostrane.app")
    shutil.rmtree(app, ignore_errors=True)
    write(
        os.path.join(app, "Contents", "Info.json"),
        f'{{"CFBundleIdentifier":"{BUNDLE_ID}","CFBundleShortVersionString":"{version}",'
        '"CFBundleExecutable":"Ostrane"}',
    )
    if program:
        os.makedirs(os.path.join(app, "Contents", "bin"), exist_ok=True)
        shutil.copy(program, os.path.join(app, "Contents", "bin", "Ostrane"))
    return app


def ended(process, what, seconds=30):
    try:
        status = process.wait(timeout=desktop.scaled(seconds))
    except subprocess.TimeoutExpired:
        process.kill()
        desktop.fail(f"{what} did not end")
    if status != 0:
        desktop.fail(f"{what} ended with {status}")


def open_files(pid):
    """Where each open descriptor of a process leads."""
    found = []
    folder = f"/proc/{pid}/fd"
    for fd in os.listdir(folder):
        try:
            found.append(os.readlink(os.path.join(folder, fd)))
        except OSError:
            pass
    return found


def children_named(parent, name):
    return [pid for pid, ppid, exe, _ in desktop.processes() if ppid == parent and exe.endswith("/" + name)]


def from_image(tree, env):
    """The image's program alone: the alert, the installer window, the installed copy."""
    dist = os.path.join(tree, "dist")
    subprocess.run(
        [
            os.path.join(source, "scripts", "package"),
            "--app",
            os.path.join(build, "Ostrane.app"),
            "--codesign",
            os.path.join(build, "installer", "ostrane-codesign"),
            "--applications",
            env["OSTRANE_TEST_SYSTEM_APPLICATIONS"],
            "--out",
            dist,
        ],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    image = [name for name in os.listdir(dist) if name.endswith("-mac.dmg")][0]
    mount = os.path.join(tree, "mnt")
    os.makedirs(mount)
    if subprocess.run(["/usr/bin/squashfuse", "-o", "ro", os.path.join(dist, image), mount]).returncode != 0:
        print("SKIP: /dev/fuse cannot mount here")
        sys.exit(77)
    try:
        program = os.path.join(mount, "Ostrane.app", "Contents", "bin", "Ostrane")
        opened = os.path.join(tree, "opened")
        # An older installed copy does not count.
        installed_copy(env["OSTRANE_TEST_SYSTEM_APPLICATIONS"], "0.9.9")

        for button, expected in (("打开访达", "file://" + mount + "\n"), ("退出", "")):
            if os.path.exists(opened):
                os.remove(opened)
            app = subprocess.Popen([program], env=env)
            desktop.wait_control("label", MESSAGE)
            desktop.wait_control("label", INFORMATIVE)
            desktop.wait_control("push button", "退出")
            if button == "打开访达":
                desktop.screenshot(os.path.join(shots, "launch_from_installer_image.png"))
            desktop.click_control("push button", button)
            ended(app, f"the program after {button}")
            if expected:
                desktop.wait_for("the opened folder", lambda: read(opened) == expected, 10)
            if read(opened) != expected:
                desktop.fail(f"after {button} the opened folders were {read(opened)!r}")

        # A logout's SIGTERM or a closed terminal's SIGHUP ends the program while the alert is up, as
        # they do while the window is shown.
        for name in ("SIGTERM", "SIGHUP"):
            app = subprocess.Popen([program], env=env)
            desktop.wait_control("label", MESSAGE)
            app.send_signal(getattr(signal, name))
            ended(app, f"the program with its alert up after {name}", 10)
        if read(opened) != "":
            desktop.fail(f"a signal opened {read(opened)!r}")

        # An installed copy of a higher version is opened instead, without an alert.
        log = os.path.join(tree, "installed.log")
        installed_copy(env["OSTRANE_TEST_SYSTEM_APPLICATIONS"], "1.10.0", fixture_app)
        app = subprocess.Popen([program], env=dict(env, OSTRANE_FIXTURE_LOG=log))
        ended(app, "the program with an installed copy")
        desktop.wait_for("the installed copy", lambda: " started 1.10.0" in read(log), 10)
        started = int(read(log).split()[0])
        os.kill(started, signal.SIGTERM)
        desktop.wait_for("the installed copy to end", lambda: " quit" in read(log), 10)
    finally:
        subprocess.run(["/usr/bin/fusermount3", "-u", mount])


def older_instance(tree, env):
    """An installed copy runs; a second start brings it to the front."""
    app_dir = os.path.join(tree, "installed", "Ostrane.app")
    shutil.copytree(os.path.join(build, "Ostrane.app"), app_dir, symlinks=True)
    program = os.path.join(app_dir, "Contents", "bin", "Ostrane")
    # An adb whose "server" stays behind as a real one does, with whatever the client inherited.
    sdk = os.path.join(tree, "sdk")
    server_pid = os.path.join(tree, "adb-server.pid")
    write(
        os.path.join(sdk, "platform-tools", "adb"),
        "#!/bin/sh\n"
        f"if [ ! -e '{server_pid}' ]; then\n"
        f'  sh -c \'echo $$ > "{server_pid}.tmp"; mv "{server_pid}.tmp" "{server_pid}"; exec sleep 120\' '
        "</dev/null >/dev/null 2>&1 &\n"
        "fi\n"
        "echo 'List of devices attached'\n",
        0o755,
    )
    env = dict(env, ANDROID_HOME=sdk)

    first = subprocess.Popen([program], env=env)
    server = None
    try:
        window = int(desktop.main_window_id(), 0)
        engine = desktop.wait_for("the engine", lambda: children_named(first.pid, "ostrane-engine"), 60)[0]
        server = int(desktop.wait_for("the adb server", lambda: read(server_pid).strip(), 60))
        lock = os.path.join(env["XDG_DATA_HOME"], "Ostrane", "ui.lock")
        if lock not in open_files(first.pid):
            desktop.fail("the running program does not hold ui.lock")
        for pid, what in ((engine, "engine"), (server, "adb server")):
            if lock in open_files(pid):
                desktop.fail(f"the {what} inherited ui.lock")

        # Another window covers it; the newer program must bring the older one back on top. (Without
        # a window manager the stacking order is what the X server keeps; a focus request from the
        # program would carry an older timestamp than ours and be ignored.)
        d = display.Display()
        root = d.screen().root
        cover = root.create_window(0, 0, 1280, 800, 0, d.screen().root_depth)
        cover.map()
        d.sync()

        def on_top():
            order = [w.id for w in root.query_tree().children]
            return order.index(window) > order.index(cover.id)

        if on_top():
            desktop.fail("the covering window is not above the program's")
        second = subprocess.Popen([program], env=env)
        ended(second, "the newer program")
        desktop.wait_for("the older window on top", on_top, 10)
        if (
            children_named(second.pid, "ostrane-engine")
            or len(children_named(first.pid, "ostrane-engine")) != 1
        ):
            desktop.fail("a second engine was started")
        desktop.screenshot(os.path.join(shots, "launch_older_instance_in_front.png"))
        cover.destroy()
        d.close()
    finally:
        first.terminate()
        try:
            first.wait(timeout=desktop.scaled(30))
        except subprocess.TimeoutExpired:
            first.kill()
        if server:
            try:
                os.kill(server, signal.SIGKILL)
            except ProcessLookupError:
                pass


def main():
    desktop.start_accessibility()
    os.makedirs(shots, exist_ok=True)
    tree = tempfile.mkdtemp()
    try:
        bin_dir = os.path.join(tree, "bin")
        # The desktop's handler of folders: records what it was asked to open.
        write(os.path.join(bin_dir, "xdg-open"), f"#!/bin/sh\necho \"$@\" >> '{tree}/opened'\n", 0o755)
        env = dict(
            os.environ,
            PATH=bin_dir + ":" + os.environ["PATH"],
            OSTRANE_TEST_SYSTEM_APPLICATIONS=os.path.join(tree, "opt"),
            OSTRANE_TEST_USER_APPLICATIONS=os.path.join(tree, "user-apps"),
            OSTRANE_TEST_UPDATE_HOST="127.0.0.1:9",
        )
        os.makedirs(env["OSTRANE_TEST_SYSTEM_APPLICATIONS"])
        older_instance(tree, env)
        from_image(tree, env)
    finally:
        subprocess.run(["chmod", "-R", "u+w", tree])
        shutil.rmtree(tree, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
