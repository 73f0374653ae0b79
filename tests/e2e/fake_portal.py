#!/usr/bin/python3
"""A desktop portal that only chooses folders: it owns org.freedesktop.portal.Desktop on the session
bus and answers every FileChooser.OpenFile with the folder given on the command line (or a cancel
when that is "-", or an interaction that ended otherwise when it is "!"). It prints "ready" once it
owns the name.

Usage: fake_portal.py <folder, - or !>
"""
import sys

from gi.repository import Gio, GLib

CHOSEN = sys.argv[1]
INTERFACE = """
<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
  </interface>
</node>
"""


def on_call(connection, sender, path, interface, method, parameters, invocation):
    _, _, options = parameters.unpack()
    if not options.get("directory"):
        invocation.return_dbus_error("org.freedesktop.portal.Error.InvalidArgument", "expected a folder choice")
        return
    token = options.get("handle_token", "t")
    handle = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
    invocation.return_value(GLib.Variant("(o)", (handle,)))

    def respond():
        if CHOSEN in ("-", "!"):
            answer = GLib.Variant("(ua{sv})", (1 if CHOSEN == "-" else 2, {}))
        else:
            uri = Gio.File.new_for_path(CHOSEN).get_uri()
            answer = GLib.Variant("(ua{sv})", (0, {"uris": GLib.Variant("as", [uri])}))
        connection.emit_signal(sender, handle, "org.freedesktop.portal.Request", "Response", answer)
        return False

    GLib.timeout_add(50, respond)


def on_bus(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    connection.register_object("/org/freedesktop/portal/desktop", info.interfaces[0], on_call, None, None)


def on_name(connection, name):
    print("ready", flush=True)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 lambda *a: sys.exit("could not own the portal's name"))
GLib.MainLoop().run()
