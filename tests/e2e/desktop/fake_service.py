#!/usr/bin/env python3
"""The service and the auth provider for the window test, on 127.0.0.1: the sign-in page (answers the link back
that a browser would be sent to), the code exchange (a token that expires within the validity margin, so the
first call refreshes), the token refresh, the device registration, a backup upload that stays unanswered while the
client waits, the integration status and one import package with its file.
Usage: fake_service.py LOG PORT_FILE. Each request is logged as one JSON line."""
import base64
import json
import select
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log_path, port_file = sys.argv[1], sys.argv[2]
ANON_KEY = "e2e-anon-key"
current = {"access": None}


def b64(obj):
    return base64.urlsafe_b64encode(json.dumps(obj).encode()).rstrip(b"=").decode()


def token(name, exp):
    return b64({"alg": "none"}) + "." + b64({"sub": "user-e2e", "exp": exp, "n": name}) + ".sig"


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def note(self, body=""):
        with open(log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps({"method": self.command, "path": self.path, "body": body,
                                  "authorization": self.headers.get("Authorization", ""),
                                  "apikey": self.headers.get("apikey", "")}) + "\n")

    def send(self, status, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def bearer_ok(self):
        return current["access"] and self.headers.get("Authorization") == "Bearer " + current["access"]

    def do_GET(self):
        self.note()
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        port = self.server.server_address[1]
        if url.path == "/auth/sign-in" and query.get("desktop") == ["1"]:
            state = urllib.parse.quote(query["state"][0], safe="")
            return self.send(200, {"callback": "lirvex://auth/callback?code=good-code&state=" + state})
        if url.path == "/api/desktop/integrations/status":
            if not self.bearer_ok():
                return self.send(401, {"error": "expired"})
            return self.send(200, {"google_drive": {"connected": False, "account_label": None},
                                   "github": {"connected": True, "account_label": "octo"}})
        if url.path.startswith("/api/desktop/import/package/"):
            if not self.bearer_ok():
                return self.send(401, {"error": "expired"})
            return self.send(200, {"package_id": url.path.rsplit("/", 1)[1], "provider": "github",
                                   "label": "octo/notes",
                                   "files": [{"name": "imported.md", "rel_path": "octo/notes/imported.md",
                                              "download_url": f"http://127.0.0.1:{port}/files/imported.md?sig=s3cr3t",
                                              "size_bytes": None}]})
        if url.path == "/files/imported.md":
            if self.headers.get("Authorization"):
                return self.send(400, {"error": "storage takes no tokens"})
            return self.send(200, b"# Imported\n\nA note from the package.\n", "application/octet-stream")
        self.send(404, {"error": "not found"})

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        self.note(body)
        url = urllib.parse.urlsplit(self.path)
        now = int(time.time())
        if url.path == "/api/auth/desktop/exchange":
            if json.loads(body).get("code") != "good-code":
                return self.send(400, {"error": "bad code"})
            current["access"] = token("first", now + 60)
            return self.send(200, {"access_token": current["access"], "refresh_token": "r1",
                                   "email": "e2e@example.com", "expires_at": now + 60, "user_id": "user-e2e"})
        if url.path == "/api/desktop/device":
            return self.send(200, {"ok": True})
        if url.path == "/api/desktop/sync/push":
            # Held open until the client gives up (a cancelled backup) so that the backup is still running when
            # the window cancels it; a minute at most.
            gone, _, _ = select.select([self.connection], [], [], 60)
            if gone:
                return None
            return self.send(200, {"accepted": [], "skipped": []})
        if url.path == "/auth/v1/token" and url.query == "grant_type=refresh_token":
            if self.headers.get("apikey") != ANON_KEY or json.loads(body).get("refresh_token") not in ("r1", "r2"):
                return self.send(401, {"error": "refused"})
            current["access"] = token("second", now + 3600)
            return self.send(200, {"access_token": current["access"], "expires_in": 3600, "refresh_token": "r2"})
        self.send(404, {"error": "not found"})


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
