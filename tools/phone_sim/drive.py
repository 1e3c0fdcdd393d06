"""The phone's drive: a local folder served through drive jobs that worker threads long-poll.

Every job path is confined to the folder: malformed paths, "." or ".." elements and paths that
resolve (through symbolic links) outside the folder are refused with "permission"."""

import collections
import hashlib
import json
import os
import queue
import shutil
import stat
import tempfile
import threading
import time

from .phone import MAX_CHUNK, new_id
from .transport import PhoneError

# Error codes of "X-Drive-Error". The engine knows the first three; any other code reaches
# Finder as a generic failure.
EXISTS, MISSING, PERMISSION = "exists", "missing", "permission"
CORRUPT, INVALID, IO, NOTDIR, ISDIR = "corrupt", "invalid", "io", "notdir", "isdir"

OPS = ("stat", "list", "read", "mkdir", "delete", "move", "put")
POLL_TIMEOUT = 30.0  # the engine answers a long poll within 10 s


class Refused(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def info(name, st):
    """The driveInfo of an entry."""
    is_dir = stat.S_ISDIR(st.st_mode)
    size = 0 if is_dir else st.st_size
    return {
        "name": name,
        "size": size,
        "modified": st.st_mtime_ns // 1_000_000,
        "directory": is_dir,
        "version": f"{st.st_mtime_ns:x}-{size:x}-{st.st_ino:x}",
    }


def _os_code(e):
    if isinstance(e, FileNotFoundError):
        return MISSING
    if isinstance(e, FileExistsError):
        return EXISTS
    if isinstance(e, PermissionError):
        return PERMISSION
    if isinstance(e, NotADirectoryError):
        return MISSING
    return IO


def _json(value):
    return json.dumps(value, ensure_ascii=False).encode("utf-8")


class DriveFolder:
    """Answers drive jobs from a local folder. execute() returns (error code or "", body)."""

    def __init__(self, root, writable=True):
        self.root = os.path.abspath(root)
        self.real_root = os.path.realpath(self.root)
        self.writable = writable
        if not os.path.isdir(self.real_root):
            raise PhoneError(0, f"drive folder {root} is not a folder")

    def resolve(self, path):
        """(local path, path elements) of a job path, or Refused(PERMISSION)."""
        if (
            not isinstance(path, str)
            or not path.startswith("/")
            or len(path.encode("utf-8", "surrogatepass")) > 4096
            or any(c in path for c in "\\\0\r\n")
        ):
            raise Refused(PERMISSION)
        parts = [p for p in path.split("/") if p]
        if any(p in (".", "..") for p in parts):
            raise Refused(PERMISSION)
        local = os.path.join(self.root, *parts)
        if not self.inside(local):
            raise Refused(PERMISSION)
        return local, parts

    def inside(self, local):
        real = os.path.realpath(local)
        return real == self.real_root or real.startswith(self.real_root + os.sep)

    def execute(self, job, fetch=None):
        """Run one job. `fetch(job)` yields the payload pieces of a "put"."""
        op = job.get("op")
        try:
            local, parts = self.resolve(job.get("path"))
            handler = getattr(self, "_" + op, None) if op in OPS else None
            if handler is None:
                return INVALID, b""
            if op in ("mkdir", "delete", "move", "put") and not self.writable:
                return PERMISSION, b""
            return "", handler(job, local, parts, fetch)
        except Refused as e:
            return e.code, b""
        except OSError as e:
            return _os_code(e), b""

    def _stat(self, job, local, parts, fetch):
        return _json(info(parts[-1] if parts else "/", os.stat(local)))

    def _list(self, job, local, parts, fetch):
        if not os.path.isdir(local):
            if not os.path.exists(local):
                raise Refused(MISSING)
            raise Refused(NOTDIR)
        items = []
        for name in sorted(os.listdir(local)):
            entry = os.path.join(local, name)
            if not self.inside(entry):
                continue  # a link that leads out of the drive is not shown
            try:
                items.append(info(name, os.stat(entry)))
            except OSError:
                continue
        return _json(items)

    def _read(self, job, local, parts, fetch):
        offset, size = int(job.get("offset", 0)), int(job.get("size", 0))
        if offset < 0 or size < 0:
            raise Refused(INVALID)
        if os.path.isdir(local):
            raise Refused(ISDIR)
        with open(local, "rb") as f:
            f.seek(offset)
            return f.read(size)

    def _mkdir(self, job, local, parts, fetch):
        if os.path.lexists(local):
            raise Refused(EXISTS)
        os.mkdir(local)
        return b""

    def _delete(self, job, local, parts, fetch):
        if not parts:
            raise Refused(PERMISSION)
        if not os.path.lexists(local):
            raise Refused(MISSING)
        if os.path.isdir(local) and not os.path.islink(local):
            shutil.rmtree(local)
        else:
            os.unlink(local)
        return b""

    def _move(self, job, local, parts, fetch):
        dest, dparts = self.resolve(job.get("to"))
        if not parts or not dparts:
            raise Refused(PERMISSION)
        if not os.path.lexists(local) or not os.path.isdir(os.path.dirname(dest)):
            raise Refused(MISSING)
        if os.path.lexists(dest):
            raise Refused(EXISTS)
        try:
            os.rename(local, dest)
        except OSError as e:
            raise Refused(INVALID if e.errno == 22 else _os_code(e)) from None
        return b""

    def _put(self, job, local, parts, fetch):
        size, want = int(job.get("size", 0)), job.get("sha256", "")
        if not parts:
            raise Refused(PERMISSION)
        if size < 0:
            raise Refused(INVALID)
        folder = os.path.dirname(local)
        if not os.path.isdir(folder):
            raise Refused(MISSING)
        if os.path.isdir(local):
            raise Refused(EXISTS)
        fd, tmp = tempfile.mkstemp(prefix=".phone-sim-put-", dir=folder)
        sink = None
        try:
            with os.fdopen(fd, "wb") as f:
                # The next range is fetched while the last one is hashed, written and compared.
                sink = _PutSink(f, _open_same_size(local, size))
                try:
                    for piece in fetch(job) if size else ():
                        sink.put(piece)
                except PhoneError:
                    raise Refused(IO) from None
                finally:
                    sink.finish()
            if sink.got != size or (want and want != sink.digest.hexdigest()):
                raise Refused(CORRUPT)
            if sink.unchanged():
                return _json({"unchanged": True})
            os.replace(tmp, local)
            tmp = None
            return _json({"unchanged": False})
        finally:
            if sink is not None:
                sink.close()
            if tmp is not None:
                os.unlink(tmp)


class _PutSink:
    """Hashes a put's payload, writes it to the staging file and compares it with the file it
    would replace (while every piece so far matched it, so an unchanged upload costs no second
    pass over either file), on a thread of its own. finish() waits for the pieces given and
    raises the first write failure."""

    def __init__(self, staging, same):
        self.staging, self.same = staging, same
        self.digest, self.got = hashlib.sha256(), 0
        self.pieces = queue.Queue(maxsize=2)
        self.error = None
        self.thread = threading.Thread(target=self._run, name="put-sink", daemon=True)
        self.thread.start()

    def put(self, piece):
        self.pieces.put(piece)

    def finish(self):
        if self.thread.is_alive():
            self.pieces.put(None)
            self.thread.join()
        if self.error is not None:
            raise self.error

    def unchanged(self):
        return self.same is not None and self.same.read(1) == b""

    def close(self):
        if self.same is not None:
            self.same.close()

    def _run(self):
        while (piece := self.pieces.get()) is not None:
            if self.error is not None:
                continue  # drain: the fetching side still hands over what it has
            try:
                self.digest.update(piece)
                self.got += len(piece)
                self.staging.write(piece)
                if self.same is not None and self.same.read(len(piece)) != piece:
                    self.same.close()
                    self.same = None
            except Exception as e:  # noqa: BLE001 - handed to the fetching side by finish()
                self.error = e


def _open_same_size(path, size):
    """The regular file at path opened for reading when it holds size bytes, else None."""
    try:
        f = open(path, "rb")
    except OSError:
        return None
    st = os.fstat(f.fileno())
    if stat.S_ISREG(st.st_mode) and st.st_size == size:
        return f
    f.close()
    return None


class Faults:
    """Misbehaviour for tests. `never`, `wrong` and `delay_ops` are sets of ops ("all" = every op).
    - delay: seconds to wait before answering a job (of `delay_ops`, default every op)
    - never: take these jobs and never answer them
    - wrong: answer with wrong data: sizes + 1 for stat/list, flipped bytes for read, success
      without doing anything for the others
    - drop_polls: close the long-poll connection right after the next N jobs arrive, unanswered
    - refuse_puts: answer every put with "permission"
    - fail_reads: answer the next N reads with "io", then read normally
    - fail_read_at: answer every read that starts at one of these offsets with "io"
    """

    def __init__(
        self,
        delay=0.0,
        delay_ops=("all",),
        never=(),
        wrong=(),
        drop_polls=0,
        refuse_puts=False,
        fail_reads=0,
        fail_read_at=(),
    ):
        self.delay = delay
        self.delay_ops = set(delay_ops)
        self.never = set(never)
        self.wrong = set(wrong)
        self.drop_polls = drop_polls
        self.refuse_puts = refuse_puts
        self.fail_reads = fail_reads
        self.fail_read_at = {int(o) for o in fail_read_at}

    @classmethod
    def parse(cls, specs):
        """From texts such as "delay=1.5", "never=stat,read", "wrong=read", "drop=2",
        "refuse-puts", "fail-reads=3", "fail-read-at=1048576,2097152"."""
        f = cls()
        for spec in specs or ():
            key, _, value = spec.partition("=")
            ops = {o for o in value.split(",") if o}
            try:
                if key == "delay":
                    f.delay = float(value)
                elif key == "delay-ops":
                    f.delay_ops = ops
                elif key == "never":
                    f.never = ops or {"all"}
                elif key == "wrong":
                    f.wrong = ops or {"all"}
                elif key == "drop":
                    f.drop_polls = int(value or 1)
                elif key == "refuse-puts":
                    f.refuse_puts = True
                elif key == "fail-reads":
                    f.fail_reads = int(value or 1)
                elif key == "fail-read-at":
                    f.fail_read_at = {int(o) for o in ops}
                else:
                    raise ValueError(f"unknown fault {key!r}")
            except ValueError as e:
                raise PhoneError(0, f"bad fault {spec!r}: {e}") from None
        return f

    @staticmethod
    def hits(ops, op):
        return "all" in ops or op in ops


def wrong_answer(op, code, body):
    """A plausible but false answer to a job that was answered `code`, `body`."""
    if op in ("stat", "list") and not code:
        value = json.loads(body)
        for item in value if isinstance(value, list) else [value]:
            item["size"] += 1
        return "", _json(value)
    if op == "read" and not code:
        return "", bytes(b ^ 0xFF for b in body)
    return "", b""


class DriveSession:
    """An open drive session whose workers long-poll GET /v1/drive/next and answer from the
    folder. Observations for tests: jobs (every job taken), counts (per op), unanswered, dropped,
    late (results the engine no longer wanted), errors (poll failures), ended (the 401/404 that
    ended the polling)."""

    def __init__(self, phone, folder, writable=True, workers=4, faults=None, token=None):
        self.phone = phone
        self.folder = DriveFolder(folder, writable)
        self.writable = writable
        self.token = token or new_id()
        self.workers = workers
        self.faults = faults or Faults()
        self.lock = threading.Condition()
        self.jobs, self.unanswered, self.dropped, self.late, self.errors = [], [], [], [], []
        self.counts = collections.Counter()
        self.answered = 0
        self.ended = None
        self.stopping = threading.Event()
        self.threads = []

    def headers(self):
        return {"X-Drive-Session": self.token}

    def open(self):
        return self.phone.request(
            "POST", "/v1/drive", {"session": self.token, "writable": self.writable}
        ).json()

    def changed(self):
        """Tell the engine the phone's storage changed."""
        return self.phone.request("POST", "/v1/drive/changed", b"", self.headers()).json()

    def start(self):
        for n in range(self.workers):
            t = threading.Thread(target=self._worker, name=f"drive-worker-{n}", daemon=True)
            t.start()
            self.threads.append(t)
        return self

    def close(self, timeout=15.0):
        """End the session (DELETE /v1/drive) and stop the workers."""
        self.stopping.set()
        try:
            self.phone.request("DELETE", "/v1/drive", headers=self.headers())
        finally:
            for t in self.threads:
                t.join(timeout)

    def wait_answered(self, n, timeout=30.0):
        """Wait until at least n jobs have been answered; returns whether they were."""
        with self.lock:
            return self.lock.wait_for(lambda: self.answered >= n, timeout)

    # ----- the worker -------------------------------------------------------------------------

    def _worker(self):
        channel = self.phone.channel()
        while not self.stopping.is_set():
            try:
                job = self._poll(channel)
            except PhoneError as e:
                if e.status in (401, 404):
                    with self.lock:
                        self.ended = self.ended or e
                    self.stopping.set()
                    break
                if not self.stopping.is_set():
                    with self.lock:
                        self.errors.append(e)
                    time.sleep(0.5)
                continue
            if job is not None:
                try:
                    self._handle(channel, job)
                except PhoneError as e:
                    with self.lock:
                        self.errors.append(e)
        channel.drop()

    def _poll(self, channel):
        headers = self.phone._transport(self.phone.auth())
        headers.update(self.headers())
        resp, raw = channel.send("GET", "/v1/drive/next", headers=headers, timeout=POLL_TIMEOUT, stream=True)
        with self.lock:
            drop = resp.status == 200 and self.faults.drop_polls > 0
            if drop:
                self.faults.drop_polls -= 1
        if drop:
            # Take the job off the engine's queue and vanish without reading or answering it.
            channel.drop()
            with self.lock:
                self.dropped.append(resp)
            return None
        try:
            resp.body = raw.read()
        except OSError as e:
            channel.drop()
            raise PhoneError(0, f"long poll broke: {e}") from None
        if raw.will_close:
            channel.drop()
        if resp.status != 200:
            raise PhoneError(resp.status, resp.error_text(), resp.headers, resp.body)
        return resp.json()

    def _handle(self, channel, job):
        op = job.get("op")
        f = self.faults
        with self.lock:
            self.jobs.append(job)
            self.counts[op] += 1
            never = Faults.hits(f.never, op)
            if never:
                self.unanswered.append(job)
            failing = op == "read" and f.fail_reads > 0
            if failing:
                f.fail_reads -= 1
            failing = failing or (op == "read" and int(job.get("offset", 0)) in f.fail_read_at)
        if never:
            return
        if f.delay > 0 and Faults.hits(f.delay_ops, op):
            time.sleep(f.delay)
        if failing:
            code, body = IO, b""
        elif op == "put" and f.refuse_puts:
            code, body = PERMISSION, b""
        elif Faults.hits(f.wrong, op):
            real = self.folder.execute(job) if op in ("stat", "list", "read") else ("", b"")
            code, body = wrong_answer(op, *real)
        else:
            code, body = self.folder.execute(job, lambda j: self._payload(channel, j))
        self._answer(channel, job, code, body)

    def _payload(self, channel, job):
        """The bytes of a put job, in ranges of at most 8 MiB."""
        size, path = int(job["size"]), f"/v1/drive/jobs/{job['id']}"
        headers = self.phone.auth()
        headers.update(self.headers())
        at = 0
        while at < size:
            end = min(size, at + MAX_CHUNK) - 1
            h = dict(headers)
            if at > 0 or end < size - 1:
                h["Range"] = f"bytes={at}-{end}"
            resp = channel.call("GET", path, None, h, ok=(200, 206))
            if len(resp.body) != end - at + 1:
                raise PhoneError(
                    0,
                    f"payload of job {job['id']} at {at}: {len(resp.body)} bytes, " f"wanted {end - at + 1}",
                )
            yield resp.body
            at = end + 1

    def _answer(self, channel, job, code, body):
        h = self.phone.auth()
        h.update(self.headers())
        h["Content-Type"] = "application/octet-stream"
        if code:
            h["X-Drive-Error"] = code
        resp = channel.call("POST", f"/v1/drive/jobs/{job['id']}", body, h, ok=(200, 404))
        with self.lock:
            if resp.status == 404:
                self.late.append(job)
            self.answered += 1
            self.lock.notify_all()
