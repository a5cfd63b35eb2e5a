#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Devices and services that go away under the running app. Started by run.sh.

Usage: run.sh device_faults.py CASE BIN_DIR
Each case starts the real app on the simulated laptop, lets it settle, takes one
device or service away (BlueZ, the battery, the lid sensor, the motion sensors, the X server's idle
counter), and checks that the app keeps running, that the other channels keep
streaming, that the page is told what the readers promise, and that no descriptor
or thread is left behind.
"""

import ctypes
import os
import sys
import time

from harness import CATALOGUE, READER, bad_payloads, channels_seen, helper_processes, payloads, run_cases
from tonavirk_testbed.checks import Failure, check, eventually
from tonavirk_testbed.processes import open_descriptors

# Read from the mains adapter, which stays when the battery goes.
ADAPTER = ["mac.charging"]


def wait_stretch(sim, accept, seconds, timeout, message):
    """Waits for `seconds` of the page's reports whose channels_seen pass `accept`; returns them."""
    last = {}

    def stretch():
        mark = sim.collector.mark()
        time.sleep(seconds)
        reports = sim.collector.since(mark)
        last["seen"] = channels_seen(reports)
        return reports if accept(last["seen"], reports) else None
    return eventually(stretch, timeout, lambda: "%s; last seen: %s" % (message, sorted(last.get("seen", {}))),
                      interval=0.2)


def silent_while_others_stream(sim, gone, others, seconds=3, timeout=30):
    """A stretch in which none of `gone` reach the page and every one of `others` does."""
    return wait_stretch(sim, lambda seen, _: not set(gone) & set(seen) and set(others) <= set(seen), seconds,
                        timeout, "%s never fell silent while %s streamed" % (gone, others))


def others(*gone):
    return [c for c in CATALOGUE if c not in gone]


def finish(sim, baseline):
    check(sim.alive(), "the app has ended")
    check(not bad_payloads(sim.collector.since(0)), "payloads break the page contract")
    sim.wait_resources(baseline)


# ---------------------------------------------------------------- BlueZ

def adapter_property(sim, name):
    adapter = sim.buses.bus.get_object("org.bluez", "/org/bluez/hci0")
    return adapter.Get("org.bluez.Adapter1", name, dbus_interface="org.freedesktop.DBus.Properties")


def case_bluez_restart(sim):
    """BlueZ ends and a new one starts: the devices age out, then stream again."""
    baseline = sim.settle()
    eventually(lambda: adapter_property(sim, "Discovering"), 10, "the app never started discovery", interval=0.2)
    with sim.lock:
        sim.paused.add("bluez")
        sim.buses.stop_bluez()
    stopped = time.monotonic()
    # Devices heard no more age out after 30 s: then a count of 0 and no nearest.
    sim.collector.wait(lambda r: channels_seen(r).get("mac.btDevices", [0, None])[1] == 0, 60,
                       "the device count never fell to 0 with BlueZ gone", sim.collector.mark())
    print("count 0 after %.1f s without BlueZ" % (time.monotonic() - stopped), file=sys.stderr)
    wait_stretch(sim, lambda seen, reports: "mac.btNearest" not in seen and all(
        r["seen"]["mac.btDevices"][1] == 0 for r in reports if "mac.btDevices" in r.get("seen", {}))
        and set(others("mac.btNearest")) <= set(seen), 3, 20,
        "no stretch with a count of 0, no nearest and every other channel")

    mark = sim.collector.mark()
    with sim.lock:
        sim.buses.start_bluez()
        sim.paused.discard("bluez")
    # The app watches the name: it asks the new BlueZ for discovery again.
    eventually(lambda: adapter_property(sim, "Discovering"), 20, "no discovery asked of the new BlueZ", interval=0.2)
    sim.collector.wait(lambda r: (channels_seen(r).get("mac.btDevices", [0, 0])[1] or 0) >= 1
                       and "mac.btNearest" in channels_seen(r), 20,
                       "devices of the new BlueZ never reached the page", mark)
    sim.wait_streaming(CATALOGUE, since=sim.collector.mark())
    finish(sim, baseline)


# ---------------------------------------------------------------- battery

def case_battery_removed(sim):
    """The battery taken out and put back at the same place."""
    baseline = sim.settle()
    describe = payloads(sim.collector.since(0), "describe")
    with sim.lock:
        sim.paused.add("battery")
        sim.machine.remove_battery()
    # The adapter is still there: "Plugged in" streams on, read from it.
    battery = [c for c in CATALOGUE if READER[c] == "battery" and c not in ADAPTER]
    silent_while_others_stream(sim, battery, others(*battery))
    sim.wait_resources(baseline)

    # The battery's folder is found once, at start, and its files read afresh every tick:
    # the same battery back in the same place streams again.
    mark = sim.collector.mark()
    with sim.lock:
        sim.machine.insert_battery()
        sim.paused.discard("battery")
    sim.wait_streaming(CATALOGUE, since=mark, timeout=20,
                       message="battery readings never came back with the battery in its place")
    # The catalogue is fixed at start: the page is not told of any change.
    check(payloads(sim.collector.since(0), "describe") == describe, "the catalogue changed")
    finish(sim, baseline)


