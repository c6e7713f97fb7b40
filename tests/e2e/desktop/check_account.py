#!/usr/bin/env python3
"""Checks the account journey's "[e2e] probe {...}" line and the fake service's request log.
Usage: check_account.py STDERR_FILE SERVICE_LOG VAULT_FOLDER"""
import json
import os
import sys

err, log_path, vault = sys.argv[1:4]
line = next((l for l in open(err, encoding="utf-8") if l.startswith("[e2e] probe ")), None)
if line is None:
    sys.exit("the page never reported back")
seen = json.loads(line[len("[e2e] probe "):])
signed_in = {"email": "e2e@example.com", "logged_in": True, "user_id": "user-e2e"}
expected = {
    "before": {"ok": {"email": None, "logged_in": False, "user_id": None}},
    "auth": {"ok": "e2e@example.com"},
    "session": {"ok": signed_in},
    "vault": {"ok": {"path": vault, "shared_with_other_accounts": False}},
    "added": {"ok": 1},
    "files": [{"name": "lantern.md", "status": "indexed"}],
    "search": {"ok": ["lantern.md"]},
    "integrations": {"ok": {"google_drive": {"connected": False, "account_label": None},
                            "github": {"connected": True, "account_label": "octo"}}},
    "imported": {"ok": "Imported 1 file(s) from github (octo/notes)"},
}
failed = [f"{key}: expected {want!r}, saw {seen.get(key)!r}" for key, want in expected.items() if seen.get(key) != want]
if not (isinstance(seen.get("login", {}).get("ok"), str) and len(seen["login"]["ok"]) == 36):
    failed.append(f"login: expected the state, saw {seen.get('login')!r}")
# The page's onboarding moves on from the sign-in step once the sign-in completes.
if seen.get("stepBefore") is None or seen.get("stepAfter") == seen.get("stepBefore"):
    failed.append(f"onboarding did not move on: {seen.get('stepBefore')!r} -> {seen.get('stepAfter')!r}")
requests = [json.loads(l) for l in open(log_path, encoding="utf-8")]
state = seen.get("login", {}).get("ok", "")
if not any(r["path"] == f"/auth/sign-in?desktop=1&state={state}" for r in requests):
    failed.append("the browser never asked for the sign-in page with the state")
if not any(r["path"] == "/auth/v1/token?grant_type=refresh_token" and r["apikey"] == "e2e-anon-key" for r in requests):
    failed.append("the expiring token was never refreshed")
if any(r["path"].startswith("/files/") and r["authorization"] for r in requests):
    failed.append("a download carried the bearer token")
with open(os.path.join(vault, "octo", "notes", "imported.md"), encoding="utf-8") as f:
    if "A note from the package." not in f.read():
        failed.append("the package file was not written into the vault")
if "s3cr3t" in open(err, encoding="utf-8").read():
    failed.append("a signed address reached the log")
if failed:
    sys.exit("\n".join(failed))
print("account journey passed")
