"""The engine process: command line, start-up line, files, listeners, lock, lifeline."""
import base64
import json
import os
import re
import socket
import ssl
import signal
import stat
import subprocess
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
