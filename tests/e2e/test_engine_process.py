"""The engine process: command line, start-up line, files, listeners, lock, lifeline."""
import base64
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import signal
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from harness import ENGINE, Engine, scaled, tls_context


class CommandLine(unittest.TestCase):
    def run_engine(self, args):
        return subprocess.run([ENGINE] + args, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)

    def test_exit_statuses(self):
        cases = [
            ([], 1, "--root and --inbox are required"),
            (["--root", "/tmp/x"], 1, "--root and --inbox are required"),
            (["--bogus"], 2, "flag provided but not defined"),
            (["--root"], 2, "flag needs an argument"),
            (["-h"], 0, "file transfer address"),
            (["-help"], 0, "Application Support directory"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                r = self.run_engine(args)
                self.assertEqual(r.returncode, status)
                self.assertIn(text, r.stderr.decode())
                self.assertEqual(r.stdout, b"")


class Startup(unittest.TestCase):
    def setUp(self):
        self.e = Engine().start()

    def tearDown(self):
        self.e.cleanup()

    def test_startup_line_and_files(self):
        line = self.e.line.decode()
        self.assertRegex(
            line,
            r'^\{"adminPort":\d+,"adminToken":"[0-9a-f]{64}","pin":"[0-9a-f]{64}",'
            r'"port":[1-9]\d*,"usbPort":\d+\}\n$',
        )
        for d in ("", "tasks", "partials", "offer-batches"):
            mode = stat.S_IMODE(os.stat(os.path.join(self.e.root, d)).st_mode)
            self.assertEqual(mode, 0o700, d)
        self.assertEqual(stat.S_IMODE(os.stat(self.e.inbox).st_mode), 0o700)
        for f in ("engine.lock", "identity.json"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.e.root, f)).st_mode), 0o600, f)
        with open(os.path.join(self.e.root, "identity.json")) as f:
            ident = json.load(f)
        self.assertEqual(list(ident), ["Cert", "Key"])
        import hashlib

        self.assertEqual(hashlib.sha256(base64.b64decode(ident["Cert"])).hexdigest(), self.e.pin)
        spools = [n for n in os.listdir(self.e.root) if n.startswith(".finder-spool-")]
        self.assertEqual(len(spools), 1)

    def test_pin_on_both_tls_listeners_and_tls12_refused(self):
        self.assertEqual(self.e.peer_certificate_sha256(), self.e.pin)
        self.assertEqual(self.e.peer_certificate_sha256(usb=True), self.e.pin)
        for port in (self.e.port, self.e.usb_port):
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
            with socket.create_connection(("127.0.0.1", port), timeout=scaled(10)) as raw:
                with self.assertRaises(ssl.SSLError):
                    ctx.wrap_socket(raw).close()

    def test_certificate_fields(self):
        der = None
        with socket.create_connection(("127.0.0.1", self.e.port), timeout=scaled(10)) as raw:
            with tls_context().wrap_socket(raw) as s:
                der = s.getpeercert(binary_form=True)
        text = subprocess.run(
            ["openssl", "x509", "-inform", "DER", "-noout", "-text"],
            input=der,
            capture_output=True,
            check=True,
        ).stdout.decode()
        self.assertIn("Subject: CN = Ostrane", text)
        self.assertIn("Issuer: CN = Ostrane", text)
        self.assertIn("ecdsa-with-SHA256", text)
        self.assertIn("prime256v1", text)
        self.assertIn("Digital Signature", text)
        self.assertIn("TLS Web Server Authentication", text)
        self.assertNotIn("Subject Alternative Name", text)
        self.assertNotIn("Basic Constraints", text)

    def test_admin_bearer_and_router_answers(self):
        for token in (
            None,
            "bearer " + self.e.token,
            "Bearer " + self.e.token[:-1] + ("1" if self.e.token[-1] == "0" else "0"),
        ):
            with self.subTest(token=token):
                a = self.e.admin("GET", "/admin/state", token=token or False)
                self.assertEqual(a.status, 401)
                self.assertEqual(a.header("cache-control"), "no-store")
                self.assertEqual(a.body, b"")
                self.assertIsNone(a.header("content-type"))
        a = self.e.admin("GET", "/admin/nope")
        self.assertEqual((a.status, a.body), (404, b"404 page not found\n"))
        self.assertEqual(a.header("cache-control"), "no-store")
        a = self.e.admin("DELETE", "/admin/state")
        self.assertEqual(a.status, 405)
        self.assertIn("GET", a.header("allow"))
        for usb in (False, True):
            a = self.e.phone("GET", "/v1/nope", usb=usb)
            self.assertEqual((a.status, a.body), (404, b"404 page not found\n"))
            self.assertEqual(a.header("content-type"), "text/plain; charset=utf-8")
            self.assertEqual(a.header("cache-control"), "no-store")

    def test_phone_header_limit(self):
        a = self.e.phone("GET", "/v1/nope", headers={"X-Big": "a" * 9000})
        self.assertEqual(a.status, 431)

    def test_second_engine_refused_and_first_keeps_serving(self):
        second = Engine(root=self.e.root, inbox=self.e.inbox)
        try:
            second.start(expect_line=False)
            status, err = second.stop()
            self.assertEqual(status, 1)
            self.assertIn("Ostrane: 另一岚舟进程正在运行", err)
        finally:
            second.cleanup()
        self.assertEqual(self.e.admin("GET", "/admin/state").status, 200)
        self.assertTrue(os.path.exists(os.path.join(self.e.root, "engine.lock")))
        # The refused engine left the running one's spool alone.
        self.assertEqual(len([n for n in os.listdir(self.e.root) if n.startswith(".finder-spool-")]), 1)

    def test_leftovers_of_an_unclean_end_removed_at_start(self):
        status, err = self.e.stop()
        self.assertEqual(status, 0, err)
        root = self.e.root
        outside = os.path.join(self.e.tmp, "outside")
        os.makedirs(os.path.join(outside, "kept"))
        os.makedirs(os.path.join(root, ".finder-spool-0123abcd", "deep"))
        with open(os.path.join(root, ".finder-spool-0123abcd", "deep", "staged"), "w") as f:
            f.write("x")
        os.symlink(outside, os.path.join(root, ".finder-spool-link"))
        for name in (".writing-123", ".writing-5", "notes.writing-1", ".writingx"):
            with open(os.path.join(root, name), "w") as f:
                f.write("{")
        again = Engine(root=root, inbox=self.e.inbox).start()
        try:
            names = sorted(os.listdir(root))
            spools = [n for n in names if n.startswith(".finder-spool-")]
            self.assertEqual(len(spools), 1)
            self.assertNotIn(spools[0], (".finder-spool-0123abcd", ".finder-spool-link"))
            self.assertFalse([n for n in names if n.startswith(".writing-")])
            self.assertIn("notes.writing-1", names)
            self.assertIn(".writingx", names)
            self.assertTrue(os.path.isdir(os.path.join(outside, "kept")))
        finally:
            again.stop()

    def test_temporaries_left_in_task_folders_removed_at_start(self):
        status, err = self.e.stop()
        self.assertEqual(status, 0, err)
        tasks = os.path.join(self.e.root, "tasks")
        tid = "0123456789abcdef0123456789abcdef"
        folder = os.path.join(tasks, tid)
        os.makedirs(folder)
        outside = os.path.join(self.e.tmp, "outside")
        os.makedirs(outside)
        # What a stop between writing a record and renaming it leaves, and what must stay (other
        # names, a folder or a link of that name, anything outside a task folder).
        removed = (".writing-123", ".writing-18446744073709551615")
        kept = ("task.json", "source", ".writing-", ".writing-12x", "x.writing-1", ".writingx")
        for name in removed + kept + (".writing-1",):
            with open(os.path.join(folder if name != ".writing-1" else outside, name), "w") as f:
                f.write("{")
        os.makedirs(os.path.join(folder, ".writing-77"))
        os.symlink(os.path.join(outside, ".writing-1"), os.path.join(folder, ".writing-9"))
        os.makedirs(os.path.join(tasks, "not-a-task"))
        with open(os.path.join(tasks, "not-a-task", ".writing-5"), "w") as f:
            f.write("{")
        os.symlink(outside, os.path.join(tasks, "fedcba9876543210fedcba9876543210"))
        again = Engine(root=self.e.root, inbox=self.e.inbox).start()
        try:
            self.assertEqual(sorted(os.listdir(folder)), sorted(kept + (".writing-77", ".writing-9")))
            self.assertTrue(os.path.exists(os.path.join(outside, ".writing-1")))
            self.assertTrue(os.path.exists(os.path.join(tasks, "not-a-task", ".writing-5")))
        finally:
            status, err = again.stop()
        self.assertEqual(status, 0, err)

    def test_lifeline_end_stops_cleanly_and_pin_survives_restart(self):
        pin, token = self.e.pin, self.e.token
        status, err = self.e.stop()
        self.assertEqual(status, 0, err)
        self.assertFalse([n for n in os.listdir(self.e.root) if n.startswith(".finder-spool-")])
        again = Engine(root=self.e.root, inbox=self.e.inbox).start()
        try:
            self.assertEqual(again.pin, pin)
            self.assertNotEqual(again.token, token)
            self.assertEqual(again.admin("GET", "/admin/state", token="Bearer " + token).status, 401)
        finally:
            again.stop()


