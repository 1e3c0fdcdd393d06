"""Transfer tasks: announcing, the task catalog's revisions in both listings, control, restart
and a listing at 10,000 tasks."""
import hashlib
import json
import os
import stat
import sys
import time
import unittest

from harness import Engine

HELLO_SHA = hashlib.sha256(b"hello").hexdigest()
TASK_KEYS = ["id", "device", "direction", "name", "size", "sha256", "offset", "complete", "created"]


def new_id():
    return os.urandom(16).hex()


class TaskEngine(unittest.TestCase):
    def setUp(self):
        self.e = Engine().start()
        self.dev = self.e.pair("Pixel")

    def tearDown(self):
        self.e.cleanup()

    def announce(self, tid, name="a.txt", size=5, sha=HELLO_SHA, device=None):
        return self.e.phone(
            "POST",
            f"/v1/uploads/{tid}",
            {"name": name, "size": size, "sha256": sha},
            device=device or self.dev,
        )

    def state(self, revision=None, delta=False):
        h = {}
        if revision is not None:
            h["X-Ostrane-Tasks"] = revision
        if delta:
            h["X-Ostrane-Task-Delta"] = "1"
        a = self.e.admin("GET", "/admin/state", headers=h)
        self.assertEqual(a.status, 200, a)
        return a


class Announce(TaskEngine):
    def test_announce_is_idempotent_and_checked(self):
        tid = new_id()
        a = self.announce(tid)
        self.assertEqual(a.status, 200, a)
        t = json.loads(a.body, object_pairs_hook=list)
        self.assertEqual([k for k, _ in t], TASK_KEYS)
        t = a.json()
        self.assertEqual(
            (t["id"], t["device"], t["direction"], t["offset"], t["complete"]),
            (tid, self.dev[0], "incoming", 0, False),
        )
        for path in (f"partials/{tid}", f"tasks/{tid}/task.json"):
            mode = stat.S_IMODE(os.stat(os.path.join(self.e.root, path)).st_mode)
            self.assertEqual(mode, 0o600, path)
        self.assertEqual(os.path.getsize(os.path.join(self.e.root, "partials", tid)), 0)

        self.assertEqual(self.announce(tid).body, a.body)
        other = self.e.pair("Other")
        cases = [
            ("another size", lambda: self.announce(tid, size=6), 409, "任务已变更，请刷新后继续"),
            ("another name", lambda: self.announce(tid, name="b.txt"), 409, "任务已变更，请刷新后继续"),
            ("another phone", lambda: self.announce(tid, device=other), 404, "找不到任务或设备"),
            ("upper-case id", lambda: self.announce(tid.upper()), 400, "无效的传输请求"),
            ("hidden name", lambda: self.announce(new_id(), name=".x"), 400, "无效的传输请求"),
            (
                "unknown key",
                lambda: self.e.phone(
                    "POST",
                    f"/v1/uploads/{new_id()}",
                    {"name": "a", "size": 1, "sha256": HELLO_SHA, "x": 1},
                    device=self.dev,
                ),
                400,
                "无效的传输请求",
            ),
        ]
        for what, call, status, text in cases:
            with self.subTest(what):
                r = call()
                self.assertEqual(r.status, status, r)
                self.assertEqual(r.json(), {"error": text})


