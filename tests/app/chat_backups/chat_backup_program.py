#!/usr/bin/python3
"""The chat backup screen in the running program, driven as a person would.

A chat client's attachment folder lies in the home folder: two month folders, three files, two of
them with the same bytes. In the program: open "微信备份", add the account's msg/file folder through
the folder chooser (it starts in the client's folder), see it backed up and listed; delete the entry
whose copy no other entry uses (its copy goes), then one of the two entries sharing a copy (the copy
stays for the other), each confirmation naming its entry; a chat export whose sender is named with a
right-to-left override reads as typed, date included, to the eye and to screen readers; closing the
window once ends the program with 0 and its engine. Screenshots of the empty and the populated screen.

Usage (inside tests/support/desktop_session): chat_backup_program.py <source dir> <build dir> <shots>
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import desktop  # noqa: E402
from desktop import fail, wait_for  # noqa: E402

ADD_ATTACHMENTS = "添加微信附件目录…"
CHOOSER_TITLE = "选择微信账号下的 msg/file 文件夹。岚舟会复制其中的附件。"
EMPTY_TEXT = "从「备份来源」选取微信附件目录，或选取可读的聊天导出目录。"


def make_fixture(home):
    base = os.path.join(home, "Documents", "xwechat_files", "wxid_e2e", "msg", "file")
    files = {
        "2024-05/notes.txt": b"minutes of the May meeting\n",
        "2024-05/report.pdf": b"%PDF-1.4 quarterly report\n",
        "2024-06/report-copy.pdf": b"%PDF-1.4 quarterly report\n",
    }
    for name, data in files.items():
        path = os.path.join(base, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return base


REVERSING = "\u202e很长的名字用来测试界面"
EXPORT = {
    "chatlab": {},
    "meta": {"name": "家人群", "platform": "wechat", "ownerId": "wxid_e2e"},
    "messages": [
        {"sender": "wxid_r", "accountName": REVERSING, "timestamp": 1715000000, "type": 0, "content": "周末见"}
    ],
}


def make_export(home):
    folder = os.path.join(home, "exports", "chat")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "export.json"), "w", encoding="utf-8") as f:
        json.dump(EXPORT, f, ensure_ascii=False)
    return folder


def copies(store):
    folder = os.path.join(store, "Files")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def row_menu_button(name):
    """The row menu button (drawn as "⋯") of the row whose first line is name: screen readers hear
    it as "更多操作：" and that name."""
    return desktop.find("push button", "更多操作：" + name)


def delete_row(name, shot=None):
    desktop.click(wait_for(f"the menu button of {name}", lambda: row_menu_button(name)))
    desktop.click_control("menu item", "删除此备份")
    dialog = desktop.wait_control("dialog", "删除岚舟里的 1 项备份？")
    if desktop.find("label", "微信原始聊天和所选来源目录将保留。", within=dialog) is None:
        fail("the delete confirmation has no message")
    # It names the entry it deletes.
    if desktop.find("label", name, within=dialog) is None:
        fail(f"the delete confirmation does not name {name}: {desktop.texts(dialog)}")
    if shot:
        time.sleep(0.3)
        desktop.screenshot(shot)
    desktop.click_control("push button", "删除备份副本", within=dialog)
    wait_for(f"{name} to leave the list", lambda: desktop.find("label", name) is None)


def main():
    source, build, shots = sys.argv[1:4]
    home = os.environ["HOME"]
    store = os.path.join(os.environ["XDG_DATA_HOME"], "Ostrane", "ChatBackups")
    make_fixture(home)
    export = make_export(home)

    desktop.start_accessibility()
    app = desktop.run_program(source, build)
    try:
        window = desktop.main_window_id()
        desktop.click_control("push button", "微信备份")
        desktop.wait_control("label", EMPTY_TEXT)
        # Each filter picker is named by what it filters (their shown value is "全部" until something
        # is backed up: see the screenshot).
        names = [picker.name for picker in desktop.find_all("combo box", "", exact=False)[:4]]
        if names != ["账号", "会话", "发送者", "类型"]:
            fail(f"the filter pickers are named {names} on the empty screen")
        time.sleep(0.5)
        desktop.screenshot(os.path.join(shots, "chat_backups_window_empty.png"), window)

        # The chooser starts in the chat client's folder: the account's folder is named from there.
        desktop.click_control("push button", "备份来源")
        desktop.click_control("menu item", ADD_ATTACHMENTS)
        chooser = desktop.wait_control("dialog", CHOOSER_TITLE)
        desktop.wait_control("push button", "选取来源", within=chooser)
        subprocess.run(["xdotool", "type", "--delay", "20", "wxid_e2e/msg/file"], check=True)
        subprocess.run(["xdotool", "key", "Return"], check=True)
        wait_for("the chooser to close", lambda: desktop.find("dialog", CHOOSER_TITLE) is None, 10)

        for name in ("notes.txt", "report.pdf", "report-copy.pdf"):
            desktop.wait_control("label", name, seconds=60)
        notice = desktop.wait_control("label", "上次备份 ", exact=False).name
        if not notice.endswith(" · 新增 3 项"):
            fail(f"notice: {notice}")
        if len(copies(store)) != 2:
            fail(f"stored copies after the backup: {copies(store)}")
        desktop.click_control("push button", "备份来源")
        desktop.wait_control("menu item", "停止监视 file")
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        time.sleep(0.5)
        desktop.screenshot(os.path.join(shots, "chat_backups_window_populated.png"), window)

        # The only entry of its copy: the copy goes with it.
        before = copies(store)
        delete_row("notes.txt", os.path.join(shots, "chat_backups_delete_confirmation.png"))
        wait_for("the copy of notes.txt to go", lambda: len(copies(store)) == 1, 10)
        # One of two entries sharing a copy: the copy stays for the other.
        kept = copies(store)
        delete_row("report-copy.pdf")
        time.sleep(1)
        if copies(store) != kept or desktop.find("label", "report.pdf") is None:
            fail(f"copies before {before}, after deleting a shared one {copies(store)}")

        # A sender named with a right-to-left override: the row's second line reads as typed (the
        # date not turned around), and nothing the program shows or names holds the override.
        desktop.click_control("push button", "备份来源")
        desktop.click_control("menu item", "添加聊天导出目录…")
        chooser = desktop.wait_control("dialog", "选择包含微信 ChatLab JSON 导出及其媒体文件的目录。")
        desktop.wait_control("push button", "选取来源", within=chooser)
        subprocess.run(["xdotool", "type", "--delay", "20", export], check=True)
        subprocess.run(["xdotool", "key", "Return"], check=True)
        wait_for("the chat to be listed", lambda: desktop.find("label", "周末见") is not None, 60)
        line = desktop.wait_control("label", "家人群 · 很长的名字用来测试界面 · 2024/5/", exact=False).name
        reversed_texts = [text for text in desktop.texts() if "\u202e" in text]
        if reversed_texts:
            fail(f"texts holding the override: {reversed_texts}")
        time.sleep(0.5)
        desktop.screenshot(os.path.join(shots, "chat_backups_window_reversing_sender.png"), window)
        if not line.startswith("家人群 · 很长的名字用来测试界面 · 2024/5/"):
            fail(f"second line: {line}")

        # One request to close the window ends the program, and the engine it started with it.
        engines = [
            pid
            for pid, parent, exe, _ in desktop.processes()
            if parent == app.pid and exe.endswith("/ostrane-engine")
        ]
        if len(engines) != 1:
            fail(f"engines started by the program: {engines}")
        desktop.close_and_expect_exit(app, window)
        wait_for(
            "the engine to end", lambda: all(pid != engines[0] for pid, _, _, _ in desktop.processes()), 10
        )
    finally:
        desktop.end(app)
    print("ok")


if __name__ == "__main__":
    main()
