"""Starts the real ostrane-engine for end-to-end tests and talks to it over loopback.

The engine binary comes from $OSTRANE_ENGINE (set by CTest) or the default build folder.
"""
import hashlib
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)
# Waits stretch on a slow machine (the sanitizer run sets 3); what the tests check is unchanged.
TIME_SCALE = float(os.environ.get("OSTRANE_TEST_TIME_SCALE", "1"))


def scaled(seconds):
    return seconds * TIME_SCALE


ENGINE = os.environ.get(
    "OSTRANE_ENGINE", os.path.join(ROOT, "build", "Ostrane.app", "Contents", "bin", "ostrane-engine")
)


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case names
        self.body = body

    def json(self):
        return json.loads(self.body)

    def header(self, name):
        return self.headers.get(name.lower())

    def __repr__(self):
        return f"Answer({self.status}, {self.body[:200]!r})"


def _answer(resp):
    body = resp.read()
    headers = {}
    for k, v in resp.getheaders():
        headers.setdefault(k.lower(), v)
    return Answer(resp.status, headers, body)


HTTP2 = os.environ.get("OSTRANE_HTTP") == "2"


# Under the sanitizers on a busy machine the engine now and then resets a fresh connection in its
# TLS handshake, right after a chunk it refused from its headers (its cause is not known yet).
# Nothing of the request has been sent then, so the request is made once more on a new
# connection, as the phone app does; a second reset fails the test.
HANDSHAKE_RESETS = (ConnectionResetError, ssl.SSLEOFError)


def connect(conn):
    """Opens conn's connection, once more after a reset in the handshake."""
    try:
        conn.connect()
    except HANDSHAKE_RESETS:
        conn.close()
        conn.connect()


def curl_http2(method, url, headers, data, timeout):
    """One request over HTTP/2 with curl (ALPN h2 required); the answer as an Answer."""
    if isinstance(data, str):
        data = data.encode()
    out = tempfile.NamedTemporaryFile(delete=False)
    out.close()
    args = [
        "curl",
        "-sk",
        "--http2",
        "--tlsv1.3",
        "-o",
        out.name,
        "-D",
        "-",
        "-X",
        method,
        "--max-time",
        str(timeout),
        "-w",
        "%{http_version}\n",
    ]
    if method == "HEAD":
        args[args.index("-X") : args.index("-X") + 2] = ["-I"]
    for k, v in headers.items():
        args += ["-H", f"{k}: {v}"]
    if data is not None:
        args += ["--data-binary", "@-"]
        if "Content-Type" not in headers:
            args += ["-H", "Content-Type:"]
    try:
        for attempt in range(2):
            r = subprocess.run(args + [url], input=data, capture_output=True, timeout=timeout + 5)
            # 35: the TLS handshake failed, before anything of the request was sent (see
            # HANDSHAKE_RESETS): asked once more on a new connection, as a phone does.
            if r.returncode != 35 or attempt:
                break
        with open(out.name, "rb") as f:
            body = f.read()
    finally:
        os.unlink(out.name)
    text = r.stdout.decode("latin-1")
    if r.returncode != 0 or not text.startswith("HTTP/2"):
        raise ConnectionError(
            f"curl failed ({r.returncode}): {r.stderr.decode(errors='replace')} {text[:200]}"
        )
    head, _, version = text.rpartition("\r\n\r\n")
    if version.strip() != "2":
        raise ConnectionError("not HTTP/2: " + version)
    lines = head.split("\r\n")
    status = int(lines[0].split()[1])
    hdrs = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            hdrs.setdefault(k.strip().lower(), v.strip())
    return Answer(status, hdrs, body)


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    return ctx


