"""The phone's drive: sessions, the long poll, the job protocol and the state answer's drive fields.

EngineDrive runs the real engine. ProbeDrive runs drive_probe (the real phone and admin routers
with a stand-in for Finder's side that sends jobs through the hub) against the phone simulator
answering from a local folder."""
import base64
import hashlib
import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

from harness import ROOT, Engine, close_drive, open_drive, scaled, tls_context, wait_until

sys.path.insert(0, ROOT)
from tools.phone_sim import DriveSession, Faults, Phone, PhoneError  # noqa: E402

PROBE = os.environ.get("OSTRANE_DRIVE_PROBE", os.path.join(ROOT, "build", "tests", "e2e", "drive_probe"))
# Shortened protocol times for the probe: attempt 1 s, both read attempts 3 s, writes 1.5 s.
PROBE_TIMINGS = "poll=2000,attempt=1000,read=3000,write=1500,put=8000,waiting=500"
NOT_FOUND = "找不到任务或设备"
SESSION = "5" * 32
# Time for a poll started on another thread to reach the engine and wait there (the engine holds
# it for 10 s); over HTTP/2 each request is a curl run, slow to start on a busy machine.
POLL_PARKED = 2.0


def session_headers(token=SESSION):
    return {"X-Drive-Session": token}


class EngineDrive(unittest.TestCase):
    env = None

    def setUp(self):
        self.e = Engine(env=self.env).start()
        self.addCleanup(self.e.cleanup)
        self.dev = self.e.pair("Pixel 8")

    def open(self, body=None):
        body = body if body is not None else {"session": SESSION, "writable": True}
        return self.e.phone("POST", "/v1/drive", body, device=self.dev)

    def poll(self, token=SESSION, device=None, timeout=30):
        return self.e.phone(
            "GET",
            "/v1/drive/next",
            headers=session_headers(token),
            device=device or self.dev,
            timeout=timeout,
        )

    def state(self):
        a = self.e.admin("GET", "/admin/state")
        self.assertEqual(a.status, 200)
        return a.json()

    def test_no_sessions_in_state(self):
        s = self.state()
        self.assertEqual((s["driveActivity"], s["driveAvailable"], s["driveWaiting"]), ({}, [], None))
        keys = list(s)
        self.assertEqual(
            keys[keys.index("devices") + 1 : keys.index("devices") + 4],
            ["driveActivity", "driveAvailable", "driveWaiting"],
        )

    def test_simulator_session_in_state_and_idle_poll(self):
        folder = os.path.join(self.e.tmp, "drive")
        os.makedirs(folder)
        phone = Phone("127.0.0.1", self.e.port, self.e.pin, device=self.dev[0], token=self.dev[1])
        self.addCleanup(phone.close)
        sim = DriveSession(phone, folder, token=SESSION)
        self.assertEqual(sim.open(), {})
        s = self.state()
        self.assertEqual(s["driveAvailable"], [self.dev[0]])
        self.assertIsNone(s["driveWaiting"])
        self.assertEqual(s["driveActivity"], {})
        start = time.monotonic()
        a = self.poll()
        took = time.monotonic() - start
        self.assertEqual((a.status, a.body), (200, b"null\n"))
        self.assertEqual(a.header("Content-Type"), "application/json")
        self.assertEqual(a.header("Cache-Control"), "no-store")
        self.assertGreaterEqual(took, 9.9)
        self.assertLess(took, 11.5)

    def test_open_session_bodies(self):
        cases = [
            ({"session": "A" * 32, "writable": True}, 400),
            ({"session": "abc", "writable": True}, 400),
            ({"session": SESSION, "writable": True, "extra": 1}, 400),
            ({"session": SESSION, "writable": "yes"}, 400),
            (b"{", 400),
            (b"{} {}", 400),
            ({"Session": SESSION, "WRITABLE": False}, 200),
        ]
        for body, status in cases:
            with self.subTest(body=body):
                a = self.open(body)
                self.assertEqual(a.status, status)
                if status == 400:
                    self.assertEqual(a.json(), {"error": "无效的传输请求"})
                else:
                    self.assertEqual(a.body, b"{}\n")

    def test_change_notices_and_ending(self):
        self.assertEqual(self.open().status, 200)
        for headers in ({}, session_headers("6" * 32)):
            a = self.e.phone("POST", "/v1/drive/changed", b"", headers=headers, device=self.dev)
            self.assertEqual((a.status, a.json()), (404, {"error": NOT_FOUND}))
        a = self.e.phone("POST", "/v1/drive/changed", b"x", headers=session_headers(), device=self.dev)
        self.assertEqual((a.status, a.body), (200, b"{}\n"))
        # DELETE without the header ends nothing; with another token neither.
        for headers in ({}, session_headers("6" * 32)):
            a = self.e.phone("DELETE", "/v1/drive", headers=headers, device=self.dev)
            self.assertEqual((a.status, a.body), (200, b"{}\n"))
        self.assertEqual(self.state()["driveAvailable"], [self.dev[0]])
        a = self.e.phone("DELETE", "/v1/drive", headers=session_headers(), device=self.dev)
        self.assertEqual(a.status, 200)
        self.assertEqual(self.state()["driveAvailable"], [])
        a = self.e.phone("POST", "/v1/drive/changed", b"", headers=session_headers(), device=self.dev)
        self.assertEqual(a.status, 404)
        self.assertEqual(self.poll().status, 404)

    def test_job_routes_without_a_job(self):
        self.assertEqual(self.open().status, 200)
        job = "7" * 32
        for method, body in (("GET", None), ("POST", b"x")):
            for headers in (session_headers(), session_headers("6" * 32), {}):
                with self.subTest(method=method, headers=headers):
                    a = self.e.phone(method, f"/v1/drive/jobs/{job}", body, headers=headers, device=self.dev)
                    self.assertEqual((a.status, a.json()), (404, {"error": NOT_FOUND}))

    def test_unauthorized_and_unknown_session(self):
        self.assertEqual(self.poll().status, 404)
        self.assertEqual(self.poll().json(), {"error": NOT_FOUND})
        other = (self.dev[0], "0" * 64)
        for method, path in (
            ("POST", "/v1/drive"),
            ("DELETE", "/v1/drive"),
            ("GET", "/v1/drive/next"),
            ("POST", "/v1/drive/changed"),
            ("GET", "/v1/drive/jobs/" + "7" * 32),
        ):
            with self.subTest(path=path):
                a = self.e.phone(method, path, b"{}", headers=session_headers(), device=other)
                self.assertEqual((a.status, a.json()), (401, {"error": "配对已失效，请重新配对"}))

    def test_forget_ends_a_waiting_poll(self):
        self.assertEqual(self.open().status, 200)
        got = {}
        t = threading.Thread(target=lambda: got.setdefault("a", self.poll()))
        t.start()
        time.sleep(POLL_PARKED)
        start = time.monotonic()
        self.assertEqual(self.e.admin("POST", f"/admin/forget/{self.dev[0]}").status, 200)
        t.join(15)
        self.assertEqual((got["a"].status, got["a"].json()), (404, {"error": NOT_FOUND}))
        self.assertLess(time.monotonic() - start, 3)
        a = self.poll()
        self.assertEqual((a.status, a.json()), (401, {"error": "配对已失效，请重新配对"}))
        self.assertEqual(self.state()["driveAvailable"], [])

    def test_new_token_ends_a_waiting_poll(self):
        self.assertEqual(self.open().status, 200)
        got = {}
        t = threading.Thread(target=lambda: got.setdefault("a", self.poll()))
        t.start()
        time.sleep(POLL_PARKED)
        self.assertEqual(self.open({"session": "6" * 32, "writable": True}).status, 200)
        t.join(15)
        self.assertEqual(got["a"].status, 404)
        self.assertEqual(self.state()["driveAvailable"], [self.dev[0]])


