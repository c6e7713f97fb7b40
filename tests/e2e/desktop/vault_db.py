#!/usr/bin/env python3
"""Reads and writes a vault database for the window tests, with Python's own SQLite module.
Usage: vault_db.py DB set-watch-roots FOLDER...  |  vault_db.py DB status PATH (prints the row's status)
       |  vault_db.py DB id PATH (prints the row's id)"""
import json
import sqlite3
import sys

db, action, *rest = sys.argv[1:]
# The application holds the database open in WAL mode: wait for its locks as it waits for ours.
with sqlite3.connect(db, timeout=5) as conn:
    if action == "set-watch-roots":
        conn.execute("INSERT OR REPLACE INTO settings(key, value) VALUES ('watch_roots', ?)", (json.dumps(rest, separators=(",", ":")),))
    elif action == "status":
        row = conn.execute("SELECT status FROM files WHERE path = ?", (rest[0],)).fetchone()
        print(row[0] if row else "")
    elif action == "id":
        row = conn.execute("SELECT id FROM files WHERE path = ?", (rest[0],)).fetchone()
        print(row[0] if row else "")
    else:
        sys.exit(f"unknown action {action}")
