#!/usr/bin/env python3
"""Round-trips files through the WebDAV test server with rclone: copy, check (by content),
moveto, ranged cat and delete must leave byte-identical data.

Usage: rclone_check.py <webdav_test_server>
"""
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile

from dav_server import running


def main():
    server = sys.argv[1]
    if shutil.which("rclone") is None:
        print("rclone is not installed (scripts/setup --test installs it)")
        return 1
    work = tempfile.mkdtemp(prefix="webdav-rclone-")
    served = os.path.join(work, "served")
    local = os.path.join(work, "local")
    os.makedirs(served)
    os.makedirs(os.path.join(local, "sub dir"))
    big = os.urandom(3 * 1024 * 1024 + 17)
    files = {
        "big.bin": big,
        "a b.txt": b"hello world\n",
        "照片 #1 100%?.jpg": os.urandom(70000),
        "empty": b"",
        "sub dir/inner.txt": b"inner\n" * 1000,
    }
    for name, data in files.items():
        with open(os.path.join(local, name), "wb") as f:
            f.write(data)

    problems = []
    server_run = contextlib.ExitStack()
    try:
        url = server_run.enter_context(running(server, served))
        if url is None:
            return 1
        env = dict(
            os.environ,
            RCLONE_CONFIG=os.path.join(work, "rclone.conf"),
            RCLONE_CONFIG_DAV_TYPE="webdav",
            RCLONE_CONFIG_DAV_URL=url,
            RCLONE_CONFIG_DAV_VENDOR="other",
        )

        def rclone(*args, binary=False):
            run = subprocess.run(["rclone", *args], env=env, capture_output=True, timeout=300)
            if run.returncode != 0:
                problems.append("rclone %s: %s" % (" ".join(args), run.stderr.decode(errors="replace")))
            return run.stdout if binary else run.stdout.decode(errors="replace")

        rclone("copy", local, "dav:up")
        for name, data in files.items():
            with open(os.path.join(served, "up", name), "rb") as f:
                if f.read() != data:
                    problems.append("stored copy of %s differs" % name)
        rclone("check", "--download", local, "dav:up")

        if (
            rclone("cat", "--offset", "1000000", "--count", "65536", "dav:up/big.bin", binary=True)
            != big[1000000 : 1000000 + 65536]
        ):
            problems.append("ranged cat differs")
        if rclone("cat", "--offset", str(len(big) - 10), "dav:up/big.bin", binary=True) != big[-10:]:
            problems.append("tail cat differs")

        rclone("moveto", "dav:up/照片 #1 100%?.jpg", "dav:up/sub dir/moved #2.jpg")
        if rclone("cat", "dav:up/sub dir/moved #2.jpg", binary=True) != files["照片 #1 100%?.jpg"]:
            problems.append("moved file differs")
        if os.path.exists(os.path.join(served, "up", "照片 #1 100%?.jpg")):
            problems.append("moveto left the source")

        rclone("delete", "dav:up/sub dir")
        left = rclone("lsf", "-R", "dav:up")
        if "inner.txt" in left or "moved" in left:
            problems.append("delete left files: %s" % left)
        if sorted(os.listdir(os.path.join(served, "up", "sub dir"))) != []:
            problems.append("files left on disk after delete")
    finally:
        server_run.close()
        shutil.rmtree(work, ignore_errors=True)
    for p in problems:
        print("PROBLEM:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
