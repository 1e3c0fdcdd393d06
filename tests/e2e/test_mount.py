"""The phone's drive as a WebDAV drive: mount answers, the mount server's guards, job economy,
read validators, real clients (litmus, rclone) and the Finder journal of uploads, all against the
real engine with the phone simulator serving a temporary folder."""
import base64
import email.utils
import hashlib
import http.client
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest
from urllib.parse import urlparse

from harness import ROOT, Engine, close_drive, open_drive, scaled, wait_until

sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests", "webdav"))
import tools.phone_sim.drive as sim_drive  # noqa: E402
from tools.phone_sim import Faults  # noqa: E402

MiB = 1048576
UNAVAILABLE = "请在 Android 岚舟中允许访问手机存储，并保持连接。"
SESSION = "5" * 32


class Dav:
    """A WebDAV client of one mount: answers as (status, headers, body)."""

    def __init__(self, url, password, user="ostrane", keep=False):
        u = urlparse(url)
        self.port, self.base = u.port, u.path
        self.auth = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
        # A kept connection, as a file manager keeps it; otherwise one connection per request.
        self.kept = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60) if keep else None

    def request(self, method, path, body=None, headers=None, auth=True, host=None, raw_path=False):
        conn = self.kept or http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        h = {} if auth is False else {"Authorization": auth if isinstance(auth, str) else self.auth}
        h.update(headers or {})
        try:
            conn.putrequest(method, path if raw_path else self.base + path.lstrip("/"), skip_host=True)
            conn.putheader("Host", host or f"127.0.0.1:{self.port}")
            for k, v in h.items():
                conn.putheader(k, v)
            data = body or b""
            if body is not None or method in ("PUT", "PROPFIND", "LOCK"):
                conn.putheader("Content-Length", str(len(data)))
            conn.endheaders(data if data else None)
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        except Exception:
            conn.close()
            raise
        finally:
            if not self.kept:
                conn.close()


