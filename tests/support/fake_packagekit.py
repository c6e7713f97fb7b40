#!/usr/bin/env python3
"""A stand-in for the PackageKit daemon on a private bus.

    fake_packagekit.py BUS_ADDRESS CONFIG_JSON

Owns org.freedesktop.PackageKit on the bus, then prints "ready" on standard output. CONFIG_JSON is read again
for every transaction, so a test changes the outcome between calls:

    {
      "packages": {"tesseract-ocr": {"version": "5.3.0-2", "installed": false,
                                     "tools": {"tesseract": "#!/bin/sh\\n..."}}},
      "tool_dir": "folder where an installed package's tools are written (mode 755)",
      "outcome": "success" | "decline" | "fail" | "locked" | "vanish" | "untrusted-only" | "refuse-call" | "silent",
      "outcomes": [one outcome per install, in turn, instead of "outcome"],
      "percentages": [10, 50, 100],
      "replay": "recording of the real daemon (tests/fixtures/packagekit/*.json) whose Status and Percentage
                 changes an install sends instead of the percentages",
      "lists": "fresh" | "missing" | "stale",
      "hold": seconds an install waits before it reports anything,
      "log": "file that receives one JSON line per call"
    }

"success" installs; "decline" is the authorization dialog answered with No; "fail" a failed transaction (no
network); "locked" another install holding the package manager's lock; "vanish" the daemon leaving the bus
mid-transaction; "untrusted-only" refuses only-trusted file installs; "refuse-call" answers the role method itself
with a policy error; "silent" is a password prompt nobody answers: nothing is reported until Cancel. Resolve answers from "packages" unless the lists are "missing" (then it knows nothing), and
with "stale" lists an install fails to download; RefreshCache makes the lists fresh.
"""
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SERVICE = "org.freedesktop.PackageKit"
TRANSACTION = "org.freedesktop.PackageKit.Transaction"
PROPERTIES = "org.freedesktop.DBus.Properties"
INFO_INSTALLED, INFO_AVAILABLE = 1, 2
EXIT_SUCCESS, EXIT_FAILED, EXIT_CANCELLED, EXIT_NEED_UNTRUSTED = 1, 2, 3, 8
ERROR_NO_NETWORK, ERROR_PACKAGE_DOWNLOAD_FAILED, ERROR_CANNOT_GET_LOCK = 2, 10, 26
ERROR_MISSING_GPG_SIGNATURE, ERROR_NOT_AUTHORIZED = 31, 48
STATUS_WAIT, STATUS_REFRESH_CACHE, STATUS_DOWNLOAD, STATUS_INSTALL, STATUS_FINISHED = 1, 7, 8, 9, 18
ONLY_TRUSTED = 1 << 1

address, config_path = sys.argv[1], sys.argv[2]
installed_now = set()
refreshed = False


def config():
    with open(config_path, encoding="utf-8") as f:
        return json.load(f)


def log(entry):
    path = config().get("log")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


