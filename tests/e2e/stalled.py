"""Peers that ask for downloads and then stop reading: HTTP/1.1 connections that read the answer's
head and nothing more, and one HTTP/2 connection whose streams get a window of 0. A small
receive buffer keeps the kernel from taking much of an answer on the peer's behalf.

HTTP/2 is spoken directly (Python has no client): the preface, SETTINGS with
INITIAL_WINDOW_SIZE 0, one HEADERS frame per request with literal header fields, never a
WINDOW_UPDATE."""
import socket
import ssl
import struct
import time

RECEIVE_BUFFER = 4096


def _tls(alpn):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([alpn])
    return ctx


def _connect(port, alpn):
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
    raw.settimeout(30)
    raw.connect(("127.0.0.1", port))
    return _tls(alpn).wrap_socket(raw)


def http1(port, path, headers, count):
    """count connections, each with the answer's head read; returns the open sockets."""
    socks = []
    for _ in range(count):
        s = _connect(port, "http/1.1")
        lines = [f"GET {path} HTTP/1.1", "Host: 127.0.0.1"] + [f"{k}: {v}" for k, v in headers.items()]
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(1)
            if not chunk:
                raise RuntimeError("connection closed before the answer's head")
            head += chunk
        if not head.startswith(b"HTTP/1.1 200"):
            raise RuntimeError(f"answer: {head[:60]!r}")
        socks.append(s)
    return socks


def _literal(name, value):
    name, value = name.encode(), value.encode()
    assert len(name) < 127 and len(value) < 127
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def _frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def http2(port, path, headers, count, timeout=30):
    """One connection with count streams asking for path, none of which may receive a byte of
    body; returns the socket once every answer's HEADERS frame has arrived."""
    s = _connect(port, "h2")
    if s.selected_alpn_protocol() != "h2":
        raise RuntimeError("no h2")
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + _frame(0x4, 0, 0, struct.pack(">HI", 0x4, 0)))
    block = b"".join(
        _literal(k, v)
        for k, v in [(":method", "GET"), (":scheme", "https"), (":authority", "127.0.0.1"), (":path", path)]
        + [(k.lower(), v) for k, v in headers.items()]
    )
    for i in range(count):
        s.sendall(_frame(0x1, 0x5, 2 * i + 1, block))  # END_STREAM | END_HEADERS
    answered = set()
    pending = b""
    deadline = time.monotonic() + timeout
    while len(answered) < count:
        if time.monotonic() > deadline:
            raise RuntimeError(f"{len(answered)} of {count} answers began")
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed")
        pending += chunk
        while len(pending) >= 9:
            length = int.from_bytes(pending[:3], "big")
            if len(pending) < 9 + length:
                break
            kind, flags, stream = pending[3], pending[4], int.from_bytes(pending[5:9], "big") & 0x7FFFFFFF
            if kind == 0x4 and not flags & 0x1:
                s.sendall(_frame(0x4, 0x1, 0))  # SETTINGS ack
            elif kind == 0x1:
                answered.add(stream)
            elif kind == 0x0 and length:
                raise RuntimeError("body bytes sent beyond a window of 0")
            elif kind in (0x3, 0x7):
                raise RuntimeError(f"stream reset or connection ended (frame {kind})")
            pending = pending[9 + length :]
    return s


def rss(pid):
    """Resident set size of a process in bytes."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")