class MountFixture:
    env = None
    writable = True

    def setUp(self):
        self.e = Engine(env=self.env).start()
        self.addCleanup(self.e.cleanup)
        self.dev = self.e.pair("Pixel 8")
        self.id = self.dev[0]
        self.folder = os.path.join(self.e.tmp, "drive")
        os.makedirs(self.folder)

    def sim(self, writable=None, faults=None, token=SESSION, workers=6):
        s = open_drive(
            self.e,
            self.dev,
            self.folder,
            token,
            self.writable if writable is None else writable,
            workers,
            faults,
        )
        self.addCleanup(close_drive, s)
        return s

    def mount(self):
        a = self.e.admin("POST", f"/admin/drive/{self.id}")
        self.assertEqual(a.status, 200, a.body)
        return a.json()

    def dav(self, keep=False):
        m = self.mount()
        d = Dav(m["url"], m["password"], keep=keep)
        if keep:
            self.addCleanup(d.kept.close)
        return d

    def write(self, rel, data):
        path = os.path.join(self.folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def raw(self, m, method, path, more_headers="", receive_buffer=None):
        """A raw request through mount m, closed at clean-up: (socket, the answer's head, the
        body's bytes that came with it)."""
        u = urlparse(m["url"])
        auth = base64.b64encode(f"ostrane:{m['password']}".encode()).decode()
        c = socket.socket()
        self.addCleanup(c.close)
        if receive_buffer:
            c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        c.settimeout(scaled(30))
        c.connect(("127.0.0.1", u.port))
        c.sendall(
            f"{method} {u.path}{path} HTTP/1.1\r\nHost: 127.0.0.1:{u.port}\r\n{more_headers}"
            f"Authorization: Basic {auth}\r\n\r\n".encode()
        )
        head = b""
        while b"\r\n\r\n" not in head:
            more = c.recv(1024 if receive_buffer else 4096)
            self.assertTrue(more, head)
            head += more
        end = head.index(b"\r\n\r\n") + 4
        return c, head[:end], head[end:]

    def spool_files(self):
        spools = [n for n in os.listdir(self.e.root) if n.startswith(".finder-spool-")]
        return [f for s in spools for f in os.listdir(os.path.join(self.e.root, s))]


class MountRoutes(MountFixture, unittest.TestCase):
    def test_mount_answer_repeats_and_is_new_for_a_new_session(self):
        s = self.sim()
        first = self.e.admin("POST", f"/admin/drive/{self.id}")
        self.assertEqual(first.status, 200)
        self.assertEqual(list(first.json()), ["url", "password"])
        m = first.json()
        self.assertRegex(m["url"], r"^http://127\.0\.0\.1:\d+/Pixel%208/$")
        self.assertRegex(m["password"], r"^[0-9a-f]{64}$")
        self.assertEqual(first.header("Cache-Control"), "no-store")
        self.assertEqual(self.e.admin("POST", f"/admin/drive/{self.id}").body, first.body)
        self.assertEqual(self.e.admin("GET", "/admin/drive-changes").json(), {self.id: 0})
        s.changed()
        self.assertEqual(self.e.admin("GET", "/admin/drive-changes").json(), {self.id: 1})

        # The phone reopens with another token: the old server is gone, the new one differs.
        old_port = urlparse(m["url"]).port
        kept = Dav(m["url"], m["password"], keep=True)
        self.addCleanup(kept.kept.close)
        self.assertEqual(kept.request("PROPFIND", "/", headers={"Depth": "0"})[0], 207)
        close_drive(s)
        # The session's end closed the mount server's open connections too.
        with self.assertRaises((http.client.HTTPException, ConnectionError, OSError)):
            kept.request("PROPFIND", "/", headers={"Depth": "0"})
        self.assertEqual(self.e.admin("GET", "/admin/drive-changes").json(), {})
        self.sim(token="6" * 32)
        again = self.mount()
        self.assertNotEqual(urlparse(again["url"]).port, old_port)
        self.assertNotEqual(again["password"], m["password"])
        self.assertTrue(wait_until(lambda: not _accepts(old_port), 5))
        self.assertEqual(
            Dav(again["url"], again["password"]).request("PROPFIND", "/", headers={"Depth": "0"})[0], 207
        )

    def test_mount_refusals(self):
        a = self.e.admin("POST", "/admin/drive/" + "e" * 32)
        self.assertEqual((a.status, a.json()), (404, {"error": "找不到任务或设备"}))
        a = self.e.admin("POST", f"/admin/drive/{self.id}")  # no drive session
        self.assertEqual((a.status, a.json()), (409, {"error": UNAVAILABLE}))
        self.assertEqual(self.e.admin("GET", "/admin/drive-changes").json(), {})
        self.sim()
        self.assertEqual(self.e.admin("GET", "/admin/drive-changes").json(), {})  # never mounted
        self.assertEqual(self.e.admin("POST", f"/admin/drive/{self.id}", token=False).status, 401)

    def test_guards_refuse_without_a_job(self):
        s = self.sim()
        self.write("x/a.txt", b"hello")
        d = self.dav()
        good = d.request("PROPFIND", "/", headers={"Depth": "0"})
        self.assertEqual(good[0], 207)
        self.assertNotIn("cache-control", good[1])
        jobs = sum(s.counts.values())
        cases = [
            ("wrong host", dict(method="GET", path="/x/a.txt", host=f"localhost:{d.port}"), 404),
            ("outside the prefix", dict(method="GET", path="/Pixel%2080/x/a.txt", raw_path=True), 404),
            ("no credentials", dict(method="GET", path="/x/a.txt", auth=False), 401),
            ("other user", dict(method="GET", path="/x/a.txt", auth=Dav(d.base, "", "Ostrane").auth), 401),
            (
                "wrong password",
                dict(
                    method="GET",
                    path="/x/a.txt",
                    auth=d.auth[:-2] + ("A" if d.auth[-2] != "A" else "B") + d.auth[-1],
                ),
                401,
            ),
            ("COPY", dict(method="COPY", path="/x/a.txt", headers={"Destination": d.base + "x/b.txt"}), 405),
            (
                "MOVE onto metadata",
                dict(method="MOVE", path="/x/a.txt", headers={"Destination": d.base + "x/.DS_Store"}),
                403,
            ),
            (
                "MOVE from metadata",
                dict(method="MOVE", path="/x/._a", headers={"Destination": d.base + "x/b"}),
                403,
            ),
            (
                "MOVE to a bad URL",
                dict(method="MOVE", path="/x/a.txt", headers={"Destination": d.base + "x/%zz"}),
                403,
            ),
            ("metadata read", dict(method="GET", path="/x/.DS_Store"), 404),
            ("metadata upload", dict(method="PUT", path="/x/._photo.jpg", body=b"apple double"), 201),
            ("metadata removal", dict(method="DELETE", path="/x/.DS_Store"), 404),
            ("metadata folder", dict(method="MKCOL", path="/x/.Trashes"), 403),
            ("path not UTF-8", dict(method="GET", path="/x/%FF.txt"), 400),
            ("cut UTF-8 sequence", dict(method="PUT", path="/x/a%C3.txt", body=b"x"), 400),
            ("listing not UTF-8", dict(method="PROPFIND", path="/%ED%A0%80/", headers={"Depth": "1"}), 400),
            (
                "MOVE to a path not UTF-8",
                dict(method="MOVE", path="/x/a.txt", headers={"Destination": d.base + "x/%FF"}),
                400,
            ),
        ]
        for name, req, status in cases:
            with self.subTest(name):
                got = d.request(**req)
                self.assertEqual(got[0], status, got)
                if status == 404 and name in ("wrong host", "outside the prefix"):
                    self.assertEqual(got[2], b"404 page not found\n")
                if status == 401:
                    self.assertEqual(got[1].get("www-authenticate"), 'Basic realm="Ostrane"')
                    self.assertEqual(got[2], b"")
        self.assertEqual(sum(s.counts.values()), jobs)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "x", "._photo.jpg")))
        self.assertEqual(self.spool_files(), [])
        # /Pixel 8 itself (no trailing slash) is served without a redirect.
        self.assertEqual(d.request("PROPFIND", "/Pixel%208", headers={"Depth": "0"}, raw_path=True)[0], 207)

    def test_job_economy(self):
        s = self.sim()
        for i in range(100):
            self.write(f"many/f{i:03}.txt", b"x" * i)
        big = os.urandom(3 * 1024 * 1024)
        self.write("big.bin", big)
        d = self.dav()
        s.counts.clear()
        status, _, body = d.request("PROPFIND", "/many/", headers={"Depth": "1"})
        self.assertEqual(status, 207)
        self.assertEqual(body.count(b"<D:response>"), 101)
        self.assertEqual(dict(s.counts), {"stat": 1, "list": 1})
        s.counts.clear()
        jobs = len(s.jobs)
        status, headers, body = d.request("GET", "/big.bin")
        self.assertEqual((status, body == big), (200, True))
        self.assertEqual(dict(s.counts), {"stat": 1, "read": 3})
        self.assertEqual([j["size"] for j in s.jobs[jobs:] if j["op"] == "read"], [1048576] * 3)

    def test_reads_in_flight_cover_exactly_the_bytes_asked(self):
        s = self.sim()
        big = os.urandom(5 * MiB + 77)
        self.write("big.bin", big)
        d = self.dav(keep=True)
        cases = [
            (None, [(i * MiB, MiB) for i in range(5)] + [(5 * MiB, 77)]),
            (f"bytes={MiB + 5}-{4 * MiB + 4}", [(MiB + 5, MiB), (2 * MiB + 5, MiB), (3 * MiB + 5, MiB)]),
            ("bytes=100-199", [(100, 100)]),
            ("bytes=-10", [(len(big) - 10, 10)]),
        ]
        for header, pieces in cases:
            with self.subTest(header):
                jobs = len(s.jobs)
                status, headers, body = d.request(
                    "GET", "/big.bin", headers={"Range": header} if header else {}
                )
                first, size = pieces[0][0], sum(n for _, n in pieces)
                self.assertEqual((status, body == big[first : first + size]), (206 if header else 200, True))
                time.sleep(0.2)  # a job sent beyond the range would have reached the phone by now
                reads = sorted((j.get("offset", 0), j["size"]) for j in s.jobs[jobs:] if j["op"] == "read")
                self.assertEqual(reads, pieces)

    def test_time_validators_follow_the_first_version(self):
        self.sim()
        self.write("v.txt", b"one")
        d = self.dav()
        since = {
            "If-Modified-Since": email.utils.formatdate(
                os.stat(os.path.join(self.folder, "v.txt")).st_mtime + 1, usegmt=True
            )
        }
        self.assertEqual(d.request("GET", "/v.txt", headers=since)[0], 200)  # the first read: dropped
        self.assertEqual(d.request("GET", "/v.txt", headers=since)[0], 304)
        self.write("v.txt", b"two!")
        os.utime(os.path.join(self.folder, "v.txt"), (1, 1))  # an older time: a new version anyway
        for _ in range(2):
            self.assertEqual(d.request("GET", "/v.txt", headers=since)[0], 200)
        _, h, _ = d.request("GET", "/v.txt")
        ranged = {"Range": "bytes=0-1", "If-Range": h["etag"]}
        self.assertEqual(d.request("GET", "/v.txt", headers=ranged)[:3:2], (206, b"tw"))
        ranged["If-Range"] = h["last-modified"]
        self.assertEqual(d.request("GET", "/v.txt", headers=ranged)[:3:2], (200, b"two!"))

    def test_interrupted_upload_sends_nothing(self):
        s = self.sim()
        d = self.dav()
        with socket.create_connection(("127.0.0.1", d.port), timeout=10) as c:
            c.sendall(
                (
                    f"PUT {d.base}cut.bin HTTP/1.1\r\nHost: 127.0.0.1:{d.port}\r\n"
                    f"Authorization: {d.auth}\r\nContent-Length: 100000\r\n\r\n"
                ).encode()
                + b"x" * 5000
            )
            time.sleep(0.3)
        self.assertTrue(wait_until(lambda: self.spool_files() == [], 5))
        time.sleep(0.3)
        self.assertEqual(s.counts["put"], 0)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "cut.bin")))
        # Finder went away mid-upload: the row says 500, whatever the handler answered.
        history = []

        def rows():
            history[:] = self.e.admin("GET", "/admin/finder-history").json()
            return history

        self.assertTrue(wait_until(rows, 5))
        self.assertEqual([(r["path"], r["status"], r["staged"]) for r in history], [("/cut.bin", 500, False)])


