# SPDX-License-Identifier: GPL-3.0-or-later
"""The simulated laptop: a umockdev testbed modelled on a real laptop, and BlueZ and polkit
as python3-dbusmock mocks on a private system bus.

Must be used under umockdev-wrapper: the testbed built here is what the app (a child of
this process, inheriting LD_PRELOAD and UMOCKDEV_DIR) sees as /sys, /dev/hidraw* and
/proc/net/wireless, /proc/stat. The values move over time (Machine.move, Buses.move): the
lid opens and closes, the battery drains and then charges, the CPU has bursts of load,
Bluetooth devices walk away and come back.
"""

import errno
import math
import os
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

import gi

gi.require_version("UMockdev", "1.0")
from gi.repository import UMockdev  # noqa: E402

import dbus  # noqa: E402
import dbusmock  # noqa: E402

FIXTURES = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "fixtures"))
WORK = os.environ.get("SIMULATE_WORK") or tempfile.gettempdir()

# The machine: a MacBook Pro (Intel) with the Yoga's sensor hub (light sensor,
# accelerometers, gyroscope) and an ACPI thermal zone added, so every channel has a source.
MACHINE = [
    ("macbook-pro-intel/power_supply.umockdev", None),
    ("macbook-pro-intel/hwmon.umockdev", None),
    ("macbook-pro-intel/hidraw.umockdev", None),
    ("yoga-2in1/iio_motion.umockdev", None),
    ("yoga-2in1/iio.umockdev", "HID-SENSOR-200041.2.auto/iio:device3"),  # the light sensor, not the hinge
    ("simulated-laptop/thermal.umockdev", None),
]
WIRELESS = "macbook-pro-intel/proc_net_wireless"

BATTERY = ("/sys/devices/LNXSYSTM:00/LNXSYBUS:00/PNP0A08:00/device:00/PNP0C09:00/ACPI0001:00/ACPI0002:00"
           "/power_supply/BAT0")
ADAPTER = "/sys/devices/LNXSYSTM:00/LNXSYBUS:00/PNP0A08:00/device:00/PNP0C09:00/ACPI0003:00/power_supply/ADP1"
SMC = "/sys/devices/platform/applesmc.768/hwmon/hwmon2"
CORETEMP = "/sys/devices/platform/coretemp.0/hwmon/hwmon3"
LIGHT = "/sys/devices/pci0000:00/0000:00:12.0/001F:8087:0AC2.0001/HID-SENSOR-200041.2.auto/iio:device3"
ZONE = "/sys/devices/virtual/thermal/thermal_zone0"
LID_NODE = "/dev/hidraw2"
LID = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.2/0003:05AC:8104.0007/hidraw/hidraw2"
BASE, GYRO = "iio:device1", "iio:device2"  # the base accelerometer and the gyroscope
ISH = "/sys/devices/pci0000:00/0000:00:12.0/001F:8087:0AC2.0001/"
SYSPATHS = {BASE: "HID-SENSOR-200073.2.auto/iio:device1", GYRO: "HID-SENSOR-200076.3.auto/iio:device2"}

HIDIOCGRAWINFO = 0x80084803
BT_DEVICES = [("AA:BB:CC:DD:EE:01", "Phone"), ("AA:BB:CC:DD:EE:02", "Headphones"), ("AA:BB:CC:DD:EE:03", "Watch")]
CPUS = 4
CHARGE_FULL = 4960000


def fixture_text(name, only=None):
    """The fixture without its '#' comment lines; with `only`, just the device whose path ends so."""
    with open(os.path.join(FIXTURES, name)) as f:
        lines = [line for line in f.read().splitlines() if not line.startswith("#")]
    if only:
        blocks = "\n".join(lines).split("\n\n")
        lines = [b for b in blocks if b.strip().splitlines()[0].endswith(only)]
    return "\n".join(lines).strip("\n") + "\n"


