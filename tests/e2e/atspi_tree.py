# SPDX-License-Identifier: GPL-3.0-or-later
"""The accessibility trees a screen reader reads, over the accessibility bus.

The app's own (native) tree is found as any reader finds it, from the registry's desktop.
The page's tree lives in WebKit's web process; where the toolkit lets WebKit attach it
under the web view (GTK 4.14 and later) it is found there, otherwise it is read straight
from the web process's root object on the bus, the one part a reader could still reach.
"""

import re

import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

ACCESSIBLE = "org.a11y.atspi.Accessible"
WEBKIT_ROOTS = "/org/a11y/webkit/accessible"  # where WebKit's web process keeps each page's root


class Node:
    def __init__(self, role, name, states, text, children, description=""):
        self.role, self.name, self.states, self.text = role, name, states, text
        self.children, self.description = children, description

    def walk(self):
        yield self
        for child in self.children:
            yield from child.walk()

    def words(self):
        return " ".join(w for w in (self.name, self.text, self.description) if w)


def native_apps():
    """{application name: [Node of each of its windows]} from the registry's desktop."""
    desktop = Atspi.get_desktop(0)
    apps = {}
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app:
            windows = (app.get_child_at_index(j) for j in range(app.get_child_count()))
            apps.setdefault(app.get_name(), []).extend(_native(window) for window in windows)
    return apps


def _native(accessible, depth=0):
    states = accessible.get_state_set()
    text = ""
    try:
        iface = accessible.get_text_iface()
        if iface:
            text = Atspi.Text.get_text(iface, 0, Atspi.Text.get_character_count(iface))
    except GLib.Error:
        pass
    kids = (accessible.get_child_at_index(i) for i in range(accessible.get_child_count()))
    children = [] if depth > 40 else [_native(c, depth + 1) for c in kids if c]
    state_names = {s.value_nick for s in Atspi.StateType.__enum_values__.values() if states.contains(s)}
    return Node(accessible.get_role_name(), accessible.get_name() or "", state_names, text, children,
                accessible.get_description() or "")


class Bus:
    """Plain D-Bus calls on the accessibility bus, for what has no registry entry."""

    def __init__(self):
        session = Gio.bus_get_sync(Gio.BusType.SESSION)
        address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None, None, 0, 5000,
                                    None).unpack()[0]
        self.bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)

    def call(self, name, path, interface, method, args=None):
        return self.bus.call_sync(name, path, interface, method, args, None, 0, 5000, None).unpack()

    def get(self, name, path, interface, prop):
        which = GLib.Variant("(ss)", (interface, prop))
        return self.call(name, path, "org.freedesktop.DBus.Properties", "Get", which)[0]

    def web_roots(self):
        """(bus name, path) of each web process's root object."""
        names = self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames")[0]
        roots = []
        for name in names:
            if ".WebProcess-" not in name:
                continue
            xml = self.call(name, WEBKIT_ROOTS, "org.freedesktop.DBus.Introspectable", "Introspect")[0]
            roots += [(name, WEBKIT_ROOTS + "/" + node) for node in re.findall(r'<node name="([^"]+)"', xml)]
        return roots

    def tree(self, name, path, depth=0):
        role = Atspi.role_get_name(Atspi.Role(self.call(name, path, ACCESSIBLE, "GetRole")[0]))
        states = self.call(name, path, ACCESSIBLE, "GetState")[0]
        bits = states[0] | (states[1] << 32)
        state_names = {s.value_nick for s in Atspi.StateType.__enum_values__.values() if bits & (1 << int(s))}
        interfaces = self.call(name, path, ACCESSIBLE, "GetInterfaces")[0]
        text = ""
        if "org.a11y.atspi.Text" in interfaces:
            count = self.get(name, path, "org.a11y.atspi.Text", "CharacterCount")
            text = self.call(name, path, "org.a11y.atspi.Text", "GetText", GLib.Variant("(ii)", (0, count)))[0]
        children = [] if depth > 60 else [self.tree(n, p, depth + 1) for n, p in
                                          self.call(name, path, ACCESSIBLE, "GetChildren")[0]]
        return Node(role, self.get(name, path, ACCESSIBLE, "Name"), state_names, text.replace("\ufffc", "").strip(),
                    children, self.get(name, path, ACCESSIBLE, "Description"))

    def parent(self, name, path):
        return self.get(name, path, ACCESSIBLE, "Parent")