def _accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class ReadOnlyMount(MountFixture, unittest.TestCase):
    writable = False

    def test_only_reads_pass(self):
        self.sim()
        self.write("a.txt", b"hello")
        d = self.dav()
        cases = [
            ("PROPFIND", "/", {"Depth": "1"}, 207),
            ("GET", "/a.txt", {}, 200),
            ("HEAD", "/a.txt", {}, 200),
            ("OPTIONS", "/", {}, 200),
            ("PUT", "/b.txt", {}, 403),
            ("DELETE", "/a.txt", {}, 403),
            ("MKCOL", "/c", {}, 403),
            ("COPY", "/a.txt", {"Destination": d.base + "d.txt"}, 403),
            ("MOVE", "/a.txt", {"Destination": d.base + "d.txt"}, 403),
        ]
        for method, path, headers, status in cases:
            with self.subTest(method):
                self.assertEqual(d.request(method, path, headers=headers)[0], status)
        self.assertEqual(sorted(os.listdir(self.folder)), ["a.txt"])


class StalledReaders(MountFixture, unittest.TestCase):
    """Readers of the mount that stop taking bytes, with the stalled-reader time-out shortened
    through the engine's test hook."""

    env = {"OSTRANE_TEST_DRIVE_TIMINGS": "stalled-reader=2000"}

    def start_get(self, path):
        """A raw GET; the caller reads its body as it likes."""
        c, head, body = self.raw(self.mount(), "GET", path.lstrip("/"))
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        return c, len(body)

    def drain(self, c, left):
        """What arrives of the left bytes of a body before the connection ends."""
        got = 0
        while got < left:
            try:
                more = c.recv(256 * 1024)
            except ConnectionResetError:
                return got
            if not more:
                return got
            got += len(more)
        return got

    def test_a_reader_that_takes_nothing_is_cut_off(self):
        self.sim()
        size = 40 * MiB
        self.write("big.bin", os.urandom(size))
        reads = lambda: self.e.admin("GET", "/admin/state").json()["finderReads"]  # noqa: E731
        # A reader that keeps taking is never cut off: it pauses often, never as long as the
        # time-out, and reads for longer than it.
        c, got = self.start_get("/big.bin")
        slow = 0
        started = time.monotonic()
        while time.monotonic() - started < 5:
            time.sleep(0.25)
            more = c.recv(MiB)
            self.assertTrue(more)
            slow += len(more)
        self.assertEqual(got + slow + self.drain(c, size - got - slow), size)
        self.assertTrue(wait_until(lambda: reads()["served"] == 1, 10), reads())

        # One that takes nothing for longer is cut off, and its read counts as closed by the client.
        c, got = self.start_get("/big.bin")
        time.sleep(5)
        self.assertLess(got + self.drain(c, size - got), size)
        self.assertTrue(wait_until(lambda: reads()["closed"] == 1, 10), reads())
        self.assertEqual(reads(), {"closed": 1, "failed": 0, "served": 1})