class Revisions(TaskEngine):
    def test_state_full_unchanged_delta_and_foreign_epoch(self):
        ids = sorted(new_id() for _ in range(3))
        for tid in reversed(ids):
            self.assertEqual(self.announce(tid).status, 200)
        first = self.state()
        rev = first.header("X-Ostrane-Tasks")
        epoch, _, number = rev.partition("--")
        self.assertRegex(epoch, r"^[0-9a-f]{32}$")
        self.assertEqual(number, "3")
        self.assertIsNone(first.header("X-Ostrane-Task-Delta"))
        self.assertEqual([t["id"] for t in first.json()["tasks"]], ids)
        self.assertEqual(list(first.json())[-1], "tasks")

        same = self.state(rev, delta=True)
        self.assertNotIn("tasks", same.json())
        self.assertEqual(same.header("X-Ostrane-Tasks"), rev)

        paused = self.e.admin("POST", f"/admin/tasks/{ids[1]}/control", {"action": "pause"})
        self.assertEqual(paused.json()["state"], "paused")
        d = self.state(rev, delta=True)
        self.assertEqual(d.header("X-Ostrane-Task-Delta"), "1")
        self.assertEqual(d.header("X-Ostrane-Tasks"), epoch + "--4")
        self.assertEqual([t["id"] for t in d.json()["tasks"]], [ids[1]])
        self.assertEqual(d.json()["tasks"][0]["state"], "paused")

        for what, sent in (("made-up epoch", "0" * 32 + "--3"), ("no delta wish", None)):
            with self.subTest(what):
                full = self.state(sent, delta=sent is not None)
                self.assertIsNone(full.header("X-Ostrane-Task-Delta"))
                self.assertEqual(len(full.json()["tasks"]), 3)

    def test_phone_list_etag_and_304(self):
        empty = self.e.phone("GET", "/v1/tasks", device=self.dev)
        self.assertEqual(empty.status, 200)
        self.assertEqual(empty.json(), [])
        etag = empty.header("ETag")
        self.assertRegex(etag, r'^"[0-9a-f]{32}-' + self.dev[0] + r'-0"$')
        tid = new_id()
        self.announce(tid)
        listed = self.e.phone("GET", "/v1/tasks", device=self.dev, headers={"If-None-Match": etag})
        self.assertEqual([t["id"] for t in listed.json()], [tid])
        etag = listed.header("ETag")
        self.assertTrue(etag.endswith('-1"'))
        # Another phone's changes do not move this phone's revision.
        other = self.e.pair("Other")
        self.announce(new_id(), device=other)
        for sent in (etag, etag.strip('"')):
            with self.subTest(sent=sent):
                again = self.e.phone("GET", "/v1/tasks", device=self.dev, headers={"If-None-Match": sent})
                self.assertEqual(again.status, 304)
                self.assertEqual(again.body, b"")
                self.assertEqual(again.header("ETag"), etag)
        self.e.phone("POST", f"/v1/tasks/{tid}/control", {"action": "pause"}, device=self.dev)
        d = self.e.phone(
            "GET", "/v1/tasks", device=self.dev, headers={"If-None-Match": etag, "X-Ostrane-Task-Delta": "1"}
        )
        self.assertEqual(d.header("X-Ostrane-Task-Delta"), "1")
        self.assertEqual([t["state"] for t in d.json()], ["paused"])


class Control(TaskEngine):
    def test_control_from_both_sides(self):
        tid = new_id()
        self.announce(tid)
        partial = os.path.join(self.e.root, "partials", tid)
        steps = [
            ("admin", "pause", 200, "paused"),
            ("admin", "Pause", 400, None),
            ("phone", "resume", 200, None),
            ("phone", "cancel", 200, "canceled"),
            ("admin", "resume", 410, None),
            ("phone", "pause", 410, None),
            ("admin", "cancel", 200, "canceled"),
        ]
        for side, action, status, state in steps:
            with self.subTest(side=side, action=action):
                if side == "admin":
                    r = self.e.admin("POST", f"/admin/tasks/{tid}/control", {"action": action})
                else:
                    r = self.e.phone("POST", f"/v1/tasks/{tid}/control", {"action": action}, device=self.dev)
                self.assertEqual(r.status, status, r)
                if status == 200:
                    self.assertEqual(r.json().get("state"), state)
        self.assertFalse(os.path.exists(partial))
        with open(os.path.join(self.e.root, "tasks", tid, "task.json")) as f:
            rec = json.load(f)
        self.assertEqual(rec["state"], "canceled")
        loc = self.e.admin("GET", f"/admin/tasks/{tid}")
        self.assertEqual(loc.status, 200)
        self.assertEqual(loc.json()["state"], "canceled")
        self.assertNotIn("path", loc.json())

        other = self.e.pair("Other")
        r = self.e.phone("POST", f"/v1/tasks/{tid}/control", {"action": "pause"}, device=other)
        self.assertEqual(r.status, 404)
        self.assertEqual(self.e.admin("GET", f"/admin/tasks/{tid.upper()}").status, 400)
        self.assertEqual(self.e.admin("GET", f"/admin/tasks/{new_id()}").status, 404)

    def test_phone_control_with_manifest_creates_the_task(self):
        tid = new_id()
        manifest = {"name": "m.txt", "size": 5, "sha256": HELLO_SHA}
        r = self.e.phone(
            "POST", f"/v1/tasks/{tid}/control", {"action": "pause", "manifest": manifest}, device=self.dev
        )
        self.assertEqual(r.status, 200, r)
        self.assertEqual((r.json()["id"], r.json()["name"], r.json()["state"]), (tid, "m.txt", "paused"))
        self.assertTrue(os.path.exists(os.path.join(self.e.root, "partials", tid)))
        # The admin side never creates a task.
        r = self.e.admin(
            "POST", f"/admin/tasks/{new_id()}/control", {"action": "pause", "manifest": manifest}
        )
        self.assertEqual(r.status, 404)
        # A manifest that does not fit the task record is refused on both sides, used or not.
        for bad in ({"bogus": 1}, 5, {"name": 5}, {"created": "yesterday"}):
            with self.subTest(manifest=bad):
                body = {"action": "pause", "manifest": bad}
                self.assertEqual(self.e.admin("POST", f"/admin/tasks/{tid}/control", body).status, 400)
                self.assertEqual(
                    self.e.phone("POST", f"/v1/tasks/{tid}/control", body, device=self.dev).status, 400
                )


