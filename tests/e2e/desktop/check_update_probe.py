#!/usr/bin/env python3
"""Checks the "[e2e] probe {...}" line: no update dialog opened by itself; Settings' check opened it for the
announced release, it showed the download's progress from the updater's events, and reported the refused
signature; nothing of the refused package is left in the temporary folder (argument 2)."""
import json
import os
import sys

line = next((l for l in open(sys.argv[1], encoding="utf-8") if l.startswith("[e2e] probe ")), None)
if line is None:
    sys.exit("the page never reported back")
seen = json.loads(line[len("[e2e] probe "):])
problems = []
if seen.get("openedByItself") is not False:
    problems.append("an update dialog opened before anyone asked for a check")
if seen.get("heading") != "Update available":
    problems.append(f"heading {seen.get('heading')!r}")
if seen.get("versions") != "Current version 0.1.27 · Latest 0.2.0":
    problems.append(f"versions line {seen.get('versions')!r}")
if seen.get("message") != "Update refused: signature was made with another key":
    problems.append(f"message {seen.get('message')!r}")
events = seen.get("events", [])
if not events or events[0] != "Started" or "Progress" not in events or "Finished" in events:
    problems.append(f"progress events {events!r}")
if not any(0 < p < 100 for p in seen.get("percents", [])):
    problems.append(f"the bar never showed a part of the download: {seen.get('percents')!r}")
left = [name for name in os.listdir(sys.argv[2]) if name.startswith("lirvex-update-")]
if left:
    problems.append(f"left in the temporary folder: {left!r}")
if problems:
    sys.exit("\n".join(problems))
print("update dialog in the window passed")
