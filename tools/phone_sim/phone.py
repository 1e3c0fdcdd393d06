"""The phone: pairing, link check, task list, uploads, downloads and file catalogs."""

import hashlib
import json
import os
import secrets
import time

from .transport import Channel, PhoneError, write_private_json

MiB = 1024 * 1024
MAX_CHUNK = 8 * MiB
HASH_PIECE = 1 * MiB


def file_digest(path):
    """(size, lowercase hex SHA-256) of a file, read in 1 MiB pieces."""
    h = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while True:
            piece = f.read(HASH_PIECE)
            if not piece:
                return size, h.hexdigest()
            size += len(piece)
            h.update(piece)


def plan_chunks(size, offset, chunk=MAX_CHUNK):
    """The (offset, length) pieces that carry bytes offset..size of an upload."""
    if not 1 <= chunk <= MAX_CHUNK:
        raise PhoneError(0, f"chunk size must be 1 to {MAX_CHUNK} bytes, not {chunk}")
    if not 0 <= offset <= size:
        raise PhoneError(0, f"resume offset {offset} outside 0..{size}")
    return [(at, min(chunk, size - at)) for at in range(offset, size, chunk)]


def new_id():
    return secrets.token_hex(16)


class TaskList:
    """One answer of GET /v1/tasks: status 200 or 304, the entity tag, the delta flag and the
    tasks (None for 304)."""

    def __init__(self, status, etag, delta, tasks):
        self.status = status
        self.etag = etag
        self.delta = delta
        self.tasks = tasks


