#!/usr/bin/env python3
"""The service and the auth provider for the window test, on 127.0.0.1: the sign-in page (answers the link back
that a browser would be sent to), the code exchange (a token that expires within the validity margin, so the
first call refreshes), the token refresh, the device registration, a backup upload that stays unanswered while the
client waits, the integration status and one import package with its file.

With --sign-ins the service has several accounts instead: successive browser sign-ins complete for the accounts
named in turn (a name N is the user "user-N" with the e-mail "N@example.com"), every token ever issued stays
valid for its account, and a backup (device, manifest push, original upload start, storage, completion) is
answered in full: every text pushed is ingested. With --hold, the first manifest push ("push") or original upload
start ("blob") is held, then the next one named, each until a request arrives under another account's token.
Usage: fake_service.py LOG PORT_FILE [--sign-ins N,N,...] [--hold push|blob,...]. Each request is logged as one
JSON line with the account of its token ("user"); holds are logged as {"event": "held"|"released", ...}."""
import argparse
import base64
import json
import select
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

parser = argparse.ArgumentParser()
parser.add_argument("log")
parser.add_argument("port_file")
parser.add_argument("--sign-ins", default="")
parser.add_argument("--hold", default="")
args = parser.parse_args()
log_path, port_file = args.log, args.port_file
ANON_KEY = "e2e-anon-key"
current = {"access": None}
# The accounts mode: who the next sign-ins are, which token belongs to whom, what is held.
sign_ins = [n for n in args.sign_ins.split(",") if n]
accounts = bool(sign_ins)
holds = [h for h in args.hold.split(",") if h]
tokens = {}
held = {"user": None}
changed = threading.Condition()
issued = {"n": 0}
HOLD_PATHS = {"push": "/api/desktop/sync/push", "blob": "/api/desktop/sync/blob"}


def b64(obj):
    return base64.urlsafe_b64encode(json.dumps(obj).encode()).rstrip(b"=").decode()


def token(name, exp, sub="user-e2e"):
    return b64({"alg": "none"}) + "." + b64({"sub": sub, "exp": exp, "n": name}) + ".sig"


def issue(user, now):
    with changed:
        issued["n"] += 1
        t = token(str(issued["n"]), now + 3600, user)
        tokens[t] = user
    return t


def write_log(entry):
    entry["ms"] = int(time.time() * 1000)  # wall-clock milliseconds, as the page's Date.now()
    with changed:
        with open(log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def user(self):
        auth = self.headers.get("Authorization", "")
        return tokens.get(auth[len("Bearer "):]) if auth.startswith("Bearer ") else None

    def note(self, body=""):
        user = self.user()
        write_log({"method": self.command, "path": self.path, "body": body, "user": user,
                   "authorization": self.headers.get("Authorization", ""), "apikey": self.headers.get("apikey", "")})
        # A request of another account lets a held answer go.
        with changed:
            if user and held["user"] and user != held["user"]:
                held["user"] = None
                changed.notify_all()

    def hold_if_armed(self, path):
        """Holds this request while its account is the one signed in, when the next hold names its path."""
        with changed:
            if not holds or HOLD_PATHS.get(holds[0]) != path:
                return
            holds.pop(0)
            held["user"] = self.user()
            write_log({"event": "held", "path": path, "user": held["user"]})
            released = changed.wait_for(lambda: held["user"] is None, timeout=120)
            held["user"] = None
            write_log({"event": "released" if released else "never released", "path": path})

    def send(self, status, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def bearer_ok(self):
        if accounts:
            return self.user() is not None
        return current["access"] and self.headers.get("Authorization") == "Bearer " + current["access"]

    def do_GET(self):
        self.note()
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        port = self.server.server_address[1]
        if url.path == "/auth/sign-in" and query.get("desktop") == ["1"]:
            state = urllib.parse.quote(query["state"][0], safe="")
            code = "good-code"
            if accounts:
                with changed:
                    if not sign_ins:
                        return self.send(404, {"error": "no sign-in expected"})
                    code = "code-" + sign_ins.pop(0)
            return self.send(200, {"callback": f"lirvex://auth/callback?code={code}&state=" + state})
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
        if accounts:
            return self.accounts_post(url, body, now)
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

    def accounts_post(self, url, body, now):
        port = self.server.server_address[1]
        if url.path == "/api/auth/desktop/exchange":
            code = json.loads(body).get("code", "")
            if not code.startswith("code-"):
                return self.send(400, {"error": "bad code"})
            name = code[len("code-"):]
            access = issue("user-" + name, now)
            return self.send(200, {"access_token": access, "refresh_token": "r-" + name, "email": name + "@example.com",
                                   "expires_at": now + 3600, "user_id": "user-" + name})
        if url.path == "/auth/v1/token" and url.query == "grant_type=refresh_token":
            refresh = json.loads(body).get("refresh_token", "")
            if self.headers.get("apikey") != ANON_KEY or not refresh.startswith("r-"):
                return self.send(401, {"error": "refused"})
            return self.send(200, {"access_token": issue("user-" + refresh[2:], now), "expires_in": 3600,
                                   "refresh_token": refresh})
        user = self.user()
        if user is None:
            return self.send(401, {"error": "expired"})
        self.hold_if_armed(url.path)
        if url.path == "/api/desktop/device":
            return self.send(200, {"ok": True})
        if url.path == "/api/desktop/sync/push":
            ids = [f["local_id"] for f in json.loads(body)["files"] if f.get("content") is not None]
            return self.send(200, {"ingested": len(ids), "skipped": 0, "ingested_ids": ids, "skipped_ids": []})
        if url.path == "/api/desktop/sync/blob":
            upload = json.loads(body)
            where = f"{user}/{upload['local_id']}"
            return self.send(200, {"upload_url": f"http://127.0.0.1:{port}/storage/{where}?sig=e2e",
                                   "storage_path": where})
        if url.path == "/api/desktop/sync/blob/complete":
            return self.send(200, {"ok": True})
        self.send(404, {"error": "not found"})

    def do_PUT(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode(errors="replace")
        self.note(body)
        if accounts and self.path.startswith("/storage/") and not self.headers.get("Authorization"):
            return self.send(200, {})
        self.send(404, {"error": "not found"})


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
