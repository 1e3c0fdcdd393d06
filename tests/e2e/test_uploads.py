"""Uploads: verified chunks, publishing into the inbox under names that overwrite nothing, copies
across volumes, and crash safety under SIGKILL."""
import hashlib
import http.client
import os
import random
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import ROOT, Engine, tls_context

sys.path.insert(0, ROOT)
from tools.phone_sim.phone import Phone  # noqa: E402
from tools.phone_sim.transport import PhoneError  # noqa: E402

MiB = 1024 * 1024
sha = lambda b: hashlib.sha256(b).hexdigest()  # noqa: E731


def new_id():
    return os.urandom(16).hex()


def file_sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(MiB), b""):
            h.update(piece)
    return h.hexdigest()


class UploadEngine(unittest.TestCase):
    inbox = None

    def setUp(self):
        self.e = self.engine()
        self.dev = self.e.pair()
        self.tmp = tempfile.mkdtemp(prefix="ostrane-src-")

    def tearDown(self):
        self.e.cleanup()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def engine(self):
        return Engine(inbox=self.inbox).start()

    def phone_sim(self):
        phone = Phone("127.0.0.1", self.e.port, self.e.pin, device=self.dev[0], token=self.dev[1])
        self.addCleanup(phone.close)
        return phone

    def announce(self, tid, name, data):
        a = self.e.phone(
            "POST",
            f"/v1/uploads/{tid}",
            {"name": name, "size": len(data), "sha256": sha(data)},
            device=self.dev,
        )
        self.assertEqual(a.status, 200, a)
        return a.json()

    def put(self, tid, offset, data, digest=None):
        return self.e.phone(
            "PUT",
            f"/v1/uploads/{tid}",
            data,
            device=self.dev,
            headers={"X-Offset": str(offset), "X-SHA256": digest or sha(data)},
        )

    def finish(self, tid):
        return self.e.phone("POST", f"/v1/uploads/{tid}/finish", device=self.dev)

    def upload(self, name, data):
        tid = new_id()
        self.announce(tid, name, data)
        for at in range(0, len(data), 8 * MiB):
            self.assertEqual(self.put(tid, at, data[at : at + 8 * MiB]).status, 200)
        f = self.finish(tid)
        self.assertEqual(f.status, 200, f)
        return f.json()

    def raw_put(self, tid, headers, body=None):
        """A PUT with exactly the given framing (no body sent unless given)."""
        conn = http.client.HTTPSConnection("127.0.0.1", self.e.port, context=tls_context(), timeout=30)
        try:
            conn.putrequest("PUT", f"/v1/uploads/{tid}")
            h = {"X-Device": self.dev[0], "Authorization": "Bearer " + self.dev[1]}
            h.update(headers)
            for k, v in h.items():
                conn.putheader(k, v)
            conn.endheaders()
            if body is not None:
                conn.send(body)
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def early(self, tid, offset, length, digest, device=None):
        """A chunk the engine refuses from its headers alone: only the headers are sent, since the
        answer comes before the body is read and the connection closes after it."""
        if device:
            saved, self.dev = self.dev, device
        try:
            status, _ = self.raw_put(
                tid, {"X-Offset": str(offset), "X-SHA256": digest, "Content-Length": str(length)}
            )
        finally:
            if device:
                self.dev = saved
        return status

    def offset_of(self, tid):
        return self.e.admin("GET", f"/admin/tasks/{tid}").json()["offset"]


