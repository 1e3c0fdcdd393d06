#!/usr/bin/env python3
"""The index writes of a ChatLab import alone, as a floor for bench/chat_backup's import round.

    import_floor.py EXPORT DATABASE

Reads the export and makes one row per message shaped as the import stores it (64-digit hex id,
the message's texts, time values as text), untimed; then, timed, creates the store's tables in a
fresh DATABASE with the store's settings (WAL, synchronous=NORMAL, a 32 MiB page cache) and inserts
the rows with the store's insert statement in one transaction, as the import does. Prints the timed
seconds. What it leaves out is the import's own work: reading the export twice, its digests and the
occurrence count."""

import hashlib
import json
import os
import sqlite3
import sys
import time


def main():
    export, path = sys.argv[1], sys.argv[2]
    with open(export, encoding="utf-8") as f:
        messages = json.load(f)["messages"]
    chat_id = hashlib.sha256(b"chat").hexdigest()
    rows = []
    for i, m in enumerate(messages):
        entry_id = hashlib.sha256(str(i).encode()).hexdigest()
        rows.append(
            (
                entry_id,
                "wxid_bench",
                "Bench chat",
                m.get("accountName", m["sender"]),
                "文字",
                "",
                m.get("content", ""),
                "",
                "",
                "%.1f" % m["timestamp"],
                "1765000000.123",
                "0",
                m["sender"],
                chat_id,
                entry_id,
            )
        )
    del messages
    start = time.monotonic()
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=NORMAL")
    db.execute("PRAGMA cache_size=-32768")
    db.execute(
        "CREATE TABLE entries (id TEXT PRIMARY KEY, account TEXT, chat TEXT, sender TEXT, kind TEXT, "
        "name TEXT, body TEXT, asset TEXT, month TEXT, sent REAL, saved REAL, bytes INTEGER, "
        "senderID TEXT NOT NULL DEFAULT '', chatID TEXT NOT NULL DEFAULT '')"
    )
    db.execute("CREATE TABLE omitted (id TEXT PRIMARY KEY)")
    db.execute("BEGIN IMMEDIATE")
    db.executemany(
        "INSERT OR IGNORE INTO entries SELECT ?,?,?,?,?,?,?,?,?,?,?,?,?,? "
        "WHERE NOT EXISTS (SELECT 1 FROM omitted WHERE id=?)",
        rows,
    )
    db.execute("COMMIT")
    db.close()
    print("%.3f" % (time.monotonic() - start))
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)


if __name__ == "__main__":
    main()