class Restart(unittest.TestCase):
    def test_restart_gives_new_epoch_and_every_task_as_it_was(self):
        e = Engine().start()
        try:
            dev = e.pair()
            for i in range(3):
                e.phone(
                    "POST",
                    f"/v1/uploads/{new_id()}",
                    {"name": f"r{i}.txt", "size": 5, "sha256": HELLO_SHA},
                    device=dev,
                )
            before = e.admin("GET", "/admin/state")
            e.stop()
            e.start()
            after = e.admin(
                "GET",
                "/admin/state",
                headers={"X-Ostrane-Tasks": before.header("X-Ostrane-Tasks"), "X-Ostrane-Task-Delta": "1"},
            )
            self.assertNotEqual(
                after.header("X-Ostrane-Tasks").split("--")[0],
                before.header("X-Ostrane-Tasks").split("--")[0],
            )
            self.assertIsNone(after.header("X-Ostrane-Task-Delta"))
            self.assertEqual(after.json()["tasks"], before.json()["tasks"])
        finally:
            e.cleanup()

    def test_damaged_task_record_fails_listings_but_not_the_engine(self):
        e = Engine().start()
        try:
            dev = e.pair()
            tid = new_id()
            e.phone("POST", f"/v1/uploads/{tid}", {"name": "a", "size": 5, "sha256": HELLO_SHA}, device=dev)
            e.stop()
            bad = os.path.join(e.root, "tasks", "f" * 32)
            os.makedirs(bad)
            with open(os.path.join(bad, "task.json"), "w") as f:
                f.write('{"id":')
            os.makedirs(os.path.join(e.root, "tasks", "e" * 32))  # a folder without a record
            e.start()
            self.assertEqual(e.admin("GET", "/admin/state").status, 500)
            self.assertEqual(e.phone("GET", "/v1/tasks", device=dev).status, 500)
            r = e.phone("POST", f"/v1/tasks/{tid}/control", {"action": "pause"}, device=dev)
            self.assertEqual(r.status, 200)
            os.remove(os.path.join(bad, "task.json"))
            ok = e.admin("GET", "/admin/state")
            self.assertEqual(ok.status, 200)
            self.assertEqual([t["id"] for t in ok.json()["tasks"]], [tid])
        finally:
            e.cleanup()


def write_tasks(root, device, count):
    """Task records written straight to disk, as an engine of an earlier run left them."""
    ids = []
    for i in range(count):
        tid = f"{i:032x}"
        folder = os.path.join(root, "tasks", tid)
        os.makedirs(folder, mode=0o700)
        rec = {
            "id": tid,
            "device": device,
            "direction": "incoming",
            "name": f"f{i}.bin",
            "size": 5,
            "sha256": HELLO_SHA,
            "offset": 0,
            "complete": False,
            "created": "2025-01-02T03:04:05Z",
        }
        with open(os.path.join(folder, "task.json"), "w") as f:
            f.write(json.dumps(rec, separators=(",", ":")) + "\n")
        ids.append(tid)
    return ids


class Scale(unittest.TestCase):
    def test_delta_at_ten_thousand_tasks_has_one_record(self):
        e = Engine().start()
        try:
            dev = e.pair()
            e.stop()
            write_tasks(e.root, dev[0], 10000)
            e.start()
            full = e.admin("GET", "/admin/state")
            self.assertEqual(len(full.json()["tasks"]), 10000)
            rev = full.header("X-Ostrane-Tasks")
            self.assertTrue(rev.endswith("--2710"))
            # The kept list answers again, whole and unchanged, on both sides.
            self.assertEqual(e.admin("GET", "/admin/state").body, full.body)
            self.assertEqual(len(e.phone("GET", "/v1/tasks", device=dev).json()), 10000)
            tid = f"{17:032x}"
            e.admin("POST", f"/admin/tasks/{tid}/control", {"action": "pause"})
            d = e.admin("GET", "/admin/state", headers={"X-Ostrane-Tasks": rev, "X-Ostrane-Task-Delta": "1"})
            self.assertEqual(d.header("X-Ostrane-Task-Delta"), "1")
            self.assertEqual([(t["id"], t["state"]) for t in d.json()["tasks"]], [(tid, "paused")])
            listed = e.phone("GET", "/v1/tasks", device=dev)
            self.assertEqual(len(listed.json()), 10000)
            etag = listed.header("ETag")
            self.assertEqual(
                e.phone("GET", "/v1/tasks", device=dev, headers={"If-None-Match": etag}).status, 304
            )
        finally:
            e.cleanup()


if __name__ == "__main__":
    unittest.main()
