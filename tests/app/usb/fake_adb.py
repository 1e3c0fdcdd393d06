#!/usr/bin/env python3
"""A stand-in for Android's adb, driven by a scenario file.

$FAKE_ADB_DIR/scenario.json:
  {"commands": [{"args": [...], "output": text, "exit": n}                    one answer
                {"args": [...], "replies": [{"output", "exit"}, ...]}          in turn, the last repeats
                {"args": [...], "exec": ["sleep", "30"]}],                     becomes that program
   "reverse": true,        keep the reverse mappings that "reverse tcp:A tcp:B" makes, per device
                           selection, in reverse.json, and list them for "reverse --list"
   "phone": {"name": ..., "state": path}
                           on "shell -T sh" with an "am broadcast" line, the phone simulator pairs
                           over USB with the broadcast's ticket, through the mapping of its port
   "default": {"output": text, "exit": n}}
Every call appends {"args": [...], "stdin": text or null} to $FAKE_ADB_DIR/calls.jsonl; stdin is
null when it is not a pipe (the null device).
"""

import json
import os
import re
import stat
import subprocess
import sys

HERE = os.environ["FAKE_ADB_DIR"]


def load(name, default):
    try:
        with open(os.path.join(HERE, name), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def save(name, value):
    tmp = os.path.join(HERE, name + ".tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f)
    os.replace(tmp, os.path.join(HERE, name))


def previous_calls(args):
    count = 0
    try:
        with open(os.path.join(HERE, "calls.jsonl"), encoding="utf-8") as f:
            for line in f:
                if json.loads(line)["args"] == args:
                    count += 1
    except FileNotFoundError:
        pass
    return count


def record(args, stdin):
    line = json.dumps({"args": args, "stdin": stdin}) + "\n"
    fd = os.open(os.path.join(HERE, "calls.jsonl"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        os.write(fd, line.encode("utf-8"))
    finally:
        os.close(fd)


def answer(reply):
    if "exec" in reply:
        sys.stdout.flush()
        os.execvp(reply["exec"][0], reply["exec"])
    sys.stdout.write(reply.get("output", ""))
    sys.stdout.flush()
    sys.exit(reply.get("exit", 0))


def split_selection(args):
    if args[:1] == ["-d"]:
        return ["-d"], args[1:]
    if args[:1] == ["-s"] and len(args) >= 2:
        return args[:2], args[2:]
    return [], args


def reverse(selection, rest):
    mappings = load("reverse.json", {})
    key = " ".join(selection)
    if rest == ["reverse", "--list"]:
        answer({"output": "".join(f"UsbFfs {a} {b}\n" for a, b in mappings.get(key, [])), "exit": 0})
    if len(rest) == 3 and rest[0] == "reverse":
        pairs = [p for p in mappings.get(key, []) if p[0] != rest[1]]
        mappings[key] = pairs + [[rest[1], rest[2]]]
        save("reverse.json", mappings)
        answer({"output": "", "exit": 0})


def invite(selection, phone, stdin):
    """The phone app's broadcast receiver: pair over the USB mapping with the ticket."""
    m = re.fullmatch(r"am broadcast .* --ei port (\d+) --es pin ([0-9a-f]{64}) "
                     r"--es ticket ([0-9a-f]{64}) --es trace [0-9a-f]{8}\n", stdin or "")
    if not m:
        answer({"output": "Error: bad broadcast\n", "exit": 255})
    port, pin, ticket = m.groups()
    usb_port = next((b.split(":")[1] for a, b in load("reverse.json", {}).get(" ".join(selection), [])
                     if a == "tcp:" + port), None)
    if usb_port is None:
        answer({"output": "Broadcast completed: result=0\n", "exit": 0})
    startup = json.dumps({"adminPort": 0, "adminToken": "", "pin": pin, "port": int(port),
                          "usbPort": int(usb_port)})
    done = subprocess.run([sys.executable, "-m", "tools.phone_sim", "pair", "--usb", "--fresh",
                           "--ticket", ticket, "--startup", startup, "--state", phone["state"],
                           "--name", phone["name"]], cwd=phone["source"], capture_output=True)
    result = 204 if done.returncode == 0 else 500
    answer({"output": f"Broadcasting: Intent {{ act=com.kestrova.ostrane.USB_CONNECT }}\n"
                      f"Broadcast completed: result={result}\n", "exit": 0})


def main():
    args = sys.argv[1:]
    stdin = None
    if stat.S_ISFIFO(os.fstat(0).st_mode):
        stdin = sys.stdin.read()
    scenario = load("scenario.json", {})
    seen = previous_calls(args)
    record(args, stdin)
    for rule in scenario.get("commands", []):
        if rule["args"] == args:
            replies = rule.get("replies") or [rule]
            answer(replies[min(seen, len(replies) - 1)])
    selection, rest = split_selection(args)
    if scenario.get("reverse") and rest[:1] == ["reverse"]:
        reverse(selection, rest)
    if scenario.get("phone") and rest == ["shell", "-T", "sh"]:
        invite(selection, scenario["phone"], stdin)
    answer(scenario.get("default", {"output": "fake adb: no answer for this command\n", "exit": 97}))


main()
