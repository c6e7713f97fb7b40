#!/usr/bin/env python3
"""Checks the keyboard journey in the window from its "[e2e] probe {...}" line.

    check_keyboard.py PROBE_ERR

"Update & restart" pressed with Enter runs the update; afterwards focus is still in the dialog, Tab and
Shift+Tab stay in it (and GTK's focus stays in the web view), Escape closes it. On Features two installs are
started (the second queued) and the screen is left at once: back on it both are still shown, and the first one's
failure stands at its own row."""
import json
import sys

line = next((l for l in open(sys.argv[1], encoding="utf-8") if l.startswith("[e2e] probe ")), None)
if line is None:
    sys.exit("the page never reported back")
seen = json.loads(line[len("[e2e] probe "):])
failed = []


def expect(what, ok, saw):
    if not ok:
        failed.append(f"{what}: saw {saw!r}")


expect("focus on Update & restart before the key", seen.get("start") is True, seen.get("start"))
expect("the update run ended with its message", bool(seen.get("message")), seen.get("message"))
expect("focus in the dialog after the run", (seen.get("afterRun") or {}).get("inDialog") is True, seen.get("afterRun"))
tabs = seen.get("afterTabs") or []
expect("Tab and Shift+Tab stay in the dialog", len(tabs) == 3 and all(t.get("inDialog") for t in tabs), tabs)
# WebKitGTK names Shift+Tab "Unidentified": it must still move back to the control before, not rest on the card.
expect("Shift+Tab moves back to the control Tab left", len(tabs) == 3 and not any(t.get("onCard") for t in tabs)
       and tabs[2].get("active") == tabs[0].get("active") != tabs[1].get("active"), tabs)
focus = seen.get("viewFocus") or []
expect("GTK's focus stays in the web view", len(focus) == 7 and all(focus), focus)
expect("Escape closes the dialog", seen.get("closedByEscape") is True, seen.get("closedByEscape"))

features = seen.get("features") or {}
names = features.get("names") or []
expect("two features to install", features.get("opened") is True and len(names) == 2, features)
before = features.get("before") or [None, None]
expect("the second install queued behind the first (which may have failed at once)",
       before[0] in ("running", "failed") and before[1] == "queued", features)
back = features.get("returned") or [None, None]
expect("back on Features the installs are still shown", features.get("left") and features.get("back")
       and back[0] in ("running", "failed", "ready") and back[1] in ("queued", "running", "failed", "ready"), features)
after = features.get("after") or [None]
expect("the first install ended with its failure at its own row, or ready",
       (after[0] == "failed" and bool(features.get("rowAlert"))) or after[0] == "ready", features)
expect("no failure shown outside the rows", features.get("alertsOutsideRows") == 0, features)
if failed:
    sys.exit("\n".join(failed))
print("keyboard and leaving Features in the window: passed")
