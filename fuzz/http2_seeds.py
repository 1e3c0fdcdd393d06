#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_http2_session (raw client frames after the preface) into
fuzz/corpus/http2_session/. Header blocks use HPACK's static table and plain literals."""
import pathlib
import struct

DATA, HEADERS, PRIORITY, RST, SETTINGS, PING, GOAWAY, WINDOW, CONT = 0, 1, 2, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS, PADDED = 0x1, 0x1, 0x4, 0x8


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):
    # Literal header field without indexing, new name (lengths stay under 127).
    return b"\x00" + bytes([len(name)]) + name.encode() + bytes([len(value)]) + value.encode()


def block(method, path, *fields):
    static = {"GET": b"\x82", "POST": b"\x83"}
    out = static.get(method) or literal(":method", method)
    out += b"\x84" if path == "/" else literal(":path", path)
    out += b"\x87" + literal(":authority", "192.0.2.10")
    for name, value in fields:
        out += literal(name, value)
    return out


def settings(*pairs):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def request(stream, method, path, *fields, end=True):
    return frame(HEADERS, END_HEADERS | (END_STREAM if end else 0), stream, block(method, path, *fields))


seeds = {
    "get": settings() + request(1, "GET", "/") + frame(SETTINGS, ACK, 0),
    "echo": settings()
    + request(1, "POST", "/echo", ("content-length", "5"), end=False)
    + frame(DATA, END_STREAM, 1, b"hello"),
    "expect_continue": settings()
    + request(1, "POST", "/echo", ("expect", "100-continue"), end=False)
    + frame(DATA, 0, 1, b"abc")
    + frame(DATA, END_STREAM, 1, b"def"),
    "big_small_window": settings((4, 100), (5, 16384))
    + request(1, "GET", "/big")
    + frame(WINDOW, 0, 1, struct.pack(">I", 70000))
    + frame(WINDOW, 0, 0, struct.pack(">I", 70000)),
    "reset_mid_body": settings()
    + request(1, "POST", "/echo", end=False)
    + frame(DATA, 0, 1, b"x" * 100)
    + frame(RST, 0, 1, struct.pack(">I", 8)),
    "continuation": settings()
    + frame(HEADERS, END_STREAM, 1, block("GET", "/", ("a", "b")))
    + frame(CONT, END_HEADERS, 1, literal("c", "d")),
    "streams": settings()
    + request(1, "GET", "/length")
    + request(3, "GET", "/empty")
    + request(5, "HEAD", "/big")
    + request(7, "GET", "/bad%zz")
    + frame(RST, 0, 5, struct.pack(">I", 0)),
    "control": settings((2, 0), (3, 10))
    + frame(PING, 0, 0, b"12345678")
    + frame(PRIORITY, 0, 1, struct.pack(">IB", 0, 15))
    + request(1, "GET", "/")
    + frame(GOAWAY, 0, 0, struct.pack(">II", 1, 0)),
    "padded": settings()
    + request(1, "POST", "/other", end=False)
    + frame(DATA, PADDED | END_STREAM, 1, b"\x04body\x00\x00\x00\x00"),
}

target = pathlib.Path(__file__).resolve().parent / "corpus" / "http2_session"
target.mkdir(parents=True, exist_ok=True)
for name, data in seeds.items():
    (target / name).write_bytes(data)
