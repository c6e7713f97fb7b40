#!/usr/bin/env python3
"""A stand-in update service on 127.0.0.1: announces 0.2.0 with a .deb whose signature comes from a key the
application does not trust. The package is sent slowly, in pieces, so the page sees the download's progress.
Usage: fake_update_service.py READY_FILE (the base address is written there once listening)."""
import base64
import json
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PACKAGE = b"d" * (1024 * 1024)


def foreign_signature():
    # Well formed, but from a key id the application does not know.
    sig = b"ED" + os.urandom(8) + os.urandom(64)
    text = ("untrusted comment: signature from minisign secret key\n" + base64.b64encode(sig).decode() +
            "\ntrusted comment: timestamp:1700000000\tfile:lirvex_0.2.0_amd64.deb\n" +
            base64.b64encode(os.urandom(64)).decode() + "\n")
    return base64.b64encode(text.encode()).decode()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):
        sys.stderr.write("[fake-update] " + (fmt % args) + "\n")

    def do_GET(self):
        base = "http://127.0.0.1:%d" % self.server.server_port
        if self.path == "/api/desktop/updates/linux/x86_64/0.1.27":
            body = json.dumps({"version": "0.2.0", "notes": "Faster search.",
                               "platforms": {"linux-x86_64": {"url": base + "/dl/lirvex_0.2.0_amd64.deb",
                                                              "signature": foreign_signature()}}}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif self.path == "/dl/lirvex_0.2.0_amd64.deb":
            self.send_response(200)
            self.send_header("Content-Type", "application/vnd.debian.binary-package")
            self.send_header("Content-Length", str(len(PACKAGE)))
            self.end_headers()
            piece = len(PACKAGE) // 4
            for i in range(4):
                self.wfile.write(PACKAGE[i * piece:(i + 1) * piece])
                self.wfile.flush()
                time.sleep(0.3)
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write("http://127.0.0.1:%d" % server.server_port)
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