class LidSensor(UMockdev.IoctlBase):
    """Apple's lid angle sensor: RAWINFO says 05AC:8104, feature report 1 holds the angle."""

    angle = 0
    unplugged = False  # every request fails as on a hidraw node whose device has gone

    def do_handle_ioctl(self, client):
        req, arg = client.get_request(), client.get_arg()
        if self.unplugged:
            client.complete(-1, errno.ENODEV)
            return True
        if req == HIDIOCGRAWINFO:
            arg.resolve(0, 8).update(0, struct.pack("<Ihh", 3, 0x05AC, 0x8104 - 0x10000))
            client.complete(0, 0)
        elif (req >> 30) == 3 and (req & 0xFFFF) == (ord("H") << 8 | 7):  # HIDIOCGFEATURE(n)
            n = (req >> 16) & 0x3FFF
            buf = arg.resolve(0, n)
            if n < 3 or bytes(buf.retrieve())[0] != 1:
                client.complete(-1, errno.EINVAL)
                return True
            angle = int(self.angle)
            buf.update(0, bytes([1, angle & 0xFF, angle >> 8]) + bytes(n - 3))
            client.complete(n, 0)
        else:
            client.complete(-1, errno.ENOTTY)
        return True


class Machine:
    def __init__(self):
        self.tb = UMockdev.Testbed.new()
        if not UMockdev.in_mock_environment():
            sys.exit("the simulated laptop runs only under umockdev-wrapper")
        for name, only in MACHINE:
            self.tb.add_from_string(fixture_text(name, only))
        self.root = self.tb.get_root_dir()
        # WebKit's sandbox (bubblewrap) binds these folders of /sys for its helpers and,
        # under the preload, looks for them in the testbed: give it them there.
        for sub in ("block", "bus", "class", "dev/block", "dev/char", "devices"):
            os.makedirs(os.path.join(self.root, "sys", sub), exist_ok=True)
        self.lid = LidSensor()
        self.tb.attach_ioctl(LID_NODE, self.lid)
        os.makedirs(os.path.join(self.root, "proc/net"), exist_ok=True)
        self.wireless = fixture_text(WIRELESS)
        self.ticks = [0] * 4  # user, system, idle, iowait; summed over the CPUs
        self.last = 0.0
        self.fds = {}

    def expose_motion_devices(self):
        """pkexec starts the motion tool with a clean environment, so it reads the real
        /sys/bus/iio and /dev/iio:device*. In our private mount namespace, those are the
        testbed's: its /sys/bus and PCI tree bound over the real ones, and an overlay on
        /dev holding the testbed's IIO nodes (PTYs made before the overlay)."""
        # Left for simulate.sh to remove outside the namespace: "old" is /dev itself in here.
        folder = tempfile.mkdtemp(prefix="dev-", dir=WORK)
        for sub in ("up", "work", "old"):
            os.makedirs(os.path.join(folder, sub))
        old = os.path.join(folder, "old")
        run(["mount", "--rbind", "/dev", old])
        run(["mount", "-t", "overlay", "overlay", "-o",
             "lowerdir=/dev,upperdir=%s/up,workdir=%s/work" % (folder, folder), "/dev"])
        for sub in ("pts", "shm", "mqueue"):
            if os.path.isdir(os.path.join(old, sub)):
                run(["mount", "--rbind", os.path.join(old, sub), "/dev/" + sub])
        run(["mount", "--bind", os.path.join(old, "ptmx"), "/dev/ptmx"])
        dev = os.path.join(self.root, "dev")
        for name in os.listdir(dev):
            if name.startswith("iio:device"):
                # The tool takes only a character device in /dev itself, no link: the PTY's own.
                pty = os.stat(os.readlink(os.path.join(dev, name))).st_rdev
                os.mknod("/dev/" + name, 0o600 | stat.S_IFCHR, pty)
        run(["mount", "--bind", os.path.join(self.root, "sys/bus"), "/sys/bus"])
        run(["mount", "--bind", os.path.join(self.root, "sys/devices/pci0000:00"), "/sys/devices/pci0000:00"])
        # The tools' locks: a folder of this namespace's own, so laptops side by side (each
        # with an iio:device0) do not take each other's.
        run(["install", "-d", "-m", "0700", "/run/tonavirk-motion"])
        run(["mount", "-t", "tmpfs", "-o", "mode=0700,size=64k", "tmpfs", "/run/tonavirk-motion"])

    def feed_motion(self, t):
        """One buffer record per enabled device: the machine rocks and turns."""
        gyro = [round(3000 * math.sin(t / 2)), round(2000 * math.cos(t / 3)), 0]
        for node, values in ((BASE, self.tilt(t)), (GYRO, gyro)):
            # The raw attributes too, for a tool that polls them when it cannot use the buffer.
            prefix = "in_accel_" if node == BASE else "in_anglvel_"
            for axis, value in zip("xyz", values):
                self.set(ISH + SYSPATHS[node], prefix + axis + "_raw", value)
            enable = os.path.join(self.root, "sys/bus/iio/devices", node, "buffer/enable")
            try:
                with open(enable) as f:
                    if f.read().strip() != "1":
                        continue
            except OSError:
                continue
            fd = self.fds.setdefault(node, self.tb.get_dev_fd("/dev/" + node))
            try:
                os.write(fd, struct.pack("<3i", *values))
            except OSError:
                pass

    @staticmethod
    def tilt(t):
        # 1000 raw at a scale of 0.00980665 is one standard gravity; a knock every 7 s.
        pitch, roll = 0.5 * math.sin(t / 3), 0.4 * math.sin(t / 5)
        g = 1000 * (1.6 if t % 7 < 0.2 else 1.0)
        return [round(g * math.sin(pitch)), round(g * math.sin(roll)), round(g * math.cos(pitch) * math.cos(roll))]

    def remove_battery(self):
        """Takes the battery out, as a hot-pluggable pack goes: its device folder with it."""
        self.tb.remove_device(BATTERY)

    def insert_battery(self):
        """Puts the battery back at the same place, as the fixture has it."""
        self.tb.add_from_string(fixture_text(MACHINE[0][0], "/BAT0"))

    def remove_motion_sensors(self):
        """The accelerometers and the gyroscope gone, their device folders with them."""
        for syspath in ("HID-SENSOR-200073.1.auto/iio:device0", SYSPATHS[BASE], SYSPATHS[GYRO]):
            self.tb.remove_device(ISH + syspath)

    def unplug_lid(self):
        """The lid sensor unplugged: its device goes, and a node still open answers ENODEV."""
        self.lid.unplugged = True
        self.tb.remove_device(LID)

    def close(self):
        self.tb.detach_ioctl(LID_NODE)
        del self.tb  # else the testbed folder is left behind

    def write_proc(self, name, text):
        # In place: the app keeps these files open and reads them again from the start.
        with open(os.path.join(self.root, "proc", name), "w") as f:
            f.write(text)

    def set(self, dev, name, value):
        self.tb.set_attribute(dev, name, str(value) + "\n")

    def move(self, t, skip=()):
        """Sets every value for `t` seconds into the run. One minute is one cycle.
        `skip` names devices a caller has taken away: "battery"."""
        phase = t % 60
        # Lid: closed (0°) at the start of each 20 s, opens to 120°, closes again.
        self.lid.angle = round(120 * math.sin(math.pi * (t % 20) / 20))
        # Battery: drains for 30 s unplugged, then charges for 30 s plugged in.
        charging = phase >= 30
        if "battery" not in skip:
            level = 0.9 - 0.02 * phase if not charging else 0.3 + 0.02 * (phase - 30)
            current = 1800000 if charging else -1300000 - int(400000 * math.sin(t))
            self.set(BATTERY, "status", "Charging" if charging else "Discharging")
            self.set(BATTERY, "charge_now", int(CHARGE_FULL * level))
            self.set(BATTERY, "capacity", int(100 * level))
            self.set(BATTERY, "current_now", current)
            self.set(BATTERY, "current_avg", current)
            self.set(BATTERY, "voltage_now", 11800000 + int(800000 * level))
            self.set(BATTERY, "temp", 300 + int(60 * (0.5 + 0.5 * math.sin(t / 9))))
        self.set(ADAPTER, "online", 1 if charging else 0)
        # CPU: a burst of load for 4 s in every 10 s; the chips warm up with it.
        busy = 0.9 if t % 10 < 4 else 0.08
        dt = max(t - self.last, 0.0)
        self.last = t
        hz = 100 * CPUS * dt
        self.ticks[0] += int(hz * busy * 0.8)
        self.ticks[1] += int(hz * busy * 0.2)
        self.ticks[2] += int(hz * (1 - busy))
        self.write_proc("stat", self.proc_stat())
        heat = 45000 + int(40000 * busy) + int(3000 * math.sin(t))
        for i in range(1, 6):
            self.set(CORETEMP, "temp%d_input" % i, heat - 1000 * i)
        for i in range(2, 6):  # the SMC's CPU and GPU keys; TB0T (battery) and Ts0P (palm rest) stay
            self.set(SMC, "temp%d_input" % i, heat - 1500 * i)
        self.set(ZONE, "temp", heat - 4000)
        # Light: a lamp going dim and bright.
        self.set(LIGHT, "in_illuminance_raw", int(2500 + 2300 * math.sin(t / 4)))
        # Wi-Fi: walking around the access point.
        level = -55 - round(20 * (0.5 + 0.5 * math.sin(t / 6)))
        self.write_proc("net/wireless",
                        self.wireless.replace("54.  -61.  -92.", "%d.  %d.  -92." % (110 + level, level)))

    def proc_stat(self):
        user, system, idle, iowait = self.ticks
        lines = ["cpu  %d 0 %d %d %d 0 0 0 0 0" % (user, system, idle, iowait)]
        for c in range(CPUS):
            lines.append("cpu%d %d 0 %d %d %d 0 0 0 0 0"
                         % (c, user // CPUS, system // CPUS, idle // CPUS, iowait // CPUS))
        lines += ["intr 0", "ctxt 0", "btime 0", "processes 1", "procs_running 1", "procs_blocked 0"]
        return "\n".join(lines) + "\n"


class Buses:
    """A private system bus with BlueZ and polkit mocks; not under the umockdev preload."""

    def __init__(self, standard_path):
        self.folder = tempfile.mkdtemp(prefix="bus-", dir=WORK)
        plain = dict(os.environ)
        plain.pop("LD_PRELOAD", None)
        if standard_path:
            # pkexec, being setuid, ignores DBUS_SYSTEM_BUS_ADDRESS and asks polkit on the
            # standard socket: in our private mount namespace that is this bus.
            os.makedirs("/run/dbus", exist_ok=True)
            run(["mount", "--bind", self.folder, "/run/dbus"])
            socket_path = "/run/dbus/system_bus_socket"
        else:
            socket_path = os.path.join(self.folder, "system_bus_socket")
        address = "unix:path=" + socket_path
        self.daemon = subprocess.Popen(
            ["dbus-daemon", "--nofork", "--config-file=/usr/share/dbus-1/session.conf", "--address=" + address],
            env=plain, stderr=subprocess.DEVNULL)
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = address
        plain["DBUS_SYSTEM_BUS_ADDRESS"] = address
        self.polkit = self.bluez = None
        try:
            self.wait_listening(socket_path)
            self.polkit, polkit = self.spawn("polkitd")
            # We are root here: pkexec asks this mock, which allows everything.
            polkit.AllowUnknown(True, dbus_interface="org.freedesktop.DBus.Mock")
            self.bus = dbusmock.DBusTestCase.get_dbus(system_bus=True)
            self.start_bluez()
        except BaseException:
            # Left running, the bus and its mocks would hold the test's output open until
            # ctest's timeout instead of letting the failure show.
            self.close()
            raise

    def wait_listening(self, socket_path, seconds=30):
        """Until the bus takes connections: its socket file exists a moment before it listens."""
        deadline = time.monotonic() + seconds
        while True:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
                try:
                    probe.connect(socket_path)
                    return
                except OSError as error:
                    if self.daemon.poll() is not None:
                        raise RuntimeError("the private system bus ended (status %s)" % self.daemon.returncode)
                    if time.monotonic() > deadline:
                        raise RuntimeError("the private system bus never listened on %s: %s" % (socket_path, error))
            time.sleep(0.05)

    @staticmethod
    def spawn(template):
        saved = os.environ.pop("LD_PRELOAD", None)
        try:
            return dbusmock.DBusTestCase.spawn_server_template(template, {}, stdout=subprocess.DEVNULL)
        finally:
            if saved is not None:
                os.environ["LD_PRELOAD"] = saved

    def start_bluez(self):
        """BlueZ (again) with its adapter and every device in range."""
        self.bluez, bluez = self.spawn("bluez5")
        self.mock = dbus.Interface(bluez, "org.bluez.Mock")
        self.mock.AddAdapter("hci0", "simulated-laptop")
        self.present = {}
        for address, alias in BT_DEVICES:
            self.add(address, alias)

    def stop_bluez(self):
        """BlueZ ends: its name leaves the bus, its objects with it."""
        self.bluez.terminate()
        self.bluez.wait()

    def add(self, address, alias):
        self.present[address] = self.mock.AddDevice("hci0", address, alias)

    def move(self, t):
        for i, (address, alias) in enumerate(BT_DEVICES):
            # Each device walks away and comes back on its own cycle; the last one leaves
            # range for a while (removed), as BlueZ drops a device it no longer hears.
            rssi = -45 - round(45 * (0.5 + 0.5 * math.sin(t / (3 + 2 * i) + i)))
            gone = i == len(BT_DEVICES) - 1 and (t % 40) > 30
            if gone and address in self.present:
                self.bus.get_object("org.bluez", "/org/bluez/hci0").RemoveDevice(
                    self.present.pop(address), dbus_interface="org.bluez.Adapter1")
            elif not gone and address not in self.present:
                self.add(address, alias)
            if address in self.present:
                self.bus.get_object("org.bluez", self.present[address]).UpdateProperties(
                    "org.bluez.Device1", {"RSSI": dbus.Int16(rssi)}, dbus_interface="org.freedesktop.DBus.Mock")

    def close(self):
        for p in (self.bluez, self.polkit, self.daemon):
            if p is not None:
                p.terminate()
                p.wait()


def run(argv):
    """A mount and the like, outside the umockdev preload (which would redirect its paths)."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    subprocess.run(argv, env=env, check=True)


class Laptop:
    """The whole simulated laptop: the testbed, the buses and, in a private mount namespace,
    the motion sensors where pkexec's tool finds them. `move(t)` sets every value for `t`
    seconds into the run; start_moving() does so every 0.1 s on a thread of its own."""

    def __init__(self, private_mounts):
        self.machine = Machine()
        self.buses = Buses(private_mounts)
        self.motion_ready = False
        self.lock = threading.Lock()  # the testbed: moved by the mover thread, broken by the tests
        self.paused = set()  # what move() leaves alone while a test has broken it: "battery", "bluez", "motion"
        if private_mounts:
            try:
                self.machine.expose_motion_devices()
                self.motion_ready = True
            except (OSError, subprocess.CalledProcessError) as e:
                print("the motion tool will not see the fake sensors:", e, file=sys.stderr)
        self.stopping = threading.Event()
        self.mover = None
        self.move(0)

    def move(self, t):
        with self.lock:
            self.machine.move(t, skip=self.paused)
            if "motion" not in self.paused:
                self.machine.feed_motion(t)
            if "bluez" not in self.paused:
                self.buses.move(t)

    def start_moving(self):
        started = time.monotonic()

        def mover():
            while not self.stopping.wait(0.1):
                try:
                    self.move(time.monotonic() - started)
                except Exception as e:  # a test has just pulled a device away: next time
                    print("mover:", e, file=sys.stderr)

        self.mover = threading.Thread(target=mover, daemon=True)
        self.mover.start()

    def close(self):
        self.stopping.set()
        if self.mover:
            self.mover.join()
        self.buses.close()
        self.machine.close()
