#!/usr/bin/env python3
"""A stand-in update service on 127.0.0.1: announces 0.2.0 with a real .deb of that version. The package's
signature comes from the key pair in KEY_DIR (the one the test build trusts) when MODE_FILE reads "trusted",
else from a key the application does not know. The package is sent slowly, in pieces, so the page sees the
download's progress.
Usage: fake_update_service.py READY_FILE KEY_DIR MODE_FILE (the base address is written to READY_FILE once
listening). `fake_update_service.py --make-key KEY_DIR` makes the test key pair: KEY_DIR/secret, and
KEY_DIR/public with the public key as the build setting wants it."""
import base64
import hashlib
import os
import subprocess
import sys
import tempfile
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, NoEncryption, PrivateFormat, PublicFormat


def make_key(key_dir):
    os.makedirs(key_dir, exist_ok=True)
    secret = Ed25519PrivateKey.generate()
    key_id = os.urandom(8)
    raw = secret.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption())
    with open(os.path.join(key_dir, "secret"), "wb") as f:
        f.write(key_id + raw)
    public = secret.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    key_file = "untrusted comment: minisign public key\n" + base64.b64encode(b"Ed" + key_id + public).decode() + "\n"
    with open(os.path.join(key_dir, "public"), "w", encoding="utf-8") as f:
        f.write(base64.b64encode(key_file.encode()).decode())


def load_key(key_dir):
    with open(os.path.join(key_dir, "secret"), "rb") as f:
        blob = f.read()
    return blob[:8], Ed25519PrivateKey.from_private_bytes(blob[8:])


def sign(data, key_id, secret):
    """A minisign signature file (prehashed), base64 as the update description carries it."""
    sig = secret.sign(hashlib.blake2b(data, digest_size=64).digest())
    trusted = "timestamp:1700000000\tfile:lirvex_0.2.0_amd64.deb"
    text = ("untrusted comment: signature from minisign secret key\n" + base64.b64encode(b"ED" + key_id + sig).decode() +
            "\ntrusted comment: " + trusted + "\n" + base64.b64encode(secret.sign(sig + trusted.encode())).decode() + "\n")
    return base64.b64encode(text.encode()).decode()


def build_deb():
    with tempfile.TemporaryDirectory() as d:
        os.makedirs(os.path.join(d, "root", "DEBIAN"))
        with open(os.path.join(d, "root", "DEBIAN", "control"), "w", encoding="utf-8") as f:
            f.write("Package: lirvex-desktop\nVersion: 0.2.0\nArchitecture: amd64\nMaintainer: Tests <tests@example.com>\n"
                    "Description: the stand-in release\n")
        # some weight, so that the download takes a few pieces
        with open(os.path.join(d, "root", "filler"), "wb") as f:
            f.write(os.urandom(1024 * 1024))
        out = os.path.join(d, "p.deb")
        subprocess.run(["dpkg-deb", "-Znone", "--build", "--root-owner-group", os.path.join(d, "root"), out],
                       check=True, stdout=subprocess.DEVNULL)
        with open(out, "rb") as f:
            return f.read()


if sys.argv[1] == "--make-key":
    make_key(sys.argv[2])
    sys.exit(0)

ready_file, key_dir, mode_file = sys.argv[1:4]
PACKAGE = build_deb()
KEY_ID, SECRET = load_key(key_dir)
FOREIGN = Ed25519PrivateKey.generate()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):
        sys.stderr.write("[fake-update] " + (fmt % args) + "\n")

    def do_GET(self):
        base = "http://127.0.0.1:%d" % self.server.server_port
        if self.path == "/api/desktop/updates/linux/x86_64/0.1.27":
            with open(mode_file, encoding="utf-8") as f:
                trusted = f.read().strip() == "trusted"
            signature = sign(PACKAGE, KEY_ID, SECRET) if trusted else sign(PACKAGE, os.urandom(8), FOREIGN)
            body = ('{"version": "0.2.0", "notes": "Faster search.", "platforms": {"linux-x86_64": {"url": "%s", '
                    '"signature": "%s"}}}' % (base + "/dl/lirvex_0.2.0_amd64.deb", signature)).encode()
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
            piece = len(PACKAGE) // 4 + 1
            for i in range(4):
                self.wfile.write(PACKAGE[i * piece:(i + 1) * piece])
                self.wfile.flush()
                time.sleep(0.3)
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(ready_file + ".tmp", "w") as f:
    f.write("http://127.0.0.1:%d" % server.server_port)
os.rename(ready_file + ".tmp", ready_file)
server.serve_forever()
