"""A scripted stand-in for the engine's phone listener: HTTP/1.1 over TLS with a self-signed
certificate made by the openssl command, routes supplied by each test, every request recorded."""

import atexit
import hashlib
import http.server
import json
import os
import re
import shutil
import ssl
import subprocess
import tempfile
import threading

_CERT_DIR = None


def certificate():
    """(cert path, key path, pin) of one self-signed P-256 certificate shared by the tests."""
    global _CERT_DIR
    if _CERT_DIR is None:
        _CERT_DIR = tempfile.mkdtemp(prefix="phone-sim-cert-")
        atexit.register(shutil.rmtree, _CERT_DIR, True)
        subprocess.run(
            [
                "openssl",
                "req",
                "-x509",
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:P-256",
                "-nodes",
                "-days",
                "1",
                "-subj",
                "/CN=ostrane-test",
                "-keyout",
                os.path.join(_CERT_DIR, "key.pem"),
                "-out",
                os.path.join(_CERT_DIR, "cert.pem"),
            ],
            check=True,
            capture_output=True,
        )
    cert, key = os.path.join(_CERT_DIR, "cert.pem"), os.path.join(_CERT_DIR, "key.pem")
    with open(cert) as f:
        pin = hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()
    return cert, key, pin


class Request:
    def __init__(self, method, path, headers, body):
        self.method, self.path, self.headers, self.body = method, path, headers, body

    def json(self):
        return json.loads(self.body)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _serve(self):
        n = int(self.headers.get("Content-Length") or 0)
        req = Request(self.command, self.path, self.headers, self.rfile.read(n))
        engine = self.server.engine
        with engine.lock:
            engine.requests.append(req)
        status, headers, body = engine.dispatch(req)
        if not isinstance(body, (bytes, bytearray)):
            body = (json.dumps(body, ensure_ascii=False) + "\n").encode()
            headers = {"Content-Type": "application/json", **headers}
        if status == 304 or self.command == "HEAD":
            body = b"" if status == 304 else body
        self.send_response(status)
        self.send_header("Cache-Control", "no-store")
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = _serve


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def finish_request(self, sock, addr):
        # The handshake runs on the connection's own thread, so a refused client hurts no one.
        try:
            tls = self.context.wrap_socket(sock, server_side=True)
        except (ssl.SSLError, OSError):
            sock.close()
            return
        with self.engine.lock:
            self.engine.connections += 1
        try:
            super().finish_request(tls, addr)
        finally:
            tls.close()

    def handle_error(self, request, client_address):
        pass


class FakeEngine:
    """routes: list of (method, path regex, function(request, match) -> (status, headers, body));
    a body that is not bytes is sent as JSON. Unmatched requests get 404."""

    def __init__(self, routes=(), tls12_only=False):
        cert, key, self.pin = certificate()
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        if tls12_only:
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        self.routes = [(m, re.compile(p + r"\Z"), f) for m, p, f in routes]
        self.requests = []
        self.connections = 0
        self.lock = threading.Lock()
        self.server = _Server(("127.0.0.1", 0), _Handler)
        self.server.context, self.server.engine = ctx, self
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def dispatch(self, req):
        path = req.path.split("?")[0]
        for method, pattern, fn in self.routes:
            m = pattern.match(path)
            if m and method == req.method:
                return fn(req, m)
        return 404, {}, b"404 page not found\n"

    def seen(self, method=None, prefix=""):
        with self.lock:
            return [
                r
                for r in self.requests
                if (method is None or r.method == method) and r.path.startswith(prefix)
            ]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def temp_dir(test):
    d = tempfile.mkdtemp(prefix="phone-sim-test-")
    test.addCleanup(shutil.rmtree, d, True)
    return d
