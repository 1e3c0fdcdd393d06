"""The simulated phone drive: folder confinement, the answer of every job kind, and the polling
workers with their fault switches against a scripted engine."""

import collections
import hashlib
import json
import os
import threading
import time
import unittest

from tests.tools.fake_engine import FakeEngine, temp_dir
from tools.phone_sim import DriveFolder, Faults, Phone

DEVICE = "a" * 32
TOKEN = "b" * 64
HELLO = b"hello world"


def sha(data):
    return hashlib.sha256(data).hexdigest()


def make_tree(test):
    """root/a/b.txt ("hello world"), root/link_in -> a, root/link_out -> a folder outside,
    root/a/up -> ../.. (outside), root/dangling_out -> a missing path outside."""
    base = temp_dir(test)
    root, outside = os.path.join(base, "drive"), os.path.join(base, "outside")
    os.makedirs(os.path.join(root, "a"))
    os.makedirs(outside)
    with open(os.path.join(root, "a", "b.txt"), "wb") as f:
        f.write(HELLO)
    with open(os.path.join(outside, "secret.txt"), "wb") as f:
        f.write(b"secret")
    os.symlink("a", os.path.join(root, "link_in"))
    os.symlink(outside, os.path.join(root, "link_out"))
    os.symlink("../..", os.path.join(root, "a", "up"))
    os.symlink(os.path.join(outside, "none", "x"), os.path.join(root, "dangling_out"))
    return root, outside


class ConfinementTest(unittest.TestCase):
    def test_paths(self):
        root, _ = make_tree(self)
        folder = DriveFolder(root)
        table = [
            ("/", ""),
            ("//a//b.txt/", ""),
            ("/link_in/b.txt", ""),
            ("/missing", "missing"),
            ("", "permission"),
            (None, "permission"),
            ("a/b.txt", "permission"),
            ("/../outside", "permission"),
            ("/a/../a/b.txt", "permission"),
            ("/./a", "permission"),
            ("/a\\b.txt", "permission"),
            ("/a\x00", "permission"),
            ("/a\nb", "permission"),
            ("/link_out", "permission"),
            ("/link_out/secret.txt", "permission"),
            ("/a/up/outside/secret.txt", "permission"),
            ("/dangling_out", "permission"),
            ("/" + "x" * 4096, "permission"),
        ]
        for path, code in table:
            with self.subTest(path=path):
                self.assertEqual(folder.execute({"op": "stat", "path": path})[0], code)

    def test_changes_never_reach_outside(self):
        root, outside = make_tree(self)
        folder = DriveFolder(root)
        fetch = lambda job: iter([b"x"])  # noqa: E731
        jobs = [
            {"op": "put", "path": "/link_out/new.txt", "size": 1},
            {"op": "put", "path": "/a/up/outside/secret.txt", "size": 1},
            {"op": "delete", "path": "/link_out/secret.txt"},
            {"op": "delete", "path": "/link_out"},
            {"op": "mkdir", "path": "/link_out/d"},
            {"op": "move", "path": "/a/b.txt", "to": "/link_out/b.txt"},
            {"op": "move", "path": "/link_out/secret.txt", "to": "/stolen.txt"},
            {"op": "read", "path": "/link_out/secret.txt", "size": 6},
            {"op": "list", "path": "/a/up"},
        ]
        for job in jobs:
            with self.subTest(job=job):
                self.assertEqual(folder.execute(job, fetch), ("permission", b""))
        self.assertEqual(sorted(os.listdir(outside)), ["secret.txt"])
        with open(os.path.join(outside, "secret.txt"), "rb") as f:
            self.assertEqual(f.read(), b"secret")
        self.assertTrue(os.path.isfile(os.path.join(root, "a", "b.txt")))


