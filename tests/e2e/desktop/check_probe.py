#!/usr/bin/env python3
"""Checks the "[e2e] probe {...}" line the application wrote after calling commands from its page."""
import json
import sys

line = next((l for l in open(sys.argv[1], encoding="utf-8") if l.startswith("[e2e] probe ")), None)
if line is None:
    sys.exit("the page never reported back")
seen = json.loads(line[len("[e2e] probe "):])
expected = {
    "bridge": "object",
    "version": {"ok": "0.1.27"},
    "session": {"ok": {"email": None, "logged_in": False, "user_id": None}},
    "onboardingDone": {"ok": False},
    "unknown": {"err": "command Get_app_version not found"},
    "badArgs": {"err": "invalid args `topK` for command `search_vault`: invalid type: string \"10\", "
                       "expected an unsigned integer"},
    "aclRefused": {"err": "Command plugin:window|set_title not allowed by ACL"},
    "aclAllowed": {"ok": "0.1.27"},
    "shellFile": {"err": "Only http and https addresses can be opened"},
    "importLink": {"err": "Choose a vault folder first"},
    "events": [{"text": "quote \" backslash \\ </script> ${x}", "n": 1}],
    "evalBlocked": True,
    "prefersDark": True,
    "theme": "dark",
    "clipboard": {"ok": "lirvex clipboard probe"},
    "origin": "lirvex-app://localhost",
}
failed = [f"{key}: expected {want!r}, saw {seen.get(key)!r}" for key, want in expected.items() if seen.get(key) != want]
if failed:
    sys.exit("\n".join(failed))
print("page checks passed")
