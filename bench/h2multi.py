"""Several request sequences multiplexed as HTTP/2 streams on one TLS 1.3 connection.

Python has no HTTP/2 client, and the curl program cannot make one transfer wait for another, so
this drives libcurl's multi interface through ctypes: each sequence keeps one request in flight and
sends its next request only once the previous one was answered, while the sequences run side by
side on the one connection the multi handle keeps (at most one per host, and a new transfer waits
for that connection rather than opening another). Request bodies are handed to libcurl without a
copy.
"""
import ctypes
import ctypes.util
import time

# curl/curl.h and curl/multi.h (stable ABI values).
CURLOPT_TIMEOUT = 13
CURLOPT_SSLVERSION = 32
CURLOPT_SSL_VERIFYPEER = 64
CURLOPT_SSL_VERIFYHOST = 81
CURLOPT_HTTP_VERSION = 84
CURLOPT_NOSIGNAL = 99
CURLOPT_PIPEWAIT = 237
CURLOPT_URL = 10002
CURLOPT_WRITEDATA = 10001
CURLOPT_POSTFIELDS = 10015
CURLOPT_HTTPHEADER = 10023
CURLOPT_CUSTOMREQUEST = 10036
CURLOPT_WRITEFUNCTION = 20011
CURLOPT_POSTFIELDSIZE_LARGE = 30120
CURL_HTTP_VERSION_2TLS = 4
CURL_SSLVERSION_TLSv1_3 = 7
CURLINFO_RESPONSE_CODE = 0x200000 + 2
CURLINFO_NUM_CONNECTS = 0x200000 + 26
CURLINFO_HTTP_VERSION = 0x200000 + 46
CURL_HTTP_VERSION_2_0 = 3
CURLMOPT_PIPELINING = 3
CURLMOPT_MAX_HOST_CONNECTIONS = 7
CURLPIPE_MULTIPLEX = 2
CURLMSG_DONE = 1
CURL_GLOBAL_DEFAULT = 3


class _Msg(ctypes.Structure):
    _fields_ = [("msg", ctypes.c_int), ("easy", ctypes.c_void_p), ("result", ctypes.c_int)]


_WRITE = ctypes.CFUNCTYPE(ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p)

_lib = None


def _curl():
    global _lib
    if _lib is None:
        lib = ctypes.CDLL(ctypes.util.find_library("curl") or "libcurl.so.4")
        for name in ("curl_easy_init", "curl_multi_init", "curl_slist_append", "curl_multi_info_read"):
            getattr(lib, name).restype = ctypes.c_void_p
        lib.curl_slist_append.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        lib.curl_slist_free_all.argtypes = [ctypes.c_void_p]
        lib.curl_easy_cleanup.argtypes = [ctypes.c_void_p]
        lib.curl_easy_strerror.restype = ctypes.c_char_p
        lib.curl_multi_info_read.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
        lib.curl_multi_add_handle.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        lib.curl_multi_remove_handle.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        lib.curl_multi_perform.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
        lib.curl_multi_poll.argtypes = [
            ctypes.c_void_p,
            ctypes.c_void_p,
            ctypes.c_uint,
            ctypes.c_int,
            ctypes.c_void_p,
        ]
        lib.curl_multi_cleanup.argtypes = [ctypes.c_void_p]
        if lib.curl_global_init(ctypes.c_long(CURL_GLOBAL_DEFAULT)) != 0:
            raise RuntimeError("libcurl did not initialise")
        _lib = lib
    return _lib