class Uploads(UploadEngine):
    def check_published(self, task, name, data_sha):
        self.assertTrue(task["complete"])
        self.assertEqual(task["target"], name)
        path = os.path.join(self.e.inbox, name)
        self.assertEqual(file_sha(path), data_sha)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertFalse(os.path.exists(os.path.join(self.e.root, "partials", task["id"])))

    def test_twenty_mib_with_curl_and_with_the_simulator(self):
        data = os.urandom(20 * MiB + 3)
        src = os.path.join(self.tmp, "f.bin")
        with open(src, "wb") as f:
            f.write(data)
        tid = new_id()
        self.announce(tid, "f.bin", data)
        for at in range(0, len(data), 8 * MiB):
            piece = os.path.join(self.tmp, f"part{at}")
            with open(piece, "wb") as f:
                f.write(data[at : at + 8 * MiB])
            out = subprocess.run(
                [
                    "curl",
                    "-sk",
                    "--http1.1",
                    "-X",
                    "PUT",
                    "--data-binary",
                    "@" + piece,
                    "-H",
                    f"X-Device: {self.dev[0]}",
                    "-H",
                    f"Authorization: Bearer {self.dev[1]}",
                    "-H",
                    f"X-Offset: {at}",
                    "-H",
                    f"X-SHA256: {sha(data[at:at + 8 * MiB])}",
                    "-H",
                    "Content-Type: application/octet-stream",
                    "-w",
                    "\n%{http_code}",
                    f"https://127.0.0.1:{self.e.port}/v1/uploads/{tid}",
                ],
                capture_output=True,
                timeout=60,
                check=True,
            ).stdout.decode()
            self.assertTrue(out.endswith("\n200"), out)
        f = self.finish(tid)
        self.assertEqual(f.status, 200, f)
        self.check_published(f.json(), "f.bin", sha(data))

        result = self.phone_sim().send(src)
        self.check_published(result["task"], "f (2).bin", sha(data))
        self.assertGreater(result["throughput"], 0)

    def test_names_zero_bytes_and_untouched_inbox(self):
        os.makedirs(os.path.join(self.e.inbox, "keep", "inner"))
        with open(os.path.join(self.e.inbox, "keep", "inner", "x"), "w") as f:
            f.write("x")
        self.assertEqual(self.upload("x.tar.gz", b"1")["target"], "x.tar.gz")
        self.assertEqual(self.upload("x.tar.gz", b"2")["target"], "x.tar (2).gz")
        self.assertEqual(self.upload("keep", b"3")["target"], "keep (2)")
        empty = self.upload("empty.txt", b"")
        self.assertEqual(os.path.getsize(os.path.join(self.e.inbox, "empty.txt")), 0)
        self.assertTrue(empty["complete"])
        with open(os.path.join(self.e.inbox, "x.tar.gz"), "rb") as f:
            self.assertEqual(f.read(), b"1")
        self.assertEqual(
            sorted(os.listdir(self.e.inbox)), ["empty.txt", "keep", "keep (2)", "x.tar (2).gz", "x.tar.gz"]
        )
        self.assertEqual(os.listdir(os.path.join(self.e.inbox, "keep", "inner")), ["x"])

    def test_chunk_refusals(self):
        data = os.urandom(3 * MiB)
        tid = new_id()
        self.announce(tid, "c.bin", data)
        self.assertEqual(self.put(tid, 0, data[:MiB]).status, 200)
        cases = [
            ("wrong digest", lambda: self.put(tid, MiB, data[MiB : 2 * MiB], sha(b"x")), 422),
            ("gap", lambda: self.put(tid, 2 * MiB, data[2 * MiB :]), 409),
            ("overlap", lambda: self.put(tid, MiB // 2, data[MiB // 2 : MiB + MiB // 2]), 409),
            ("past the size", lambda: self.early(tid, 2 * MiB + 1, MiB, sha(b"x")), 400),
            ("negative offset", lambda: self.early(tid, -1, 10, sha(b"x")), 400),
            ("upper-case digest", lambda: self.early(tid, MiB, MiB, sha(b"x").upper()), 400),
            ("finish early", lambda: self.finish(tid).status, 409),
        ]
        for what, call, status in cases:
            with self.subTest(what):
                r = call()
                self.assertEqual(r if isinstance(r, int) else r.status, status, r)
                self.assertEqual(self.offset_of(tid), MiB)
        # Framing refused before any body is read.
        h = {"X-Offset": str(MiB), "X-SHA256": sha(b"x")}
        framings = [
            ("Content-Length 0", {"Content-Length": "0"}, b""),
            ("Content-Length 8388609", {"Content-Length": "8388609"}, None),
            ("chunked", {"Transfer-Encoding": "chunked"}, b"1\r\nx\r\n0\r\n\r\n"),
        ]
        for what, extra, body in framings:
            with self.subTest(what):
                status, _ = self.raw_put(tid, {**h, **extra}, body)
                self.assertEqual(status, 400)
        self.assertEqual(self.put(tid, 0, data[:MiB]).status, 200)  # a repeated chunk
        self.assertEqual(self.offset_of(tid), MiB)

        self.e.admin("POST", f"/admin/tasks/{tid}/control", {"action": "pause"})
        self.assertEqual(self.early(tid, MiB, MiB, sha(b"x")), 423)
        self.assertEqual(self.finish(tid).status, 423)
        self.e.admin("POST", f"/admin/tasks/{tid}/control", {"action": "cancel"})
        self.assertEqual(self.early(tid, MiB, MiB, sha(b"x")), 410)
        self.assertEqual(self.finish(tid).status, 410)
        self.assertEqual(self.early(tid, 0, 10, sha(b"x"), device=self.e.pair("Other")), 404)

    def test_body_cut_off_midway_is_cut_back_and_sent_again(self):
        """A phone that stops sending in the middle of a chunk: the pieces that arrived were written
        as they came, and are cut back before the refusal goes out; the chunk sent again is taken."""
        data = os.urandom(8 * MiB + 5)
        tid = new_id()
        self.announce(tid, "cut.bin", data)
        self.assertEqual(self.put(tid, 0, data[:MiB]).status, 200)
        chunk = data[MiB:]
        partial = os.path.join(self.e.root, "partials", tid)
        for sent in [3 * MiB + 17, len(chunk) - 1]:
            with self.subTest(sent=sent):
                conn = http.client.HTTPSConnection(
                    "127.0.0.1", self.e.port, context=tls_context(), timeout=30
                )
                try:
                    conn.putrequest("PUT", f"/v1/uploads/{tid}")
                    h = {"X-Device": self.dev[0], "Authorization": "Bearer " + self.dev[1]}
                    h.update(
                        {"X-Offset": str(MiB), "X-SHA256": sha(chunk), "Content-Length": str(len(chunk))}
                    )
                    for k, v in h.items():
                        conn.putheader(k, v)
                    conn.endheaders()
                    conn.send(chunk[:sent])
                    # The sending side ends (the engine reads the end of the stream) while the
                    # answer can still come back over TLS.
                    socket.socket.shutdown(conn.sock, socket.SHUT_WR)
                    self.assertEqual(conn.getresponse().status, 400)
                finally:
                    conn.close()
                self.assertEqual(os.path.getsize(partial), MiB)
                self.assertEqual(self.offset_of(tid), MiB)
        self.assertEqual(self.put(tid, MiB, chunk).status, 200)
        self.check_published(self.finish(tid).json(), "cut.bin", sha(data))


class CrossVolume(UploadEngine):
    def setUp(self):
        # /dev/shm, a tmpfs on every Debian machine, is another volume than the temporary folder.
        self.assertTrue(os.path.isdir("/dev/shm"), "no /dev/shm: this test needs a second volume")
        self.assertNotEqual(
            os.stat("/dev/shm").st_dev,
            os.stat(tempfile.gettempdir()).st_dev,
            "/dev/shm is on the temporary folder's volume: set TMPDIR elsewhere",
        )
        self.shm = tempfile.mkdtemp(prefix="ostrane-inbox-", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, self.shm, ignore_errors=True)
        self.inbox = os.path.join(self.shm, "inbox")
        super().setUp()

    def test_inbox_on_tmpfs_gets_a_copy(self):
        data = os.urandom(9 * MiB)
        t = self.upload("t.bin", data)
        path = os.path.join(self.inbox, "t.bin")
        self.assertEqual(file_sha(path), sha(data))
        self.assertEqual(os.stat(path).st_nlink, 1)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(os.listdir(self.inbox), ["t.bin"])
        self.assertFalse(os.path.exists(os.path.join(self.e.root, "partials", t["id"])))
        self.assertEqual(self.upload("t.bin", b"")["target"], "t (2).bin")


class FullDisk(UploadEngine):
    """The engine's root on a 6 MiB tmpfs. Mounting needs root, or a user and mount namespace of
    the test's own: CTest runs this class once more under `unshare -rm`."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root or a mount namespace (unshare -rm)")
        self.disk = tempfile.mkdtemp(prefix="ostrane-full-")
        self.addCleanup(os.rmdir, self.disk)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=6m,mode=0700", "tmpfs", self.disk], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", self.disk], check=True)
        super().setUp()

    def engine(self):
        return Engine(root=os.path.join(self.disk, "root")).start()

    def test_cancel_frees_the_partial_of_an_upload_that_filled_the_disk(self):
        for who in ("phone", "admin"):
            with self.subTest(who=who):
                data = os.urandom(8 * MiB)
                tid = new_id()
                self.announce(tid, "big.bin", data)
                self.assertEqual(self.put(tid, 0, data).status, 500)
                if who == "phone":
                    a = self.e.phone(
                        "POST", f"/v1/tasks/{tid}/control", {"action": "cancel"}, device=self.dev
                    )
                else:
                    a = self.e.admin("POST", f"/admin/tasks/{tid}/control", {"action": "cancel"})
                self.assertEqual(a.status, 200, a)
                self.assertEqual(a.json()["state"], "canceled")
                self.assertFalse(os.path.exists(os.path.join(self.e.root, "partials", tid)))
                # The space is back for the next upload.
                self.assertEqual(self.upload(f"{who}.bin", os.urandom(MiB))["target"], f"{who}.bin")


class CrashSafety(unittest.TestCase):
    """The engine killed with SIGKILL at random moments while uploads run: every chunk that was
    answered stays received, every upload resumes and completes, and no published file differs
    from its source."""

    KILLS = 24

    def test_sigkill_during_uploads(self):
        rng = random.Random(int.from_bytes(os.urandom(4), "big"))
        first = Engine().start()
        engines = [first]
        root, inbox = first.root, first.inbox
        dev = first.pair()
        phone = Phone("127.0.0.1", first.port, first.pin, device=dev[0], token=dev[1], timeout=30)
        sources = []
        for i in range(8):
            data = os.urandom(rng.randrange(1, 6 * MiB))
            sources.append({"id": new_id(), "name": f"u{i}.bin", "data": data, "acked": 0})
        current = first
        kills = 0
        try:
            while kills < self.KILLS:
                killer = threading.Timer(rng.uniform(0.02, 0.5), current.proc.kill)
                killer.start()
                try:
                    for s in sources:
                        self.step(phone, s, rng)
                except PhoneError:
                    pass
                killer.join()
                if current.proc.poll() is None:
                    current.proc.kill()
                current.proc.wait()
                kills += 1
                self.check_inbox(inbox, sources)
                current = Engine(root=root, inbox=inbox).start()
                engines.append(current)
                phone.port, phone.pin = current.port, current.pin
                phone.close()
            for s in sources:
                while not s.get("done"):
                    self.step(phone, s, rng)
            self.check_inbox(inbox, sources, complete=True)
        finally:
            phone.close()
            for e in engines:
                if e.proc is not None and e.proc.poll() is None:
                    e.proc.kill()
            for e in reversed(engines):  # the first holds the folders of all
                e.cleanup()

    def step(self, phone, s, rng):
        """One round of an upload: announce (resuming at the recorded offset), a few chunks,
        finish when everything arrived."""
        data = s["data"]
        task = phone.announce(s["id"], s["name"], len(data), sha(data))
        # Every chunk the engine answered before a kill is still counted.
        self.assertGreaterEqual(task["offset"], s["acked"], s["name"])
        if task["complete"]:
            s["done"] = True
            s["target"] = task["target"]
            return
        offset = task["offset"]
        chunk = rng.choice([64 * 1024, 512 * 1024, MiB])
        for _ in range(rng.randrange(1, 4)):
            if offset >= len(data):
                break
            task = phone.put_chunk(s["id"], offset, data[offset : offset + chunk])
            offset = task["offset"]
            s["acked"] = offset
        if offset >= len(data):
            task = phone.finish(s["id"])
            s["done"] = True
            s["target"] = task["target"]

    def check_inbox(self, inbox, sources, complete=False):
        by_sha = {sha(s["data"]): s for s in sources}
        names = sorted(os.listdir(inbox))
        for name in names:
            self.assertFalse(name.startswith(".ostrane-copy-"), name)
            with open(os.path.join(inbox, name), "rb") as f:
                got = sha(f.read())
            self.assertIn(got, by_sha, f"{name} differs from every source")
            self.assertEqual(by_sha[got]["name"], name, "published under a second name")
        if complete:
            self.assertEqual(names, sorted(s["name"] for s in sources))
            for s in sources:
                self.assertEqual(s["target"], s["name"])


if __name__ == "__main__":
    unittest.main()
