#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Idle time on each kind of desktop: the real app (`--no-window --osc`, so every reading
arrives as an OSC message) and its `--sensors` table, under a headless sway (wlroots,
KDE's idle protocol; keys from wtype), a stand-in GNOME Mutter and KDE idle interface
(on a private session bus) and X11 (Xvfb; keys from xdotool); under weston,
which speaks neither idle protocol, the reason.

Usage: idle_desktops.py sway|weston|mutter|kde|x11 TONAVIRK_BINARY
"""

import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

from tonavirk_testbed.checks import SKIP, Failure, check
from tonavirk_testbed.session import Xvfb, fresh_home, stop

IDLE = "/tonavirk/mac/idle"


def osc_float(data):
    """The address and first float of an OSC message with one float argument."""
    end = data.index(b"\0")
    at = ((end + 4) & ~3) + 4
    return data[:end].decode(), struct.unpack(">f", data[at:at + 4])[0]


class Stream:
    """The app without a window, sending every reading to a UDP socket of ours."""

    def __init__(self, binary, env, command=lambda c: c, log=None):
        self.receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.receiver.bind(("127.0.0.1", 0))
        self.receiver.settimeout(0.2)
        target = "127.0.0.1:%d" % self.receiver.getsockname()[1]
        self.app = subprocess.Popen(command([binary, "--no-window", "--osc", target]), env=env,
                                    stdout=log or subprocess.DEVNULL, stderr=subprocess.STDOUT)

    def idle_readings(self, seconds):
        """The idle readings that arrive within `seconds`."""
        readings, until = [], time.monotonic() + seconds
        while time.monotonic() < until:
            try:
                address, value = osc_float(self.receiver.recv(2048))
            except socket.timeout:
                continue
            if address == IDLE:
                readings.append(value)
        return readings

    def wait_idle(self, wanted, what, timeout=15):
        """The first idle reading for which wanted(value) holds."""
        seen, until = [], time.monotonic() + timeout
        while time.monotonic() < until:
            for value in self.idle_readings(0.2):
                seen.append(value)
                if wanted(value):
                    return value
        raise Failure("%s: idle readings %s" % (what, ", ".join("%.1f" % v for v in seen[-20:]) or "none"))

    def close(self):
        stop(self.app)
        self.receiver.close()


def sensors_row(binary, env, command=lambda c: c):
    """The mac.idle row of `tonavirk --sensors` and its idle decisions."""
    out = subprocess.run(command([binary, "--sensors"]), env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, timeout=60).stdout
    row = next((line for line in out.splitlines() if line.startswith("mac.idle ")), "")
    decisions = [line.strip() for line in out.splitlines() if line.strip().startswith("idle time:")]
    return row, decisions


def reachable(binary, compositor, root):
    """The app where the compositor's user can run it: a copy, when that is another user (who
    may not reach the build tree)."""
    if not compositor.user:
        return binary
    folder = os.path.join(root, "bin")
    os.makedirs(folder, exist_ok=True)
    copy = os.path.join(folder, os.path.basename(binary))
    shutil.copy2(binary, copy)
    os.chmod(folder, 0o755)
    return copy


def resets(stream, press, what):
    """Idle time grows while nobody types and falls back to under a second at a key."""
    grown = stream.wait_idle(lambda v: v >= 2.5, what + ": idle time never grew", timeout=20)
    press()
    back = stream.wait_idle(lambda v: v < 1.0, what + ": a key did not bring idle time back", timeout=10)
    print("%s: idle %.1f s, then %.1f s after a key" % (what, grown, back))


def case_sway(binary, root):
    from tonavirk_testbed import wayland
    why = wayland.available("sway")
    if why:
        print("SKIP: " + why)
        return SKIP
    sway = wayland.Compositor("sway", root)
    stream = None
    try:
        binary = reachable(binary, sway, root)
        env = dict(sway.env, HOME=sway.home, DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(root, "no-bus"))
        row, decisions = sensors_row(binary, env, sway.command)
        check("org_kde_kwin_idle" in row or "ext-idle-notify-v1" in row, "--sensors says %r" % row)
        check(any("not from X11's screen saver extension: a Wayland session" in d for d in decisions),
              "no reason given for leaving X11 out: %r" % decisions)
        print(row)
        stream = Stream(binary, env, sway.command)
        resets(stream, lambda: sway.keys("-s", "1200", "a"), "sway")
        return 0
    finally:
        if stream:
            stream.close()
        sway.close()


def case_weston(binary, root):
    """Weston 10 speaks neither idle protocol: no reading, and --sensors says why."""
    from tonavirk_testbed import wayland
    why = wayland.available("weston")
    if why:
        print("SKIP: " + why)
        return SKIP
    weston = wayland.Compositor("weston", root)
    try:
        binary = reachable(binary, weston, root)
        env = dict(weston.env, HOME=weston.home,
                   DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(root, "no-bus"))
        row, _ = sensors_row(binary, env, weston.command)
        check("no reading" in row and "offers neither ext-idle-notify-v1 nor org_kde_kwin_idle" in row,
              "--sensors says %r" % row)
        print(row)
        return 0
    finally:
        weston.close()


# A stand-in for an idle monitor: one method answering a fixed value, on the session bus.
STAND_IN = """
import sys
from gi.repository import Gio, GLib
name, path, interface, method, signature, ms = sys.argv[1:]
xml = ("<node><interface name='%s'><method name='%s'><arg type='%s' direction='out'/></method>"
       "</interface></node>" % (interface, method, signature))
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
def call(connection, sender, object_path, interface_name, method_name, parameters, invocation):
    invocation.return_value(GLib.Variant("(%s)" % signature, (int(ms),)))
