"""Uploads (chunk plan, resume at the engine's offset), downloads (resume, confirmation, checks),
the task list's revision handling and catalog copy requests of the phone simulator."""

import hashlib
import os
import re
import unittest
from urllib.parse import parse_qs, urlsplit

from tests.tools.fake_engine import FakeEngine, temp_dir
from tools.phone_sim import Catalog, Phone, PhoneError, plan_chunks

DEVICE = "a" * 32
TOKEN = "b" * 64
MiB = 1024 * 1024


def sha(data):
    return hashlib.sha256(data).hexdigest()


class PlanTest(unittest.TestCase):
    def test_plan(self):
        table = [
            # size, offset, chunk -> pieces
            (0, 0, 8 * MiB, []),
            (10, 0, 4, [(0, 4), (4, 4), (8, 2)]),
            (10, 5, 4, [(5, 4), (9, 1)]),
            (10, 10, 4, []),
            (8 * MiB + 1, 0, 8 * MiB, [(0, 8 * MiB), (8 * MiB, 1)]),
            (3, 0, 1, [(0, 1), (1, 1), (2, 1)]),
        ]
        for size, offset, chunk, want in table:
            with self.subTest(size=size, offset=offset, chunk=chunk):
                self.assertEqual(plan_chunks(size, offset, chunk), want)

    def test_refused_plans(self):
        for size, offset, chunk in [(10, 0, 0), (10, 0, 8 * MiB + 1), (10, 11, 4), (10, -1, 4)]:
            with self.subTest(size=size, offset=offset, chunk=chunk):
                with self.assertRaises(PhoneError):
                    plan_chunks(size, offset, chunk)


class UploadEngine(FakeEngine):
    """Keeps incoming tasks as the engine does: chunks must continue the received bytes."""

    def __init__(self, received=b"", stall=False):
        self.received, self.stall = received, stall
        self.tasks, self.data = {}, {}
        super().__init__(
            [
                ("POST", r"/v1/uploads/(\w+)", self.announce),
                ("PUT", r"/v1/uploads/(\w+)", self.chunk),
                ("POST", r"/v1/uploads/(\w+)/finish", self.finish),
            ]
        )

    def announce(self, req, m):
        m_ = req.json()
        if m.group(1) not in self.tasks:
            self.tasks[m.group(1)] = {
                "id": m.group(1),
                "direction": "incoming",
                "name": m_["name"],
                "size": m_["size"],
                "sha256": m_["sha256"],
                "offset": len(self.received),
                "complete": False,
            }
            self.data[m.group(1)] = bytearray(self.received)
        return 200, {}, self.tasks[m.group(1)]

    def chunk(self, req, m):
        t, body = self.tasks[m.group(1)], req.body
        offset = int(req.headers["X-Offset"])
        if not 1 <= int(req.headers["Content-Length"]) <= 8 * MiB or offset + len(body) > t["size"]:
            return 400, {}, {"error": "无效的传输请求"}
        if req.headers["X-SHA256"] != sha(body):
            return 422, {}, {"error": "文件校验失败，已保留源文件"}
        if offset != t["offset"]:
            return 409, {}, {"error": "任务已变更，请刷新后继续"}
        if not self.stall:
            self.data[m.group(1)] += body
            t["offset"] += len(body)
        return 200, {}, t

    def finish(self, req, m):
        t = self.tasks[m.group(1)]
        if t["offset"] != t["size"] or sha(bytes(self.data[m.group(1)])) != t["sha256"]:
            return 409, {}, {"error": "任务已变更，请刷新后继续"}
        t["complete"] = True
        return 200, {}, t


