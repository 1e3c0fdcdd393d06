"""Starts the WebDAV test server program for the client checks."""
import contextlib
import re
import subprocess


@contextlib.contextmanager
def running(server, folder):
    """Serves folder under "/Pixel 8"; yields the URL, or None when the server did not start.
    The server ends when its standard input closes."""
    proc = subprocess.Popen(
        [server, folder, "/Pixel 8"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    try:
        line = proc.stdout.readline()
        m = re.match(r"port (\d+)", line)
        if not m:
            print("server did not start:", line)
        yield "http://127.0.0.1:%s/Pixel%%208/" % m.group(1) if m else None
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stdout.close()
