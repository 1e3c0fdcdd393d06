#!/usr/bin/python3
"""Start-up and idle cost of the desktop program, beside the smallest Qt Quick window program.

Run under Xvfb in a network namespace with a private home, for example:
  tests/support/isolated unshare -rn xvfb-run -a -s "-screen 0 1280x800x24" \\
      /usr/bin/python3 bench/app_startup/app_startup.py build

Rows, each a median with the spread of the rounds and the ratio to the baseline:
- first frame: the time from starting a program to its window's first drawn frame (the first moment
  the window's pixels differ from the empty window), in interleaved rounds;
- idle: one phone paired (offline), no USB device (an adb that lists none), nothing changing. After
  the program has settled, 60 s of wake-ups (voluntary context switches of all its threads, from
  /proc/<pid>/task/*/status, per thread name), CPU use and resident memory; the minimal window runs
  beside it for its own memory and wake-ups.
Targets: first frame <= 1.15 of the minimal window; idle <= 6 wake-ups/s; memory <= 1.25 of it.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

from Xlib import X, display

RUNS = 5
IDLE_ROUNDS = 3
IDLE_SECONDS = 60
# A paired phone that stopped answering counts as online for 18 s after it was last seen: settle
# past that, so the window measured shows a state that no longer changes.
SETTLE_SECONDS = 25
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# adb with no device attached: the listing is empty and every command for a device fails.
NO_DEVICE_ADB = """#!/bin/sh
if [ "$1" = devices ]; then printf 'List of devices attached\\n\\n'; exit 0; fi
echo 'adb: error: no devices/emulators found' >&2
exit 1
"""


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


def spread(values, unit, digits=1):
    """Median and the range of the rounds."""
    return (
        f"{statistics.median(values):.{digits}f} {unit} ({min(values):.{digits}f}-{max(values):.{digits}f})"
    )


def thread_switches(pid):
    """Voluntary context switches per thread, keyed by thread id, with the thread's name."""
    counts = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        counts[tid] = (name, int(line.split()[1]))
        except OSError:
            pass  # the thread ended meanwhile
    return counts


def wake_ups(before, after, seconds):
    """Wake-ups per second by thread name (threads that started or ended meanwhile count too)."""
    by_name = {}
    for tid, (name, count) in after.items():
        name = "Thread (pooled)" if name.startswith("Thread (pooled") else name
        by_name[name] = by_name.get(name, 0) + (count - before.get(tid, (name, 0))[1]) / seconds
    return by_name


def pair_one_phone(build, env, home):
    """Pairs a simulated phone with an engine run on the program's own folders, then stops it."""
    root = os.path.join(env["XDG_DATA_HOME"], "Ostrane")
    inbox = os.path.join(home, "Downloads", "Ostrane")
    os.makedirs(root, exist_ok=True)
    os.makedirs(inbox, exist_ok=True)
    engine = os.path.join(build, "Ostrane.app", "Contents", "bin", "ostrane-engine")
    proc = subprocess.Popen(
        [engine, "--root", root, "--inbox", inbox], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE
    )
    try:
        startup = proc.stdout.readline().decode().strip()
        with tempfile.TemporaryDirectory() as phone:
            paired = subprocess.run(
                [
                    sys.executable,
                    "-m",
                    "tools.phone_sim",
                    "pair",
                    "--startup",
                    startup,
                    "--state",
                    os.path.join(phone, "phone.json"),
                    "--name",
                    "测试手机",
                ],
                cwd=SOURCE,
                env=env,
                capture_output=True,
                text=True,
                timeout=60,
            )
        if paired.returncode != 0:
            raise SystemExit(f"the phone could not pair: {paired.stderr.strip()}")
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
    home = os.environ["HOME"]
    sdk = os.path.join(home, "android")
    os.makedirs(os.path.join(sdk, "platform-tools"), exist_ok=True)
    adb = os.path.join(sdk, "platform-tools", "adb")
    with open(adb, "w") as f:
        f.write(NO_DEVICE_ADB)
    os.chmod(adb, 0o755)
    env = dict(os.environ, QT_QPA_PLATFORM="xcb", ANDROID_HOME=sdk)
    env.pop("ANDROID_SDK_ROOT", None)
    env.setdefault("XDG_DATA_HOME", os.path.join(home, ".local", "share"))
    app = [os.path.join(build, "Ostrane.app", "Contents", "bin", "Ostrane")]
    base = [os.path.join(build, "bench", "app_startup", "minimal_quick_window")]
    print(f"load average at start: {os.getloadavg()[0]:.1f}")

    app_times, base_times = [], []
    for _ in range(RUNS):
        t, p = first_frame(base, "minimal window", env)
        base_times.append(t * 1000)
        stop(p)
        t, p = first_frame(app, "岚舟 Ostrane", env)
        app_times.append(t * 1000)
        stop(p)
    ratios = [a / b for a, b in zip(app_times, base_times)]
    print(
        f"first frame      Ostrane {spread(app_times, 'ms')}   minimal window {spread(base_times, 'ms')}"
        f"   ratio {spread(ratios, '', 2)}"
    )

    pair_one_phone(build, env, home)
    rates, cpus, rss, base_rss, base_rates, threads = [], [], [], [], [], []
    for _ in range(IDLE_ROUNDS):
        _, p = first_frame(app, "岚舟 Ostrane", env)
        _, q = first_frame(base, "minimal window", env)
        try:
            time.sleep(SETTLE_SECONDS)
            before, base_before = thread_switches(p.pid), thread_switches(q.pid)
            c0, t0 = cpu_seconds(p.pid), time.monotonic()
            time.sleep(IDLE_SECONDS)
            seconds = time.monotonic() - t0
            cpus.append((cpu_seconds(p.pid) - c0) / seconds * 100)
            by_name = wake_ups(before, thread_switches(p.pid), seconds)
            threads.append(by_name)
            rates.append(sum(by_name.values()))
            base_rates.append(sum(wake_ups(base_before, thread_switches(q.pid), seconds).values()))
            rss.append(rss_mib(p.pid))
            base_rss.append(rss_mib(q.pid))
        finally:
            stop(q)
            stop(p)
    print(
        f"idle wake-ups    Ostrane {spread(rates, '/s', 2)}   minimal window {spread(base_rates, '/s', 2)}"
        f"   ({IDLE_SECONDS} s, one phone paired, no USB device)"
    )
    for name in sorted({n for t in threads for n in t}):
        values = [t.get(name, 0.0) for t in threads]
        if max(values) >= 0.05:
            print(f"  thread {name:<18} {spread(values, '/s', 2)}")
    print(
        f"idle memory      Ostrane {spread(rss, 'MiB')}   minimal window {spread(base_rss, 'MiB')}"
        f"   ratio {spread([a / b for a, b in zip(rss, base_rss)], '', 2)}"
    )
    print(f"idle CPU         Ostrane {spread(cpus, '%', 2)}")
    print(f"load average at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