class EngineDriveShortWindows(unittest.TestCase):
    """The availability window through the engine's test hook for drive timings."""

    def test_silent_phone_drops_out_of_available(self):
        e = Engine(env={"OSTRANE_TEST_DRIVE_TIMINGS": "available=1500,poll=300"}).start()
        self.addCleanup(e.cleanup)
        dev = e.pair()
        self.assertEqual(
            e.phone("POST", "/v1/drive", {"session": SESSION, "writable": True}, device=dev).status, 200
        )
        self.assertEqual(e.admin("GET", "/admin/state").json()["driveAvailable"], [dev[0]])
        time.sleep(2)
        self.assertEqual(e.admin("GET", "/admin/state").json()["driveAvailable"], [])
        a = e.phone("GET", "/v1/drive/next", headers=session_headers(), device=dev)
        self.assertEqual((a.status, a.body), (200, b"null\n"))
        self.assertEqual(e.admin("GET", "/admin/state").json()["driveAvailable"], [dev[0]])


class Probe(Engine):
    """drive_probe in place of the engine; ask() sends a job through the hub."""

    def __init__(self, timings=PROBE_TIMINGS):
        super().__init__()
        self.timings = timings

    def start(self):
        self.proc = subprocess.Popen(
            [PROBE, "--root", self.root, "--timings", self.timings],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self.line = self.proc.stdout.readline()
        if not self.line:
            raise RuntimeError("probe did not start: " + self.proc.stderr.read().decode(errors="replace"))
        self.startup = json.loads(self.line)
        self.results, self.tag = {}, 0
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        return self

    def _read(self):
        for line in self.proc.stdout:
            r = json.loads(line)
            with self.cond:
                self.results[r["tag"]] = r
                self.cond.notify_all()

    def ask(self, device, op, path, **fields):
        with self.cond:
            self.tag += 1
            tag = self.tag
        self.proc.stdin.write(
            (json.dumps(dict(fields, tag=tag, device=device, op=op, path=path)) + "\n").encode()
        )
        self.proc.stdin.flush()
        return tag

    def result(self, tag, timeout=30):
        with self.cond:
            self.cond.wait_for(lambda: tag in self.results, scaled(timeout))
            r = self.results.get(tag)
        if r is None:
            raise AssertionError(f"no answer to request {tag}")
        if r.get("ok"):
            return "", base64.b64decode(r["body"])
        return r["error"], b""

    def call(self, device, op, path, **fields):
        return self.result(self.ask(device, op, path, **fields))


class ProbeFixture:
    timings = PROBE_TIMINGS

    def setUp(self):
        self.e = Probe(self.timings).start()
        self.addCleanup(self.e.cleanup)
        self.dev = self.e.pair("Pixel 8")
        self.id = self.dev[0]
        self.folder = os.path.join(self.e.tmp, "drive")
        os.makedirs(os.path.join(self.folder, "a"))
        with open(os.path.join(self.folder, "a", "b.txt"), "wb") as f:
            f.write(b"hello world")

    def sim(self, workers=4, faults=None, writable=True, start=True):
        s = open_drive(self.e, self.dev, self.folder, SESSION, writable, workers, faults, start)
        self.addCleanup(close_drive if start else lambda s: s.phone.close(), s)
        return s

    def poll(self):
        a = self.e.phone("GET", "/v1/drive/next", headers=session_headers(), device=self.dev)
        self.assertEqual(a.status, 200)
        return a.json()

    def post(self, job, body, code=None):
        h = session_headers()
        if code:
            h["X-Drive-Error"] = code
        return self.e.phone("POST", f"/v1/drive/jobs/{job}", body, headers=h, device=self.dev)

    def announce(self, job, length):
        """The status of a result post that announces length bytes and waits for 100 Continue
        before sending them (a refused body is never sent)."""
        with socket.create_connection(("127.0.0.1", self.e.port), timeout=scaled(10)) as raw:
            with tls_context().wrap_socket(raw) as s:
                s.sendall(
                    (
                        f"POST /v1/drive/jobs/{job} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        f"X-Device: {self.id}\r\nAuthorization: Bearer {self.dev[1]}\r\n"
                        f"X-Drive-Session: {SESSION}\r\nContent-Length: {length}\r\n"
                        "Expect: 100-continue\r\n\r\n"
                    ).encode()
                )
                data = b""
                while b"\r\n\r\n" not in data:
                    piece = s.recv(65536)
                    if not piece:
                        break
                    data += piece
        return int(data.split(b" ", 2)[1])

    def local(self, *parts):
        return os.path.join(self.folder, *parts)


class ProbeDrive(ProbeFixture, unittest.TestCase):
    def test_every_job_kind(self):
        self.sim()
        code, body = self.e.call(self.id, "stat", "/a/b.txt")
        self.assertEqual(code, "")
        info = json.loads(body)
        self.assertEqual((info["name"], info["size"], info["directory"]), ("b.txt", 11, False))
        code, body = self.e.call(self.id, "list", "/a")
        self.assertEqual([i["name"] for i in json.loads(body)], ["b.txt"])
        self.assertEqual(self.e.call(self.id, "read", "/a/b.txt", offset=6, size=5, total=11), ("", b"world"))
        self.assertEqual(self.e.call(self.id, "mkdir", "/new"), ("", b""))
        self.assertTrue(os.path.isdir(self.local("new")))
        self.assertEqual(self.e.call(self.id, "mkdir", "/new")[0], "exists")
        self.assertEqual(self.e.call(self.id, "stat", "/nope")[0], "missing")
        self.assertEqual(self.e.call(self.id, "move", "/a/b.txt", to="/new/c.txt")[0], "")
        self.assertTrue(os.path.isfile(self.local("new", "c.txt")))
        # A payload larger than one fetch: the simulator fetches it in ranges.
        data = os.urandom(9 * 1024 * 1024 + 5)
        src = os.path.join(self.e.tmp, "up.bin")
        with open(src, "wb") as f:
            f.write(data)
        digest = hashlib.sha256(data).hexdigest()
        code, body = self.e.call(self.id, "put", "/new/up.bin", size=len(data), sha256=digest, payload=src)
        self.assertEqual((code, json.loads(body)), ("", {"unchanged": False}))
        with open(self.local("new", "up.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        code, body = self.e.call(self.id, "put", "/new/up.bin", size=len(data), sha256=digest, payload=src)
        self.assertEqual(json.loads(body), {"unchanged": True})
        # A digest that does not match: the phone refuses with its own code.
        self.assertEqual(
            self.e.call(self.id, "put", "/new/x.bin", size=len(data), sha256="0" * 64, payload=src)[0],
            "phone",
        )
        self.assertEqual(self.e.call(self.id, "delete", "/new"), ("", b""))
        self.assertFalse(os.path.exists(self.local("new")))
        self.assertEqual(self.e.call(self.id, "delete", "/new")[0], "missing")

    def test_read_only_session(self):
        self.sim(writable=False)
        self.assertEqual(self.e.call(self.id, "mkdir", "/x")[0], "permission")
        self.assertEqual(self.e.call(self.id, "read", "/a/b.txt", size=5, total=11), ("", b"hello"))

    def test_read_retry_after_a_dropped_poll(self):
        sim = self.sim(faults=Faults(drop_polls=1))
        start = time.monotonic()
        self.assertEqual(self.e.call(self.id, "read", "/a/b.txt", size=5, total=11), ("", b"hello"))
        self.assertGreaterEqual(time.monotonic() - start, 1.0)
        self.assertEqual(len(sim.dropped), 1)

    def test_unanswered_jobs_time_out(self):
        sim = self.sim(faults=Faults(never={"stat", "mkdir"}))
        start = time.monotonic()
        self.assertEqual(self.e.call(self.id, "stat", "/a")[0], "timeout")
        took = time.monotonic() - start
        self.assertGreaterEqual(took, 3.0)
        self.assertLess(took, 4.5)
        self.assertEqual(sim.counts["stat"], 2)  # the read retry, never a third job
        start = time.monotonic()
        self.assertEqual(self.e.call(self.id, "mkdir", "/m")[0], "timeout")
        self.assertLess(time.monotonic() - start, 2.5)
        self.assertEqual(sim.counts["mkdir"], 1)
        # The abandoned jobs are gone: answering them now is too late.
        for job in sim.unanswered:
            self.assertEqual(self.post(job["id"], b"{}").status, 404)

    def test_late_answer_gets_404_and_the_retry_succeeds(self):
        sim = self.sim(faults=Faults(delay=1.3, delay_ops={"stat"}))
        code, body = self.e.call(self.id, "stat", "/a/b.txt")
        self.assertEqual(code, "")
        self.assertEqual(json.loads(body)["name"], "b.txt")
        self.assertTrue(wait_until(lambda: len(sim.late) == 1, 5))
        self.assertEqual(sim.counts["stat"], 2)

    def test_back_pressure_and_abandoned_jobs(self):
        sim = self.sim(start=False)
        tags = [self.e.ask(self.id, "mkdir", f"/m{i}") for i in range(25)]
        time.sleep(0.8)
        self.assertEqual(self.e.admin("GET", "/admin/state").json()["driveWaiting"], [self.id])
        self.assertEqual({self.e.result(t)[0] for t in tags}, {"timeout"})
        self.assertIsNone(self.e.admin("GET", "/admin/state").json()["driveWaiting"])
        # The queue is still full of abandoned jobs; a live one waits for room, and the phone's
        # polls skip the abandoned ones until it comes.
        tag = self.e.ask(self.id, "stat", "/a")
        time.sleep(0.2)
        sim.start()
        self.addCleanup(close_drive, sim)
        self.assertEqual(self.e.result(tag)[0], "")
        self.assertEqual(sim.counts["mkdir"], 0)
        self.assertEqual(sim.counts["stat"], 1)

    def test_forget_revokes_the_session(self):
        sim = self.sim(faults=Faults(never={"stat"}))
        tag = self.e.ask(self.id, "stat", "/a")
        self.assertTrue(wait_until(lambda: sim.counts["stat"] == 1, 5))
        self.assertEqual(self.e.admin("POST", f"/admin/forget/{self.id}").status, 200)
        self.assertEqual(self.e.result(tag, 2)[0], "permission")
        self.assertTrue(wait_until(lambda: sim.ended is not None, 5))
        self.assertIn(sim.ended.status, (401, 404))
        a = self.e.phone("GET", "/v1/drive/next", headers=session_headers(), device=self.dev)
        self.assertEqual(a.status, 401)


class ProbeManualAnswers(ProbeFixture, unittest.TestCase):
    """The test answers each job by hand, a request at a time (each one a curl run over HTTP/2):
    attempts long enough for a busy machine, as nothing here waits for one to run out."""

    timings = "poll=2000,attempt=10000,read=20000,write=15000,put=30000,waiting=500"

    def test_duplicate_and_oversize_answers(self):
        self.sim(start=False)
        tag = self.e.ask(self.id, "read", "/x", size=10, total=10)
        job = self.poll()
        self.assertEqual((job["op"], job["size"], job["total"]), ("read", 10, 10))
        self.assertEqual(list(job), ["id", "op", "path", "size", "total"])
        a = self.post(job["id"], b"0123456789!")  # one byte over the read's size
        self.assertEqual((a.status, a.json()), (400, {"error": "无效的传输请求"}))
        self.assertEqual(self.post(job["id"], b"0123456789").status, 200)
        # A second answer is dropped: 200 while the requester still waits, 404 once it returned.
        self.assertIn(self.post(job["id"], b"zzz", "missing").status, (200, 404))
        self.assertEqual(self.e.result(tag), ("", b"0123456789"))
        self.assertEqual(self.post(job["id"], b"late").status, 404)

        tag = self.e.ask(self.id, "list", "/")
        job = self.poll()
        self.assertEqual(self.announce(job["id"], 4 * 1024 * 1024 + 1), 400)
        self.assertEqual(self.post(job["id"], b"y" * (4 * 1024 * 1024)).status, 200)
        code, body = self.e.result(tag)
        self.assertEqual((code, len(body)), ("", 4 * 1024 * 1024))

    def test_error_codes(self):
        self.sim(start=False)
        for sent, want in (
            ("exists", "exists"),
            ("missing", "missing"),
            ("permission", "permission"),
            ("Exists", "phone"),
            ("io", "phone"),
        ):
            with self.subTest(code=sent):
                tag = self.e.ask(self.id, "mkdir", "/m")
                self.assertEqual(self.post(self.poll()["id"], b"", sent).status, 200)
                self.assertEqual(self.e.result(tag)[0], want)

    def test_payload_ranges_and_activity(self):
        self.sim(start=False)
        data = bytes(range(100))
        src = os.path.join(self.e.tmp, "up.bin")
        with open(src, "wb") as f:
            f.write(data)
        tag = self.e.ask(
            self.id,
            "put",
            "/DCIM/up.bin",
            size=len(data),
            sha256=hashlib.sha256(data).hexdigest(),
            payload=src,
        )
        job = self.poll()
        self.assertEqual(list(job), ["sha256", "id", "op", "path", "size"])
        path = f"/v1/drive/jobs/{job['id']}"

        def get(headers=None):
            return self.e.phone(
                "GET", path, headers=dict(session_headers(), **(headers or {})), device=self.dev
            )

        a = get()
        self.assertEqual(
            (a.status, a.body, a.header("Content-Type")), (200, data, "application/octet-stream")
        )
        cases = [
            ("bytes=5-9", 206, data[5:10], "bytes 5-9/100"),
            ("bytes=-3", 206, data[97:], "bytes 97-99/100"),
            ("bytes=90-", 206, data[90:], "bytes 90-99/100"),
            ("bytes=200-", 416, None, "bytes */100"),
        ]
        for rng, status, body, content_range in cases:
            with self.subTest(range=rng):
                a = get({"Range": rng})
                self.assertEqual(a.status, status)
                self.assertEqual(a.header("Content-Range"), content_range)
                if body is not None:
                    self.assertEqual(a.body, body)
        # No validator of the payload can match: If-Range gives the whole payload.
        a = get({"Range": "bytes=5-9", "If-Range": "Sat, 01 Jan 2000 00:00:00 GMT"})
        self.assertEqual((a.status, a.body), (200, data))
        a = get({"Range": "bytes=5-9"})
        act = self.e.admin("GET", "/admin/state").json()["driveActivity"]
        self.assertEqual(act, {self.id: {"label": "发送到手机", "name": "up.bin", "bytes": 100, "done": 10}})
        # A job without a payload has nothing to fetch.
        stat_tag = self.e.ask(self.id, "stat", "/a")
        stat_job = self.poll()
        a = self.e.phone(
            "GET", f"/v1/drive/jobs/{stat_job['id']}", headers=session_headers(), device=self.dev
        )
        self.assertEqual(a.status, 404)
        self.assertEqual(self.post(stat_job["id"], b"{}").status, 200)
        self.assertEqual(self.e.result(stat_tag)[0], "")
        self.assertEqual(self.post(job["id"], b"").status, 200)
        self.assertEqual(self.e.result(tag), ("", b""))
        self.assertEqual(get().status, 404)


class ProbePollEnds(ProbeFixture, unittest.TestCase):
    """A job goes back to the queue only when its poll ended before any byte of the command went
    out. Once the answer is being written the phone may have it: the job is taken, so a move or a
    delete never runs twice. The polls here are HTTP/1.1 connections of the test's own, ended by
    hand; the other requests go over the protocol of the run."""

    timings = "poll=2000,attempt=10000,write=6000"

    def raw_poll(self):
        raw = socket.create_connection(("127.0.0.1", self.e.port), timeout=scaled(10))
        s = tls_context().wrap_socket(raw)
        s.sendall(
            (
                f"GET /v1/drive/next HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Device: {self.id}\r\n"
                f"Authorization: Bearer {self.dev[1]}\r\nX-Drive-Session: {SESSION}\r\n\r\n"
            ).encode()
        )
        return s

    def test_poll_gone_before_its_answer_leaves_the_job_queued(self):
        self.sim(start=False)
        s = self.raw_poll()
        time.sleep(0.5)  # the poll waits in the engine
        s.close()
        time.sleep(1)  # the engine saw its connection end
        tag = self.e.ask(self.id, "delete", "/gone")
        job = self.poll()
        self.assertEqual((job["op"], job["path"]), ("delete", "/gone"))
        self.assertEqual(self.post(job["id"], b"").status, 200)
        self.assertEqual(self.e.result(tag), ("", b""))

    def test_answer_cut_off_after_its_head_takes_the_job(self):
        self.sim(start=False)
        # A command larger than the sockets' buffers: the engine is still writing it when the
        # phone resets the connection, so its write fails after the phone got the first bytes.
        path = "/" + "d" * (16 << 20)
        tag = self.e.ask(self.id, "delete", path)
        while True:
            with self.raw_poll() as s:
                head = b""
                while b"\r\n\r\n" not in head:
                    piece = s.recv(65536)
                    self.assertTrue(piece, head)
                    head += piece
                self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head[:100])
                length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
                if length < len(path):
                    continue  # an idle poll: the job was not queued yet
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                break
        job = self.poll()
        self.assertIsNone(job and job["op"], "sent a second time")
        self.assertEqual(self.e.result(tag), ("timeout", b""))


class ProbeStress(ProbeFixture, unittest.TestCase):
    """Many concurrent requesters and polling workers, with attempts long enough that no job is
    ever sent twice: every request is answered, by exactly one job each."""

    timings = "attempt=20000,read=40000"

    def test_many_requesters_and_pollers(self):
        sim = self.sim(workers=8)
        tags = {}
        for i in range(240):
            op = ("stat", "list", "read")[i % 3]
            tags[self.e.ask(self.id, op, "/a/b.txt" if op != "list" else "/a", size=5, total=11)] = op
        start = time.monotonic()
        for tag, op in tags.items():
            code, body = self.e.result(tag, 60)
            self.assertEqual(code, "", op)
            if op == "read":
                self.assertEqual(body, b"hello")
        self.assertLess(time.monotonic() - start, 20)  # no requester needed a second attempt
        ids = [j["id"] for j in sim.jobs]
        self.assertEqual(len(ids), len(set(ids)))
        self.assertEqual(len(ids), 240)
        self.assertEqual(sim.late, [])


if __name__ == "__main__":
    unittest.main()
