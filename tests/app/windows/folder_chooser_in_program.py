#!/usr/bin/python3
"""A chat backup source chosen in the real program by typing its path, as a person does.

Run inside tests/support/desktop_session. The program starts from the built bundle through
scripts/run. On the chat backup screen, "添加微信附件目录…" opens the folder chooser; the path of an
account's msg/file folder is typed and "选取来源" clicked. The source is then that folder, not the
first month folder inside it: the backup lists the files of both months.

Usage: folder_chooser_in_program.py <source dir> <build dir> <screenshot dir>
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import desktop  # noqa: E402

TITLE = "选择微信账号下的 msg/file 文件夹。岚舟会复制其中的附件。"


def shot(window, shots, name):
    return desktop.screenshot(os.path.join(shots, name + ".png"), window)


def any_role(name, roles=("push button", "label", "list item", "page tab", "menu item")):
    for role in roles:
        node = desktop.find(role, name)
        if node is not None:
            return node
    return None


def main():
    source, build, shots = sys.argv[1:4]
    os.makedirs(shots, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=os.environ["HOME"]) as home:
        files = os.path.join(home, "xwechat_files", "wxid_a", "msg", "file")
        for month, name in (("2026-11", "november.txt"), ("2026-12", "december.txt")):
            os.makedirs(os.path.join(files, month))
            with open(os.path.join(files, month, name), "w") as f:
                f.write(month)

        desktop.start_accessibility()
        app = desktop.run_program(source, build)
        try:
            window = desktop.main_window_id()
            desktop.click(desktop.wait_for("the chat backup entry", lambda: any_role("微信备份"), 60))
            desktop.click_control("push button", "备份来源")
            desktop.click_control("menu item", "添加微信附件目录…")

            chooser = desktop.wait_control("dialog", TITLE, 20)
            accept = desktop.wait_control("push button", "选取来源", 20, within=chooser)
            time.sleep(0.5)
            shot("root", shots, "program_folder_chooser")
            # The name field has the focus when the chooser opens: type over whatever it holds.
            subprocess.run(["xdotool", "key", "ctrl+a"], check=True)
            subprocess.run(["xdotool", "type", "--delay", "20", files], check=True)
            desktop.wait_for(
                "the accept button enabled while the path is typed", lambda: desktop.enabled(accept), 10
            )
            shot("root", shots, "program_folder_chooser_typed")
            # Return confirms the typed path, as the accept button does.
            subprocess.run(["xdotool", "key", "Return"], check=True)
            desktop.wait_for("the chooser to close", lambda: desktop.find("dialog", TITLE) is None, 10)

            def both_months():
                shown = desktop.texts()
                return all(any(name in t for t in shown) for name in ("november.txt", "december.txt"))

            if not desktop.wait_for("both months' files backed up", both_months, 60):
                desktop.fail("the backup lists " + "|".join(desktop.texts()))
            shot(window, shots, "program_folder_chosen")
            desktop.close_and_expect_exit(app, window)
        except SystemExit:
            shot("root", shots, "program_folder_chooser_failed")
            print("shown: " + "|".join(desktop.texts()), file=sys.stderr)
            raise
        finally:
            desktop.end(app)
    print("ok")


if __name__ == "__main__":
    main()