class ManyStalledAnswers(MountFixture, unittest.TestCase):
    def stalled(self, m, method, path):
        """A request with a small receive buffer whose answer's head has been read."""
        c, head, body = self.raw(m, method, path, "Depth: 1\r\nContent-Length: 0\r\n", receive_buffer=4096)
        self.assertRegex(head, rb"^HTTP/1.1 20[07]")
        return c, body

    @staticmethod
    def whole(c, got, complete):
        """Reads on until the answer is complete (True) or the connection ends first (False)."""
        while not complete(got):
            try:
                more = c.recv(MiB)
            except ConnectionResetError:
                return False
            if not more:
                return False
            got += more
        return True

    def test_past_the_open_writes_the_oldest_stalled_answers_are_cut(self):
        """More clients that stop reading than a mount server keeps answers open for, GETs and
        PROPFINDs alike: the oldest are cut off, the others are whole once their clients read
        again, and a fresh client gets a whole answer meanwhile."""
        self.sim()
        size = 6 * MiB
        data = os.urandom(size)
        self.write("big.bin", data)
        # Answers larger than what the kernel takes on the stalled client's behalf.
        os.makedirs(os.path.join(self.folder, "many"))
        for i in range(12000):
            open(os.path.join(self.folder, "many", f"a-file-with-a-longer-name-{i:05}.jpg"), "wb").close()
        m = self.mount()
        kinds = {
            "GET": ("big.bin", lambda got: len(got) >= size),
            "PROPFIND": ("many/", lambda got: b"</D:multistatus>" in got),
        }
        opened = []
        for i in range(36):
            method = "PROPFIND" if i % 9 == 0 else "GET"
            opened.append((method, *self.stalled(m, method, kinds[method][0])))
            if i == 0:
                # A write is as old as the time it stopped moving: the first listing is given time
                # to fill the kernel's buffers before the others begin, however slow the engine.
                time.sleep(scaled(2))
        time.sleep(scaled(1))
        d = Dav(m["url"], m["password"])
        self.assertTrue(d.request("GET", "/big.bin")[2] == data)
        self.assertEqual(d.request("PROPFIND", "/many/", headers={"Depth": "1"})[0], 207)
        cut = [i for i, (method, c, got) in enumerate(opened) if not self.whole(c, got, kinds[method][1])]
        # The four past the limit, and one or two more for the fresh answers' writes, from among
        # the oldest (a write that the kernel let through starts a newer one): the first
        # (a PROPFIND) among them.
        self.assertTrue(4 <= len(cut) <= 6 and 0 in cut and max(cut) < 12, cut)


class SessionEndsWhileWaiting(MountFixture, unittest.TestCase):
    def test_requests_waiting_on_the_phone_get_a_status(self):
        """The phone ends its session while a request waits for a job the phone took and never
        answers: the client gets a status line, and the connection then ends."""
        self.write("dir/f.txt", b"some bytes")
        cases = [
            # (what waits, the job never answered, method, path)
            ("GET for its first piece", "read", "GET", "/dir/f.txt"),
            ("GET for the file's size", "stat", "GET", "/dir/f.txt"),
            ("PROPFIND for the folder's list", "list", "PROPFIND", "/dir/"),
            ("PUT for the phone to take the file", "put", "PUT", "/dir/g.txt"),
            ("MKCOL for the new folder", "mkdir", "MKCOL", "/dir/new/"),
            ("DELETE of a file", "delete", "DELETE", "/dir/f.txt"),
        ]
        for label, op, method, path in cases:
            with self.subTest(label):
                s = self.sim(faults=Faults(never=(op,)))
                d = self.dav()
                result = {}

                def ask():
                    try:
                        body = b"new bytes" if method == "PUT" else None
                        result["answer"] = d.request(method, path, body, headers={"Depth": "1"})
                    except Exception as e:  # noqa: BLE001 - what the client saw is the result
                        result["error"] = e

                t = threading.Thread(target=ask)
                t.start()
                self.assertTrue(wait_until(lambda: s.counts[op] >= 1, 20))
                close_drive(s)
                t.join(scaled(30))
                self.assertFalse(t.is_alive())
                self.assertNotIn("error", result)
                self.assertEqual(result["answer"][0], 403)


class SilentPhone(MountFixture, unittest.TestCase):
    env = {"OSTRANE_TEST_DRIVE_TIMINGS": "poll=500,available=1500"}

    def test_no_mount_for_a_silent_phone(self):
        s = self.sim()
        self.mount()
        s.stopping.set()  # the workers stop polling without ending the session
        for t in s.threads:
            t.join(5)
        time.sleep(1.6)
        a = self.e.admin("POST", f"/admin/drive/{self.id}")
        self.assertEqual((a.status, a.json()), (409, {"error": UNAVAILABLE}))
        self.assertEqual(self.e.admin("GET", "/admin/drive-changes").json(), {})


