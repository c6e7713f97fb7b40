#!/usr/bin/env python3
"""A settings portal on the session bus that answers the desktop's colour scheme, as GNOME and KDE do.
Usage: fake_portal.py SCHEME READY_FILE (SCHEME 1 = prefer dark, 2 = prefer light); runs until killed."""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SETTINGS = "org.freedesktop.portal.Settings"


class Portal(dbus.service.Object):
    def __init__(self, bus, scheme):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.scheme = scheme

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        if (namespace, key) != ("org.freedesktop.appearance", "color-scheme"):
            raise dbus.exceptions.DBusException("no such setting", name="org.freedesktop.portal.Error.NotFound")
        # Older portals wrap the value in a second variant; readers must unwrap both forms.
        return dbus.UInt32(self.scheme, variant_level=1)


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
portal = Portal(bus, int(sys.argv[1]))
open(sys.argv[2], "w").close()
GLib.MainLoop().run()
