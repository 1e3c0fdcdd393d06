#!/usr/bin/env python3
"""Runs litmus against the WebDAV test server and compares each group's failures with the
table below. litmus exits 0 even when tests fail, so its output is read instead.

Usage: litmus_check.py <webdav_test_server>
"""
import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

from dav_server import running

# Failures this server is built to have:
# - COPY is refused with 405, so every COPY test fails; copy_shallow fails because copy_coll
#   could not clean up its source, and move_coll builds its tree with a COPY.
# - There is no dead-property store: PROPPATCH answers 403 for each property, so propset,
#   propmanyns (and the propget after it) and owner_modify (a PROPPATCH on a locked file) fail;
#   the props tests that need propset's values are skipped.
# - Shared locks are not offered (501), so lock_shared fails and its block is skipped.
EXPECTED_FAILURES = {
    "basic": set(),
    "copymove": {"copy_simple", "copy_overwrite", "copy_coll", "copy_shallow", "move_coll"},
    "props": {"propset", "propmanyns", "propget"},
    "locks": {"owner_modify", "copy", "lock_shared"},
    "http": set(),
}
# Tests each group must pass (a rename or a skipped test shows up here).
REQUIRED_PASSES = {
    "basic": {
        "options",
        "put_get",
        "put_get_utf8_segment",
        "put_no_parent",
        "mkcol_over_plain",
        "delete",
        "delete_null",
        "delete_fragment",
        "mkcol",
        "mkcol_again",
        "delete_coll",
        "mkcol_no_parent",
        "mkcol_with_body",
    },
    "copymove": {"copy_init", "copy_nodestcoll", "copy_cleanup", "move", "move_cleanup"},
    "props": {
        "propfind_invalid",
        "propfind_invalid2",
        "propfind_d0",
        "propinit",
        "propextended",
        "propwformed",
        "propcleanup",
    },
    "locks": {
        "options",
        "precond",
        "init_locks",
        "put",
        "lock_excl",
        "discover",
        "refresh",
        "notowner_modify",
        "notowner_lock",
        "cond_put",
        "fail_cond_put",
        "cond_put_with_not",
        "cond_put_corrupt_token",
        "complex_cond_put",
        "fail_complex_cond_put",
        "unlock",
        "fail_cond_put_unlocked",
        "prep_collection",
        "lock_collection",
        "indirect_refresh",
        "unmapped_lock",
    },
    "http": {"expect100"},
}

TEST_NAME = re.compile(r"\s*\d+\. ([a-z0-9_]+)(?:\.+| )")
RESULT = re.compile(r"\s*(pass|FAIL|SKIPPED)\b")


def parse(output):
    """Returns {group: {test: [results]}} and {group: summary line}."""
    results, summaries = {}, {}
    group, current = None, None
    for line in output.splitlines():
        m = re.match(r"-> running `(\w+)':", line)
        if m:
            group, current = m.group(1), None
            results[group] = {}
            continue
        m = re.match(r"<- summary for `(\w+)': (.*)", line)
        if m:
            summaries[m.group(1)] = m.group(2)
            continue
        if group is None:
            continue
        rest = line
        while True:
            m = TEST_NAME.match(rest)
            if not m:
                break
            current = m.group(1)
            rest = rest[m.end() :]
        if line.lstrip().startswith("....."):
            rest = line.lstrip().lstrip(".")
        m = RESULT.match(rest)
        if m and current:
            results[group].setdefault(current, []).append(m.group(1))
    return results, summaries


def main():
    server = sys.argv[1]
    if shutil.which("litmus") is None:
        print("litmus is not installed (scripts/setup --test installs it)")
        return 1
    root = tempfile.mkdtemp(prefix="webdav-litmus-")
    served = contextlib.ExitStack()
    try:
        url = served.enter_context(running(server, root))
        if url is None:
            return 1
        env = dict(os.environ, TESTS=" ".join(EXPECTED_FAILURES))
        run = subprocess.run(
            ["litmus", "-k", url], env=env, capture_output=True, text=True, timeout=600, cwd=root
        )
        output = run.stdout + run.stderr
        print(output)
        results, summaries = parse(output)
        problems = []
        for group, expected in EXPECTED_FAILURES.items():
            if group not in summaries:
                problems.append("%s: no summary line" % group)
                continue
            got = results.get(group, {})
            failed = {t for t, r in got.items() if "FAIL" in r}
            passed = {t for t, r in got.items() if "pass" in r and "FAIL" not in r}
            for t in sorted(failed - expected):
                problems.append("%s: %s failed" % (group, t))
            for t in sorted(expected - failed):
                problems.append("%s: %s was expected to fail and did not" % (group, t))
            for t in sorted(REQUIRED_PASSES[group] - passed):
                problems.append("%s: %s did not pass" % (group, t))
        for p in problems:
            print("MISMATCH:", p)
        return 1 if problems else 0
    finally:
        served.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
