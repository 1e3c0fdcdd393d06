"""Command line of the phone simulator."""

import argparse
import json
import os
import sys
import time

from .catalog import Catalog
from .drive import Faults
from .phone import MAX_CHUNK, Phone
from .transport import Admin, PhoneError, Startup


def size_arg(text):
    units = {"k": 1024, "m": 1024 * 1024}
    t = text.strip().lower().rstrip("ib")
    mult = units.get(t[-1:], 1)
    return int(t[:-1] if mult > 1 else t) * mult


def parser():
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument(
        "--state", default="phone-sim.json", help="the phone's state file (device id, token, engine address)"
    )
    common.add_argument("--startup", help="engine start-up line: a file, - for stdin, or the JSON")
    common.add_argument("--host", help="engine address (default 127.0.0.1)")
    common.add_argument("--timeout", type=float, default=60.0, help="request time-out in seconds")

    p = argparse.ArgumentParser(prog="phone_sim", description="Simulated Ostrane phone.")
    sub = p.add_subparsers(dest="cmd", required=True)

    s = sub.add_parser("pair", parents=[common], help="pair over Wi-Fi or USB and save the state")
    s.add_argument("--name", help="phone name (default: the saved one, else Simulator)")
    s.add_argument("--key", help="pairing key, 64 lowercase hex digits")
    s.add_argument("--usb", action="store_true", help="pair on the USB listener")
    s.add_argument("--ticket", help="use this ticket instead of asking the admin API")
    s.add_argument("--fresh", action="store_true", help="ignore a device in an existing state file")

    s = sub.add_parser("link", parents=[common], help="HEAD /v1/link")
    s.add_argument("--key", help="bind this pairing key")

    s = sub.add_parser("tasks", parents=[common], help="list the phone's tasks")
    s.add_argument("--etag", help="If-None-Match value")
    s.add_argument("--delta", action="store_true", help="ask for a delta")

    s = sub.add_parser("send", parents=[common], help="upload a file")
    s.add_argument("file")
    s.add_argument("--chunk", type=size_arg, default=MAX_CHUNK, help="chunk size (e.g. 1M)")
    s.add_argument("--id", help="task id (default: a new one)")
    s.add_argument("--name", help="file name on the Mac")

    s = sub.add_parser("download", parents=[common], help="download an offered file")
    s.add_argument("task")
    s.add_argument("--out", required=True)

    s = sub.add_parser("control", parents=[common], help="pause, resume or cancel a task")
    s.add_argument("task")
    s.add_argument("action", choices=["pause", "resume", "cancel"])

    s = sub.add_parser("drive", parents=[common], help="serve a folder as the phone's drive")
    s.add_argument("--folder", required=True)
    s.add_argument("--workers", type=int, default=4)
    s.add_argument("--readonly", action="store_true")
    s.add_argument("--session", help="session token (default: a new one)")
    s.add_argument(
        "--fault",
        action="append",
        default=[],
        help="delay=S, delay-ops=OPS, never=OPS, wrong=OPS, drop=N, refuse-puts, "
        "fail-reads=N, fail-read-at=OFFSETS (OPS, OFFSETS: comma lists; OPS empty for all)",
    )
    s.add_argument("--duration", type=float, help="seconds to serve (default: until Ctrl-C)")

    s = sub.add_parser("catalog", parents=[common], help="publish a folder as a file catalog")
    s.add_argument("--folder", required=True)
    s.add_argument("--album")
    s.add_argument("--session")
    s.add_argument("--interval", type=float, default=5.0)
    s.add_argument("--duration", type=float, help="seconds to serve (default: until Ctrl-C)")

    s = sub.add_parser("admin", parents=[common], help="one admin API request")
    s.add_argument("method")
    s.add_argument("path")
    s.add_argument("--body", help="JSON body")
    return p


def load_phone(args):
    startup = Startup.load(args.startup) if args.startup else None
    if os.path.exists(args.state) and not getattr(args, "fresh", False):
        phone = Phone.load_state(args.state, timeout=args.timeout)
        if startup:
            phone.use_startup(startup, args.host)
        elif args.host:
            phone.host = args.host
    elif startup:
        phone = Phone.from_startup(startup, args.host or "127.0.0.1", timeout=args.timeout)
    else:
        raise PhoneError(0, f"no state file {args.state}; pair first or give --startup")
    return phone, startup


def show(value):
    print(json.dumps(value, ensure_ascii=False, indent=2))


def run(args):
    if args.cmd == "admin":
        if not args.startup:
            raise PhoneError(0, "admin needs --startup")
        body = json.loads(args.body) if args.body else None
        admin = Admin.from_startup(Startup.load(args.startup))
        try:
            resp = admin.request(args.method.upper(), args.path, body)
        finally:
            admin.close()
        show(resp.json() if resp.body.strip() else {"status": resp.status})
        return

    phone, startup = load_phone(args)
    try:
        run_phone(args, phone, startup)
    finally:
        phone.close()


def run_phone(args, phone, startup):
    if args.cmd == "pair":
        ticket = args.ticket
        if not ticket:
            if not startup:
                raise PhoneError(0, "pair needs --startup (or --ticket)")
            admin = Admin.from_startup(startup)
            try:
                ticket = admin.usb_ticket() if args.usb else admin.ticket()["ticket"]
            finally:
                admin.close()
        pair = phone.pair_usb if args.usb else phone.pair
        show(pair(ticket, args.name, args.key))
        phone.save_state(args.state)
    elif args.cmd == "link":
        show({"status": phone.link(args.key)})
        if args.key:
            phone.save_state(args.state)
    elif args.cmd == "tasks":
        t = phone.tasks(args.etag, args.delta)
        show({"status": t.status, "etag": t.etag, "delta": t.delta, "tasks": t.tasks})
    elif args.cmd == "send":

        def progress(done, total):
            print(f"\r{done}/{total} bytes", end="", file=sys.stderr, flush=True)

        result = phone.send(args.file, args.id, args.name, args.chunk, progress)
        print(file=sys.stderr)
        show(result)
    elif args.cmd == "download":
        show(phone.download(args.task, args.out))
    elif args.cmd == "control":
        show(phone.control(args.task, args.action))
    elif args.cmd == "drive":
        d = phone.drive(args.folder, not args.readonly, args.workers, Faults.parse(args.fault), args.session)
        d.start()
        print(f"drive session {d.token} serving {args.folder} with {args.workers} workers", file=sys.stderr)
        try:
            end = None if args.duration is None else time.monotonic() + args.duration
            while not d.stopping.wait(0.5):
                if end is not None and time.monotonic() >= end:
                    break
        except KeyboardInterrupt:
            pass
        if not d.ended:
            d.close()
        show(
            {
                "jobs": dict(d.counts),
                "answered": d.answered,
                "late": len(d.late),
                "ended": str(d.ended) if d.ended else None,
            }
        )
    elif args.cmd == "catalog":
        c = Catalog(phone, args.folder, args.album, args.session)
        try:
            c.run(args.interval, args.duration)
        except KeyboardInterrupt:
            pass
        show(
            {
                "session": c.session,
                "files": len(c.files),
                "served": [{"request": r, "file": f, "failure": e} for r, f, e in c.served],
            }
        )


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        run(args)
    except PhoneError as e:
        print(f"error: {e.status} {e.text}", file=sys.stderr)
        return 1
    except (OSError, ValueError) as e:
        print(f"error: 0 {e}", file=sys.stderr)
        return 1
    return 0
