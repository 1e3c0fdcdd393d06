"""Phone file catalogs: the simulator publishes its files, the desktop side asks for copies, the
phone uploads them to the chosen destination; refusals and failure texts."""
import hashlib
import os
import shutil
import tempfile
import unittest

from harness import Engine
from tools.phone_sim import Catalog, Phone, PhoneError

INVALID = "无效的传输请求"
NOT_FOUND = "找不到任务或设备"
EXISTS = "目标文件已存在，请选择其他位置。"


class Catalogs(unittest.TestCase):
    def setUp(self):
        self.e = Engine().start()
        self.startup, self.admin = self.e.simulator()
        self.dev = self.e.pair()
        self.tmp = tempfile.mkdtemp(prefix="ostrane-catalog-")
        self.phone_files = os.path.join(self.tmp, "Camera")
        os.makedirs(os.path.join(self.phone_files, "DCIM"))
        self.photo = os.urandom(300_000)
        with open(os.path.join(self.phone_files, "DCIM", "x.jpg"), "wb") as f:
            f.write(self.photo)
        self.mac = os.path.join(self.tmp, "mac")
        os.mkdir(self.mac)
        self.sim = Phone.from_startup(self.startup, device=self.dev[0], token=self.dev[1])
        self.catalog = Catalog(self.sim, self.phone_files)

    def tearDown(self):
        self.sim.close()
        self.admin.close()
        self.e.cleanup()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def catalog_files(self, device=None):
        return self.e.admin("GET", f"/admin/orvi/{device or self.dev[0]}")

    def photo_id(self):
        return next(f["id"] for f in self.catalog.files if f["name"] == "x.jpg")

    def copy(self, file_id, path):
        return self.e.admin("POST", f"/admin/orvi/{self.dev[0]}/{file_id}/copy", {"path": path})

    def test_published_catalog_and_copy_to_destination(self):
        self.assertEqual(self.catalog.publish(), [])
        a = self.catalog_files()
        self.assertEqual(a.status, 200, a)
        by_name = {f["name"]: f for f in a.json()}
        self.assertEqual(
            by_name["x.jpg"],
            {
                "id": self.photo_id(),
                "album": "Camera",
                "name": "x.jpg",
                "size": len(self.photo),
                "folder": ["DCIM"],
            },
        )
        self.assertEqual(by_name["DCIM"]["directory"], True)
        self.assertNotIn("folder", by_name["DCIM"])

        dest = os.path.join(self.mac, "chosen.jpg")
        r = self.copy(self.photo_id(), dest)
        self.assertEqual(r.status, 200, r)
        request = r.json()
        self.assertEqual(list(request), ["id", "file"])
        self.assertEqual(request["file"], self.photo_id())
        with open(os.path.join(self.e.root, "tasks", request["id"], "destination.json")) as f:
            self.assertEqual(f.read().strip(), '"' + dest + '"')

        # The next update hands the request over; the phone uploads and acknowledges it.
        pending = self.catalog.keep_alive()
        self.assertEqual(pending, [request])
        self.assertEqual(self.catalog.serve(pending), [request])
        self.assertEqual(self.catalog.served, [(request["id"], self.photo_id(), "")])
        with open(dest, "rb") as f:
            self.assertEqual(f.read(), self.photo)
        self.assertEqual(os.listdir(self.e.inbox), [])
        loc = self.e.admin("GET", f"/admin/tasks/{request['id']}").json()
        self.assertEqual((loc["complete"], loc["target"], loc["path"]), (True, "chosen.jpg", dest))
        self.assertEqual(self.catalog.keep_alive(), [])

    def test_existing_destination_and_phone_failures_show_as_422(self):
        self.catalog.publish()
        dest = os.path.join(self.mac, "taken.jpg")
        with open(dest, "wb") as f:
            f.write(b"another picture")
        request = self.copy(self.photo_id(), dest).json()
        with self.assertRaises(PhoneError) as err:
            self.sim.send(
                os.path.join(self.phone_files, "DCIM", "x.jpg"), task_id=request["id"], name="x.jpg"
            )
        self.assertEqual(err.exception.status, 409)
        loc = self.e.admin("GET", f"/admin/tasks/{request['id']}")
        self.assertEqual((loc.status, loc.json()), (422, {"error": EXISTS}))
        with open(dest, "rb") as f:
            self.assertEqual(f.read(), b"another picture")

        # The phone reports that it could not send a file at all.
        second = self.copy(self.photo_id(), os.path.join(self.mac, "second.jpg")).json()
        self.assertEqual(
            self.sim.orvi_update(self.catalog.session, ack=second["id"], failure="相册不可读"), [request]
        )
        loc = self.e.admin("GET", f"/admin/tasks/{second['id']}")
        self.assertEqual((loc.status, loc.json()), (422, {"error": "相册不可读"}))

    def test_update_and_request_rules(self):
        session = self.catalog.session
        update = lambda body, raw=False: self.e.phone("POST", "/v1/orvi", body, device=self.dev)  # noqa: E731
        self.assertEqual(update({"session": session}).status, 404)
        self.assertEqual(self.catalog_files().status, 404)
        first = update({"session": session, "files": []})
        self.assertEqual((first.status, first.body), (200, b"[]\n"))
        self.catalog.publish()
        count = len(self.catalog.files)

        good = {"id": "a" * 32, "album": "Camera", "name": "ok.jpg", "size": 1}
        refused = [
            b"not json",
            b'{"session":"' + session.encode() + b'","files":[]} {}',
            {"session": session.upper(), "files": []},
            {"session": session, "files": [good, good]},
            {"session": session, "files": [dict(good, album="")]},
            {"session": session, "files": [dict(good, size=-1)]},
            {"session": session, "files": [dict(good, folder=[f"f{i}" for i in range(25)])]},
            {"session": session, "failure": "x" * 241},
            {"session": session, "extra": True},
            b'{"session":"' + session.encode() + b'","files":' + b"[" * 100_000 + b"]" * 100_000 + b"}",
        ]
        for body in refused:
            with self.subTest(body=str(body)[:60]):
                a = update(body)
                self.assertEqual((a.status, a.body), (400, '{"error":"无效的传输请求"}\n'.encode()))
        self.assertEqual(len(self.catalog_files().json()), count)

        fid = self.photo_id()
        one = self.e.admin("POST", f"/admin/orvi/{self.dev[0]}/{fid}").json()
        self.assertEqual(self.e.admin("POST", f"/admin/orvi/{self.dev[0]}/{fid}").json(), one)
        folder = next(f["id"] for f in self.catalog.files if f.get("directory"))
        self.assertEqual(self.e.admin("POST", f"/admin/orvi/{self.dev[0]}/{folder}").status, 404)
        self.assertEqual(self.e.admin("POST", f"/admin/orvi/{self.dev[0]}/{'b' * 32}").status, 404)
        for body in (
            b"{",
            {"path": ""},
            {"path": "relative.jpg"},
            {"path": os.path.join(self.mac, "missing", "x.jpg")},
            {"path": os.path.join(self.mac, ".hidden.jpg")},
        ):
            with self.subTest(copy=body):
                a = self.e.admin("POST", f"/admin/orvi/{self.dev[0]}/{fid}/copy", body)
                self.assertEqual((a.status, a.body), (400, '{"error":"无效的传输请求"}\n'.encode()))
        self.assertEqual(self.catalog.keep_alive(), [one])

        # Ending the session, or forgetting the phone, drops the catalog.
        self.assertEqual(self.e.phone("DELETE", "/v1/orvi", device=self.dev).body, b"{}\n")
        self.assertEqual(self.catalog_files().status, 404)
        self.catalog.publish()
        self.assertEqual(self.catalog_files().status, 200)
        self.assertEqual(self.e.admin("POST", f"/admin/forget/{self.dev[0]}").status, 200)
        a = self.catalog_files()
        self.assertEqual((a.status, a.json()), (404, {"error": NOT_FOUND}))

    def test_session_ending_during_an_upload(self):
        """A phone silent for longer than the session lives (here: the session ended while the
        file was sent) publishes its catalog again; the delivered copy stays complete."""
        self.catalog.publish()
        dest = os.path.join(self.mac, "late.jpg")
        request = self.copy(self.photo_id(), dest).json()
        send = self.sim.send

        def send_after_session_ends(*args, **kw):
            self.assertEqual(self.e.phone("DELETE", "/v1/orvi", device=self.dev).status, 200)
            return send(*args, **kw)

        self.sim.send = send_after_session_ends
        self.assertEqual(self.catalog.serve(self.catalog.keep_alive()), [request])
        self.assertEqual(self.catalog_files().status, 200)
        self.assertEqual(self.catalog.keep_alive(), [])
        self.assertTrue(self.e.admin("GET", f"/admin/tasks/{request['id']}").json()["complete"])
        with open(dest, "rb") as f:
            self.assertEqual(f.read(), self.photo)

    def test_pending_requests_are_capped(self):
        self.catalog.publish()
        fid = self.photo_id()
        for i in range(100):
            self.assertEqual(self.copy(fid, os.path.join(self.mac, f"c{i}.jpg")).status, 200)
        a = self.copy(fid, os.path.join(self.mac, "one-more.jpg"))
        self.assertEqual((a.status, a.json()), (409, {"error": "任务已变更，请刷新后继续"}))
        self.assertEqual(len(self.catalog.keep_alive()), 100)


if __name__ == "__main__":
    unittest.main()
