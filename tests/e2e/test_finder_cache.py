"""The Finder staging folder preference through the admin API."""
import json
import os
import unittest

from harness import Engine

REFUSED = "无法使用这个暂存位置，请选择已连接且可写的本地文件夹。"


class FinderCache(unittest.TestCase):
    def setUp(self):
        self.e = Engine().start()

    def tearDown(self):
        self.e.cleanup()

    def test_choose_refuse_and_restore(self):
        self.assertEqual(self.e.admin("GET", "/admin/finder-cache").json(), {"folder": ""})
        chosen = os.path.join(self.e.tmp, "chosen")
        os.makedirs(chosen)
        link = os.path.join(self.e.tmp, "link")
        os.symlink(chosen, link)
        a = self.e.admin("PUT", "/admin/finder-cache", {"folder": link})
        self.assertEqual((a.status, a.json()), (200, {"folder": os.path.realpath(chosen)}))
        for folder in ("relative", os.path.join(self.e.tmp, "missing")):
            with self.subTest(folder=folder):
                bad = self.e.admin("PUT", "/admin/finder-cache", {"folder": folder})
                self.assertEqual((bad.status, bad.json()), (400, {"error": REFUSED}))
        self.assertEqual(self.e.admin("PUT", "/admin/finder-cache", {"folder": 3}).status, 400)
        self.assertEqual(
            self.e.admin("GET", "/admin/finder-cache").json(), {"folder": os.path.realpath(chosen)}
        )

        # The choice survives a restart, even when the folder is gone by then.
        self.e.stop()
        os.rmdir(chosen)
        again = Engine(root=self.e.root, inbox=self.e.inbox).start()
        try:
            self.assertEqual(
                again.admin("GET", "/admin/finder-cache").json(), {"folder": os.path.realpath(chosen)}
            )
            self.assertEqual(again.admin("PUT", "/admin/finder-cache", {"folder": ""}).json(), {"folder": ""})
            with open(os.path.join(self.e.root, "finder-cache.json")) as f:
                self.assertEqual(f.read(), '{"folder":""}\n')
        finally:
            again.stop()


if __name__ == "__main__":
    unittest.main()
