#!/usr/bin/python3
"""The chat backup list in the running program, by pointer and keyboard, read through the
accessibility tree.

A row's menu opened and closed, then a click on another row: Space previews that row (it opened
the first row's menu again before). The arrows move the highlight and the keyboard focus together,
and Tab reaches the rows. The preview is a dialog named by the entry's name, with "关闭"; closed by
Escape or by "关闭", it gives the keyboard focus back to the row. The backup notice sits below the
rows with a "关闭" of its own: appearing and going, it moves neither the search field nor a row.

Usage (inside tests/support/desktop_session): chat_backup_keyboard_program.py <source> <build> <shots>
"""
import os
import struct
import subprocess
import sys
import time
import zlib

import pyatspi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import desktop  # noqa: E402
from desktop import fail, focused_name, has_state, key, wait_for  # noqa: E402

CHOOSER_TITLE = "选择微信账号下的 msg/file 文件夹。岚舟会复制其中的附件。"
NAMES = ("a.zip", "p2.png", "notes.txt")


def png(width, height):
    """A small picture in PNG form, made with the standard library."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    rows = b"".join(b"\0" + bytes([200, 60, 60]) * width for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(rows))
        + chunk(b"IEND", b"")
    )


def make_fixture(home):
    base = os.path.join(home, "Documents", "xwechat_files", "wxid_keys", "msg", "file")
    files = {
        "2024-05/a.zip": b"PK\x05\x06" + b"\0" * 18,
        "2024-05/p2.png": png(40, 30),
        "2024-06/notes.txt": b"minutes of the June meeting\n",
    }
    for name, data in files.items():
        path = os.path.join(base, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def row(name):
    return desktop.find("list item", name)


def top(node):
    box = desktop.extents(node)
    if box is None:
        fail(f"'{node.name}' is not on screen")
    return box.y


def selected_rows():
    return [
        n for n in (row(name) for name in NAMES) if n is not None and has_state(n, pyatspi.STATE_SELECTED)
    ]


def expect_row_focused_and_selected(name, what):
    wait_for(f"the keyboard focus on {name} ({what})", lambda: focused_name() == name, 10)
    chosen = [n.name for n in selected_rows()]
    if chosen != [name]:
        fail(f"{what}: the focus is on {name}, the highlighted rows are {chosen}")


def main():
    source, build, shots = sys.argv[1:4]
    make_fixture(os.environ["HOME"])

    desktop.start_accessibility()
    app = desktop.run_program(source, build)
    try:
        window = desktop.main_window_id()
        desktop.click_control("push button", "微信备份")
        search = desktop.wait_control("text", "搜索")
        search_top = top(search)

        desktop.click_control("push button", "备份来源")
        desktop.click_control("menu item", "添加微信附件目录…")
        desktop.wait_control("push button", "选取来源", within=desktop.wait_control("dialog", CHOOSER_TITLE))
        subprocess.run(["xdotool", "type", "--delay", "20", "wxid_keys/msg/file"], check=True)
        key("Return")
        for name in NAMES:
            desktop.wait_control("list item", name, seconds=60)

        # The notice of the backup, below the rows: the search field stays where it was.
        desktop.wait_control("label", "上次备份 ", exact=False)
        time.sleep(0.5)
        desktop.screenshot(os.path.join(shots, "chat_backups_notice.png"), window)
        if top(search) != search_top:
            fail(f"the notice moved the search field from y={search_top} to y={top(search)}")
        rows_at = {name: top(row(name)) for name in NAMES}
        # "关闭" takes the notice away; the next backup brings it back. No row moves.
        desktop.click_control("push button", "关闭")
        wait_for("the notice to go", lambda: desktop.find("label", "上次备份 ", exact=False) is None, 10)
        time.sleep(0.3)
        moved = {name: top(row(name)) for name in NAMES}
        if moved != rows_at:
            fail(f"closing the notice moved the rows: {rows_at} -> {moved}")
        desktop.click_control("push button", "立即备份")
        desktop.wait_control("label", "上次备份 ", exact=False, seconds=60)
        time.sleep(0.3)
        moved = {name: top(row(name)) for name in NAMES}
        if moved != rows_at or top(search) != search_top:
            fail(f"the notice coming back moved the rows: {rows_at} -> {moved}")

        # a.zip's menu opened and closed, then a click on p2.png: Space previews p2.png.
        desktop.click(desktop.wait_control("push button", "更多操作：a.zip"))
        desktop.wait_control("menu item", "删除此备份", 10)
        key("Escape")
        wait_for("the menu to close", lambda: desktop.find("menu item", "删除此备份") is None, 10)
        desktop.click(row("p2.png"))
        key("space")
        time.sleep(1)
        if desktop.find("menu item", "删除此备份") is not None:
            fail("Space after a click on p2.png opened a.zip's menu again")
        preview = desktop.wait_control("dialog", "p2.png", 10)
        desktop.wait_control("label", "p2.png", within=preview)
        desktop.wait_control("push button", "关闭", within=preview)
        time.sleep(0.5)
        desktop.screenshot(os.path.join(shots, "chat_backups_preview.png"), window)

        # Escape closes the preview; the focus is back on the row it showed, the one clicked.
        key("Escape")
        wait_for("the preview to close", lambda: desktop.find("dialog", "p2.png") is None, 10)
        expect_row_focused_and_selected("p2.png", "after Escape closed the preview")
        # And so does "关闭", clicked.
        key("space")
        desktop.click_control("push button", "关闭", within=desktop.wait_control("dialog", "p2.png", 10))
        wait_for("the preview to close by 关闭", lambda: desktop.find("dialog", "p2.png") is None, 10)
        expect_row_focused_and_selected("p2.png", "after 关闭 closed the preview")

        # The arrows move the highlight with the focus.
        order = sorted(NAMES, key=lambda name: top(row(name)))
        at = order.index("p2.png")
        step, back = ("Down", "Up") if at + 1 < len(order) else ("Up", "Down")
        neighbour = order[at + 1] if step == "Down" else order[at - 1]
        key(step)
        expect_row_focused_and_selected(neighbour, f"after {step}")
        key(back)
        expect_row_focused_and_selected("p2.png", f"after {back}")

        # A closed menu gives the focus back to the list: Space then previews again.
        desktop.click(desktop.wait_control("push button", "更多操作：p2.png"))
        desktop.wait_control("menu item", "删除此备份", 10)
        key("Escape")
        wait_for("the menu to close", lambda: desktop.find("menu item", "删除此备份") is None, 10)
        expect_row_focused_and_selected("p2.png", "after the row's menu closed")

        # Tab from the search field reaches the rows.
        desktop.click(search)
        reached = []
        for _ in range(20):
            key("Tab")
            name = focused_name()
            reached.append(name)
            if name in NAMES:
                break
        if reached[-1] not in NAMES:
            fail(f"Tab from the search field reached {reached}, no row")
        expect_row_focused_and_selected(reached[-1], "reached with Tab")
        desktop.screenshot(os.path.join(shots, "chat_backups_row_focus.png"), window)

        desktop.close_and_expect_exit(app, window)
    except SystemExit:
        desktop.screenshot(os.path.join(shots, "chat_backups_keyboard_failed.png"))
        raise
    finally:
        desktop.end(app)
    print("ok")


if __name__ == "__main__":
    main()
