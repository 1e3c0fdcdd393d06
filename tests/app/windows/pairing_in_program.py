#!/usr/bin/python3
"""Pairing a phone from the real program, as a person does, in a desktop session of its own.

Run inside tests/support/desktop_session (eth0 at 192.0.2.10). The program starts from the built
bundle through scripts/run. Every entry into the pairing sheet is clicked and must show its sheet:
the first-run card's "获取 Android 版" (download page) and "Wi-Fi 配对", then the sidebar's "+". On the
last, the pairing code is read back from a screenshot of the window with zbarimg; the phone
simulator pairs with that link over TLS 1.3 with the pin checked; the sheet shows "配对成功" and,
once it is closed, the sidebar lists the phone.

Usage: pairing_in_program.py <source dir> <build dir> <screenshot dir>
"""
import hashlib
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import desktop  # noqa: E402

HOST = "192.0.2.10"
PHONE = "测试手机"
SIDEBAR_WIDTH = 218
LINK = re.compile(r"^ostrane://pair\?host=([0-9.]+)&port=([0-9]+)&pin=([0-9a-f]{64})&ticket=([0-9a-f]{48})$")


def decode(path):
    """The texts of every QR code in an image."""
    out = subprocess.run(["zbarimg", "--quiet", "--raw", path], capture_output=True, text=True, timeout=30)
    return [line for line in out.stdout.splitlines() if line]


def certificate_pin(host, port):
    """The SHA-256 of the certificate the engine shows on its phone listener, read apart from the app."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection((host, port), timeout=10) as raw:
        with ctx.wrap_socket(raw) as tls:
            return hashlib.sha256(tls.getpeercert(binary_form=True)).hexdigest()


def shot(window, shots, name):
    return desktop.screenshot(os.path.join(shots, name + ".png"), window)


def shown_codes(window, shots, name, seconds=10):
    """The QR codes read from the window once it has drawn them (the controls may be reported
    before the first frame with them is on screen)."""
    end = time.monotonic() + desktop.scaled(seconds)
    while True:
        codes = decode(shot(window, shots, name))
        if codes or time.monotonic() > end:
            return codes
        time.sleep(0.3)


def in_sidebar(node):
    box = desktop.extents(node)
    return box is not None and box.x < SIDEBAR_WIDTH


def control_where(role, name, where, seconds=30):
    """The first showing, enabled control of this role and text for which where(node) holds."""

    def look():
        for node in desktop.find_all(role, name):
            if where(node) and desktop.enabled(node):
                return node
        return None

    return desktop.wait_for(f"{role} '{name}'", look, seconds)


def sheet_shown():
    return desktop.find("label", "连接 Android") is not None


def close_sheet():
    desktop.click_control("push button", "关闭")
    desktop.wait_for("the sheet to close", lambda: not sheet_shown(), 10)


def main():
    source, build, shots = sys.argv[1:4]
    os.makedirs(shots, exist_ok=True)
    desktop.start_accessibility()
    app = desktop.run_program(source, build)
    try:
        window = desktop.main_window_id()

        # The first-run card's download entry: the sheet on its download page.
        desktop.click(control_where("push button", "获取 Android 版", lambda n: not in_sidebar(n), 60))
        desktop.wait_control("label", "扫码下载 Android 版", 10)
        desktop.wait_control("image", "Android 版下载二维码", 10)
        codes = shown_codes(window, shots, "program_pairing_download")
        if len(codes) != 1 or not codes[0].startswith("https://"):
            desktop.fail(f"the download page shows the codes {codes}")
        close_sheet()

        # The first-run card's Wi-Fi entry: the sheet on its pairing code. Its USB switch then shows
        # the USB card (this session has no adb that works: the check fails and says so).
        desktop.click(control_where("push button", "Wi-Fi 配对", lambda n: not in_sidebar(n)))
        desktop.wait_control("label", "扫码配对", 10)
        desktop.click_control("check box", "USB")
        desktop.wait_control("label", "连接数据线", 10)
        desktop.wait_control("push button", "重新检测 USB", 20)
        time.sleep(1)
        shot(window, shots, "program_pairing_usb")
        close_sheet()

        # The sidebar's download entry.
        desktop.click(control_where("push button", "获取 Android 版", in_sidebar))
        desktop.wait_control("label", "扫码下载 Android 版", 10)
        close_sheet()

        # The sidebar's "+": the live pairing code, read back from the window on screen.
        desktop.click(control_where("push button", "Wi-Fi 配对", in_sidebar))
        desktop.wait_control("label", "扫码配对", 10)
        desktop.wait_for(
            "the countdown", lambda: any(re.fullmatch(r"配对码 \d+ 秒后失效", t) for t in desktop.texts()), 20
        )
        links = shown_codes(window, shots, "program_pairing_code")
        if len(links) != 1:
            desktop.fail(f"the window shows {len(links)} readable codes: {links}")
        match = LINK.match(links[0])
        if not match:
            desktop.fail(f"not a pairing link: {links[0]}")
        host, port, pin, ticket = match.group(1), int(match.group(2)), match.group(3), match.group(4)
        if host != HOST:
            desktop.fail(f"the link names host {host}, not {HOST}")
        engine_pin = certificate_pin(host, port)
        if pin != engine_pin:
            desktop.fail(f"the link's pin {pin} is not the engine's {engine_pin}")

        # The phone reads the link: it pairs over TLS 1.3 and checks the certificate against the pin.
        with tempfile.TemporaryDirectory() as phone_dir:
            startup = json.dumps(
                {"pin": pin, "port": port, "usbPort": port, "adminPort": 1, "adminToken": "unused"}
            )
            paired = subprocess.run(
                [
                    sys.executable,
                    "-m",
                    "tools.phone_sim",
                    "pair",
                    "--startup",
                    startup,
                    "--host",
                    host,
                    "--ticket",
                    ticket,
                    "--state",
                    os.path.join(phone_dir, "phone.json"),
                    "--name",
                    PHONE,
                ],
                cwd=source,
                capture_output=True,
                text=True,
                timeout=desktop.scaled(60),
            )
            if paired.returncode != 0:
                desktop.fail(f"the phone could not pair: {paired.stderr.strip()}")

        desktop.wait_control("label", "配对成功", 10)
        desktop.wait_control("label", PHONE, 5)
        time.sleep(0.3)
        shot(window, shots, "program_pairing_success")

        # "完成" closes the sheet; the sidebar lists the phone.
        desktop.click_control("push button", "完成")
        desktop.wait_for("the sheet to close", lambda: not sheet_shown(), 10)
        desktop.wait_for(
            "the phone in the sidebar",
            lambda: any(in_sidebar(n) for n in desktop.find_all("push button", PHONE)),
            10,
        )
        # It is the selected phone: the main pane shows it.
        desktop.wait_for(
            "the phone in the main pane",
            lambda: any(not in_sidebar(n) for n in desktop.find_all("label", PHONE)),
            10,
        )
        shot(window, shots, "program_paired")

        desktop.close_and_expect_exit(app, window)
    except SystemExit:
        # What the window showed when the test gave up.
        shot("root", shots, "program_pairing_failed")
        raise
    finally:
        desktop.end(app)
    print("ok")


if __name__ == "__main__":
    main()
