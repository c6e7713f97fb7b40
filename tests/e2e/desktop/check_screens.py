#!/usr/bin/env python3
"""Checks the screens journey: its "[e2e] probe {...}" line, the fake service's request log, the client
configuration written under HOME and the pictures of the screens.
Usage: check_screens.py STDERR_FILE SERVICE_LOG HOME WATCH_FOLDER SHOTS_FOLDER"""
import json
import os
import sys

from probe_report import Expectations, read_report

err, log_path, home, watched, shots = sys.argv[1:6]
seen = read_report(err)
expect = Expectations()

onboarding = seen.get("onboarding", {})
steps = onboarding.get("steps", [])
expect("the onboarding's sign-in button", onboarding.get("loginButton") is True, onboarding)
expect("the onboarding walked from the questions through the vault to the features",
       steps[:1] == ["Why Lirvex?"] and "Choose vault folder" in steps and steps[-1:] == ["Choose features"], steps)
requests = [json.loads(l) for l in open(log_path, encoding="utf-8")]
expect("the browser asked for the sign-in page", any(r["path"].startswith("/auth/sign-in?desktop=1&state=")
                                                     for r in requests[-200:]), None)

settings = seen.get("settings", {})
expect("the main window after the onboarding", settings.get("main") is True and settings.get("opened") is True, settings)
expect("the watch folder listed in Settings", settings.get("watchFolders") == [watched], settings)

backup = seen.get("backup", {})
expect("the backup's progress and Cancel", backup.get("startButton") and backup.get("cancelButton")
       and backup.get("percents"), backup)
expect("the backup cancelled while it ran", any(m.startswith("Cancelling") for m in backup.get("messages", []))
       and (backup.get("result") or "").startswith("Cancelled."), backup)

features = seen.get("features", {})
expect("a feature to install", features.get("opened") and features.get("installButton")
       and features.get("sawInstalling"), features)
expect("the install's progress", bool(features.get("percents")), features)
expect("the feature installed or the install's error shown",
       features.get("installed") is True or bool(features.get("error")), features)

connections = seen.get("connections", {})
expect("Claude Desktop shown as configured", "Connect to Claude Desktop" in (connections.get("configured") or []),
       connections)
configs = [os.path.join(d, f) for d, _, files in os.walk(home) for f in files if f == "claude_desktop_config.json"]
expect("one client configuration under HOME", len(configs) == 1, configs)
if len(configs) == 1:
    with open(configs[0], encoding="utf-8") as f:
        servers = json.load(f).get("mcpServers", {})
    expect("the screen names the file written", configs[0] in (connections.get("message") or ""), connections)
    expect("the configuration starts this app with --mcp",
           any("--mcp" in (s.get("args") or []) for s in servers.values()), servers)

for name in ("onboarding", "settings", "backup", "backup-cancelled", "features", "connections"):
    path = os.path.join(shots, name + ".png")
    with open(path, "rb") as f:
        expect(f"a picture of {name}", f.read(8) == b"\x89PNG\r\n\x1a\n", path)
expect.finish("screens journey passed")
