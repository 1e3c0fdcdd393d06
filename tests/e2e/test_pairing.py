"""Pairing over Wi-Fi and USB, the link check, forgetting, and the device list."""
import json
import os
import time
import unittest

from harness import Engine
from tools.phone_sim import Phone, PhoneError

EXPIRED = "配对码已失效，请在 Mac 生成新配对码"
USB_EXPIRED = "USB 连接已超时，请重新检测"
UNPAIRED = "配对已失效，请重新配对"


class Pairing(unittest.TestCase):
    def setUp(self):
        self.e = Engine().start()
        self.startup, self.admin = self.e.simulator()
        self.phones = []

    def tearDown(self):
        for p in self.phones:
            p.close()
        self.admin.close()
        self.e.cleanup()

    def phone(self, **kw):
        p = Phone.from_startup(self.startup, **kw)
        self.phones.append(p)
        return p

    def devices_file(self):
        with open(os.path.join(self.e.root, "devices.json")) as f:
            return json.load(f)

    def test_wifi_ticket_pairs_once_and_shows_in_state(self):
        a = self.e.admin("POST", "/admin/ticket")
        self.assertEqual(a.status, 200)
        self.assertRegex(a.body.decode(), r'^\{"expires":\d+,"generation":1,"ticket":"[0-9a-f]{48}"\}\n$')
        ticket = a.json()["ticket"]
        p = self.phone()
        answer = p.pair(ticket, name="  My Pixel \t")
        self.assertEqual(sorted(answer), ["id", "token"])
        with self.assertRaises(PhoneError) as err:
            self.phone().pair(ticket, name="Other")
        self.assertEqual((err.exception.status, err.exception.text), (401, EXPIRED))

        state = self.e.admin("GET", "/admin/state").json()
        self.assertEqual(state["lastPairing"], {"device": answer["id"], "generation": 1})
        [dev] = state["devices"]
        self.assertEqual(dev["name"], "My Pixel")
        self.assertNotIn("tokenHash", dev)
        self.assertNotIn("recoveryHash", dev)
        self.assertNotIn("identified", dev)
        self.assertIsNone(state["driveWaiting"])
        self.assertEqual((state["driveActivity"], state["driveAvailable"]), ({}, []))

        # A new ticket removes lastPairing and replaces the previous ticket.
        second = self.admin.ticket()
        self.assertEqual(second["generation"], 2)
        self.assertNotIn("lastPairing", self.e.admin("GET", "/admin/state").json())

    def test_replaced_ticket_and_bad_requests(self):
        first = self.admin.ticket()["ticket"]
        self.admin.ticket()
        with self.assertRaises(PhoneError) as err:
            self.phone().pair(first)
        self.assertEqual(err.exception.status, 401)
        ticket = self.admin.ticket()["ticket"]
        bad = [
            ({"name": "   ", "ticket": ticket}, 400),
            ({"name": ".hidden", "ticket": ticket}, 400),
            ({"name": "a/b", "ticket": ticket}, 400),
            ({"name": "ok", "ticket": ticket, "extra": 1}, 400),
            ({"name": "ok", "ticket": ticket.upper()}, 401),
        ]
        for body, status in bad:
            with self.subTest(body=body):
                self.assertEqual(self.e.phone("POST", "/v1/pair", body).status, status)
        self.assertEqual(self.e.phone("POST", "/v1/pair", b"{}{}").status, 400)
        a = self.e.phone(
            "POST", "/v1/pair", {"name": "ok", "ticket": ticket}, headers={"X-Ostrane-Pairing-Key": "A" * 64}
        )
        self.assertEqual((a.status, a.json()), (400, {"error": "无效的传输请求"}))
        # The failed attempts left the ticket live.
        self.phone().pair(ticket, name="Later")
        self.assertFalse(os.path.exists(os.path.join(self.e.root, "devices.json.tmp")))

    def test_link_key_marks_identified_and_file_holds_only_hashes(self):
        p = self.phone()
        p.pair(self.admin.ticket()["ticket"], name="Pixel")
        key = "ab" * 32
        p.link(key=key)
        [dev] = self.e.admin("GET", "/admin/state").json()["devices"]
        self.assertIs(dev["identified"], True)
        stored = self.devices_file()[p.device]
        self.assertEqual(list(stored), ["id", "name", "tokenHash", "recoveryHash", "lastSeen"])
        with open(os.path.join(self.e.root, "devices.json")) as f:
            raw = f.read()
        self.assertNotIn(p.token, raw)
        self.assertNotIn(key, raw)
        # The same key again is fine; another key conflicts; another device cannot take it.
        p.link(key=key)
        with self.assertRaises(PhoneError) as err:
            p.link(key="cd" * 32)
        self.assertEqual(err.exception.status, 409)
        q = self.phone()
        q.pair(self.admin.ticket()["ticket"], name="Second")
        with self.assertRaises(PhoneError) as err:
            q.link(key=key)
        self.assertEqual(err.exception.status, 409)
        # Pairing again with the key keeps the id and replaces the token.
        old_token = p.token
        r = self.phone()
        again = r.pair(self.admin.ticket()["ticket"], name="Pixel 2", key=key)
        self.assertEqual(again["id"], p.device)
        self.assertNotEqual(again["token"], old_token)
        a = self.e.phone("HEAD", "/v1/link", device=(p.device, old_token))
        self.assertEqual(a.status, 401)

    def test_usb_pairing_only_on_usb_listener(self):
        ticket = self.admin.usb_ticket()
        self.assertRegex(ticket, r"^[0-9a-f]{64}$")
        a = self.e.phone("POST", "/v1/usb/connect", {"name": "Cable", "ticket": ticket})
        self.assertEqual((a.status, a.body), (404, b"404 page not found\n"))
        p = self.phone(usb=True)
        p.pair_usb(ticket, name="Cable")
        with self.assertRaises(PhoneError) as err:
            self.phone(usb=True).pair_usb(ticket, name="Again")
        self.assertEqual((err.exception.status, err.exception.text), (401, USB_EXPIRED))
        creds = (p.device, p.token)
        self.assertEqual(self.e.phone("HEAD", "/v1/link", device=creds).status, 401)
        self.assertEqual(self.e.phone("HEAD", "/v1/link", device=creds, usb=True).status, 200)
        self.assertIs(self.devices_file()[p.device]["usbOnly"], True)
        self.assertNotIn("lastPairing", self.e.admin("GET", "/admin/state").json())

        # Wi-Fi pairing with the device's own id and token enables Wi-Fi and keeps both.
        wifi = self.e.phone(
            "POST", "/v1/pair", {"name": "Cable", "ticket": self.admin.ticket()["ticket"]}, device=creds
        )
        self.assertEqual(wifi.json(), {"id": p.device, "token": p.token})
        self.assertEqual(self.e.phone("HEAD", "/v1/link", device=creds).status, 200)
        self.assertNotIn("usbOnly", self.devices_file()[p.device])
        wrong = self.e.phone(
            "POST",
            "/v1/pair",
            {"name": "x", "ticket": self.admin.ticket()["ticket"]},
            device=(p.device, "0" * 64),
        )
        self.assertEqual(wrong.status, 404)

    def test_usb_ticket_limit(self):
        for _ in range(64):
            self.admin.usb_ticket()
        a = self.e.admin("POST", "/admin/usb-ticket")
        self.assertEqual((a.status, a.json()), (429, {"error": "USB 正在连接，请稍后重试"}))
        bad = self.e.phone("POST", "/v1/usb/connect", {"name": "x", "ticket": "0" * 63}, usb=True)
        self.assertEqual(bad.status, 400)
        never = self.e.phone("POST", "/v1/usb/connect", {"name": "x", "ticket": "0" * 64}, usb=True)
        self.assertEqual((never.status, never.json()["error"]), (401, USB_EXPIRED))

    def test_authorization_failures(self):
        p = self.phone()
        p.pair(self.admin.ticket()["ticket"])
        cases = [
            {"X-Device": p.device, "Authorization": "bearer " + p.token},
            {"X-Device": p.device, "Authorization": p.token},
            {"X-Device": p.device.upper(), "Authorization": "Bearer " + p.token},
            {"X-Device": p.device[:-1], "Authorization": "Bearer " + p.token},
            {"X-Device": "0" * 32, "Authorization": "Bearer " + p.token},
            {"Authorization": "Bearer " + p.token},
        ]
        for headers in cases:
            with self.subTest(headers=headers):
                a = self.e.phone("HEAD", "/v1/link", headers=headers)
                self.assertEqual(a.status, 401)

    def test_forget(self):
        p = self.phone()
        p.pair(self.admin.ticket()["ticket"])
        a = self.e.admin("POST", f"/admin/forget/{p.device}")
        self.assertEqual((a.status, a.body), (200, b"{}\n"))
        again = self.e.admin("POST", f"/admin/forget/{p.device}")
        self.assertEqual((again.status, again.json()), (404, {"error": "找不到任务或设备"}))
        gone = self.e.phone("HEAD", "/v1/link", device=(p.device, p.token))
        self.assertEqual(gone.status, 401)
        self.assertEqual(self.devices_file(), {})

    def test_transport_is_noted_by_the_task_listing_only(self):
        p = self.phone()
        p.pair(self.admin.ticket()["ticket"])
        creds = (p.device, p.token)

        def transport():
            return self.e.admin("GET", "/admin/state").json()["devices"][0].get("transport")

        self.assertIsNone(transport())
        self.assertEqual(self.e.phone("HEAD", "/v1/link", device=creds).status, 200)
        self.assertIsNone(transport())
        self.assertEqual(self.e.phone("GET", "/v1/tasks", device=creds).status, 200)
        self.assertEqual(transport(), "usb")  # loopback without the Wi-Fi header
        self.e.phone("GET", "/v1/tasks", device=creds, headers={"X-Ostrane-Transport": "wifi"})
        self.assertEqual(transport(), "wifi")
        self.e.phone("GET", "/v1/tasks", device=creds, usb=True, headers={"X-Ostrane-Transport": "wifi"})
        self.assertEqual(transport(), "usb")  # the USB listener always counts as USB

    def test_devices_survive_restart_without_transport(self):
        p = self.phone()
        p.pair(self.admin.ticket()["ticket"], name="Keeper")
        # The task listing stamps the transport (loopback without the Wi-Fi header counts as USB).
        self.e.phone("GET", "/v1/tasks", device=(p.device, p.token))
        before = self.e.admin("GET", "/admin/state").json()["devices"][0]
        old_token = self.e.token
        self.e.stop()
        again = Engine(root=self.e.root, inbox=self.e.inbox).start()
        try:
            [dev] = again.admin("GET", "/admin/state").json()["devices"]
            self.assertEqual((dev["id"], dev["name"]), (before["id"], "Keeper"))
            self.assertNotIn("transport", dev)
            self.assertEqual(again.admin("GET", "/admin/state", token="Bearer " + old_token).status, 401)
            self.assertEqual(again.phone("HEAD", "/v1/link", device=(p.device, p.token)).status, 200)
        finally:
            again.stop()

    def test_pairing_fails_cleanly_when_devices_cannot_be_written(self):
        ticket = self.admin.ticket()["ticket"]
        # A folder in the place of devices.json makes the rewrite fail, also for root.
        os.makedirs(os.path.join(self.e.root, "devices.json", "x"))
        a = self.e.phone("POST", "/v1/pair", {"name": "x", "ticket": ticket})
        self.assertEqual((a.status, a.json()), (500, {"error": "无法读写文件，请检查可用空间和目录权限"}))
        self.assertEqual(self.e.admin("GET", "/admin/state").json()["devices"], [])
        # The ticket stays live after the failure.
        os.rmdir(os.path.join(self.e.root, "devices.json", "x"))
        os.rmdir(os.path.join(self.e.root, "devices.json"))
        self.assertEqual(self.e.phone("POST", "/v1/pair", {"name": "x", "ticket": ticket}).status, 200)


if __name__ == "__main__":
    unittest.main()
