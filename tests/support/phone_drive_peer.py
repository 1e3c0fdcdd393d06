"""The real engine with a simulated phone that serves a folder as its drive, for the desktop app's
phone volume tests.

Usage: phone_drive_peer.py <work folder> [phone name]   (engine: $OSTRANE_ENGINE)

The engine listens on loopback only, keeps its root under the work folder and writes its standard
error to <work folder>/engine.stderr. Once the drive session is open this prints one JSON line:
{"startup": <the engine's start-up record>, "device": <id>, "name": <phone name>, "folder": <the
drive's folder>}. Commands, one per line on standard input, each answered with one JSON line:
  access   the engine's answer to POST /admin/drive/<id> (url and password)
  change   the phone reports a change of its storage; answers the new counters
  refuse   the phone refuses every file written to it from now on; answers {}
  accept   the phone stores written files again; answers {}
  fail-reads N          the phone fails its next N reads; answers {}
  fail-read-at A,B,...  the phone fails every read from these offsets (none: stops); answers {}
  close    ends the drive session
  restart  ends the drive session and opens a new one (its mount server ends with the old one);
           answers {"restarted": <how many times>}
Everything ends when standard input closes."""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, ROOT)

from harness import ENGINE, Engine, close_drive, open_drive  # noqa: E402


class PeerEngine(Engine):
    """The harness's engine, with its standard error in a file the tests read."""

    def __init__(self, work):
        super().__init__(root=os.path.join(work, "root"), inbox=os.path.join(work, "inbox"))
        self.err_path = os.path.join(work, "engine.stderr")

    def start(self):
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(
                [ENGINE, "--root", self.root, "--inbox", self.inbox, "--listen", self.listen],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=err,
            )
        self.line = self.proc.stdout.readline()
        if not self.line:
            raise RuntimeError("engine did not start")
        self.startup = json.loads(self.line)
        return self

    def stop(self, timeout=10):
        if self.proc is None:
            return None, ""
        self.proc.stdin.close()
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self.proc.stdout.close()
        self.proc = None
        return status, ""


def main():
    work = os.path.abspath(sys.argv[1])
    name = sys.argv[2] if len(sys.argv) > 2 else "Pixel 8"
    folder = os.path.join(work, "phone")
    os.makedirs(folder, exist_ok=True)
    engine = PeerEngine(work)
    engine.start()
    session = None
    try:
        device = engine.pair(name)
        session = open_drive(engine, device, folder, "7" * 32, workers=6)
        print(
            json.dumps({"startup": engine.startup, "device": device[0], "name": name, "folder": folder}),
            flush=True,
        )
        restarts = 0
        for line in sys.stdin:
            cmd = line.strip()
            if cmd == "access":
                a = engine.admin("POST", f"/admin/drive/{device[0]}")
                print(json.dumps(a.json() if a.status == 200 else {"status": a.status}), flush=True)
            elif cmd == "change":
                session.changed()
                print(json.dumps(engine.admin("GET", "/admin/drive-changes").json()), flush=True)
            elif cmd in ("refuse", "accept"):
                with session.lock:
                    session.faults.refuse_puts = cmd == "refuse"
                print("{}", flush=True)
            elif cmd == "restart":
                close_drive(session)
                restarts += 1
                session = open_drive(engine, device, folder, f"{(restarts + 7) % 16:x}" * 32, workers=6)
                print(json.dumps({"restarted": restarts}), flush=True)
            elif cmd.partition(" ")[0] in ("fail-reads", "fail-read-at"):
                name, _, value = cmd.partition(" ")
                with session.lock:
                    if name == "fail-reads":
                        session.faults.fail_reads = int(value)
                    else:
                        session.faults.fail_read_at = {int(o) for o in value.split(",") if o.strip()}
                print("{}", flush=True)
            elif cmd == "close":
                close_drive(session)
                session = None
                print("{}", flush=True)
    finally:
        if session:
            close_drive(session)
        engine.cleanup()


if __name__ == "__main__":
    main()
