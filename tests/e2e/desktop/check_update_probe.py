#!/usr/bin/env python3
"""Checks one run of the update journey in the window from its "[e2e] probe {...}" lines.

    check_update_probe.py ROAD PROBE_ERR TMP_DIR [PACKAGEKIT_LOG INSTALLER_LOG]

No dialog opens by itself; Settings' check opens it for the announced release, whose download shows its
progress. Then, by ROAD:
  refused   the package is signed by a key the build does not trust: refused, nothing left in TMP_DIR;
  installed the package manager installs the verified package: the application restarts, no copy is left;
  declined  the user declines: the installer gets the verified package, no restart;
  failed    another install holds the package manager: a plain sentence is shown, no restart, no copy is left."""
import json
import os
import sys

road, probe_err, tmp_dir = sys.argv[1:4]
packagekit_log = sys.argv[4] if len(sys.argv) > 4 else None
installer_log = sys.argv[5] if len(sys.argv) > 5 else None
ROAD_TEXT = "Downloaded lirvex-update-lirvex_0.2.0_amd64.deb. Open the installer to finish updating, then quit this app."

reports = [json.loads(l[len("[e2e] probe "):]) for l in open(probe_err, encoding="utf-8") if l.startswith("[e2e] probe ")]
if not reports:
    sys.exit("the page never reported back")
problems = []
left = [name for name in os.listdir(tmp_dir) if name.startswith("lirvex-update-")]


def install_calls():
    if not packagekit_log or not os.path.exists(packagekit_log):
        return []
    return [c for c in map(json.loads, open(packagekit_log, encoding="utf-8")) if c["method"] == "InstallFiles"]


if road == "installed":
    # The run that clicked never reports: the restart replaced it. The run after the restart does.
    if reports != [{"restarted": True, "dialog": False}]:
        problems.append(f"after the restart the page reported {reports!r}")
    calls = install_calls()
    if len(calls) != 1 or not calls[0]["paths"][0].endswith("/lirvex-update-lirvex_0.2.0_amd64.deb"):
        problems.append(f"the package manager was asked {calls!r}")
    if left:
        problems.append(f"left in the temporary folder after the install: {left!r}")
else:
    seen = reports[0]
    if len(reports) != 1:
        problems.append(f"the application restarted: {reports!r}")
    if seen.get("openedByItself") is not False:
        problems.append("an update dialog opened before anyone asked for a check")
    if seen.get("heading") != "Update available":
        problems.append(f"heading {seen.get('heading')!r}")
    if seen.get("versions") != "Current version 0.1.27 · Latest 0.2.0":
        problems.append(f"versions line {seen.get('versions')!r}")
    events = seen.get("events", [])
    if not events or events[0] != "Started" or "Progress" not in events:
        problems.append(f"progress events {events!r}")
    if not any(0 < p < 100 for p in seen.get("percents", [])):
        problems.append(f"the bar never showed a part of the download: {seen.get('percents')!r}")
    expected = {
        "refused": "Update refused: the package's signature does not match, so it was not installed.",
        "declined": ROAD_TEXT,
        "failed": "Another install is using the package manager. Wait until it finishes, then try the update again.",
    }[road]
    message = seen.get("message") or ""
    if expected not in message or "E:" in message:
        problems.append(f"message {message!r}, expected {expected!r}")
    if road == "refused":
        if "Finished" in events or install_calls():
            problems.append(f"a refused package went on: {events!r}")
        if left:
            problems.append(f"left in the temporary folder: {left!r}")
    elif road == "failed":
        if len(install_calls()) != 1:
            problems.append(f"the package manager was asked {install_calls()!r}")
        if left:
            problems.append(f"left in the temporary folder after the failed install: {left!r}")
    elif road == "declined":
        opened = open(installer_log, encoding="utf-8").read().split() if installer_log and os.path.exists(installer_log) else []
        if len(opened) != 1 or not opened[0].endswith("/lirvex-update-lirvex_0.2.0_amd64.deb") or not os.path.exists(opened[0]):
            problems.append(f"the installer was given {opened!r}")
if problems:
    sys.exit(f"{road}: " + "\n".join(problems))
print(f"update dialog in the window, {road}: passed")
