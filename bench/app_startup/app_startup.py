#!/usr/bin/python3
"""Start-up and idle cost of the desktop program, beside the smallest Qt Quick window program.

Run under Xvfb in a network namespace with a private home, for example:
  tests/support/isolated unshare -rn xvfb-run -a -s "-screen 0 1280x800x24" \\
      /usr/bin/python3 bench/app_startup/app_startup.py build

For each program, in turns: the time from starting it to its window's first drawn frame (the first
moment the window's pixels differ from the empty window), then for the desktop program its resident
memory and CPU use over 10 s of idling with the state poll running. Prints one row per measure with
the ratio to the baseline (our own target for start-up: at most 1.5).
"""
import os
import statistics
import subprocess
import sys
import time

from Xlib import X, display

RUNS = 5


def find_window(d, title):
    net_name = d.intern_atom("_NET_WM_NAME")
    utf8 = d.intern_atom("UTF8_STRING")
    for w in d.screen().root.query_tree().children:
        try:
            prop = w.get_full_property(net_name, utf8)
            if prop and prop.value.decode("utf-8", "replace") == title:
                return w
        except Exception:
            pass
    return None


def drawn(w):
    """True once the window shows more than one colour (something has been drawn into it)."""
    try:
        geometry = w.get_geometry()
        if w.get_attributes().map_state != X.IsViewable:
            return False
        image = w.get_image(0, 0, geometry.width, geometry.height, X.ZPixmap, 0xFFFFFFFF)
    except Exception:
        return False
    data = image.data
    return len(set(data[i : i + 4] for i in range(0, len(data), 4 * 7))) > 1


def first_frame(argv, title, env):
    d = display.Display()
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while time.monotonic() - start < 30:
            w = find_window(d, title)
            if w is not None and drawn(w):
                return time.monotonic() - start, proc
            time.sleep(0.002)
        raise SystemExit(f"no window from {argv[0]}")
    finally:
        d.close()


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
    env = dict(os.environ, QT_QPA_PLATFORM="xcb")
    app = [os.path.join(build, "Ostrane.app", "Contents", "bin", "Ostrane")]
    base = [os.path.join(build, "bench", "app_startup", "minimal_quick_window")]
    app_times, base_times = [], []
    for _ in range(RUNS):
        t, p = first_frame(base, "minimal window", env)
        base_times.append(t)
        stop(p)
        t, p = first_frame(app, "岚舟 Ostrane", env)
        app_times.append(t)
        stop(p)
    a, b = statistics.median(app_times), statistics.median(base_times)
    print(
        f"first frame      Ostrane {a * 1000:7.1f} ms   minimal window {b * 1000:7.1f} ms   ratio {a / b:.2f}"
    )

    _, p = first_frame(app, "岚舟 Ostrane", env)
    time.sleep(3)  # the engine started; polls are running
    c0, t0 = cpu_seconds(p.pid), time.monotonic()
    time.sleep(10)
    cpu = (cpu_seconds(p.pid) - c0) / (time.monotonic() - t0) * 100
    rss = rss_mib(p.pid)
    _, q = first_frame(base, "minimal window", env)
    time.sleep(3)
    base_rss = rss_mib(q.pid)
    stop(q)
    stop(p)
    print(
        f"idle memory      Ostrane {rss:7.1f} MiB  minimal window {base_rss:7.1f} MiB  ratio {rss / base_rss:.2f}"
    )
    print(f"idle CPU         Ostrane {cpu:7.2f} %   (10 s with the state poll running)")


if __name__ == "__main__":
    main()