class JobAnswerTest(unittest.TestCase):
    def setUp(self):
        self.root, _ = make_tree(self)
        self.folder = DriveFolder(self.root)
        self.fetched = []

    def run_job(self, job, payload=b""):
        def fetch(j):
            self.fetched.append(j["id"])
            yield payload[:5]
            yield payload[5:]

        return self.folder.execute(dict(job, id="9" * 32), fetch)

    def local(self, rel):
        return os.path.join(self.root, rel)

    def test_stat_and_list_encoding(self):
        code, body = self.run_job({"op": "stat", "path": "/a/b.txt"})
        info = json.loads(body)
        st = os.stat(self.local("a/b.txt"))
        self.assertEqual((code, info["name"], info["size"], info["directory"]), ("", "b.txt", 11, False))
        self.assertEqual(info["modified"], st.st_mtime_ns // 1_000_000)
        self.assertTrue(info["version"])
        self.assertEqual(json.loads(self.run_job({"op": "stat", "path": "/"})[1])["name"], "/")

        code, body = self.run_job({"op": "list", "path": "/"})
        items = json.loads(body)
        # Links that lead out of the drive are not shown; a link inside it is a folder.
        self.assertEqual([(i["name"], i["directory"]) for i in items], [("a", True), ("link_in", True)])
        self.assertEqual(self.run_job({"op": "list", "path": "/a/b.txt"})[0], "notdir")
        self.assertEqual(self.run_job({"op": "list", "path": "/nope"})[0], "missing")

    def test_operations(self):
        table = [
            ({"op": "read", "path": "/a/b.txt", "offset": 2, "size": 3}, "", b"llo"),
            ({"op": "read", "path": "/a/b.txt", "offset": 9, "size": 100, "total": 11}, "", b"ld"),
            ({"op": "read", "path": "/a/b.txt", "offset": 11, "size": 4}, "", b""),
            ({"op": "read", "path": "/a", "size": 4}, "isdir", b""),
            ({"op": "read", "path": "/nope", "size": 4}, "missing", b""),
            ({"op": "mkdir", "path": "/a"}, "exists", b""),
            ({"op": "mkdir", "path": "/a/b.txt"}, "exists", b""),
            ({"op": "mkdir", "path": "/nope/x"}, "missing", b""),
            ({"op": "mkdir", "path": "/c"}, "", b""),
            ({"op": "move", "path": "/a/b.txt", "to": "/c"}, "exists", b""),
            ({"op": "move", "path": "/nope", "to": "/d"}, "missing", b""),
            ({"op": "move", "path": "/a/b.txt", "to": "/nope/b.txt"}, "missing", b""),
            ({"op": "move", "path": "/", "to": "/e"}, "permission", b""),
            ({"op": "move", "path": "/a/b.txt", "to": "/c/b.txt"}, "", b""),
            ({"op": "delete", "path": "/"}, "permission", b""),
            ({"op": "delete", "path": "/nope"}, "missing", b""),
            ({"op": "delete", "path": "/link_in"}, "", b""),
            ({"op": "frob", "path": "/a"}, "invalid", b""),
        ]
        for job, code, body in table:
            with self.subTest(job=job):
                self.assertEqual(self.run_job(job), (code, body))
        self.assertTrue(os.path.isfile(self.local("c/b.txt")))
        self.assertFalse(os.path.lexists(self.local("link_in")))
        self.assertTrue(os.path.isdir(self.local("a")), "deleting a link keeps its target")
        self.assertEqual(self.run_job({"op": "delete", "path": "/a"}), ("", b""))
        self.assertFalse(os.path.exists(self.local("a")))

    def test_put(self):
        data = b"new content"
        put = {"op": "put", "path": "/a/new.txt", "size": len(data), "sha256": sha(data)}
        self.assertEqual(self.run_job(put, data), ("", b'{"unchanged": false}'))
        self.assertEqual(self.run_job(put, data), ("", b'{"unchanged": true}'))
        with open(self.local("a/new.txt"), "rb") as f:
            self.assertEqual(f.read(), data)
        # Content of the same size that differs in the first or a later piece replaces the file.
        for other in (b"NEW content", b"new contenT", data):
            with self.subTest(other):
                job = dict(put, sha256=sha(other))
                self.assertEqual(self.run_job(job, other), ("", b'{"unchanged": false}'))
                with open(self.local("a/new.txt"), "rb") as f:
                    self.assertEqual(f.read(), other)

        # A payload that does not match its size or digest leaves the old file alone.
        for name, job, payload in [
            ("digest", dict(put, sha256=sha(b"other")), b"xxxxxxxxxxx"),
            ("short", put, data[:7]),
            ("long", put, data + b"!"),
        ]:
            with self.subTest(name):
                self.assertEqual(self.run_job(job, payload), ("corrupt", b""))
                with open(self.local("a/new.txt"), "rb") as f:
                    self.assertEqual(f.read(), data)
        self.assertEqual(sorted(os.listdir(self.local("a"))), ["b.txt", "new.txt", "up"])

        self.assertEqual(self.run_job(dict(put, path="/a"), data)[0], "exists")
        self.assertEqual(self.run_job(dict(put, path="/nope/x"), data)[0], "missing")
        self.assertEqual(self.run_job(dict(put, path="/"), data)[0], "permission")
        n = len(self.fetched)
        self.assertEqual(
            self.run_job({"op": "put", "path": "/empty", "size": 0, "sha256": sha(b"")}),
            ("", b'{"unchanged": false}'),
        )
        self.assertEqual(len(self.fetched), n, "an empty put fetches no payload")
        self.assertEqual(os.path.getsize(self.local("empty")), 0)

    def test_read_only_folder_refuses_changes(self):
        folder = DriveFolder(self.root, writable=False)
        for job in [
            {"op": "mkdir", "path": "/x"},
            {"op": "delete", "path": "/a"},
            {"op": "move", "path": "/a", "to": "/x"},
            {"op": "put", "path": "/x", "size": 1},
        ]:
            with self.subTest(op=job["op"]):
                self.assertEqual(folder.execute(job, lambda j: iter([b"x"])), ("permission", b""))
        self.assertEqual(folder.execute({"op": "read", "path": "/a/b.txt", "size": 5}), ("", b"hello"))
        self.assertEqual(sorted(os.listdir(self.root)), ["a", "dangling_out", "link_in", "link_out"])


class DriveEngine(FakeEngine):
    """Hands out scripted jobs through the long poll and records the results."""

    def __init__(self):
        self.queue = collections.deque()
        self.payloads = {}
        self.results = {}
        self.opened = None
        self.closed = threading.Event()
        super().__init__(
            [
                ("POST", r"/v1/drive", self.open),
                ("DELETE", r"/v1/drive", lambda r, m: (self.closed.set(), (200, {}, {}))[1]),
                ("POST", r"/v1/drive/changed", lambda r, m: (200, {}, {})),
                ("GET", r"/v1/drive/next", self.next),
                ("GET", r"/v1/drive/jobs/(\w+)", self.payload),
                ("POST", r"/v1/drive/jobs/(\w+)", self.result),
            ]
        )

    def add(self, op, path, payload=None, **fields):
        job = dict(fields, id=os.urandom(16).hex(), op=op, path=path)
        if payload is not None:
            job.update(size=len(payload), sha256=sha(payload))
            self.payloads[job["id"]] = payload
        with self.lock:
            self.queue.append(job)
        return job["id"]

    def open(self, req, m):
        self.opened = req.json()
        return 200, {}, {}

    def next(self, req, m):
        if self.closed.is_set() or req.headers.get("X-Drive-Session") != self.opened["session"]:
            return 404, {}, {"error": "找不到任务或设备"}
        with self.lock:
            job = self.queue.popleft() if self.queue else None
        if job is None:
            time.sleep(0.02)
        return 200, {}, job

    def payload(self, req, m):
        data = self.payloads.get(m.group(1))
        if data is None:
            return 404, {}, {"error": "找不到任务或设备"}
        rng = req.headers.get("Range")
        if rng:
            a, b = (int(x) for x in rng.split("=")[1].split("-"))
            return 206, {"Content-Type": "application/octet-stream"}, data[a : b + 1]
        return 200, {"Content-Type": "application/octet-stream"}, data

    def result(self, req, m):
        with self.lock:
            self.results[m.group(1)] = (req.headers.get("X-Drive-Error", ""), req.body)
        return 200, {}, {}


class WorkerTest(unittest.TestCase):
    def start(self, workers=1, faults=None, writable=True):
        self.root, _ = make_tree(self)
        self.engine = DriveEngine()
        self.addCleanup(self.engine.close)
        phone = Phone("127.0.0.1", self.engine.port, self.engine.pin, device=DEVICE, token=TOKEN)
        self.addCleanup(phone.close)
        self.drive = phone.drive(self.root, writable, workers, faults)
        self.addCleanup(self.drive.close)
        return self.drive

    def test_jobs_are_answered_with_codes_and_bodies(self):
        d = self.start(workers=3)
        self.assertEqual(self.engine.opened, {"session": d.token, "writable": True})
        big = os.urandom(9 * 1024 * 1024)
        ids = {
            "stat": self.engine.add("stat", "/a/b.txt"),
            "read": self.engine.add("read", "/a/b.txt", offset=6, size=5, total=11),
            "mkdir": self.engine.add("mkdir", "/a"),
            "escape": self.engine.add("stat", "/../outside"),
            "put": self.engine.add("put", "/big.bin", big),
        }
        d.start()
        self.assertTrue(d.wait_answered(5, 20))
        r = self.engine.results
        self.assertEqual(json.loads(r[ids["stat"]][1])["size"], 11)
        self.assertEqual(r[ids["read"]], ("", b"world"))
        self.assertEqual(r[ids["mkdir"]], ("exists", b""))
        self.assertEqual(r[ids["escape"]], ("permission", b""))
        self.assertEqual(r[ids["put"]], ("", b'{"unchanged": false}'))
        with open(os.path.join(self.root, "big.bin"), "rb") as f:
            self.assertEqual(f.read(), big)
        ranges = [q.headers.get("Range") for q in self.engine.seen("GET", "/v1/drive/jobs/")]
        self.assertEqual(ranges, ["bytes=0-8388607", "bytes=8388608-9437183"])
        for q in self.engine.seen(prefix="/v1/drive/"):
            self.assertEqual(q.headers["X-Drive-Session"], d.token)
            self.assertEqual(q.headers["Authorization"], "Bearer " + TOKEN)
        self.assertEqual(self.engine.seen("GET", "/v1/drive/next")[0].headers["X-Ostrane-Transport"], "wifi")
        self.assertEqual(d.counts["stat"], 2)

        d.changed()
        self.assertEqual(len(self.engine.seen("POST", "/v1/drive/changed")), 1)
        d.close()
        self.assertTrue(self.engine.closed.is_set())
        self.assertFalse(any(t.is_alive() for t in d.threads))

    def test_session_ended_by_the_engine_stops_the_workers(self):
        d = self.start(workers=2).start()
        self.engine.closed.set()  # long polls now answer 404
        for t in d.threads:
            t.join(5)
        self.assertFalse(any(t.is_alive() for t in d.threads))
        self.assertEqual(d.ended.status, 404)
        self.assertTrue(d.stopping.is_set())

    def test_fault_switches(self):
        d = self.start(
            faults=Faults.parse(
                ["fail-reads=2", "refuse-puts", "never=list", "wrong=stat", "drop=1", "fail-read-at=3,6"]
            )
        )
        ids = [
            self.engine.add("stat", "/a/b.txt"),  # dropped with its poll
            self.engine.add("read", "/a/b.txt", size=5),
            self.engine.add("read", "/a/b.txt", size=5),
            self.engine.add("read", "/a/b.txt", size=5),
            self.engine.add("put", "/x", b"data"),
            self.engine.add("list", "/a"),
            self.engine.add("stat", "/a/b.txt"),
            self.engine.add("read", "/a/b.txt", offset=6, size=5),
            self.engine.add("read", "/a/b.txt", offset=1, size=5),
        ]
        d.start()
        self.assertTrue(d.wait_answered(7, 20))
        time.sleep(0.2)
        r = self.engine.results
        self.assertNotIn(ids[0], r)
        self.assertEqual([r[i] for i in ids[1:4]], [("io", b""), ("io", b""), ("", b"hello")])
        self.assertEqual(r[ids[4]], ("permission", b""))
        self.assertNotIn(ids[5], r)
        self.assertEqual([j["id"] for j in d.unanswered], [ids[5]])
        self.assertEqual(json.loads(r[ids[6]][1])["size"], 12, "a wrong stat reports size + 1")
        self.assertEqual((r[ids[7]], r[ids[8]]), (("io", b""), ("", b"ello ")))
        self.assertEqual(len(d.dropped), 1)
        self.assertFalse(os.path.exists(os.path.join(self.root, "x")))

    def test_delay(self):
        d = self.start(faults=Faults(delay=0.5))
        self.engine.add("stat", "/a")
        started = time.monotonic()
        d.start()
        self.assertTrue(d.wait_answered(1, 10))
        self.assertGreaterEqual(time.monotonic() - started, 0.5)


if __name__ == "__main__":
    unittest.main()