class Engine:
    """One engine process with its own temporary root and inbox."""

    def __init__(self, root=None, inbox=None, listen="127.0.0.1:0", args=None, env=None):
        self._tmp = None
        self.root = root or os.path.join(self.tmp, "root")
        self.inbox = inbox or os.path.join(self.tmp, "inbox")
        self.listen = listen
        self.args = args
        self.env = env
        self.proc = None
        self.startup = None

    @property
    def tmp(self):
        """This engine's temporary folder, made on first use (an engine given its root and inbox
        may never need one); cleanup removes it."""
        if self._tmp is None:
            self._tmp = tempfile.mkdtemp(prefix="ostrane-e2e-")
        return self._tmp

    def start(self, expect_line=True):
        args = (
            self.args
            if self.args is not None
            else ["--root", self.root, "--inbox", self.inbox, "--listen", self.listen]
        )
        env = dict(os.environ)
        env.update(self.env or {})
        self.proc = subprocess.Popen(
            [ENGINE] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env
        )
        if expect_line:
            line = self.proc.stdout.readline()
            if not line:
                err = self.proc.stderr.read().decode(errors="replace")
                raise RuntimeError(f"engine did not start: {err}")
            self.line = line
            self.startup = json.loads(line)
        return self

    @property
    def admin_port(self):
        return self.startup["adminPort"]

    @property
    def token(self):
        return self.startup["adminToken"]

    @property
    def port(self):
        return self.startup["port"]

    @property
    def usb_port(self):
        return self.startup["usbPort"]

    @property
    def pin(self):
        return self.startup["pin"]

    def stop(self, timeout=10):
        """Closes the lifeline; returns the exit status and standard error."""
        if self.proc is None:
            return None, ""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        err = self.proc.stderr.read().decode(errors="replace")
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.proc = None
        return status, err

    def cleanup(self):
        if self.proc is not None:
            self.stop()
        if self._tmp is not None:
            shutil.rmtree(self._tmp, ignore_errors=True)

    def simulator(self):
        """(Startup, Admin) of the phone simulator for this engine."""
        from tools.phone_sim import Admin, Startup

        s = Startup.parse(self.line.decode())
        return s, Admin.from_startup(s)

    # --- clients -------------------------------------------------------------------------

    def admin(self, method, path, body=None, headers=None, token=True, timeout=30):
        conn = http.client.HTTPConnection("127.0.0.1", self.admin_port, timeout=scaled(timeout))
        h = dict(headers or {})
        if token is True:
            h["Authorization"] = "Bearer " + self.token
        elif token:
            h["Authorization"] = token
        data = body
        if isinstance(body, (dict, list)):
            data = json.dumps(body).encode()
            h.setdefault("Content-Type", "application/json")
        try:
            conn.request(method, path, body=data, headers=h)
            return _answer(conn.getresponse())
        finally:
            conn.close()

    def phone(self, method, path, body=None, headers=None, usb=False, device=None, timeout=30):
        """A request on the phone (or USB) listener; device=(id, token) adds the credentials.
        With OSTRANE_HTTP=2 in the environment the request goes over HTTP/2 (curl)."""
        port = self.usb_port if usb else self.port
        h = dict(headers or {})
        if device:
            h["X-Device"] = device[0]
            h["Authorization"] = "Bearer " + device[1]
        data = body
        if isinstance(body, (dict, list)):
            data = json.dumps(body).encode()
            h.setdefault("Content-Type", "application/json")
        if HTTP2:
            return curl_http2(method, f"https://127.0.0.1:{port}{path}", h, data, scaled(timeout))
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=tls_context(), timeout=scaled(timeout))
        try:
            connect(conn)
            conn.request(method, path, body=data, headers=h)
            return _answer(conn.getresponse())
        finally:
            conn.close()

    def peer_certificate_sha256(self, usb=False):
        port = self.usb_port if usb else self.port
        with socket.create_connection(("127.0.0.1", port), timeout=scaled(10)) as raw:
            with tls_context().wrap_socket(raw) as s:
                return hashlib.sha256(s.getpeercert(binary_form=True)).hexdigest()

    def pair(self, name="Pixel", key=None):
        """Pairs a phone over Wi-Fi with a fresh ticket; returns (device id, token)."""
        ticket = self.admin("POST", "/admin/ticket").json()["ticket"]
        headers = {"X-Ostrane-Pairing-Key": key} if key else None
        a = self.phone("POST", "/v1/pair", {"ticket": ticket, "name": name}, headers=headers)
        if a.status != 200:
            raise RuntimeError(f"pairing failed: {a}")
        j = a.json()
        return j["id"], j["token"]


def open_drive(engine, device, folder, token, writable=True, workers=4, faults=None, start=True):
    """A simulated phone's drive session over folder for a paired device=(id, token)."""
    from tools.phone_sim import DriveSession, Phone

    phone = Phone("127.0.0.1", engine.port, engine.pin, device=device[0], token=device[1])
    s = DriveSession(phone, folder, writable=writable, workers=workers, faults=faults, token=token)
    try:
        s.open()
    except BaseException:
        phone.close()
        raise
    if start:
        s.start()
    return s


def close_drive(s):
    """Ends a drive session and closes its phone's connections; the session or the device may be
    gone already."""
    from tools.phone_sim import PhoneError

    try:
        s.close()
    except PhoneError:
        pass
    finally:
        s.phone.close()


def wait_until(pred, timeout=10.0, step=0.05):
    end = time.time() + scaled(timeout)
    while time.time() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()
