#!/usr/bin/env python3
"""Stands in for the default web browser: loads the sign-in page it is given and, as the service's web site
would after the user signed in, opens the lirvex: link that the page names."""
import json
import subprocess
import sys
import urllib.request

with urllib.request.urlopen(sys.argv[1], timeout=20) as page:
    callback = json.load(page)["callback"]
subprocess.run(["gio", "open", callback], check=True, timeout=30)
