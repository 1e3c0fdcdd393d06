"""Offers and downloads: a Mac file offered to a phone, downloaded in pieces with confirmed offsets
and completed by the progress report; refused paths and batches that leave nothing behind."""
import hashlib
import os
import shutil
import stat
import tempfile
import time
import unittest

import stalled
from harness import Engine
from tools.phone_sim import Phone, PhoneError

MiB = 1024 * 1024
INVALID = "无效的传输请求"
NOT_FOUND = "找不到任务或设备"
INTERNAL = "无法读写文件，请检查可用空间和目录权限"


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Offers(unittest.TestCase):
    def setUp(self):
        self.e = Engine().start()
        self.startup, self.admin = self.e.simulator()
        self.dev = self.e.pair()
        self.mac = tempfile.mkdtemp(prefix="ostrane-mac-")
        self.sim = Phone.from_startup(self.startup, device=self.dev[0], token=self.dev[1])

    def tearDown(self):
        self.sim.close()
        self.admin.close()
        self.e.cleanup()
        shutil.rmtree(self.mac, ignore_errors=True)

    def mac_file(self, name, data):
        path = os.path.join(self.mac, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def task_folders(self):
        return sorted(os.listdir(os.path.join(self.e.root, "tasks")))

    def offer(self, path, device=None, timeout=30):
        device = self.dev[0] if device is None else device
        return self.e.admin("POST", "/admin/offer", {"device": device, "path": path}, timeout=timeout)

    def download(self, tid, offset, confirmed=None):
        headers = {"X-Confirmed-Offset": confirmed} if confirmed is not None else None
        return self.e.phone("GET", f"/v1/downloads/{tid}?offset={offset}", headers=headers, device=self.dev)

    def test_offer_download_in_pieces_with_resume_and_complete(self):
        data = os.urandom(20 * MiB + 123)
        path = self.mac_file("movie.mp4", data)
        a = self.offer(path)
        self.assertEqual(a.status, 200, a)
        t = a.json()
        self.assertEqual(
            list(t), ["id", "device", "direction", "name", "size", "sha256", "offset", "complete", "created"]
        )
        self.assertEqual(
            (t["device"], t["direction"], t["name"], t["size"], t["sha256"], t["offset"], t["complete"]),
            (self.dev[0], "outgoing", "movie.mp4", len(data), sha(data), 0, False),
        )
        source = os.path.join(self.e.root, "tasks", t["id"], "source")
        self.assertEqual(stat.S_IMODE(os.stat(source).st_mode), 0o600)

        loc = self.e.admin("GET", f"/admin/tasks/{t['id']}")
        self.assertEqual(loc.status, 200, loc)
        self.assertEqual(loc.json()["path"], path)
        self.assertEqual(list(loc.json())[-1], "path")

        first = self.download(t["id"], 0)
        self.assertEqual(first.status, 200, first)
        self.assertEqual(first.header("Content-Type"), "application/octet-stream")
        self.assertEqual((first.header("X-Offset"), first.header("X-Progress-Ack")), ("0", "1"))
        self.assertEqual(first.header("X-SHA256"), sha(first.body))
        self.assertEqual(first.body, data[: 8 * MiB])
        last = self.download(t["id"], len(data) - 5)
        self.assertEqual(last.body, data[-5:])
        for bad in (len(data), -1, "x", ""):
            self.assertEqual(self.download(t["id"], bad).status, 400, bad)
        self.assertEqual(self.e.phone("GET", f"/v1/downloads/{t['id']}", device=self.dev).status, 400)

        # Only the very same text confirms an offset.
        self.download(t["id"], "007", confirmed="7")
        self.assertEqual(self.e.admin("GET", f"/admin/tasks/{t['id']}").json()["offset"], 0)
        self.download(t["id"], "007", confirmed="007")
        self.assertEqual(self.e.admin("GET", f"/admin/tasks/{t['id']}").json()["offset"], 7)

        # The phone had stored the first piece before it was interrupted; it resumes from there.
        out = os.path.join(self.mac, "phone-copy.mp4")
        with open(out + ".part", "wb") as f:
            f.write(first.body)
        asked = []
        original = self.sim.download_chunk
        self.sim.download_chunk = lambda tid, offset, confirmed=False: (
            asked.append((offset, confirmed)) or original(tid, offset, confirmed)
        )
        result = self.sim.download(t["id"], out)
        self.assertEqual(asked, [(8 * MiB, True), (16 * MiB, True)])
        with open(out, "rb") as f:
            self.assertEqual(sha(f.read()), sha(data))
        self.assertTrue(result["task"]["complete"])
        self.assertEqual(result["task"]["offset"], len(data))

        state = self.e.admin("GET", "/admin/state").json()
        [listed] = state["tasks"]
        self.assertEqual((listed["id"], listed["complete"]), (t["id"], True))

    def test_zero_byte_offer_completes_only_by_progress(self):
        t = self.offer(self.mac_file("empty.txt", b"")).json()
        self.assertEqual((t["size"], t["sha256"]), (0, sha(b"")))
        self.assertEqual(self.download(t["id"], 0).status, 400)
        done = self.e.phone(
            "POST", f"/v1/downloads/{t['id']}/progress", {"offset": 0, "sha256": sha(b"")}, device=self.dev
        )
        self.assertEqual(done.status, 200, done)
        self.assertTrue(done.json()["complete"])

    def test_refused_paths_answer_at_once_and_write_nothing(self):
        self.mac_file(".hidden", b"x")
        self.mac_file("a:b.txt", b"x")
        os.mkdir(os.path.join(self.mac, "folder"))
        fifo = os.path.join(self.mac, "pipe")
        os.mkfifo(fifo)
        before = self.task_folders()
        cases = [
            (os.path.join(self.mac, "folder"), 400, INVALID),
            (os.path.join(self.mac, ".hidden"), 400, INVALID),
            ("relative/file.txt", 400, INVALID),
            (os.path.join(self.mac, "a:b.txt"), 400, INVALID),
            (fifo, 400, INVALID),
            ("/dev/null", 400, INVALID),
            (os.path.join(self.mac, "missing.txt"), 500, INTERNAL),
        ]
        for path, status, text in cases:
            with self.subTest(path=path):
                start = time.monotonic()
                a = self.offer(path, timeout=5)
                self.assertLess(time.monotonic() - start, 2)
                self.assertEqual((a.status, a.json()), (status, {"error": text}))
        a = self.offer(self.mac_file("ok.txt", b"x"), device="f" * 32)
        self.assertEqual((a.status, a.json()), (404, {"error": NOT_FOUND}))
        self.assertEqual(self.offer(self.mac_file("ok2.txt", b"x"), device="").status, 404)
        self.assertEqual(self.task_folders(), before)
        # The engine is still serving, and the FIFO never got a reader stuck on it.
        self.assertEqual(self.offer(self.mac_file("fine.txt", b"fine")).status, 200)

    def test_batches_commit_whole_or_leave_nothing(self):
        a = self.mac_file("a.txt", b"aaa")
        c = self.mac_file("c.txt", b"ccc")
        os.mkdir(os.path.join(self.mac, "b"))
        body = {"device": self.dev[0], "paths": [a, os.path.join(self.mac, "b"), c]}
        bad = self.e.admin("POST", "/admin/offer-batch", body)
        self.assertEqual((bad.status, bad.json()), (400, {"error": "b · " + INVALID}))
        bad = self.e.admin(
            "POST",
            "/admin/offer-batch",
            {"device": self.dev[0], "paths": [a, os.path.join(self.mac, "nope.txt")]},
        )
        self.assertEqual((bad.status, bad.json()), (500, {"error": INTERNAL}))
        bad = self.e.admin("POST", "/admin/offer-batch", {"device": self.dev[0], "paths": [a, ""]})
        self.assertEqual((bad.status, bad.json()), (400, {"error": ". · " + INVALID}))
        self.assertEqual(
            self.e.admin("POST", "/admin/offer-batch", {"device": self.dev[0], "paths": []}).status, 400
        )
        self.assertEqual(
            self.e.admin("POST", "/admin/offer-batch", {"device": "f" * 32, "paths": [a]}).status, 404
        )
        self.assertEqual(self.task_folders(), [])
        self.assertEqual(os.listdir(os.path.join(self.e.root, "offer-batches")), [])

        ok = self.e.admin("POST", "/admin/offer-batch", {"Device": self.dev[0], "Paths": [a, c, a]})
        self.assertEqual(ok.status, 200, ok)
        tasks = ok.json()
        self.assertEqual([t["name"] for t in tasks], ["a.txt", "c.txt", "a.txt"])
        batch = tasks[0]["batch"]
        self.assertTrue(all(t["batch"] == batch for t in tasks))
        self.assertTrue(os.path.exists(os.path.join(self.e.root, "offer-batches", batch)))
        state = self.e.admin("GET", "/admin/state").json()
        self.assertEqual(sorted(t["id"] for t in state["tasks"]), sorted(t["id"] for t in tasks))
        phone_list = self.sim.tasks()
        self.assertEqual(len(phone_list.tasks), 3)
        piece = self.download(tasks[1]["id"], 0)
        self.assertEqual(piece.body, b"ccc")

    def test_progress_and_downloads_belong_to_their_phone(self):
        data = b"0123456789"
        t = self.offer(self.mac_file("p.bin", data)).json()
        other = self.e.pair(name="Other")
        self.assertEqual(self.e.phone("GET", f"/v1/downloads/{t['id']}?offset=0", device=other).status, 404)
        progress = lambda body, dev=self.dev: self.e.phone(  # noqa: E731
            "POST", f"/v1/downloads/{t['id']}/progress", body, device=dev
        )
        self.assertEqual(progress({"offset": 10, "sha256": sha(data)}, other).status, 404)
        self.assertEqual(progress({"offset": 4, "sha256": ""}).json()["offset"], 4)
        self.assertEqual(progress({"offset": 2}).json()["offset"], 4)
        for body in (
            {"offset": 11},
            {"offset": 9, "sha256": sha(data)},
            {"offset": 10, "sha256": sha(b"x")},
            {"offset": 10, "extra": 1},
            {"offset": "10"},
        ):
            self.assertEqual(progress(body).status, 400, body)
        self.e.admin("POST", f"/admin/tasks/{t['id']}/control", {"action": "pause"})
        self.assertEqual(self.download(t["id"], 0).status, 423)
        self.e.admin("POST", f"/admin/tasks/{t['id']}/control", {"action": "resume"})
        self.assertTrue(progress({"offset": 10, "sha256": sha(data)}).json()["complete"])


if __name__ == "__main__":
    unittest.main()


class StalledDownloads(unittest.TestCase):
    """Peers that ask for pieces and stop reading hold only a small buffer each."""

    def test_memory_stays_bounded_whatever_peers_read(self):
        # Under AddressSanitizer freed memory waits in a quarantine before it is reused: a small
        # one keeps the measurement to what the engine holds.
        e = Engine(env={"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=1"}).start()
        self.addCleanup(e.cleanup)
        dev = e.pair()
        mac = tempfile.mkdtemp(prefix="ostrane-mac-")
        self.addCleanup(shutil.rmtree, mac, True)
        path = os.path.join(mac, "big.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(16 * MiB))
        t = e.admin("POST", "/admin/offer", {"device": dev[0], "path": path}).json()
        target = f"/v1/downloads/{t['id']}?offset=0"
        auth = {"X-Device": dev[0], "Authorization": "Bearer " + dev[1]}
        # 40 stalled 8 MiB pieces each way: one copy of every piece alone would be 320 MiB.
        before = stalled.rss(e.proc.pid)
        held = stalled.http1(e.port, target, auth, 40)
        held.append(stalled.http2(e.port, target, auth, 40))
        time.sleep(0.5)
        grown = stalled.rss(e.proc.pid) - before
        for s in held:
            s.close()
        self.assertLess(grown, 64 * MiB)
