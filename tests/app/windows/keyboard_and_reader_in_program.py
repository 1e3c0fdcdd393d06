#!/usr/bin/python3
"""The real program driven by keyboard and read through the accessibility tree, as a person using
a screen reader meets it, in a desktop session of its own (tests/support/desktop_session).

The sidebar's entries are buttons named by their text, the heading's icon is not in the tree; Tab
reaches the sidebar's entries in order and the arrow keys move between them; a menu closed with
Escape leaves its title as it was; the pairing sheet is a dialog named by its title and gives the
focus back when Escape closes it; Ctrl+, opens the settings window, whose refresh interval box is
named by its label; Ctrl+W closes it, and Ctrl+Q ends the program with 0 as closing its window does.

Usage: keyboard_and_reader_in_program.py <source dir> <build dir> <screenshot dir>
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import desktop  # noqa: E402
from desktop import fail, focused_name, key, wait_for  # noqa: E402


def names_in_tree():
    found = []

    def collect(node):
        if node.name:
            found.append((node.getRoleName(), node.name))
        return False

    desktop._walk(desktop.application(), collect)
    return found


def changed_pixels(first, second, box):
    """How many pixels of one box differ between two screenshots beyond the small shifts of
    anti-aliased text."""
    crop = f"{box.width}x{box.height}+{box.x}+{box.y}"
    out = subprocess.run(
        ["compare", "-metric", "AE", "-fuzz", "10%", "-crop", crop, first, second, "null:"],
        capture_output=True,
        text=True,
    )
    return int(float(out.stderr.split()[0]))


def other_window(pid, main_window):
    """A visible window of the program besides its main window (the settings window), or None.
    Found by process rather than by its Chinese title, which xdotool misses in the C locale."""
    out = subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True, text=True
    ).stdout.split()
    others = [w for w in out if w != main_window]
    return others[0] if others else None


def main():
    source, build, shots = sys.argv[1:4]
    os.makedirs(shots, exist_ok=True)
    desktop.start_accessibility()
    app = desktop.run_program(source, build)
    try:
        window = desktop.main_window_id()
        # The engine has started once the sidebar's "+" can be used.
        desktop.click_control("push button", "访达记录", 60)
        wait_for(
            "the engine",
            lambda: (lambda n: n is not None and desktop.enabled(n))(desktop.find("push button", "Wi-Fi 配对")),
            60,
        )

        # Roles and names: the entries are buttons, the heading's icon is absent.
        for name in ("访达记录", "微信备份", "获取 Android 版", "打开接收文件夹", "设置…", "Wi-Fi 配对"):
            if desktop.find("push button", name) is None:
                fail(f"no button '{name}' in {names_in_tree()}")
        named = names_in_tree()
        if any(text == "岚" for _, text in named):
            fail(f"the heading's icon is in the tree: {named}")
        if ("label", "岚舟") not in named:
            fail(f"no heading '岚舟' in {named}")

        # Tab from the window's start reaches the sidebar's entries in the column's order.
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)
        reached = []
        for _ in range(12):
            key("Tab")
            name = wait_for("a focused control", focused_name, 5)
            reached.append(name)
        wanted = ["访达记录", "微信备份", "Wi-Fi 配对", "获取 Android 版", "打开接收文件夹", "设置…"]
        if [n for n in reached if n in wanted][: len(wanted)] != wanted:
            fail(f"Tab reached {reached}")
        desktop.screenshot(os.path.join(shots, "program_tab_focus.png"), window)

        # The arrows move between the sidebar's entries.
        desktop.click_control("push button", "访达记录")
        key("Down")
        wait_for("the focus on 微信备份", lambda: focused_name() == "微信备份", 5)
        key("Up")
        wait_for("the focus on 访达记录", lambda: focused_name() == "访达记录", 5)

        # The pairing sheet is a dialog named by its title; Escape closes it and the focus goes
        # back to the entry that opened it, so the next Tab goes on from there.
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)
        desktop.click_control("push button", "Wi-Fi 配对")
        sheet = wait_for(
            "the pairing sheet",
            lambda: desktop.find("dialog", "连接 Android") or desktop.find("dialog", "", exact=False),
            10,
        )
        if sheet.name != "连接 Android":
            fail(f"the pairing sheet is a dialog named '{sheet.name}'")
        time.sleep(0.5)
        key("Escape")
        wait_for("the pairing sheet to close", lambda: desktop.find("dialog", "连接 Android") is None, 10)
        wait_for("the focus back on Wi-Fi 配对", lambda: focused_name() == "Wi-Fi 配对", 5)

        # A menu closed with Escape while the pointer still rests on its title: once the pointer
        # leaves, the title looks as it did before the menu opened.
        title = desktop.wait_control("menu bar", "岚舟", 10)
        box = desktop.extents(title)
        subprocess.run(["xdotool", "mousemove", "--sync", "600", "500"], check=True)
        time.sleep(0.5)
        before = desktop.screenshot(os.path.join(shots, "program_menu_before.png"))
        desktop.click(title)
        desktop.wait_control("menu item", "检查更新…", 10)
        key("Escape")
        wait_for("the menu to close", lambda: desktop.find("menu item", "检查更新…") is None, 10)
        subprocess.run(["xdotool", "mousemove", "--sync", "600", "500"], check=True)
        time.sleep(0.5)
        after = desktop.screenshot(os.path.join(shots, "program_menu_after_escape.png"))
        # A lit title fills its box with the highlight; text alone changes a few pixels at most.
        if changed_pixels(before, after, box) > box.width * box.height // 4:
            fail("the menu's title stays highlighted after Escape")
        # And the title still opens its menu.
        desktop.click(title)
        desktop.wait_control("menu item", "检查更新…", 10)
        key("Escape")
        wait_for("the menu to close again", lambda: desktop.find("menu item", "检查更新…") is None, 10)

        # Ctrl+, opens the settings window; Ctrl+W closes it, the main window stays.
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)
        key("ctrl+comma")
        settings = wait_for("the settings window", lambda: other_window(app.pid, window), 10)
        time.sleep(0.5)
        # The refresh interval's box is named by its label, not by the value it shows.
        if desktop.find("combo box", "定时刷新间隔") is None:
            boxes = [n.name for n in desktop.find_all("combo box", "", exact=False)]
            fail(f"no box named 定时刷新间隔 among the settings' boxes {boxes}")
        desktop.screenshot(os.path.join(shots, "program_settings.png"), settings)
        subprocess.run(["xdotool", "windowfocus", "--sync", settings], check=True)
        key("ctrl+w")
        wait_for("the settings window to close", lambda: other_window(app.pid, window) is None, 10)
        if app.poll() is not None:
            fail("Ctrl+W in the settings window ended the program")

        # Ctrl+Q ends the program as closing its window does.
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)
        key("ctrl+q")
        try:
            status = app.wait(timeout=desktop.scaled(30))
        except subprocess.TimeoutExpired:
            fail("Ctrl+Q did not end the program")
        if status != 0:
            fail(f"the program ended with {status} after Ctrl+Q")
    except SystemExit:
        desktop.screenshot(os.path.join(shots, "program_keyboard_failed.png"))
        raise
    finally:
        desktop.end(app)
    print("ok")


if __name__ == "__main__":
    main()