class UploadTest(unittest.TestCase):
    def setUp(self):
        self.dir = temp_dir(self)
        self.content = bytes(range(23))
        self.path = os.path.join(self.dir, "photo.jpg")
        with open(self.path, "wb") as f:
            f.write(self.content)

    def phone(self, engine):
        self.addCleanup(engine.close)
        p = Phone("127.0.0.1", engine.port, engine.pin, device=DEVICE, token=TOKEN)
        self.addCleanup(p.close)
        return p

    def test_resumes_at_the_engines_offset(self):
        engine = UploadEngine(received=self.content[:5])
        result = self.phone(engine).send(self.path, task_id="c" * 32, chunk=4)
        self.assertTrue(result["task"]["complete"])
        self.assertEqual(bytes(engine.data["c" * 32]), self.content)
        puts = engine.seen("PUT")
        self.assertEqual([int(r.headers["X-Offset"]) for r in puts], [5, 9, 13, 17, 21])
        self.assertEqual([int(r.headers["Content-Length"]) for r in puts], [4, 4, 4, 4, 2])
        for r in puts:
            self.assertEqual(r.headers["X-SHA256"], sha(r.body))
        announce = engine.seen("POST", "/v1/uploads/" + "c" * 32)[0].json()
        self.assertEqual(announce, {"name": "photo.jpg", "size": 23, "sha256": sha(self.content)})
        self.assertEqual(len(engine.seen("POST", "/v1/uploads/" + "c" * 32 + "/finish")), 1)
        self.assertEqual(result["sent"], 18)
        self.assertGreater(result["throughput"], 0)

    def test_complete_task_sends_nothing_more(self):
        engine = UploadEngine(received=self.content)
        engine.tasks["d" * 32] = {"id": "d" * 32, "size": 23, "offset": 23, "complete": True}
        result = self.phone(engine).send(self.path, task_id="d" * 32)
        self.assertEqual(result["sent"], 0)
        self.assertEqual(engine.seen("PUT"), [])
        self.assertEqual(len(engine.seen("POST")), 1)

    def test_engine_that_keeps_the_offset_stops_the_upload(self):
        engine = UploadEngine(stall=True)
        with self.assertRaises(PhoneError) as cm:
            self.phone(engine).send(self.path, chunk=8)
        self.assertEqual(cm.exception.status, 0)
        self.assertEqual(len(engine.seen("PUT")), 1)


class DownloadEngine(FakeEngine):
    TASK = "e" * 32

    def __init__(self, content, piece=8, corrupt_at=None):
        self.content, self.piece, self.corrupt_at = content, piece, corrupt_at
        self.task = {
            "id": self.TASK,
            "device": DEVICE,
            "direction": "outgoing",
            "name": "a.bin",
            "size": len(content),
            "sha256": sha(content),
            "offset": 0,
            "complete": False,
        }
        super().__init__(
            [
                ("GET", r"/v1/tasks", self.tasks),
                ("GET", r"/v1/downloads/(\w+)", self.chunk),
                ("POST", r"/v1/downloads/(\w+)/progress", self.progress),
            ]
        )

    def tasks(self, req, m):
        etag = '"ep-%s-1"' % DEVICE
        if req.headers.get("If-None-Match") == etag:
            return 304, {"ETag": etag}, b""
        return 200, {"ETag": etag}, [self.task]

    def chunk(self, req, m):
        offset = int(parse_qs(urlsplit(req.path).query)["offset"][0])
        if req.headers.get("X-Confirmed-Offset") == str(offset):
            self.task["offset"] = max(self.task["offset"], offset)
        piece = self.content[offset : offset + self.piece]
        digest = sha(piece)
        if offset == self.corrupt_at:
            piece = bytes([piece[0] ^ 1]) + piece[1:]
        return (
            200,
            {
                "Content-Type": "application/octet-stream",
                "X-Offset": str(offset),
                "X-Progress-Ack": "1",
                "X-SHA256": digest,
            },
            piece,
        )

    def progress(self, req, m):
        body = req.json()
        if body["offset"] == self.task["size"] and body["sha256"] == self.task["sha256"]:
            self.task.update(offset=body["offset"], complete=True)
        return 200, {}, self.task