class Clients(MountFixture, unittest.TestCase):
    def test_litmus_basic_and_locks(self):
        self.assertTrue(shutil.which("litmus"), "litmus is not installed (scripts/setup --test installs it)")
        import litmus_check

        # litmus builds its complex If headers in a fixed 200-byte buffer; the simulator's long
        # version tags make entity tags that do not fit, so this phone uses short ones.
        full = sim_drive.info

        def short_version(name, st):
            i = full(name, st)
            i["version"] = hashlib.sha256(i["version"].encode()).hexdigest()[:8]
            return i

        sim_drive.info = short_version
        self.addCleanup(setattr, sim_drive, "info", full)
        self.sim(workers=8)
        m = self.mount()
        groups = ["basic", "locks"]
        run = subprocess.run(
            ["litmus", "-k", m["url"], "ostrane", m["password"]],
            env=dict(os.environ, TESTS=" ".join(groups)),
            capture_output=True,
            text=True,
            timeout=600,
            cwd=self.e.tmp,
        )
        results, summaries = litmus_check.parse(run.stdout + run.stderr)
        for group in groups:
            with self.subTest(group):
                self.assertIn(group, summaries, run.stdout[-3000:])
                got = results[group]
                failed = {t for t, r in got.items() if "FAIL" in r}
                passed = {t for t, r in got.items() if "pass" in r and "FAIL" not in r}
                self.assertEqual(failed, litmus_check.EXPECTED_FAILURES[group], run.stdout[-3000:])
                self.assertEqual(litmus_check.REQUIRED_PASSES[group] - passed, set())

    def test_rclone_round_trip(self):
        self.assertTrue(shutil.which("rclone"), "rclone is not installed (scripts/setup --test installs it)")
        self.sim(workers=8)
        m = self.mount()
        local = os.path.join(self.e.tmp, "local")
        files = {
            "big.bin": os.urandom(3 * 1024 * 1024 + 17),
            "a b.txt": b"hello\n",
            "照片 #1 100%?.jpg": os.urandom(70000),
            "empty": b"",
            "sub dir/inner.txt": b"inner\n" * 1000,
        }
        for name, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(local, name)), exist_ok=True)
            with open(os.path.join(local, name), "wb") as f:
                f.write(data)
        # Every rclone run, obscure too, keeps its configuration in the test's folder, not HOME.
        env = dict(os.environ, RCLONE_CONFIG=os.path.join(self.e.tmp, "rclone.conf"))
        obscured = subprocess.run(
            ["rclone", "obscure", m["password"]], env=env, capture_output=True, text=True, check=True
        ).stdout.strip()
        env.update(
            RCLONE_CONFIG_DAV_TYPE="webdav",
            RCLONE_CONFIG_DAV_URL=m["url"],
            RCLONE_CONFIG_DAV_VENDOR="other",
            RCLONE_CONFIG_DAV_USER="ostrane",
            RCLONE_CONFIG_DAV_PASS=obscured,
        )

        def rclone(*args):
            run = subprocess.run(["rclone", *args], env=env, capture_output=True, timeout=300)
            self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
            return run.stdout

        rclone("copy", local, "dav:up")
        self.assertEqual(_tree(os.path.join(self.folder, "up")), _tree(local))
        rclone("check", "--download", local, "dav:up")
        back = os.path.join(self.e.tmp, "back")
        rclone("copy", "dav:up", back)
        self.assertEqual(_tree(back), _tree(local))
        rclone("moveto", "dav:up/a b.txt", "dav:up/sub dir/moved.txt")
        rclone("delete", "dav:up/sub dir")
        self.assertEqual(sorted(os.listdir(os.path.join(self.folder, "up", "sub dir"))), [])
        self.assertEqual(self.spool_files(), [])


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir={folder}</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class GioClient(MountFixture, unittest.TestCase):
    def test_gvfs_mount_copy_list_rename_remove(self):
        self.assertTrue(
            shutil.which("gio")
            and shutil.which("dbus-run-session")
            and os.path.exists("/usr/libexec/gvfsd-dav"),
            "gio with the GVfs WebDAV backend is not installed (scripts/setup --test installs it)",
        )
        self.sim(workers=8)
        m = self.mount()
        url = m["url"].replace("http://", "dav://", 1)
        local = os.path.join(self.e.tmp, "local")
        back = os.path.join(self.e.tmp, "back")
        files = {
            "big.bin": os.urandom(5 * 1024 * 1024 + 3),
            "a b.txt": b"hello\n",
            "sub/inner.txt": b"in\n" * 999,
        }
        for name, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(local, name)), exist_ok=True)
            with open(os.path.join(local, name), "wb") as f:
                f.write(data)
        os.makedirs(os.path.join(back, "sub"))
        runtime = os.path.join(self.e.tmp, "runtime")
        os.makedirs(runtime, mode=0o700)
        q = lambda s: "'" + s.replace("'", "'\\''") + "'"  # noqa: E731
        steps = [
            f"gio mount {q(url)} < {q(os.path.join(runtime, 'answers'))}",
            f"gio mkdir {q(url + 'tree')} {q(url + 'tree/sub')}",
        ]
        steps += [
            f"gio copy {q(os.path.join(local, n))} {q(url + 'tree/' + n.replace(' ', '%20'))}" for n in files
        ]
        steps += [f"gio list {q(url + 'tree')}"]
        steps += [
            f"gio copy {q(url + 'tree/' + n.replace(' ', '%20'))} {q(os.path.join(back, n))}" for n in files
        ]
        steps += [
            f"gio rename {q(url + 'tree/sub/inner.txt')} renamed.txt",
            f"gio remove {q(url + 'tree/big.bin')}",
            f"gio mount -u {q(url)}",
        ]
        with open(os.path.join(runtime, "answers"), "w") as f:
            f.write("ostrane\n" + m["password"] + "\n")
        # The standard session bus listens in /tmp and dbus-run-session leaves that socket behind:
        # this bus listens in the test's own runtime folder instead.
        bus_config = os.path.join(runtime, "bus.conf")
        with open(bus_config, "w") as f:
            f.write(BUS_CONFIG.format(folder=runtime))
        run = subprocess.run(
            ["dbus-run-session", "--config-file=" + bus_config, "--", "bash", "-ec", "\n".join(steps)],
            env=dict(os.environ, XDG_RUNTIME_DIR=runtime),
            capture_output=True,
            text=True,
            timeout=300,
        )
        self.assertEqual(run.returncode, 0, run.stderr[-3000:])
        self.assertEqual(
            set(run.stdout.split()) & {"big.bin", "a", "b.txt", "sub"}, {"big.bin", "a", "b.txt", "sub"}
        )
        self.assertEqual(_tree(back), _tree(local))
        expected = {"a b.txt": _tree(local)["a b.txt"], "sub/renamed.txt": _tree(local)["sub/inner.txt"]}
        self.assertEqual(_tree(os.path.join(self.folder, "tree")), expected)
        self.assertEqual(self.spool_files(), [])


