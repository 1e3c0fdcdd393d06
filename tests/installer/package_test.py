"""scripts/package: a signed bundle, the installer image and a signed release entry; the code
signature check passes on the packaged bundle and fails after one changed byte or an added file."""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ["OSTRANE_SOURCE"]
CODESIGN = os.environ["OSTRANE_CODESIGN"]


def run(*args, **kwargs):
    return subprocess.run(list(args), capture_output=True, text=True, **kwargs)


class PackageTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        app = os.path.join(self.tmp, "build", "Ostrane.app")
        os.makedirs(os.path.join(app, "Contents", "bin"))
        with open(os.path.join(app, "Contents", "Info.json"), "w") as f:
            json.dump(
                {
                    "CFBundleIdentifier": "com.kestrova.ostrane.mac",
                    "CFBundleShortVersionString": "1.4.2",
                    "CFBundleExecutable": "Ostrane",
                },
                f,
            )
        shutil.copy(os.environ["OSTRANE_FIXTURE_APP"], os.path.join(app, "Contents", "bin", "Ostrane"))
        shutil.copy(os.environ["OSTRANE_FIXTURE_APP"], os.path.join(app, "Contents", "bin", "ostrane-engine"))
        shutil.copy(os.environ["OSTRANE_INSTALLER"], os.path.join(app, "Contents", "bin", "ostrane-update"))
        self.app = app
        self.out = os.path.join(self.tmp, "dist")

    def package(self, env_extra=None):
        env = dict(os.environ)
        env.pop("OSTRANE_CODESIGN_KEY", None)
        env.pop("OSTRANE_UPDATE_KEY", None)
        env.update(env_extra or {})
        result = run(
            os.path.join(SOURCE, "scripts", "package"),
            "--app",
            self.app,
            "--codesign",
            CODESIGN,
            "--out",
            self.out,
            "--host",
            "download.example.org",
            env=env,
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def verify(self, bundle):
        return run(CODESIGN, "verify", bundle).returncode

    def test_release_is_signed_and_verifies(self):
        self.package()
        name = "Ostrane-1.4.2-mac.dmg"
        image = os.path.join(self.out, name)
        with open(os.path.join(self.out, "latest.json")) as f:
            entry = json.load(f)
        self.assertEqual(entry["version"], "1.4.2")
        [asset] = entry["assets"]
        with open(image, "rb") as f:
            data = f.read()
        self.assertEqual(asset["platform"], "macos")
        self.assertEqual(asset["name"], name)
        self.assertEqual(asset["size"], len(data))
        self.assertEqual(asset["sha256"], hashlib.sha256(data).hexdigest())
        self.assertEqual(asset["url"], "https://download.example.org/ostrane/releases/1.4.2/" + name)

        # The signature covers the signed text and verifies with the printed public key.
        with open(os.path.join(self.out, "update-public-key.txt")) as f:
            public = base64.b64decode(f.read().strip())
        self.assertEqual(len(public), 32)
        der = bytes.fromhex("302a300506032b6570032100") + public
        pub_pem = os.path.join(self.tmp, "pub.pem")
        with open(pub_pem, "w") as f:
            f.write(
                "-----BEGIN PUBLIC KEY-----\n"
                + base64.b64encode(der).decode()
                + "\n-----END PUBLIC KEY-----\n"
            )
        signed = os.path.join(self.tmp, "signed.txt")
        with open(signed, "wb") as f:
            f.write(b"Ostrane macOS update v1\n1.4.2\n%d\n%s\n" % (len(data), asset["sha256"].encode()))
        sig = os.path.join(self.tmp, "sig")
        with open(sig, "wb") as f:
            f.write(base64.b64decode(asset["updateSignature"]))
        check = run(
            "/usr/bin/openssl",
            "pkeyutl",
            "-verify",
            "-pubin",
            "-inkey",
            pub_pem,
            "-rawin",
            "-in",
            signed,
            "-sigfile",
            sig,
        )
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

        # The image holds the signed bundle beside the link to the applications folder.
        extracted = os.path.join(self.tmp, "extracted")
        result = run("/usr/bin/unsquashfs", "-no-progress", "-d", extracted, image)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(extracted)), ["Applications", "Ostrane.app"])
        self.assertEqual(os.readlink(os.path.join(extracted, "Applications")), "/opt")
        bundle = os.path.join(extracted, "Ostrane.app")
        self.assertEqual(self.verify(bundle), 0)
        self.assertTrue(os.path.isdir(os.path.join(bundle, "Contents", "Resources")))
        info = run(CODESIGN, "info", bundle).stdout
        self.assertRegex(info, r"team [0-9A-F]{10}\n")
        self.assertRegex(info, r"cdhash [0-9a-f]{64}\n")

    def test_any_change_breaks_the_signature(self):
        self.package()
        bundle = os.path.join(self.out, "Ostrane.app")
        self.assertEqual(self.verify(bundle), 0)
        for relative in ["Contents/Info.json", "Contents/bin/Ostrane", "Contents/bin/ostrane-update"]:
            with self.subTest(changed=relative):
                path = os.path.join(bundle, relative)
                with open(path, "r+b") as f:
                    first = f.read(1)
                    f.seek(0)
                    f.write(bytes([first[0] ^ 1]))
                self.assertEqual(self.verify(bundle), 1)
                with open(path, "r+b") as f:
                    f.write(first)
                self.assertEqual(self.verify(bundle), 0)
        for relative in ["Contents/Resources/extra.txt", "Contents/bin/helper", "Contents/_CodeSignature/x"]:
            with self.subTest(added=relative):
                path = os.path.join(bundle, relative)
                with open(path, "w") as f:
                    f.write("")
                self.assertEqual(self.verify(bundle), 1)
                os.remove(path)
                self.assertEqual(self.verify(bundle), 0)

    def test_keys_from_the_environment(self):
        keys = {}
        for name in ("code", "update"):
            path = os.path.join(self.tmp, name + ".pem")
            self.assertEqual(
                run("/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", path).returncode, 0
            )
            keys[name] = path
        self.package({"OSTRANE_CODESIGN_KEY": keys["code"], "OSTRANE_UPDATE_KEY": keys["update"]})
        expected = subprocess.run(
            ["/usr/bin/openssl", "pkey", "-in", keys["update"], "-pubout", "-outform", "DER"],
            capture_output=True,
        )
        with open(os.path.join(self.out, "update-public-key.txt")) as f:
            self.assertEqual(base64.b64decode(f.read().strip()), expected.stdout[-32:])
        first = run(CODESIGN, "info", os.path.join(self.out, "Ostrane.app")).stdout
        self.package({"OSTRANE_CODESIGN_KEY": keys["code"], "OSTRANE_UPDATE_KEY": keys["update"]})
        second = run(CODESIGN, "info", os.path.join(self.out, "Ostrane.app")).stdout
        # The same key gives the same signer on every build.
        self.assertEqual(
            [l for l in first.splitlines() if l.startswith("team")],
            [l for l in second.splitlines() if l.startswith("team")],
        )


if __name__ == "__main__":
    unittest.main(verbosity=2)