bus.register_object(path, Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0], call)
Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, lambda *a: print("ready", flush=True), None)
GLib.MainLoop().run()
"""

MONITORS = {
    "mutter": ("org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core", "org.gnome.Mutter.IdleMonitor",
               "GetIdletime", "t", 42000, "GNOME"),
    "kde": ("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
            "GetSessionIdleTime", "u", 7000, "KDE"),
}


def case_bus(binary, root, kind):
    """The monitor's name is watched, not called, while absent; once it appears its answer is read."""
    name, path, interface, method, signature, ms, desktop = MONITORS[kind]
    for tool in ("dbus-daemon", "dbus-monitor"):
        if not shutil.which(tool):
            print("SKIP: %s is not installed" % tool)
            return SKIP
    env = fresh_home(root)
    for key in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(key, None)
    # A Wayland session whose compositor is gone: only the session bus can answer.
    env.update(XDG_CURRENT_DESKTOP=desktop, XDG_SESSION_TYPE="wayland",
               WAYLAND_DISPLAY=os.path.join(root, "no-compositor"))
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                              stdout=subprocess.PIPE, text=True)
    processes = [daemon]
    stream = None
    try:
        env["DBUS_SESSION_BUS_ADDRESS"] = daemon.stdout.readline().strip()
        check(env["DBUS_SESSION_BUS_ADDRESS"], "the private session bus did not start")
        calls = open(os.path.join(root, "calls.log"), "w+")
        monitor = subprocess.Popen(["dbus-monitor", "--session", "type='method_call',member='%s'" % method],
                                   env=env, stdout=calls, stderr=subprocess.DEVNULL)
        processes.append(monitor)
        row, decisions = sensors_row(binary, env)
        check("%s is not on the session bus" % name in row, "--sensors without the monitor: %r" % row)
        print(row)

        stream = Stream(binary, env)
        early = stream.idle_readings(3)
        check(not early, "idle readings with no monitor on the bus: %r" % early)
        calls.flush()
        with open(calls.name) as f:
            asked = f.read().count("member=%s" % method)
        check(asked == 0, "the absent %s was called %d times" % (name, asked))

        # The object and its method are in place before the name is taken, as in the real
        # services (python3-dbusmock takes its name first and adds methods after).
        mock = subprocess.Popen([sys.executable, "-c", STAND_IN, name, path, interface, method, signature, str(ms)],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        processes.append(mock)
        check(mock.stdout.readline().strip() == "ready", "the stand-in monitor did not start")
        value = stream.wait_idle(lambda v: abs(v - ms / 1000) < 1e-3, "%s appeared" % name)
        print("%s: idle %.1f s once %s appeared" % (kind, value, name))
        calls.flush()
        with open(calls.name) as f:
            check(f.read().count("member=%s" % method), "the monitor saw no call at all: it proves nothing")
        row, _ = sensors_row(binary, env)
        check(name in row, "--sensors with the monitor: %r" % row)
        print(row)
        return 0
    finally:
        if stream:
            stream.close()
        for process in reversed(processes):
            stop(process)


def case_x11(binary, root):
    if not shutil.which("Xvfb") or not shutil.which("xdotool"):
        print("SKIP: Xvfb or xdotool is not installed")
        return SKIP
    x = Xvfb()
    stream = None
    try:
        env = fresh_home(root, session_bus=False)
        env.pop("WAYLAND_DISPLAY", None)
        env.update(DISPLAY=x.display)
        row, decisions = sensors_row(binary, env)
        check("X11's screen saver extension" in row, "--sensors says %r" % row)
        check(any("not from the compositor's idle notifications" in d and "not a Wayland session" in d
                  for d in decisions), "no reason given for leaving Wayland out: %r" % decisions)
        print(row)
        stream = Stream(binary, env)
        resets(stream, lambda: subprocess.call(["xdotool", "key", "a"], env=env), "x11")
        return 0
    finally:
        if stream:
            stream.close()
        x.close()


def main(argv):
    cases = {"sway": case_sway, "weston": case_weston, "mutter": lambda b, r: case_bus(b, r, "mutter"),
             "kde": lambda b, r: case_bus(b, r, "kde"), "x11": case_x11}
    if len(argv) != 3 or argv[1] not in cases:
        print(__doc__)
        return 2
    root = tempfile.mkdtemp(prefix="tonavirk-idle-")
    try:
        return cases[argv[1]](os.path.abspath(argv[2]), root)
    except Failure as failure:
        print("FAIL (%s): %s" % (argv[1], failure))
        return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