class GioFailingReads(MountFixture, unittest.TestCase):
    def test_reads_the_phone_fails_fail_the_copy(self):
        """A phone that fails its reads (as `phone_sim drive --fault fail-reads=40` does): a copy
        through GVfs's FUSE view and one with `gio copy` both fail; neither leaves a whole-looking
        file. Once the phone reads again, both copy the whole file."""
        self.assertTrue(
            shutil.which("gio")
            and shutil.which("dbus-run-session")
            and os.path.exists("/usr/libexec/gvfsd-dav"),
            "gio with the GVfs WebDAV backend is not installed (scripts/setup --test installs it)",
        )
        s = self.sim(faults=Faults(fail_reads=40))
        data = os.urandom(123456)
        self.write("Download/report.pdf", data)
        m = self.mount()
        url = m["url"].replace("http://", "dav://", 1)
        runtime = os.path.join(self.e.tmp, "runtime")
        out = os.path.join(self.e.tmp, "out")
        os.makedirs(runtime, mode=0o700)
        os.makedirs(out)
        with open(os.path.join(runtime, "answers"), "w") as f:
            f.write("ostrane\n" + m["password"] + "\n")
        bus_config = os.path.join(runtime, "bus.conf")
        with open(bus_config, "w") as f:
            f.write(BUS_CONFIG.format(folder=runtime))
        fault_off = os.path.join(runtime, "reads-again")
        q = lambda s: "'" + s.replace("'", "'\\''") + "'"  # noqa: E731
        # Each copy's exit status is printed; the FUSE view may be missing where /dev/fuse is not
        # usable (it prints "no-fuse" then).
        script = f"""
gio mount {q(url)} < {q(os.path.join(runtime, 'answers'))}
fuse=
for _ in $(seq 100); do
  fuse=$(ls -d "$XDG_RUNTIME_DIR"/gvfs/dav*/ 2>/dev/null | head -n1)
  [ -n "$fuse" ] && [ -e "$fuse/Download/report.pdf" ] && break
  fuse=; sleep 0.1
done
copies() {{
  if [ -n "$fuse" ]; then cp "$fuse/Download/report.pdf" {q(out)}/fuse-$1 && echo "fuse-$1 0" || echo "fuse-$1 1"
  else echo no-fuse; fi
  gio copy {q(url + 'Download/report.pdf')} {q(out)}/gio-$1 && echo "gio-$1 0" || echo "gio-$1 1"
}}
copies failing
touch {q(fault_off)}
while [ -e {q(fault_off)} ]; do sleep 0.05; done
copies good
gio mount -u {q(url)}
"""
        proc = subprocess.Popen(
            ["dbus-run-session", "--config-file=" + bus_config, "--", "bash", "-c", script],
            env=dict(os.environ, XDG_RUNTIME_DIR=runtime),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.assertTrue(wait_until(lambda: os.path.exists(fault_off) or proc.poll() is not None, 120))
        with s.lock:
            s.faults.fail_reads = 0
        if os.path.exists(fault_off):
            os.unlink(fault_off)
        stdout, stderr = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0, stderr[-3000:])
        codes = dict(line.split() for line in stdout.split("\n") if line.startswith(("fuse-", "gio-")))
        fuse = "no-fuse" not in stdout
        expected = {"gio-failing": "1", "gio-good": "0"}
        if fuse:
            expected.update({"fuse-failing": "1", "fuse-good": "0"})
        self.assertEqual(codes, expected, stdout + stderr[-3000:])
        for name in expected:
            path = os.path.join(out, name)
            if name.endswith("good"):
                with open(path, "rb") as f:
                    self.assertTrue(f.read() == data, name)
            else:
                self.assertTrue(not os.path.exists(path) or os.path.getsize(path) == 0, name)
        if not fuse:
            self.skipTest("gio copies checked; GVfs had no FUSE view here (/dev/fuse not usable)")


