"""Pinned TLS, error reporting, start-up line and state file of the phone simulator."""

import contextlib
import gc
import io
import json
import os
import socket
import stat
import struct
import threading
import time
import unittest
import warnings
from unittest import mock

from tests.tools.fake_engine import FakeEngine, temp_dir
from tools.phone_sim import Phone, PhoneError, Startup
from tools.phone_sim.cli import main
from tools.phone_sim.transport import Channel, PinnedConnection

DEVICE = "a" * 32
TOKEN = "b" * 64


def ok(req, m):
    return 200, {}, b""


class PinnedTLSTest(unittest.TestCase):
    def engine(self, **kw):
        e = FakeEngine(
            [("HEAD", "/v1/link", ok), ("GET", "/v1/tasks", lambda r, m: (423, {}, {"error": "文件已暂停"}))], **kw
        )
        self.addCleanup(e.close)
        return e

    def phone(self, engine, pin=None):
        p = Phone("127.0.0.1", engine.port, pin or engine.pin, device=DEVICE, token=TOKEN)
        self.addCleanup(p.close)
        return p

    def test_matching_pin_connects_and_reuses_the_connection(self):
        e = self.engine()
        p = self.phone(e)
        self.assertEqual(p.link(), 200)
        self.assertEqual(p.link(), 200)
        self.assertEqual(e.connections, 1)
        req = e.seen("HEAD")[0]
        self.assertEqual(req.headers["X-Device"], DEVICE)
        self.assertEqual(req.headers["Authorization"], "Bearer " + TOKEN)

    def test_close_reaches_a_connection_reopened_after_an_earlier_close(self):
        e = self.engine()
        ch = Channel("127.0.0.1", e.port, e.pin, timeout=10)
        self.addCleanup(ch.close)
        self.assertEqual(ch.send("HEAD", "/v1/link").status, 200)
        ch.close()
        self.assertEqual(ch.send("HEAD", "/v1/link").status, 200)
        conn = ch._local.conn
        self.assertIsNotNone(conn.sock)
        ch.close()
        self.assertIsNone(conn.sock)
        self.assertEqual(e.connections, 2)

    def test_server_reset_before_the_handshake_leaves_no_socket_open(self):
        with socket.socket() as server:
            server.bind(("127.0.0.1", 0))
            server.listen()
            port = server.getsockname()[1]

            def reset():
                c, _ = server.accept()
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c.close()

            resetter = threading.Thread(target=reset)
            resetter.start()
            connect = socket.create_connection

            def connect_then_wait_for_the_reset(*args, **kw):
                s = connect(*args, **kw)
                resetter.join(5)
                time.sleep(0.1)
                return s

            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always", ResourceWarning)
                with mock.patch.object(socket, "create_connection", connect_then_wait_for_the_reset):
                    with self.assertRaises(OSError):
                        PinnedConnection("127.0.0.1", port, "0" * 64, 5).connect()
                gc.collect()
            self.assertEqual([str(w.message) for w in caught if w.category is ResourceWarning], [])

    def test_refused_before_any_request_is_sent(self):
        def near(pin):  # the real pin with its last digit changed
            return pin[:-1] + ("1" if pin[-1] == "0" else "0")

        cases = [
            ("unrelated pin", False, lambda pin: "0" * 64, "pin mismatch"),
            ("one digit off", False, near, "pin mismatch"),
            ("TLS 1.2 server", True, lambda pin: pin, "TLS"),
        ]
        for name, tls12, pin_of, text in cases:
            with self.subTest(name):
                e = self.engine(tls12_only=tls12)
                with self.assertRaises(PhoneError) as cm:
                    self.phone(e, pin_of(e.pin)).link()
                self.assertEqual(cm.exception.status, 0)
                self.assertIn(text, cm.exception.text)
                self.assertEqual(e.seen(), [], "no request may reach a server that failed the check")

    def test_http_errors_and_unreachable_engine(self):
        e = self.engine()
        with self.assertRaises(PhoneError) as cm:
            self.phone(e).tasks()
        self.assertEqual((cm.exception.status, cm.exception.text), (423, "文件已暂停"))
        with self.assertRaises(PhoneError) as cm:
            self.phone(e).request("GET", "/nowhere")
        self.assertEqual((cm.exception.status, cm.exception.text), (404, "404 page not found"))

        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        p = Phone("127.0.0.1", port, e.pin, device=DEVICE, token=TOKEN)
        self.addCleanup(p.close)
        with self.assertRaises(PhoneError) as cm:
            p.link()
        self.assertEqual(cm.exception.status, 0)

    def test_cli_prints_status_and_text(self):
        e = self.engine()
        state = os.path.join(temp_dir(self), "state.json")
        self.phone(e).save_state(state)
        err = io.StringIO()
        with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
            rc = main(["tasks", "--state", state])
        self.assertEqual(rc, 1)
        self.assertEqual(err.getvalue().strip(), "error: 423 文件已暂停")


class StartupAndStateTest(unittest.TestCase):
    LINE = '{"adminPort":4001,"adminToken":"%s","pin":"%s","port":4002,"usbPort":4003}' % ("c" * 64, "d" * 64)

    def test_startup_line_from_text_and_file(self):
        path = os.path.join(temp_dir(self), "startup")
        with open(path, "w") as f:
            f.write(self.LINE + "\n")
        for source in (self.LINE, path):
            s = Startup.load(source)
            self.assertEqual((s.admin_port, s.port, s.usb_port, s.pin), (4001, 4002, 4003, "d" * 64))
        for bad in ('{"adminPort":1}', "{not json"):
            with self.assertRaises(PhoneError):
                Startup.load(bad)

    def test_state_round_trip_is_owner_only(self):
        path = os.path.join(temp_dir(self), "state.json")
        p = Phone.from_startup(
            Startup.load(self.LINE),
            device=DEVICE,
            token=TOKEN,
            name="Pixel 8",
            pairing_key="e" * 64,
            usb=True,
        )
        p.save_state(path)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        q = Phone.load_state(path)
        self.assertEqual(q.state(), p.state())
        self.assertEqual(q.channel().port, 4003, "a USB-paired phone talks to the USB listener")
        with open(path) as f:
            self.assertEqual(json.load(f)["token"], TOKEN)


if __name__ == "__main__":
    unittest.main()
