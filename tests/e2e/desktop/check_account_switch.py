#!/usr/bin/env python3
"""Checks the account-switch journey: its "[e2e] probe {...}" line, what the stand-in service recorded and the two
accounts' databases on disk. Account A's backup was held at the service while B signed in (once without A
signing out, once after A signed out); nothing of A may have gone out under B's token, A's database may count as
sent only what the service received under A's token, B's database holds nothing of A's, and A's later backups
send all of A's files under A's token.
Usage: check_account_switch.py STDERR_FILE SERVICE_LOG LIRVEX_HOME VAULT_A MARKER"""
import json
import os
import sqlite3
import sys

from probe_report import Expectations, read_report

err, log_path, home, vault_a, marker = sys.argv[1:6]
seen = read_report(err)
steps = seen.get("steps", {})
expect = Expectations()

def signed_in_as(sign_in, name):
    return (sign_in or {}).get("session", {}).get("ok", {}).get("user_id") == "user-" + name


def read_db(name):
    path = os.path.join(home, "users", "user-" + name, "lirvex.db")
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5) as conn:
        files = conn.execute("SELECT id, path, name FROM files").fetchall()
        settings = dict(conn.execute("SELECT key, value FROM settings WHERE key LIKE 'cloud_push_%'").fetchall())
    return files, settings


# What the window did.
expect("A signed in and the vault indexed", signed_in_as({"session": steps.get("sessionA")}, "a")
       and len(steps.get("files", [])) >= 14 and set(steps.get("files", [])) == {"indexed"}, steps.get("files"))
first, second, back = steps.get("withoutSignOut", {}), steps.get("afterSignOut", {}), steps.get("back", {})
expect("the first backup ran to its manifest push", str(first.get("running")).startswith("Uploading searchable text"),
       first.get("running"))
expect("B signed in without A signing out", signed_in_as(first.get("signIn"), "b"), first.get("signIn"))
expect("A signed in again", signed_in_as(second.get("signInA"), "a") and second.get("main") is True
       and second.get("signInA", {}).get("settled") is True, second)
expect("the second backup ran to its originals", str(second.get("running")).startswith("Uploading original files"),
       second.get("running"))
expect("A signed out in Settings, then B signed in", second.get("signOut") is True
       and signed_in_as(second.get("signIn"), "b"), second)
expect("A signed in once more", signed_in_as(back.get("signIn"), "a") and back.get("main") is True
       and back.get("signIn", {}).get("settled") is True, back)
expect("A's later backups finished", all(str(r).startswith("Synced to cloud Documents") for r in back.get("results", []))
       and len(back.get("results", [])) == 2, back.get("results"))
events = seen.get("events", [])
ended = [e for e in events if e["step"] in ("without-sign-out", "after-sign-out") and e["phase"] in ("done", "cancelled")]
expect("no interrupted backup reported an end of its own", not ended, ended)

# What the service recorded.
entries = [json.loads(l) for l in open(log_path, encoding="utf-8")]
requests = [e for e in entries if "event" not in e]
files_a, settings_a = read_db("a")
ids_a = {f[0] for f in files_a}
names_a = {f[2] for f in files_a}
expect("A's database lists A's files", len(ids_a) >= 14 and all(p.startswith(vault_a + os.sep) for _, p, _ in files_a),
       files_a)
secrets = sorted(ids_a | names_a | {vault_a, marker})


def account_of(entry):
    if entry.get("path", "").startswith("/storage/"):
        return entry["path"].split("/")[2]
    return entry.get("user")


for entry in requests:
    if account_of(entry) in (None, "user-a"):
        continue
    text = entry["path"] + "\n" + entry["body"]
    named = [s for s in secrets if s in text]
    expect(f"nothing of A's under {account_of(entry)} ({entry['method']} {entry['path']})", not named, named)
    expect(f"no backup request under {account_of(entry)}", "/sync/" not in entry["path"], entry["path"])

# Each hold: held for A, B's sign-in exchanged while it was held, let go; A sent nothing more until it signed in
# again, not even a file's bytes to the storage address A's answer named (the run ended instead of going on).
def exchange_of(entry, name):
    return entry.get("path") == "/api/auth/desktop/exchange" and json.loads(entry["body"]).get("code") == "code-" + name


held = [i for i, e in enumerate(entries) if e.get("event") == "held"]
expect("two backup answers held for A", [(entries[i]["path"], entries[i]["user"]) for i in held]
       == [("/api/desktop/sync/push", "user-a"), ("/api/desktop/sync/blob", "user-a")],
       [entries[i] for i in held])
for i in held:
    released = next((j for j in range(i + 1, len(entries)) if "event" in entries[j]), None)
    expect("the held answer let go", released is not None and entries[released]["event"] == "released",
           released is not None and entries[released])
    if released is None:
        continue
    expect("B signed in while A's answer was held", any(exchange_of(e, "b") for e in entries[i:released]), None)
    again = next((j for j in range(released, len(entries)) if exchange_of(entries[j], "a")), len(entries))
    late = [e["path"] for e in entries[released:again] if account_of(e) == "user-a"]
    expect("A's interrupted backup sent nothing more", not late, late)

# A's database counts as sent only what the service received under A's token.
pushed_a = {}
for e in requests:
    if e.get("path") == "/api/desktop/sync/push" and e.get("user") == "user-a":
        for f in json.loads(e["body"])["files"]:
            if f["content"] is not None:
                pushed_a.setdefault(f["local_id"], set()).add(f["checksum"])
completed_a = {json.loads(e["body"])["local_id"] for e in requests
               if e.get("path") == "/api/desktop/sync/blob/complete" and e.get("user") == "user-a"}
checksums = json.loads(settings_a.get("cloud_push_checksums", "{}"))
originals = set(json.loads(settings_a.get("cloud_push_originals", "[]")))
wrong = {i: s for i, s in checksums.items() if s not in pushed_a.get(i, set())}
expect("texts counted as sent that A's account never received", not wrong, wrong)
expect("originals counted as sent that A's account never received", originals <= completed_a, originals - completed_a)
expect("all of A's texts sent under A's token and counted", set(pushed_a) == ids_a and set(checksums) == ids_a,
       sorted(ids_a - set(checksums)))
expect("all of A's originals sent under A's token and counted", completed_a == ids_a and originals == ids_a,
       sorted(ids_a - originals))

# B's database holds nothing of A's.
files_b, settings_b = read_db("b")
leaked = [f for f in files_b if f[0] in ids_a or f[2] in names_a or f[1].startswith(vault_a)]
expect("B's database holds none of A's files", not leaked, leaked)
expect("B's database records no backup", all(v in ("", "{}", "[]") for v in settings_b.values()), settings_b)

expect.finish("account switch during a backup passed")
