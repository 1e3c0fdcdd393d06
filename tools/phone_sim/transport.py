"""HTTP over a pinned TLS 1.3 connection (phone side) and plain loopback HTTP (admin side)."""

import hashlib
import hmac
import http.client
import json
import os
import socket
import ssl
import sys
import threading


# A body larger than this goes out corked: full segments instead of one per 16 KiB TLS record,
# so the engine wakes for a read answer a few times rather than once per record.
CORK_ABOVE = 65536


class PhoneError(Exception):
    """Every failure of the simulator: an HTTP error answer (status and its "error" text) or a
    local failure (status 0: no connection, TLS refused, pin mismatch, bad local data)."""

    def __init__(self, status, text, headers=None, body=b""):
        super().__init__(f"{status} {text}")
        self.status = status
        self.text = text
        self.headers = headers
        self.body = body


class Response:
    """One answer: status, headers (case-insensitive lookup), raw body."""

    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers
        self.body = body

    def header(self, name, default=None):
        return self.headers.get(name, default)

    def json(self):
        try:
            return json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise PhoneError(0, f"answer is not JSON: {e}: {self.body[:200]!r}") from None

    def error_text(self):
        """The {"error": text} body, or the reason phrase when the body has none."""
        try:
            value = json.loads(self.body.decode("utf-8"))
            if isinstance(value, dict) and isinstance(value.get("error"), str):
                return value["error"]
        except (UnicodeDecodeError, ValueError):
            pass
        text = self.body.decode("utf-8", "replace").strip()
        return text or self.reason


def cert_pin(der):
    """The pin of a certificate: lowercase hex SHA-256 of its DER form."""
    return hashlib.sha256(der).hexdigest()


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    # The engine's certificate is self-signed; trust comes from the pin alone.
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


class PinnedConnection(http.client.HTTPConnection):
    """HTTP/1.1 over TLS 1.3 whose server certificate must hash to the pin. The check runs right
    after the handshake, before a single request byte is written."""

    def __init__(self, host, port, pin, timeout):
        super().__init__(host, port, timeout=timeout)
        self.pin = pin.lower()

    def connect(self):
        raw = socket.create_connection((self.host, self.port), self.timeout)
        # As http.client does for plain connections: a request's last small segment must not wait
        # for the acknowledgement of the one before it (Nagle against delayed ACKs, ~40 ms).
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            sock = tls_context().wrap_socket(raw, server_hostname=self.host)
        except BaseException as e:
            raw.close()
            _close_orphan_tls_socket(e)
            raise
        try:
            # Raises too when the server is already gone again (its engine was killed).
            der = sock.getpeercert(binary_form=True) or b""
            got = cert_pin(der)
            if not hmac.compare_digest(got, self.pin):
                raise PinMismatch(f"certificate pin mismatch: expected {self.pin}, server has {got}")
        except BaseException:
            sock.close()
            raise
        self.sock = sock


def _close_orphan_tls_socket(error):
    """wrap_socket moves the connection into a new TLS socket first; when the server is already
    gone by then (a reset, not "not connected"), it raises without closing that socket. Close it
    here rather than leave it open until it is collected."""
    tb = error.__traceback__
    while tb is not None:
        candidate = tb.tb_frame.f_locals.get("self")
        if isinstance(candidate, ssl.SSLSocket):
            candidate.close()
        tb = tb.tb_next


class PinMismatch(Exception):
    pass