class Connection:
    """One HTTP/2 connection to https://host:port (certificate not checked; loopback benchmark)."""

    def __init__(self, host, port, timeout=600):
        self.lib = _curl()
        self.base = f"https://{host}:{port}"
        self.timeout = timeout
        self.multi = self.lib.curl_multi_init()
        self.lib.curl_multi_setopt(
            ctypes.c_void_p(self.multi), ctypes.c_int(CURLMOPT_PIPELINING), ctypes.c_long(CURLPIPE_MULTIPLEX)
        )
        self.lib.curl_multi_setopt(
            ctypes.c_void_p(self.multi), ctypes.c_int(CURLMOPT_MAX_HOST_CONNECTIONS), ctypes.c_long(1)
        )
        self.connects = 0
        self._bodies = {}
        self._key = 0
        self._write = _WRITE(self._on_data)

    def _on_data(self, data, size, count, key):
        self._bodies[key].append(ctypes.string_at(data, size * count))
        return size * count

    def _easy(self, key, method, path, headers, body):
        lib = self.lib
        h = ctypes.c_void_p(lib.curl_easy_init())
        opt = lambda o, v: lib.curl_easy_setopt(h, ctypes.c_int(o), v)  # noqa: E731
        opt(CURLOPT_URL, ctypes.c_char_p((self.base + path).encode()))
        opt(CURLOPT_CUSTOMREQUEST, ctypes.c_char_p(method.encode()))
        opt(CURLOPT_HTTP_VERSION, ctypes.c_long(CURL_HTTP_VERSION_2TLS))
        opt(CURLOPT_SSLVERSION, ctypes.c_long(CURL_SSLVERSION_TLSv1_3))
        opt(CURLOPT_SSL_VERIFYPEER, ctypes.c_long(0))
        opt(CURLOPT_SSL_VERIFYHOST, ctypes.c_long(0))
        opt(CURLOPT_PIPEWAIT, ctypes.c_long(1))
        opt(CURLOPT_NOSIGNAL, ctypes.c_long(1))
        opt(CURLOPT_TIMEOUT, ctypes.c_long(self.timeout))
        opt(CURLOPT_WRITEFUNCTION, self._write)
        opt(CURLOPT_WRITEDATA, ctypes.c_void_p(key))
        slist = None
        # "Expect:" keeps libcurl from waiting for 100-continue, the same for every server.
        # An empty "Content-Type:" keeps libcurl's form type off a body sent without one.
        extra = ["Expect:"] + (
            ["Content-Type:"] if body is not None and "Content-Type" not in headers else []
        )
        for line in [f"{k}: {v}" for k, v in headers.items()] + extra:
            slist = lib.curl_slist_append(slist, line.encode())
        opt(CURLOPT_HTTPHEADER, ctypes.c_void_p(slist))
        if body is not None:
            opt(CURLOPT_POSTFIELDSIZE_LARGE, ctypes.c_int64(len(body)))
            opt(CURLOPT_POSTFIELDS, ctypes.c_char_p(body))
        return h, slist

    def run(self, sequences, ok=(200, 201, 204)):
        """Runs the sequences side by side; each is a list of (method, path, headers, body) whose next
        request goes out once the previous one was answered with a status in ok. Returns the seconds
        taken."""
        lib = self.lib
        live = {}  # easy handle -> (sequence index, iterator, slist, body kept alive, write key)
        iters = [iter(s) for s in sequences]

        def start(i, it):
            req = next(it, None)
            if req is None:
                return
            method, path, headers, body = req
            self._key += 1
            key = self._key
            self._bodies[key] = []
            h, slist = self._easy(key, method, path, headers, body)
            live[h.value] = (i, it, slist, body, key)
            lib.curl_multi_add_handle(self.multi, h)

        begin = time.monotonic()
        for i, it in enumerate(iters):
            start(i, it)
        running = ctypes.c_int(0)
        queued = ctypes.c_int(0)
        try:
            while live:
                rc = lib.curl_multi_perform(self.multi, ctypes.byref(running))
                if rc != 0:
                    raise RuntimeError(f"curl_multi_perform failed ({rc})")
                while True:
                    p = lib.curl_multi_info_read(self.multi, ctypes.byref(queued))
                    if not p:
                        break
                    msg = ctypes.cast(p, ctypes.POINTER(_Msg)).contents
                    if msg.msg != CURLMSG_DONE:
                        continue
                    h, result = msg.easy, msg.result
                    i, it, slist, _, key = live.pop(h)
                    status, version, conns = ctypes.c_long(0), ctypes.c_long(0), ctypes.c_long(0)
                    lib.curl_easy_getinfo(
                        ctypes.c_void_p(h), ctypes.c_int(CURLINFO_RESPONSE_CODE), ctypes.byref(status)
                    )
                    lib.curl_easy_getinfo(
                        ctypes.c_void_p(h), ctypes.c_int(CURLINFO_HTTP_VERSION), ctypes.byref(version)
                    )
                    lib.curl_easy_getinfo(
                        ctypes.c_void_p(h), ctypes.c_int(CURLINFO_NUM_CONNECTS), ctypes.byref(conns)
                    )
                    lib.curl_multi_remove_handle(self.multi, h)
                    lib.curl_easy_cleanup(h)
                    lib.curl_slist_free_all(slist)
                    body = b"".join(self._bodies.pop(key))
                    if result != 0:
                        raise RuntimeError("transfer failed: " + lib.curl_easy_strerror(result).decode())
                    if version.value != CURL_HTTP_VERSION_2_0:
                        raise RuntimeError(f"answer was not HTTP/2 (curl version code {version.value})")
                    self.connects += conns.value
                    if status.value not in ok:
                        raise RuntimeError(f"{self.base} answered {status.value}: {body[:200]!r}")
                    start(i, it)
                if live and running.value:
                    lib.curl_multi_poll(self.multi, None, 0, 1000, None)
        finally:
            for h, (_, _, slist, _, _) in live.items():
                lib.curl_multi_remove_handle(self.multi, ctypes.c_void_p(h))
                lib.curl_easy_cleanup(ctypes.c_void_p(h))
                lib.curl_slist_free_all(slist)
            live.clear()
        return time.monotonic() - begin

    def close(self):
        if self.multi:
            self.lib.curl_multi_cleanup(ctypes.c_void_p(self.multi))
            self.multi = None
