"""Finder history admin routes and their part of the state answer, on a journal written before start."""
import json
import os
import unittest

from harness import Engine

OWNER = "d" * 32


def line(id, method, status, end, staged=False, reason=None, resolved=False, path="/a.txt"):
    row = {
        "id": id,
        "group": id,
        "owner": OWNER,
        "deviceName": "Pixel",
        "path": path,
        "method": method,
        "start": "2026-01-01T10:00:00Z",
        "end": end,
        "status": status,
        "staged": staged,
    }
    if reason:
        row["reason"] = reason
    row["resolved"] = resolved
    return json.dumps(row, separators=(",", ":"))


class FinderHistory(unittest.TestCase):
    def setUp(self):
        self.e = Engine()
        history = os.path.join(self.e.root, "finder-history")
        os.makedirs(history)
        self.events = os.path.join(history, "events.jsonl")
        with open(self.events, "w") as f:
            f.write(line("a" * 32, "PUT", 201, "2026-01-01T10:00:01Z") + "\n")
            f.write(line("b" * 32, "PUT", 500, "2026-01-01T10:00:05Z", staged=True) + "\n")
            f.write(line("c" * 32, "GET", 404, "2026-01-01T10:00:03.5+08:00", reason="missing") + "\n")
            f.write('{"id":"torn')  # a crash mid-append
        self.e.start()

    def tearDown(self):
        self.e.cleanup()

    def test_list_state_and_routes(self):
        with open(self.events) as f:
            self.assertTrue(f.read().endswith("\n"))
        rows = self.e.admin("GET", "/admin/finder-history").json()
        self.assertEqual([r["id"][0] for r in rows], ["b", "a", "c"])  # newest end first
        state = self.e.admin("GET", "/admin/state").json()
        self.assertEqual(state["finderRevision"], 3)
        self.assertEqual(state["finderReads"], {"closed": 0, "failed": 0, "served": 0})
        self.assertEqual(
            list(state)[:6],
            ["devices", "driveActivity", "driveAvailable", "driveWaiting", "finderReads", "finderRevision"],
        )

        bad = self.e.admin("POST", "/admin/finder-history/clear", {"owner": "", "method": "DELETE"})
        self.assertEqual((bad.status, bad.json()), (400, {"error": "无效的传输请求"}))
        self.assertEqual(
            self.e.admin("POST", "/admin/finder-history/clear", {"owner": "", "method": "PUT"}).json(), {}
        )
        self.assertEqual(
            [r["id"][0] for r in self.e.admin("GET", "/admin/finder-history").json()], ["b", "c"]
        )
        self.assertEqual(self.e.admin("GET", "/admin/state").json()["finderRevision"], 4)

        missing = self.e.admin("POST", "/admin/finder-history/" + "0" * 32 + "/resolved", {})
        self.assertEqual((missing.status, missing.json()), (404, {"error": "找不到任务或设备"}))
        ok = self.e.admin("POST", f"/admin/finder-history/{'b' * 32}/resolved", {})
        self.assertEqual((ok.status, ok.body), (200, b"{}\n"))
        [b] = [r for r in self.e.admin("GET", "/admin/finder-history").json() if r["id"] == "b" * 32]
        self.assertEqual((b["resolved"], b["staged"]), (True, False))

        # Rows come back after a restart.
        self.e.stop()
        again = Engine(root=self.e.root, inbox=self.e.inbox).start()
        try:
            self.assertEqual(len(again.admin("GET", "/admin/finder-history").json()), 2)
        finally:
            again.stop()

    def test_bad_middle_line_stops_start(self):
        self.e.stop()
        with open(self.events, "w") as f:
            f.write("garbage\n" + line("a" * 32, "PUT", 201, "2026-01-01T10:00:01Z") + "\n")
        broken = Engine(root=self.e.root, inbox=self.e.inbox)
        broken.start(expect_line=False)
        status, err = broken.stop()
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("Ostrane: "), err)


if __name__ == "__main__":
    unittest.main()