class Channel:
    """Requests to one listener. Each thread keeps its own keep-alive connection, so the drive
    workers can long-poll side by side. pin=None means plain HTTP (the admin listener)."""

    def __init__(self, host, port, pin=None, timeout=60.0):
        self.host = host
        self.port = int(port)
        self.pin = pin
        self.timeout = timeout
        self._local = threading.local()
        self._lock = threading.Lock()
        self._open = set()

    def _connection(self):
        conn = getattr(self._local, "conn", None)
        if conn is None:
            if self.pin is None:
                conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
            else:
                conn = PinnedConnection(self.host, self.port, self.pin, self.timeout)
            self._local.conn = conn
        # Listed on every use: after close() a thread reconnects its old connection object, and
        # the next close() must reach that new socket too.
        with self._lock:
            self._open.add(conn)
        return conn

    def drop(self):
        """Close this thread's connection (the next request opens a new one)."""
        conn = getattr(self._local, "conn", None)
        self._local.conn = None
        if conn is not None:
            with self._lock:
                self._open.discard(conn)
            conn.close()

    def close(self):
        """Close the connections of every thread."""
        with self._lock:
            conns, self._open = self._open, set()
        for conn in conns:
            conn.close()

    def send(self, method, path, body=None, headers=None, timeout=None, stream=False):
        """Send one request and return its Response, whatever the status. With stream=True the
        body is left unread: the caller gets (Response without body, http.client response)."""
        headers = dict(headers or {})
        for attempt in (0, 1):
            conn = self._connection()
            reused = conn.sock is not None
            try:
                if conn.sock is None:
                    conn.timeout = timeout or self.timeout
                    conn.connect()
                conn.sock.settimeout(timeout or self.timeout)
                cork = isinstance(body, (bytes, bytearray, memoryview)) and len(body) > CORK_ABOVE
                if cork:
                    conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
                conn.request(method, path, body=body, headers=headers)
                if cork:
                    conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)
                raw = conn.getresponse()
                if stream:
                    return Response(raw.status, raw.reason, raw.headers, b""), raw
                data = raw.read()
                if raw.will_close:
                    self.drop()
                return Response(raw.status, raw.reason, raw.headers, data)
            except PinMismatch as e:
                self.drop()
                raise PhoneError(0, str(e)) from None
            except (
                http.client.RemoteDisconnected,
                BrokenPipeError,
                ConnectionResetError,
                ssl.SSLEOFError,
                ssl.SSLZeroReturnError,
            ) as e:
                self.drop()
                # A kept-alive connection that the server closed meanwhile: try once on a new one.
                if reused and attempt == 0:
                    continue
                raise PhoneError(0, f"connection to {self.host}:{self.port} lost: {e}") from None
            except ssl.SSLError as e:
                self.drop()
                raise PhoneError(0, f"TLS with {self.host}:{self.port} failed: {e}") from None
            except (OSError, http.client.HTTPException) as e:
                self.drop()
                raise PhoneError(0, f"cannot reach {self.host}:{self.port}: {e}") from None
        raise AssertionError("unreachable")

    def call(self, method, path, body=None, headers=None, ok=(200,), timeout=None):
        """send(), raising PhoneError for any status outside `ok`."""
        if isinstance(body, (dict, list)):
            body = json.dumps(body, ensure_ascii=False).encode("utf-8")
            headers = dict(headers or {})
            headers.setdefault("Content-Type", "application/json")
        resp = self.send(method, path, body, headers, timeout)
        if resp.status not in ok:
            raise PhoneError(resp.status, resp.error_text(), resp.headers, resp.body)
        return resp


class Startup:
    """The engine's start-up line: adminPort, adminToken, pin, port, usbPort."""

    def __init__(self, admin_port, admin_token, pin, port, usb_port):
        self.admin_port = int(admin_port)
        self.admin_token = admin_token
        self.pin = pin
        self.port = int(port)
        self.usb_port = int(usb_port)

    @classmethod
    def parse(cls, text):
        try:
            v = json.loads(text)
            return cls(v["adminPort"], v["adminToken"], v["pin"], v["port"], v["usbPort"])
        except (ValueError, KeyError, TypeError) as e:
            raise PhoneError(0, f"bad start-up line: {e}") from None

    @classmethod
    def load(cls, source):
        """From a JSON text, "-" (the first line of standard input) or a file holding the line."""
        if source.lstrip().startswith("{"):
            return cls.parse(source)
        if source == "-":
            return cls.parse(sys.stdin.readline())
        try:
            with open(source, encoding="utf-8") as f:
                return cls.parse(f.readline())
        except OSError as e:
            raise PhoneError(0, f"cannot read start-up line: {e}") from None


class Admin:
    """The admin API on 127.0.0.1:adminPort with the admin bearer token."""

    def __init__(self, port, token, host="127.0.0.1", timeout=30.0):
        self.channel = Channel(host, port, None, timeout)
        self.token = token

    @classmethod
    def from_startup(cls, startup):
        return cls(startup.admin_port, startup.admin_token)

    def close(self):
        self.channel.close()

    def request(self, method, path, body=None, headers=None, ok=(200,)):
        """Generic admin call; returns the Response (PhoneError outside `ok`)."""
        h = {"Authorization": "Bearer " + self.token}
        h.update(headers or {})
        return self.channel.call(method, path, body, h, ok)

    def ticket(self):
        """{"expires", "generation", "ticket"}: a fresh Wi-Fi pairing ticket."""
        return self.request("POST", "/admin/ticket").json()

    def usb_ticket(self):
        return self.request("POST", "/admin/usb-ticket").json()["ticket"]

    def state(self, revision=None, delta=False):
        """The state answer; its "X-Ostrane-Tasks" revision is added under the key "_revision"
        and "_delta" tells whether "tasks" is a delta."""
        h = {}
        if revision:
            h["X-Ostrane-Tasks"] = revision
        if delta:
            h["X-Ostrane-Task-Delta"] = "1"
        resp = self.request("GET", "/admin/state", headers=h)
        state = resp.json()
        state["_revision"] = resp.header("X-Ostrane-Tasks")
        state["_delta"] = resp.header("X-Ostrane-Task-Delta") == "1"
        return state


def write_private_json(path, value):
    """Write a small JSON file readable by its owner only, replacing the old one atomically
    (the state file holds the device's bearer token)."""
    tmp = f"{path}.tmp-{os.getpid()}"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(value, f, indent=2, ensure_ascii=False)
            f.write("\n")
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