# ---------------------------------------------------------------- lid sensor

def case_lid_unplugged(sim):
    """The lid sensor unplugged: its node fails with ENODEV and the app lets go of it."""
    baseline = sim.settle()
    pid = sim.app.pid
    node = os.readlink(os.path.join(sim.machine.root, "dev/hidraw2"))  # the PTY standing for /dev/hidraw2
    check(node in open_descriptors(pid).values(), "the app does not hold the lid sensor's node")
    with sim.lock:
        sim.machine.unplug_lid()
    silent_while_others_stream(sim, ["mac.lid"], others("mac.lid"))
    eventually(lambda: node not in open_descriptors(pid).values(), 10,
               "the app still holds the unplugged lid sensor's node", interval=0.2)
    sim.wait_resources(baseline)

    # Stopped and started again, the app tries the node found at start: it is gone, so
    # nothing is opened and the lid stays silent.
    sim.collector.send({"post": {"type": "stop"}})
    sim.collector.send({"post": {"type": "start"}})
    sim.wait_streaming(others("mac.lid"), since=sim.collector.mark())
    silent_while_others_stream(sim, ["mac.lid"], others("mac.lid"))
    check(node not in open_descriptors(pid).values(), "a start opened the unplugged node")
    finish(sim, baseline)


# ---------------------------------------------------------------- idle time

class XResClientSpec(ctypes.Structure):
    _fields_ = [("client", ctypes.c_ulong), ("mask", ctypes.c_uint)]


class XResClientIdValue(ctypes.Structure):
    _fields_ = [("spec", XResClientSpec), ("length", ctypes.c_long), ("value", ctypes.c_void_p)]


class XResType(ctypes.Structure):
    _fields_ = [("resource_type", ctypes.c_ulong), ("count", ctypes.c_uint)]


class XServer:
    """A connection to $DISPLAY that asks the X-Resource extension about the other clients."""

    PID_MASK = 2  # XRes_ClientPIDMask

    def __init__(self):
        x11 = self.x11 = ctypes.CDLL("libX11.so.6")
        xres = self.xres = ctypes.CDLL("libXRes.so.1")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XFree.argtypes = [ctypes.c_void_p]
        x11.XKillClient.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XQueryExtension.argtypes = [ctypes.c_void_p, ctypes.c_char_p] + [ctypes.POINTER(ctypes.c_int)] * 3
        xres.XResQueryClientIds.argtypes = [ctypes.c_void_p, ctypes.c_long, ctypes.POINTER(XResClientSpec),
                                            ctypes.POINTER(ctypes.c_long),
                                            ctypes.POINTER(ctypes.POINTER(XResClientIdValue))]
        xres.XResGetClientPid.argtypes = [ctypes.POINTER(XResClientIdValue)]
        xres.XResClientIdsDestroy.argtypes = [ctypes.c_long, ctypes.POINTER(XResClientIdValue)]
        xres.XResQueryClientResources.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_int),
                                                  ctypes.POINTER(ctypes.POINTER(XResType))]
        self.display = x11.XOpenDisplay(os.environ["DISPLAY"].encode())
        check(self.display, "no connection to the X server")
        self.window_atom = x11.XInternAtom(self.display, b"WINDOW", 0)

    def close(self):
        self.x11.XCloseDisplay(self.display)

    def has_extension(self, name):
        codes = [ctypes.c_int() for _ in range(3)]
        return bool(self.x11.XQueryExtension(self.display, name.encode(), *[ctypes.byref(c) for c in codes]))

    def clients(self, pid):
        """The clients of process `pid`: {resource base: windows}."""
        spec = XResClientSpec(0, self.PID_MASK)
        count = ctypes.c_long()
        ids = ctypes.POINTER(XResClientIdValue)()
        check(self.xres.XResQueryClientIds(self.display, 1, ctypes.byref(spec), ctypes.byref(count),
                                           ctypes.byref(ids)) == 0, "the X server gave no client ids")
        bases = [ids[i].spec.client for i in range(count.value) if self.xres.XResGetClientPid(ids[i]) == pid]
        self.xres.XResClientIdsDestroy(count, ids)
        found = {}
        for base in bases:
            n = ctypes.c_int()
            types = ctypes.POINTER(XResType)()
            self.xres.XResQueryClientResources(self.display, base, ctypes.byref(n), ctypes.byref(types))
            found[base] = sum(types[i].count for i in range(n.value) if types[i].resource_type == self.window_atom)
            if types:
                self.x11.XFree(types)
        return found

    def kill(self, base):
        """Ends that client's connection from the server's side, as xkill does."""
        self.x11.XKillClient(self.display, base)
        self.x11.XSync(self.display, 0)


