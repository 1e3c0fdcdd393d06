"""A phone file catalog over a local folder: published with POST /v1/orvi, copy requests answered
by uploads whose task id is the request id, then acknowledged."""

import hashlib
import os
import threading

from .phone import new_id
from .transport import PhoneError

MAX_FOLDERS = 24
MAX_FAILURE = 240


def valid_name(name):
    """The engine's file-name rule."""
    raw = name.encode("utf-8", "surrogateescape")
    if not name or name in (".", "..") or name.startswith(".") or len(raw) > 240:
        return False
    try:
        raw.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return not any(c in "/\\:" or ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in name)


def clip_utf8(text, limit):
    raw = text.encode("utf-8")
    return raw[:limit].decode("utf-8", "ignore") if len(raw) > limit else text


class Catalog:
    """Entries: every file and folder under `folder` whose names pass the name rule; the album is
    the folder's own name unless given; "folder" lists the parent folders inside it."""

    def __init__(self, phone, folder, album=None, session=None):
        self.phone = phone
        self.root = os.path.abspath(folder)
        self.album = album or os.path.basename(self.root.rstrip("/")) or "Phone"
        self.session = session or new_id()
        self.files = []
        self.paths = {}
        self.served = []  # (request id, file id, failure text or "")
        self.stop = threading.Event()

    def scan(self):
        files, paths = [], {}
        for here, dirs, names in os.walk(self.root):
            rel = os.path.relpath(here, self.root)
            parents = [] if rel == "." else rel.split(os.sep)
            if len(parents) > MAX_FOLDERS or not all(valid_name(p) for p in parents):
                dirs[:] = []
                continue
            dirs.sort()
            for name in dirs + sorted(names):
                path = os.path.join(here, name)
                if not valid_name(name) or os.path.islink(path):
                    continue
                is_dir = os.path.isdir(path)
                if not is_dir and not os.path.isfile(path):
                    continue
                # Stable ids: the same file keeps its id across runs.
                fid = hashlib.sha256(os.path.relpath(path, self.root).encode()).hexdigest()[:32]
                entry = {
                    "id": fid,
                    "album": self.album,
                    "name": name,
                    "size": 0 if is_dir else os.path.getsize(path),
                }
                if parents:
                    entry["folder"] = parents
                if is_dir:
                    entry["directory"] = True
                files.append(entry)
                paths[fid] = path
        self.files, self.paths = files, paths
        return files

    def publish(self):
        """Send the whole catalog; returns the pending requests."""
        self.scan()
        return self.phone.orvi_update(self.session, self.files)

    def keep_alive(self):
        """Renew the session without resending the catalog; an expired session is published
        again. Returns the pending requests."""
        try:
            return self.phone.orvi_update(self.session)
        except PhoneError as e:
            if e.status != 404:
                raise
            return self.publish()

    def serve(self, requests):
        """Upload every requested file and acknowledge it (with a failure text when the upload
        failed). Returns the requests served."""
        done = []
        handled = {r for r, _, _ in self.served}
        while True:
            todo = [r for r in requests if r["id"] not in handled]
            if not todo:
                return done
            r = todo[0]
            failure = ""
            path = self.paths.get(r["file"])
            try:
                if path is None or not os.path.isfile(path):
                    raise PhoneError(0, "file is no longer on the phone")
                self.phone.send(path, task_id=r["id"], name=os.path.basename(path))
            except PhoneError as e:
                failure = clip_utf8(e.text, MAX_FAILURE) or "upload failed"
            except OSError as e:
                failure = clip_utf8(str(e), MAX_FAILURE)
            handled.add(r["id"])
            self.served.append((r["id"], r["file"], failure))
            done.append(r)
            try:
                requests = self.phone.orvi_update(self.session, ack=r["id"], failure=failure)
            except PhoneError as e:
                if e.status != 404:
                    raise
                # The session ended while the file was being sent (the engine keeps it 20 s after
                # the last update): publish again; the old session's requests are gone with it.
                requests = self.publish()

    def run(self, interval=5.0, duration=None):
        """Publish, then keep the session alive and serve requests every `interval` seconds
        until stop is set or `duration` seconds passed; the session is closed at the end."""
        import time

        end = None if duration is None else time.monotonic() + duration
        self.serve(self.publish())
        try:
            while not self.stop.wait(interval):
                if end is not None and time.monotonic() >= end:
                    break
                self.serve(self.keep_alive())
        finally:
            try:
                self.phone.orvi_close()
            except PhoneError:
                pass