def exchange(port, data, tls, timeout=10):
    """Sends data on a fresh connection and reads until the engine closes it or the time is up."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=scaled(timeout))
    conn = tls_context().wrap_socket(raw) if tls else raw
    got = b""
    try:
        conn.sendall(data)
        while True:
            part = conn.recv(65536)
            if not part:
                break
            got += part
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()
    return got


class HostileRequests(unittest.TestCase):
    """Requests without credentials that once ended the engine or grew it without bound."""

    def setUp(self):
        self.e = Engine().start()

    def tearDown(self):
        self.e.cleanup()

    def listeners(self):
        return (
            ("phone", self.e.port, True),
            ("usb", self.e.usb_port, True),
            ("admin", self.e.admin_port, False),
        )

    def assert_serving(self):
        self.assertIsNone(self.e.proc.poll(), "the engine ended")
        self.assertEqual(self.e.admin("GET", "/admin/state").status, 200)

    def test_fields_of_64_kib_end_only_their_connection(self):
        upload = (
            b"POST /v1/uploads/" + b"a" * 32 + b" HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        )
        trailer = upload + b"1\r\nx\r\n0\r\nX-T: " + b"a" * 70000 + b"\r\n\r\n"
        header = b"GET /admin/state HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n"
        cases = [(name, trailer, b"HTTP/1.1 401 ") for name in ("phone", "usb", "admin")]
        cases.append(("admin", header, b"HTTP/1.1 431 "))
        for name, request, status in cases:
            with self.subTest(listener=name, status=status):
                # Each case on an engine of its own, so that one that ends shows on every listener.
                if self.e.proc.poll() is not None:
                    self.e.cleanup()
                    self.e = Engine().start()
                port, tls = {n: (p, t) for n, p, t in self.listeners()}[name]
                for _ in range(2):  # the same request again, on a fresh connection
                    got = exchange(port, request, tls)
                    self.assertTrue(got.startswith(status), got[:200])
                    self.assert_serving()

    def test_endless_trailer_is_cut_off(self):
        field = b"X-F: " + b"f" * 994 + b"\r\n"
        for name, port, tls in self.listeners():
            with self.subTest(name):
                raw = socket.create_connection(("127.0.0.1", port), timeout=scaled(10))
                conn = tls_context().wrap_socket(raw) if tls else raw
                sent = 0
                try:
                    conn.sendall(
                        b"POST /v1/uploads/" + b"a" * 32 + b" HTTP/1.1\r\nHost: x\r\n"
                        b"Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n"
                    )
                    while sent < 96 * 1024 * 1024:
                        conn.sendall(field * 64)
                        sent += len(field) * 64
                except (OSError, ssl.SSLError):
                    pass
                finally:
                    conn.close()
                # The engine drops what comes while it closes (16 MiB at most); sockets hold a few more.
                self.assertLess(sent, 48 * 1024 * 1024)
                with open(f"/proc/{self.e.proc.pid}/status") as f:
                    rss = int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) * 1024
                self.assertLess(rss, 256 * 1024 * 1024)
                self.assert_serving()


class Stopping(unittest.TestCase):
    def test_end_of_input_while_clients_poll_exits_cleanly(self):
        """The lifeline ends while admin and phone clients keep sending requests."""

        def admin_poller(e, stop):
            while not stop.is_set():
                conn = http.client.HTTPConnection("127.0.0.1", e.admin_port, timeout=scaled(5))
                try:
                    while not stop.is_set():
                        conn.request("GET", "/admin/state", headers={"Authorization": "Bearer " + e.token})
                        conn.getresponse().read()
                except (OSError, http.client.HTTPException):
                    return
                finally:
                    conn.close()

        def phone_poller(e, stop):
            while not stop.is_set():
                conn = http.client.HTTPSConnection(
                    "127.0.0.1", e.port, context=tls_context(), timeout=scaled(5)
                )
                try:
                    while not stop.is_set():
                        conn.request("GET", "/v1/tasks")
                        conn.getresponse().read()
                except (OSError, http.client.HTTPException):
                    return
                finally:
                    conn.close()

        for round in range(3):
            with self.subTest(round=round):
                e = Engine().start()
                stop = threading.Event()
                pollers = [threading.Thread(target=admin_poller, args=(e, stop)) for _ in range(6)]
                pollers += [threading.Thread(target=phone_poller, args=(e, stop)) for _ in range(6)]
                try:
                    for t in pollers:
                        t.start()
                    time.sleep(0.5)
                    status, err = e.stop(timeout=scaled(20))
                finally:
                    stop.set()
                    for t in pollers:
                        t.join()
                    e.cleanup()
                self.assertEqual(status, 0, err)
                self.assertEqual(err, "")

    def test_end_of_input_during_downloads_leaves_no_temporary_record(self):
        """Confirmed downloads write the record of the next confirmation ahead; an end in the
        middle of them leaves none of those records behind."""
        mac = tempfile.mkdtemp(prefix="ostrane-mac-")
        self.addCleanup(shutil.rmtree, mac, True)
        path = os.path.join(mac, "big.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(48 * 1024 * 1024))
        piece = 8 * 1024 * 1024

        def downloader(e, dev, tid, first, stop):
            conn = http.client.HTTPSConnection("127.0.0.1", e.port, context=tls_context(), timeout=scaled(10))
            headers = {"X-Device": dev[0], "Authorization": "Bearer " + dev[1]}
            offset = first
            try:
                while not stop.is_set():
                    headers["X-Confirmed-Offset"] = str(offset)
                    conn.request("GET", f"/v1/downloads/{tid}?offset={offset}", headers=headers)
                    conn.getresponse().read()
                    offset = (offset + piece) % (5 * piece)
            except (OSError, http.client.HTTPException):
                pass
            finally:
                conn.close()

        for round in range(6):
            with self.subTest(round=round):
                e = Engine().start()
                self.addCleanup(e.cleanup)
                dev = e.pair()
                tid = e.admin("POST", "/admin/offer", {"device": dev[0], "path": path}).json()["id"]
                stop = threading.Event()
                loaders = [
                    threading.Thread(target=downloader, args=(e, dev, tid, k * piece, stop)) for k in range(4)
                ]
                try:
                    for t in loaders:
                        t.start()
                    time.sleep(0.3 + 0.1 * round)
                    status, err = e.stop(timeout=scaled(20))
                finally:
                    stop.set()
                    for t in loaders:
                        t.join()
                self.assertEqual(status, 0, err)
                folder = os.path.join(e.root, "tasks", tid)
                self.assertEqual(sorted(os.listdir(folder)), ["destination.json", "source", "task.json"])


class StopSignals(unittest.TestCase):
    def test_sigint_and_sigterm_stop_like_end_of_input(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                e = Engine()
                try:
                    e.start()
                    # A staged write in the spool must go with it.
                    spools = [n for n in os.listdir(e.root) if n.startswith(".finder-spool-")]
                    self.assertEqual(len(spools), 1)
                    with open(os.path.join(e.root, spools[0], "staged"), "wb") as f:
                        f.write(b"x" * 1000)
                    # An open connection does not hold the end up.
                    with socket.create_connection(("127.0.0.1", e.port), timeout=scaled(10)):
                        e.proc.send_signal(sig)
                        self.assertEqual(e.proc.wait(timeout=10), 0)
                    self.assertEqual(e.proc.stdout.read(), b"")
                    status, err = e.stop()
                    self.assertEqual((status, err), (0, ""))
                    self.assertEqual(sorted(n for n in os.listdir(e.root) if n.startswith(".")), [])
                    # The lock was released: the next start works.
                    again = Engine(root=e.root, inbox=e.inbox).start()
                    self.assertEqual(again.stop()[0], 0)
                finally:
                    e.cleanup()


class StartupFailures(unittest.TestCase):
    def test_busy_port_leaves_nothing(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            e = Engine(listen=f"127.0.0.1:{port}")
            try:
                e.start(expect_line=False)
                status, err = e.stop()
                self.assertEqual(status, 1)
                self.assertTrue(err.startswith("Ostrane: "), err)
                self.assertFalse([n for n in os.listdir(e.root) if n.startswith(".finder-spool-")])
                # The lock was released: a normal start now works.
                ok = Engine(root=e.root, inbox=e.inbox).start()
                ok.stop()
            finally:
                e.cleanup()

    def test_stdin_already_closed(self):
        e = Engine()
        try:
            r = subprocess.run(
                [ENGINE, "--root", e.root, "--inbox", e.inbox, "--listen", "127.0.0.1:0"],
                stdin=subprocess.DEVNULL,
                capture_output=True,
                timeout=30,
            )
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(len(r.stdout.splitlines()), 1)
        finally:
            e.cleanup()

    def test_bad_identity_stops_start(self):
        made = []
        for _ in range(2):
            e = Engine().start()
            e.stop()
            with open(os.path.join(e.root, "identity.json")) as f:
                made.append(json.load(f))
            e.cleanup()
        garbage = base64.b64encode(b"not a certificate").decode()
        for content in (
            "{}\n",
            "not json",
            '{"Cert":"@@","Key":"@@"}',
            json.dumps({"Cert": made[0]["Cert"], "Key": made[1]["Key"]}),
            json.dumps({"Cert": garbage, "Key": made[0]["Key"]}),
        ):
            with self.subTest(content=content[:40]):
                e = Engine()
                try:
                    os.makedirs(e.root)
                    path = os.path.join(e.root, "identity.json")
                    with open(path, "w") as f:
                        f.write(content)
                    e.start(expect_line=False)
                    out = e.proc.stdout.read()
                    status, err = e.stop()
                    self.assertEqual(status, 1)
                    self.assertEqual(out, b"")
                    self.assertTrue(err.startswith("Ostrane: "), err)
                    with open(path) as f:
                        self.assertEqual(f.read(), content)
                finally:
                    e.cleanup()

    def test_damaged_devices_json_stops_start(self):
        e = Engine()
        try:
            os.makedirs(e.root)
            with open(os.path.join(e.root, "devices.json"), "w") as f:
                f.write("{")
            e.start(expect_line=False)
            status, err = e.stop()
            self.assertEqual(status, 1)
            self.assertTrue(err.startswith("Ostrane: "), err)
        finally:
            e.cleanup()


if __name__ == "__main__":
    unittest.main()