class RefusedByPolicy(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.PackageKit.Transaction.RefusedByPolicy"


class Transaction(dbus.service.Object):
    installs = 0

    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path
        self.hints = []

    @dbus.service.method(TRANSACTION, in_signature="as")
    def SetHints(self, hints):
        self.hints = [str(h) for h in hints]

    @dbus.service.method(TRANSACTION, in_signature="tas")
    def Resolve(self, filters, names):
        log({"method": "Resolve", "filter": int(filters), "names": [str(n) for n in names], "hints": self.hints})
        packages = config().get("packages", {})
        if config().get("lists") == "missing" and not refreshed:
            packages = {}

        def answer():
            for name in names:
                p = packages.get(str(name))
                if p is None:
                    continue
                info = INFO_INSTALLED if p.get("installed") or str(name) in installed_now else INFO_AVAILABLE
                repo = "installed" if info == INFO_INSTALLED else "debian-main"
                self.Package(info, "%s;%s;amd64;%s" % (name, p.get("version", "1.0"), repo), "summary")
            self.finish(EXIT_SUCCESS)
        GLib.idle_add(answer)

    @dbus.service.method(TRANSACTION, in_signature="b")
    def RefreshCache(self, force):
        log({"method": "RefreshCache", "force": bool(force), "hints": self.hints})

        def run():
            global refreshed
            self.status(STATUS_REFRESH_CACHE)
            for percent in (0, 40, 100):
                self.PropertiesChanged(TRANSACTION, {"Percentage": dbus.UInt32(percent)}, [])
            refreshed = True
            self.finish(EXIT_SUCCESS)
        GLib.idle_add(run)

    @dbus.service.method(TRANSACTION, in_signature="tas")
    def InstallPackages(self, flags, ids):
        names = [str(i).split(";")[0] for i in ids]
        log({"method": "InstallPackages", "flags": int(flags), "ids": [str(i) for i in ids], "hints": self.hints})
        self.install(int(flags), names, files=False)

    @dbus.service.method(TRANSACTION, in_signature="tas")
    def InstallFiles(self, flags, paths):
        log({"method": "InstallFiles", "flags": int(flags), "paths": [str(p) for p in paths], "hints": self.hints})
        self.install(int(flags), [], files=True)

    @dbus.service.method(TRANSACTION, in_signature="")
    def Cancel(self):
        log({"method": "Cancel"})
        GLib.idle_add(lambda: self.finish(EXIT_CANCELLED))

    def install(self, flags, names, files):
        c = config()
        outcome = c.get("outcome", "success")
        if c.get("outcomes"):
            outcome = c["outcomes"][Transaction.installs % len(c["outcomes"])]
        Transaction.installs += 1
        if outcome == "refuse-call":
            raise RefusedByPolicy("The caller is not allowed to install packages")
        if outcome == "silent":
            return

        def run():
            if outcome == "locked":
                self.status(STATUS_WAIT)
                self.ErrorCode(ERROR_CANNOT_GET_LOCK, "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held "
                               "by process 4242 (apt-get)")
                self.finish(EXIT_FAILED)
                return
            if outcome == "decline":
                self.ErrorCode(ERROR_NOT_AUTHORIZED, "Failed to obtain authentication.")
                self.finish(EXIT_FAILED)
                return
            if outcome == "untrusted-only" and files and flags & ONLY_TRUSTED:
                self.ErrorCode(ERROR_MISSING_GPG_SIGNATURE, "The file is not signed by a trusted key.")
                self.finish(EXIT_NEED_UNTRUSTED)
                return
            if c.get("lists") == "stale" and not refreshed:
                self.status(STATUS_DOWNLOAD)
                self.ErrorCode(ERROR_PACKAGE_DOWNLOAD_FAILED, "E: Failed to fetch http://192.0.2.1/debian/pool/main/t/"
                               "tesseract/tesseract-ocr_5.3.0-2_amd64.deb  404  Not Found [IP: 192.0.2.1 80]\n.")
                self.finish(EXIT_FAILED)
                return
            self.progress(c)
            if outcome == "vanish":
                os._exit(0)
            if outcome == "fail":
                self.ErrorCode(ERROR_NO_NETWORK, "Could not download packages: network unreachable")
                self.finish(EXIT_FAILED)
                return
            for name in names:
                installed_now.add(name)
                for tool, body in c.get("packages", {}).get(name, {}).get("tools", {}).items():
                    target = os.path.join(c["tool_dir"], tool)
                    os.makedirs(c["tool_dir"], exist_ok=True)
                    with open(target, "w", encoding="utf-8") as f:
                        f.write(body)
                    os.chmod(target, 0o755)
            self.finish(EXIT_SUCCESS)
        GLib.timeout_add(int(float(c.get("hold", 0)) * 1000), run)

    def status(self, value):
        self.PropertiesChanged(TRANSACTION, {"Status": dbus.UInt32(value)}, [])

    def progress(self, c):
        """The recorded daemon's Status and Percentage changes, in order, or the configured percentages."""
        if c.get("replay"):
            with open(c["replay"], encoding="utf-8") as f:
                recording = json.load(f)
            for change in recording["install"]:
                props = {k: dbus.UInt32(v) for k, v in change.items() if k in ("Status", "Percentage")}
                if props:
                    self.PropertiesChanged(TRANSACTION, props, [])
            return
        for percent in c.get("percentages", [0, 50, 100]):
            self.PropertiesChanged(TRANSACTION, {"Percentage": dbus.UInt32(percent)}, [])

    def finish(self, exit_code):
        self.Finished(exit_code, 1)
        self.Destroy()
        self.remove_from_connection()

    @dbus.service.signal(TRANSACTION, signature="uss")
    def Package(self, info, package_id, summary):
        pass

    @dbus.service.signal(TRANSACTION, signature="us")
    def ErrorCode(self, code, details):
        pass

    @dbus.service.signal(TRANSACTION, signature="uu")
    def Finished(self, exit_code, runtime):
        pass

    @dbus.service.signal(TRANSACTION, signature="")
    def Destroy(self):
        pass

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/PackageKit")
        self.bus = bus
        self.count = 0
        self.transactions = []

    @dbus.service.method(SERVICE, out_signature="o")
    def CreateTransaction(self):
        self.count += 1
        path = "/%d_fake" % self.count
        self.transactions.append(Transaction(self.bus, path))
        return dbus.ObjectPath(path)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    manager = Manager(bus)
    name = dbus.service.BusName(SERVICE, bus, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del manager, name


if __name__ == "__main__":
    main()