class DownloadTest(unittest.TestCase):
    CONTENT = bytes(range(100, 120))

    def run_download(self, engine, part=None):
        self.addCleanup(engine.close)
        p = Phone("127.0.0.1", engine.port, engine.pin, device=DEVICE, token=TOKEN)
        self.addCleanup(p.close)
        out = os.path.join(temp_dir(self), "a.bin")
        if part is not None:
            with open(out + ".part", "wb") as f:
                f.write(part)
        return p, out, p.download(DownloadEngine.TASK, out)

    def test_fresh_and_resumed_downloads(self):
        for name, part, offsets in [("fresh", None, [0, 8, 16]), ("resumed", self.CONTENT[:10], [10, 18])]:
            with self.subTest(name):
                engine = DownloadEngine(self.CONTENT)
                _, out, result = self.run_download(engine, part)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), self.CONTENT)
                self.assertFalse(os.path.exists(out + ".part"))
                gets = engine.seen("GET", "/v1/downloads/")
                self.assertEqual([int(parse_qs(urlsplit(r.path).query)["offset"][0]) for r in gets], offsets)
                # Every piece after the first confirms what is already stored.
                self.assertEqual(
                    [r.headers.get("X-Confirmed-Offset") for r in gets],
                    [None if o == 0 else str(o) for o in offsets],
                )
                self.assertTrue(result["task"]["complete"])
                self.assertEqual(engine.seen("POST")[-1].json(), {"offset": 20, "sha256": sha(self.CONTENT)})

    def test_corrupt_piece_is_refused(self):
        engine = DownloadEngine(self.CONTENT, corrupt_at=8)
        with self.assertRaises(PhoneError) as cm:
            self.run_download(engine)
        self.assertIn("X-SHA256", cm.exception.text)
        self.assertEqual(engine.seen("POST"), [], "a bad download is never reported complete")
        self.assertFalse(engine.task["complete"])

    def test_task_list_revisions(self):
        engine = DownloadEngine(self.CONTENT)
        self.addCleanup(engine.close)
        p = Phone("127.0.0.1", engine.port, engine.pin, device=DEVICE, token=TOKEN)
        self.addCleanup(p.close)
        first = p.sync_tasks()
        self.assertEqual((first.status, list(p.task_map)), (200, [DownloadEngine.TASK]))
        second = p.sync_tasks()
        self.assertEqual((second.status, second.tasks, list(p.task_map)), (304, None, [DownloadEngine.TASK]))
        reqs = engine.seen("GET", "/v1/tasks")
        self.assertEqual(reqs[1].headers["If-None-Match"], first.etag)
        self.assertEqual(reqs[1].headers["X-Ostrane-Task-Delta"], "1")
        self.assertEqual(reqs[0].headers["X-Ostrane-Transport"], "wifi")


class CatalogTest(unittest.TestCase):
    def test_copy_requests_become_uploads_and_acks(self):
        folder = temp_dir(self)
        os.makedirs(os.path.join(folder, "DCIM", "Camera"))
        for rel in ("DCIM/Camera/a.jpg", "DCIM/b.jpg", ".hidden", "DCIM/bad:name"):
            with open(os.path.join(folder, rel), "wb") as f:
                f.write(rel.encode())
        engine = UploadEngine()
        pending = []
        updates = []

        def orvi(req, m):
            body = req.json()
            updates.append(body)
            if body.get("ack"):
                pending[:] = [r for r in pending if r["id"] != body["ack"]]
            return 200, {}, list(pending)

        engine.routes.append(("POST", re.compile(r"/v1/orvi\Z"), orvi))
        self.addCleanup(engine.close)
        p = Phone("127.0.0.1", engine.port, engine.pin, device=DEVICE, token=TOKEN)
        self.addCleanup(p.close)
        c = Catalog(p, folder, album="Camera Roll")
        c.publish()
        names = {f["name"]: f for f in c.files}
        self.assertEqual(sorted(names), ["Camera", "DCIM", "a.jpg", "b.jpg"])
        self.assertEqual(names["a.jpg"]["folder"], ["DCIM", "Camera"])
        self.assertTrue(names["DCIM"]["directory"])
        self.assertNotIn("folder", names["DCIM"])

        pending[:] = [{"id": "1" * 32, "file": names["a.jpg"]["id"]}, {"id": "2" * 32, "file": "f" * 32}]
        c.serve(c.keep_alive())
        self.assertEqual(bytes(engine.data["1" * 32]), b"DCIM/Camera/a.jpg")
        self.assertTrue(engine.tasks["1" * 32]["complete"])
        acks = [(u.get("ack"), bool(u.get("failure"))) for u in updates if u.get("ack")]
        self.assertEqual(acks, [("1" * 32, False), ("2" * 32, True)])
        self.assertEqual(pending, [])
        self.assertNotIn("files", updates[1], "a keep-alive does not resend the catalog")


if __name__ == "__main__":
    unittest.main()