def case_idle_gone(sim):
    """An X server without the screen-saver extension: idle time has no reading, never a 0.
    Started with SIM_XVFB_ARGS="-extension MIT-SCREEN-SAVER"."""
    x = XServer()
    try:
        check(not x.has_extension("MIT-SCREEN-SAVER"), "the X server has the screen-saver extension: "
              "run this case with SIM_XVFB_ARGS=\"-extension MIT-SCREEN-SAVER\"")
    finally:
        x.close()
    baseline = sim.settle(others("mac.idle"))
    channels = [c["id"] for d in payloads(sim.collector.since(0), "describe") for c in d.get("channels", [])]
    check("mac.idle" in channels, "the system reader no longer offers mac.idle: %r" % channels)
    # Longer than the wait between two tries of the X connection (10 s), so a try is seen.
    silent_while_others_stream(sim, ["mac.idle"], others("mac.idle"), seconds=12, timeout=40)
    check("mac.idle" not in channels_seen(sim.collector.since(0)), "mac.idle got a reading")
    finish(sim, baseline)


def case_idle_killed(sim):
    """The app's own idle connection ended by the X server: the app lives on, its window's
    connection stays, idle time stops and comes back on a new connection."""
    baseline = sim.settle()
    pid = sim.app.pid
    x = XServer()
    try:
        before = x.clients(pid)
        windowed = [base for base, windows in before.items() if windows]
        idle = [base for base, windows in before.items() if not windows]
        check(len(windowed) == 1 and len(idle) == 1, "not one window connection and one idle connection: %r"
              % {hex(b): w for b, w in before.items()})
        x.kill(idle[0])
        eventually(lambda: idle[0] not in x.clients(pid), 10, "the idle connection was not ended", interval=0.2)
        silent_while_others_stream(sim, ["mac.idle"], others("mac.idle"), seconds=2)
        # The app connects again after a while (10 s).
        sim.wait_streaming(["mac.idle"], since=sim.collector.mark(), timeout=40,
                           message="idle time never came back")
        after = x.clients(pid)
        check(windowed[0] in after and after[windowed[0]], "the window's connection did not survive: %r"
              % {hex(b): w for b, w in after.items()})
        check(len(after) == 2, "not two connections again: %r" % {hex(b): w for b, w in after.items()})
    finally:
        x.close()
    sim.wait_streaming(CATALOGUE, since=sim.collector.mark())
    finish(sim, baseline)


# ---------------------------------------------------------------- motion sensors

NO_MOTION_SENSOR = ("This computer has no accelerometer or gyroscope that Linux can read, "
                    "so there is no motion to play.")


def case_motion_sensors_gone(sim):
    """The accelerometers and the gyroscope gone: motion on starts no pkexec and no tool (the
    rig watches for either all along) and the page is told why, each time it asks."""
    baseline = sim.settle()
    with sim.lock:
        sim.paused.add("motion")
        sim.machine.remove_motion_sensors()
    for attempt in (1, 2):
        mark = sim.collector.mark()
        sim.collector.send({"post": {"type": "motion", "on": True}})
        helpers, told = set(), []
        deadline = time.monotonic() + 30
        watch_until = None
        while time.monotonic() < (watch_until or deadline):
            helpers.update(name for _, name, _ in helper_processes())
            told = payloads(sim.collector.since(mark), "motion")
            if told and watch_until is None:
                watch_until = time.monotonic() + 2  # and a while after: a launch would follow the answer
            time.sleep(0.005)
        if not told:
            raise Failure("attempt %d: no motion status within 30 s" % attempt)
        check(told == [{"type": "motion", "status": "error", "message": NO_MOTION_SENSOR}],
              "attempt %d: the page was told %r" % (attempt, told))
        check(not helpers, "attempt %d: started %r for motion that cannot be" % (attempt, sorted(helpers)))
    sim.collector.send({"post": {"type": "motion", "on": False}})
    sim.wait_streaming(CATALOGUE, since=sim.collector.mark())
    finish(sim, baseline)


CASES = {
    "bluez_restart": case_bluez_restart,
    "battery_removed": case_battery_removed,
    "lid_unplugged": case_lid_unplugged,
    "idle_gone": case_idle_gone,
    "idle_killed": case_idle_killed,
    "motion_sensors_gone": case_motion_sensors_gone,
}


if __name__ == "__main__":
    sys.exit(run_cases(CASES, sys.argv))