class Phone:
    """A simulated phone app. Every method returns parsed JSON (or a small result dict) and raises
    PhoneError on any failure."""

    def __init__(
        self,
        host,
        port,
        pin,
        usb_port=None,
        device=None,
        token=None,
        name="Simulator",
        pairing_key=None,
        usb=False,
        timeout=60.0,
    ):
        self.host = host
        self.port = int(port)
        self.usb_port = int(usb_port) if usb_port else None
        self.pin = pin
        self.device = device
        self.token = token
        self.name = name
        self.pairing_key = pairing_key
        self.usb = usb
        self.timeout = timeout
        self.task_etag = None
        self.task_map = {}
        self._channels = {}

    # ----- set-up and state -------------------------------------------------------------------

    @classmethod
    def from_startup(cls, startup, host="127.0.0.1", **kw):
        return cls(host, startup.port, startup.pin, startup.usb_port, **kw)

    def use_startup(self, startup, host=None):
        """Follow a restarted engine: new ports and pin, same device."""
        self.host = host or self.host
        self.port, self.usb_port, self.pin = startup.port, startup.usb_port, startup.pin
        self.close()

    STATE_KEYS = ("host", "port", "usbPort", "pin", "device", "token", "name", "pairingKey", "usb")

    def state(self):
        return {
            "host": self.host,
            "port": self.port,
            "usbPort": self.usb_port,
            "pin": self.pin,
            "device": self.device,
            "token": self.token,
            "name": self.name,
            "pairingKey": self.pairing_key,
            "usb": self.usb,
        }

    def save_state(self, path):
        write_private_json(path, self.state())

    @classmethod
    def load_state(cls, path, **kw):
        try:
            with open(path, encoding="utf-8") as f:
                s = json.load(f)
        except (OSError, ValueError) as e:
            raise PhoneError(0, f"cannot read phone state {path}: {e}") from None
        return cls(
            s["host"],
            s["port"],
            s["pin"],
            s.get("usbPort"),
            s.get("device"),
            s.get("token"),
            s.get("name") or "Simulator",
            s.get("pairingKey"),
            bool(s.get("usb")),
            **kw,
        )

    def channel(self, usb=None):
        """The listener this phone talks to: the USB listener once paired over USB."""
        usb = self.usb if usb is None else usb
        port = self.usb_port if usb else self.port
        if not port:
            raise PhoneError(0, "no USB port known (give the start-up line)")
        key = (self.host, port, self.pin)
        if key not in self._channels:
            self._channels[key] = Channel(self.host, port, self.pin, self.timeout)
        return self._channels[key]

    def close(self):
        for ch in self._channels.values():
            ch.close()
        self._channels = {}

    def auth(self):
        if not (self.device and self.token):
            raise PhoneError(0, "not paired: no device id and token")
        return {"X-Device": self.device, "Authorization": "Bearer " + self.token}

    def _transport(self, headers):
        # On the phone listener from loopback the engine assumes USB unless told it is Wi-Fi.
        if not self.usb:
            headers["X-Ostrane-Transport"] = "wifi"
        return headers

    def request(self, method, path, body=None, headers=None, ok=(200,), timeout=None):
        """An authorized request; returns the Response."""
        h = self.auth()
        h.update(headers or {})
        return self.channel().call(method, path, body, h, ok, timeout)

    # ----- pairing and link -------------------------------------------------------------------

    def _key_header(self, key):
        key = key or self.pairing_key
        if key:
            self.pairing_key = key
            return {"X-Ostrane-Pairing-Key": key}
        return {}

    def pair(self, ticket, name=None, key=None):
        """Wi-Fi pairing with a ticket of POST /admin/ticket. A phone that is already paired (over
        USB) sends its id and token and so enables Wi-Fi for the same device."""
        self.name = name or self.name
        headers = self._key_header(key)
        if self.device and self.token:
            headers.update(self.auth())
        answer = (
            self.channel(usb=False)
            .call("POST", "/v1/pair", {"name": self.name, "ticket": ticket}, headers)
            .json()
        )
        self.device, self.token = answer["id"], answer["token"]
        self.usb = False
        return answer

    def pair_usb(self, ticket, name=None, key=None):
        """USB pairing on the USB listener with a ticket of POST /admin/usb-ticket."""
        self.name = name or self.name
        answer = (
            self.channel(usb=True)
            .call("POST", "/v1/usb/connect", {"name": self.name, "ticket": ticket}, self._key_header(key))
            .json()
        )
        self.device, self.token = answer["id"], answer["token"]
        self.usb = True
        return answer

    def link(self, key=None):
        """HEAD /v1/link; returns the status (200)."""
        return self.request("HEAD", "/v1/link", headers=self._key_header(key)).status

    # ----- task list --------------------------------------------------------------------------

    def tasks(self, etag=None, delta=False):
        """GET /v1/tasks with an optional entity tag; returns a TaskList."""
        h = self._transport({})
        if etag:
            h["If-None-Match"] = etag
        if delta:
            h["X-Ostrane-Task-Delta"] = "1"
        resp = self.request("GET", "/v1/tasks", headers=h, ok=(200, 304))
        tasks = resp.json() if resp.status == 200 else None
        return TaskList(resp.status, resp.header("ETag"), resp.header("X-Ostrane-Task-Delta") == "1", tasks)

    def sync_tasks(self, delta=True):
        """Bring task_map up to date with the last entity tag: a full list replaces it, a delta is
        merged in, 304 keeps it. Returns the TaskList answer."""
        answer = self.tasks(self.task_etag, delta)
        if answer.status == 200:
            if not answer.delta:
                self.task_map = {}
            for t in answer.tasks:
                self.task_map[t["id"]] = t
        self.task_etag = answer.etag
        return answer

    def task(self, task_id):
        """The current record of one of this phone's tasks (None when unknown)."""
        self.sync_tasks()
        return self.task_map.get(task_id)

    def control(self, task_id, action, manifest=None):
        """POST /v1/tasks/{id}/control: "pause", "resume" or "cancel"."""
        body = {"action": action, "manifest": manifest}
        return self.request("POST", f"/v1/tasks/{task_id}/control", body).json()

    # ----- uploads ----------------------------------------------------------------------------

    def announce(self, task_id, name, size, sha256):
        return self.request(
            "POST", f"/v1/uploads/{task_id}", {"name": name, "size": size, "sha256": sha256}
        ).json()

    def put_chunk(self, task_id, offset, data, sha256=None):
        h = {
            "X-Offset": str(offset),
            "X-SHA256": sha256 or hashlib.sha256(data).hexdigest(),
            "Content-Type": "application/octet-stream",
        }
        return self.request("PUT", f"/v1/uploads/{task_id}", bytes(data), h).json()

    def finish(self, task_id):
        return self.request("POST", f"/v1/uploads/{task_id}/finish").json()

    def send(self, path, task_id=None, name=None, chunk=MAX_CHUNK, progress=None):
        """Upload a file: announce, resume at the task's offset, send the chunks, finish.
        Returns {"task", "sent", "seconds", "throughput"} (throughput in bytes per second)."""
        size, digest = file_digest(path)
        task_id = task_id or new_id()
        name = name or os.path.basename(path)
        plan_chunks(size, 0, chunk)  # refuse a bad chunk size before anything is sent
        start = time.monotonic()
        task = self.announce(task_id, name, size, digest)
        sent = 0
        with open(path, "rb") as f:
            offset = task["offset"]
            while not task["complete"] and offset < size:
                at, length = plan_chunks(size, offset, chunk)[0]
                f.seek(at)
                data = f.read(length)
                if len(data) != length:
                    raise PhoneError(0, f"{path} changed while it was being sent")
                task = self.put_chunk(task_id, at, data)
                sent += length
                if task["offset"] <= offset and not task["complete"]:
                    raise PhoneError(
                        0, f"engine did not take the chunk at {at} (offset stays {task['offset']})"
                    )
                offset = task["offset"]
                if progress:
                    progress(offset, size)
        if not task["complete"]:
            task = self.finish(task_id)
        seconds = time.monotonic() - start
        return {
            "task": task,
            "sent": sent,
            "seconds": seconds,
            "throughput": sent / seconds if seconds > 0 else 0.0,
        }

    # ----- downloads --------------------------------------------------------------------------

    def download_chunk(self, task_id, offset, confirmed=False):
        """One piece of a download; returns (bytes, Response). The piece is checked against the
        answer's X-Offset, X-SHA256 and X-Progress-Ack."""
        h = {"X-Confirmed-Offset": str(offset)} if confirmed else {}
        resp = self.request("GET", f"/v1/downloads/{task_id}?offset={offset}", headers=h)
        data = resp.body
        if resp.header("X-Offset") != str(offset):
            raise PhoneError(0, f"download piece has X-Offset {resp.header('X-Offset')}, asked {offset}")
        if resp.header("X-SHA256") != hashlib.sha256(data).hexdigest():
            raise PhoneError(0, f"download piece at {offset} does not match its X-SHA256")
        if resp.header("X-Progress-Ack") != "1":
            raise PhoneError(0, "download piece without X-Progress-Ack: 1")
        if not 1 <= len(data) <= MAX_CHUNK:
            raise PhoneError(0, f"download piece of {len(data)} bytes")
        return data, resp

    def progress(self, task_id, offset, sha256=""):
        return self.request(
            "POST", f"/v1/downloads/{task_id}/progress", {"offset": offset, "sha256": sha256}
        ).json()

    def download(self, task_id, out, progress=None):
        """Download an offered file to `out`, resuming from "<out>.part", confirming each stored
        offset, verifying the whole SHA-256 and reporting completion.
        Returns {"task", "received", "seconds", "throughput"}."""
        task = self.task(task_id)
        if task is None or task.get("direction") != "outgoing":
            raise PhoneError(404, f"no download {task_id} for this phone")
        size, digest = task["size"], task["sha256"]
        part = out + ".part"
        start = time.monotonic()
        received = 0
        mode = "r+b" if os.path.exists(part) else "w+b"
        with open(part, mode) as f:
            f.seek(0, os.SEEK_END)
            offset = f.tell()
            if offset > size:
                f.truncate(0)
                offset = 0
            while offset < size:
                # Everything before `offset` is on disk: confirm it with the request.
                data, _ = self.download_chunk(task_id, offset, confirmed=offset > 0)
                if len(data) > size - offset:
                    raise PhoneError(0, f"download piece at {offset} runs past the size {size}")
                f.seek(offset)
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
                offset += len(data)
                received += len(data)
                if progress:
                    progress(offset, size)
        got_size, got = file_digest(part)
        if got_size != size or got != digest:
            os.unlink(part)
            raise PhoneError(0, f"downloaded file does not match: sha256 {got}, expected {digest}")
        os.replace(part, out)
        task = self.progress(task_id, size, digest)
        seconds = time.monotonic() - start
        return {
            "task": task,
            "received": received,
            "seconds": seconds,
            "throughput": received / seconds if seconds > 0 else 0.0,
        }

    # ----- file catalogs ----------------------------------------------------------------------

    def orvi_update(self, session, files=None, ack="", failure=""):
        """POST /v1/orvi; returns the pending copy requests. files=None sends no catalog (a
        keep-alive of a live session)."""
        body = {"session": session}
        if files is not None:
            body["files"] = files
        if ack:
            body["ack"] = ack
        if failure:
            body["failure"] = failure
        return self.request("POST", "/v1/orvi", body).json()

    def orvi_close(self):
        return self.request("DELETE", "/v1/orvi").json()

    # ----- drive ------------------------------------------------------------------------------

    def drive(self, folder, writable=True, workers=4, faults=None, session=None):
        """An opened drive session over a local folder (not yet polling; call start())."""
        from .drive import DriveSession

        d = DriveSession(self, folder, writable, workers, faults, session)
        d.open()
        return d