def _tree(top):
    out = {}
    for dirpath, _, names in os.walk(top):
        for n in names:
            p = os.path.join(dirpath, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, top)] = hashlib.sha256(f.read()).hexdigest()
    return out


class UploadJournal(MountFixture, unittest.TestCase):
    def history(self, ready):
        """The journal's rows once ready(rows) holds."""
        rows = []

        def check():
            rows[:] = self.e.admin("GET", "/admin/finder-history").json()
            return ready(rows)

        self.assertTrue(wait_until(check, 5), rows)
        return rows

    def test_failed_upload_is_kept_and_retried(self):
        s = self.sim(faults=Faults(refuse_puts=True))
        d = self.dav(keep=True)
        data = os.urandom(200000)
        self.assertEqual(d.request("PUT", "/photo.jpg", body=data)[0], 403)
        # The journal writes its row once the answer is out.
        rows = self.history(lambda rows: len(rows) == 1)
        row = rows[0]
        self.assertEqual(
            (row["method"], row["path"], row["status"], row["staged"], row["deviceName"], row["owner"]),
            ("PUT", "/photo.jpg", 403, True, "Pixel 8", self.id),
        )
        kept = os.path.join(self.e.root, "finder-history", row["id"] + ".jpg")
        with open(kept, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(self.spool_files(), [])
        self.assertFalse(os.path.exists(os.path.join(self.folder, "photo.jpg")))

        s.faults.refuse_puts = False
        a = self.e.admin("POST", f"/admin/finder-history/{row['id']}/retry", {})
        self.assertEqual((a.status, a.json()), (200, {}))
        with open(os.path.join(self.folder, "photo.jpg"), "rb") as f:
            self.assertEqual(f.read(), data)
        rows = {r["id"]: r for r in self.e.admin("GET", "/admin/finder-history").json()}
        self.assertEqual((rows[row["id"]]["resolved"], rows[row["id"]]["staged"]), (True, False))
        done = [r for r in rows.values() if r["id"] != row["id"]]
        self.assertEqual([(r["status"], r["path"]) for r in done], [(200, "/photo.jpg")])
        self.assertFalse(os.path.exists(kept))
        a = self.e.admin("POST", f"/admin/finder-history/{row['id']}/retry", {})
        self.assertEqual(a.status, 409)

        # An upload the phone takes is journaled 201; the same bytes again change nothing: no row.
        status, headers, _ = d.request("PUT", "/b.txt", body=b"b")
        self.assertEqual(status, 201)
        self.assertNotIn("etag", headers)  # the staging file's tag would never match the phone's
        self.history(lambda rows: any(r["path"] == "/b.txt" for r in rows))
        self.assertEqual(d.request("PUT", "/b.txt", body=b"b")[0], 201)
        time.sleep(0.3)
        puts = [r for r in self.e.admin("GET", "/admin/finder-history").json() if r["path"] == "/b.txt"]
        self.assertEqual([r["status"] for r in puts], [201])

    def test_failed_reads_are_journaled_by_reason(self):
        self.sim(faults=Faults(fail_reads=1))
        self.write("r.txt", b"read me")
        d = self.dav(keep=True)
        self.assertEqual(d.request("GET", "/missing.txt")[0], 404)
        # The phone failed the first piece before the head went out: the answer says so.
        status, headers, body = d.request("GET", "/r.txt")
        self.assertEqual((status, body, headers.get("content-length")), (502, b"", "0"))
        self.assertNotIn("etag", headers)
        rows = {r["path"]: r for r in self.history(lambda rows: len(rows) == 2)}
        self.assertEqual((rows["/missing.txt"]["status"], rows["/missing.txt"]["reason"]), (404, "missing"))
        self.assertEqual((rows["/r.txt"]["status"], rows["/r.txt"]["reason"]), (500, "source"))
        self.assertEqual(d.request("GET", "/r.txt")[2], b"read me")
        self.history(lambda rows: [r["resolved"] for r in rows if r["path"] == "/r.txt"] == [True])
        reads = self.e.admin("GET", "/admin/state").json()["finderReads"]
        self.assertEqual((reads["served"], reads["failed"]), (1, 2))
        # A client that closes its connection right after a complete error answer still leaves
        # its row: it abandoned nothing.
        for _ in range(5):
            self.assertEqual(self.dav().request("GET", "/never.txt")[0], 404)
        rows = self.history(lambda rows: any(r["path"] == "/never.txt" for r in rows))
        [never] = [r for r in rows if r["path"] == "/never.txt"]
        self.assertEqual((never["status"], never["reason"]), (404, "missing"))
        self.assertEqual(self.e.admin("GET", "/admin/state").json()["finderReads"]["closed"], 0)

    def test_failed_piece_in_the_middle_fails_the_answer(self):
        self.sim(faults=Faults(fail_read_at=[2 * MiB]))
        data = os.urandom(4 * MiB)
        self.write("mid.bin", data)
        d = self.dav(keep=True)
        with self.assertRaises(http.client.IncompleteRead) as cut:
            d.request("GET", "/mid.bin")
        self.assertTrue(cut.exception.partial == data[: 2 * MiB])
        [row] = self.history(lambda rows: len(rows) == 1)
        self.assertEqual((row["path"], row["status"], row["reason"]), ("/mid.bin", 500, "source"))

    def abandon_get(self, path):
        """Starts a GET through the mount and walks away once the answer has begun (a reset, as
        a file manager that gives up on a read does)."""
        m = self.mount()
        u = urlparse(m["url"])
        auth = base64.b64encode(f"ostrane:{m['password']}".encode()).decode()
        with socket.create_connection(("127.0.0.1", u.port)) as c:
            c.sendall(
                f"GET {u.path}{path.lstrip('/')} HTTP/1.1\r\nHost: 127.0.0.1:{u.port}\r\n"
                f"Authorization: Basic {auth}\r\n\r\n".encode()
            )
            self.assertTrue(c.recv(4096).startswith(b"HTTP/1.1 200"))
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")

    def test_client_gone_mid_read_stops_its_jobs(self):
        s = self.sim(faults=Faults(delay=0.3, delay_ops=("read",)))
        # Twice the pieces a read keeps in flight: stopping shows as pieces never asked for.
        data = os.urandom(32 * MiB)
        self.write("slow.bin", data)
        self.abandon_get("/slow.bin")
        # Once the engine has seen the client go, the read stops where it was: the pieces in
        # flight are answered (and found unwanted), no further piece is asked for, and the drive
        # serves the next client as before.
        closed = lambda: self.e.admin("GET", "/admin/state").json()["finderReads"]["closed"]
        self.assertTrue(wait_until(lambda: closed() == 1, 20))

        # A piece the engine handed to the phone before the client left may still be on its way
        # to the simulator on a busy machine: wait until every piece that arrived is answered and
        # none arrived for a while (a read that went on would ask for one every 0.3 s).
        def settled():
            before = s.counts["read"]
            time.sleep(scaled(1))
            return s.answered == len(s.jobs) and s.counts["read"] == before

        self.assertTrue(wait_until(settled, 20))
        asked = s.counts["read"]
        time.sleep(0.6)
        self.assertEqual(s.counts["read"], asked)
        # The head goes out with the first piece, while the phone's six workers hold the next
        # ones: about twelve are asked before the client's reset is seen, never all 32.
        self.assertLess(asked, 24)
        self.assertTrue(self.dav().request("GET", "/slow.bin")[2] == data)

    def test_three_failed_reads_then_a_good_one_leave_one_resolved_row(self):
        self.sim(faults=Faults(fail_reads=3))
        self.write("flaky.txt", b"eventually")
        d = self.dav(keep=True)
        ids = set()
        for attempt in range(3):
            self.assertEqual(d.request("GET", "/flaky.txt")[0], 502)
            rows = self.history(lambda rows: len(rows) == 1 and rows[0]["end"] not in ids)
            ids.add(rows[0]["end"])
        self.assertEqual(len({r["id"] for r in rows}), 1)
        revision = self.e.admin("GET", "/admin/state").json()["finderRevision"]
        self.assertEqual(d.request("GET", "/flaky.txt")[2], b"eventually")
        rows = self.history(lambda rows: rows and rows[0]["resolved"])
        self.assertEqual(len(rows), 1)
        self.assertEqual((rows[0]["status"], rows[0]["reason"]), (500, "source"))
        state = self.e.admin("GET", "/admin/state").json()
        self.assertEqual(state["finderRevision"], revision + 1)
        self.assertEqual(state["finderReads"], {"closed": 0, "failed": 3, "served": 1})

    def test_read_counters_ranges_and_abandoned_reads(self):
        self.sim(faults=Faults(fail_reads=1))
        self.write("p.txt", b"0123456789")
        self.write("big.bin", os.urandom(6 * 1048576))
        d = self.dav(keep=True)
        reads = lambda: self.e.admin("GET", "/admin/state").json()["finderReads"]
        self.assertEqual(d.request("GET", "/p.txt")[0], 502)
        self.history(lambda rows: len(rows) == 1)
        self.assertEqual(reads(), {"closed": 0, "failed": 1, "served": 0})
        # A range read is served but resolves no failed read; neither does a 304.
        status, headers, body = d.request("GET", "/p.txt", headers={"Range": "bytes=2-4"})
        self.assertEqual((status, body), (206, b"234"))
        since = {"If-Modified-Since": headers["last-modified"]}
        self.assertEqual(d.request("GET", "/p.txt")[2], b"0123456789")
        self.history(lambda rows: rows[0]["resolved"])
        self.assertEqual(d.request("GET", "/p.txt", headers=since)[0], 304)
        self.assertEqual(reads(), {"closed": 0, "failed": 1, "served": 2})
        # Finder walking away in the middle of a read counts as closed and leaves no row.
        self.abandon_get("/big.bin")
        self.assertTrue(wait_until(lambda: reads()["closed"] == 1, 20), reads())
        self.assertEqual(reads(), {"closed": 1, "failed": 1, "served": 2})
        rows = self.e.admin("GET", "/admin/finder-history").json()
        self.assertEqual([r["path"] for r in rows], ["/p.txt"])

    def test_retry_needs_a_writable_session(self):
        s = self.sim(faults=Faults(refuse_puts=True))
        d = self.dav(keep=True)
        self.assertEqual(d.request("PUT", "/n.txt", body=b"note")[0], 403)
        [row] = self.history(lambda rows: len(rows) == 1)
        self.assertTrue(row["staged"])
        s.close()
        self.sim(writable=False, token="6" * 32)
        a = self.e.admin("POST", f"/admin/finder-history/{row['id']}/retry", {})
        self.assertEqual((a.status, a.json()), (500, {"error": "无法读写文件，请检查可用空间和目录权限"}))
        [again] = self.e.admin("GET", "/admin/finder-history").json()
        self.assertEqual((again["staged"], again["resolved"]), (True, False))
        self.assertTrue(os.path.exists(os.path.join(self.e.root, "finder-history", row["id"] + ".txt")))


if __name__ == "__main__":
    unittest.main()
