# SPDX-License-Identifier: GPL-3.0-or-later
"""The real app on the simulated laptop, watched through the test page.

Runs inside tests/sim/run.sh (a private mount namespace when root, Xvfb, a session
bus and umockdev-wrapper), like scripts/simulate.sh. The app binary and the motion
tool are copied beside a copy of tests/sim/page; the page reports every payload it
gets to a collector here and runs the commands the collector hands back.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

from tonavirk_testbed import catalogue, processes
from tonavirk_testbed.checks import SKIP, Failure, Skip, check, eventually
from tonavirk_testbed.collector import PostServer
from tonavirk_testbed.laptop import Laptop, dbus
from tonavirk_testbed.session import app_folder, stop

HERE = os.path.dirname(os.path.abspath(__file__))

# Every channel of the app's catalogue but motion's streams on the simulated laptop. Filled
# from `tonavirk --catalogue` when the first SimulatedApp is made; the cases import these lists.
CATALOGUE = []
MOTION = []  # motion's channels
READER = {}  # channel id -> the reader that offers it


def load_catalogue(bin_dir):
    channels = catalogue.catalogue(os.path.join(bin_dir, "tonavirk"))
    CATALOGUE[:] = catalogue.ids(channels, without=["motion"])
    MOTION[:] = catalogue.ids(channels, readers=["motion"])
    READER.update((c["id"], c["reader"]) for c in channels)


class Collector:
    """Takes the page's reports; hands back the commands queued for it."""

    def __init__(self):
        self.cond = threading.Condition()
        self.reports = []
        self.commands = []

        def answer(path, body):
            with self.cond:
                try:
                    self.reports.append((time.monotonic(), json.loads(body)))
                except ValueError:
                    pass
                commands, self.commands = self.commands, []
                self.cond.notify_all()
            return 200, json.dumps(commands).encode()

        self.server = PostServer(answer)
        self.url = self.server.url

    def send(self, command):
        with self.cond:
            self.commands.append(command)

    def delivered(self, timeout=30):
        """Waits until the page has taken every queued command."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while self.commands:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure("the page stopped taking commands")
                self.cond.wait(min(left, 1.0))

    def mark(self):
        with self.cond:
            return len(self.reports)

    def since(self, mark):
        with self.cond:
            return [body for _, body in self.reports[mark:]]

    def wait(self, predicate, timeout, message, since=0):
        """Waits until predicate(reports since `since`) is true; returns its value."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                value = predicate([body for _, body in self.reports[since:]])
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure(message)
                self.cond.wait(min(left, 1.0))

    def close(self):
        self.server.close()


def channels_seen(reports):
    seen = {}
    for report in reports:
        for channel, (count, value) in report.get("seen", {}).items():
            entry = seen.setdefault(channel, [0, None])
            entry[0] += count
            entry[1] = value
    return seen


def payloads(reports, kind):
    return [p for r in reports for p in r.get("payloads", []) if p.get("type") == kind]


def bad_payloads(reports):
    return [b for r in reports for b in r.get("bad", [])]


def lasting_threads(pid):
    """Threads of one process, without GLib's shared pool workers: those are made on
    demand (spawning, async I/O) and end by themselves after 15 s idle."""
    return sum(n for name, n in processes.thread_names(pid).items() if not name.startswith("pool-"))


def runtime_folder():
    return os.environ.get("XDG_RUNTIME_DIR") or "/tmp"


def socket_files():
    """Motion socket files left in this run's runtime folder."""
    return sorted(n for n in os.listdir(runtime_folder()) if n.startswith("tonavirk-motion-"))


def helper_processes():
    """This run's pkexec and motion tool processes, (pid, name, state), zombies included:
    those whose argument is a socket in this run's runtime folder (other runs on the
    machine have their own folders)."""
    prefix = os.path.join(runtime_folder(), "tonavirk-motion-").encode()
    found = []
    for pid in processes.pids():
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
            state = processes.stat_fields(pid)[0]
        except (OSError, IndexError):
            continue
        if any(a.startswith(prefix) for a in argv[1:]):
            found.append((pid, processes.comm(pid), state))
    return found


def http_get(url):
    """(status, headers, body) of one GET, 404s included."""
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


class SimulatedApp:
    """The simulated laptop, the app on it and the probe page; use as a context manager."""

    def __init__(self, bin_dir, start=True, version=1):
        if not CATALOGUE:
            load_catalogue(bin_dir)
        self.work = tempfile.mkdtemp(prefix="tonavirk-sim-", dir=os.environ.get("SIMULATE_WORK"))
        self.laptop = Laptop(os.environ.get("SIM_PRIVATE_MOUNTS") == "1")
        # What the cases break: under the lock, with what they broke in `paused`.
        self.machine, self.buses = self.laptop.machine, self.laptop.buses
        self.lock, self.paused = self.laptop.lock, self.laptop.paused
        self.motion_ready = self.laptop.motion_ready
        self.collector = Collector()
        self.folder = os.path.join(self.work, "app")
        app_folder(self.folder, [os.path.join(bin_dir, name) for name in ("tonavirk", "tonavirk-motion")])
        self.install_page(version, start)
        self.laptop.start_moving()
        self.log = open(os.path.join(self.work, "app.log"), "w")
        self.app = subprocess.Popen([os.path.join(self.folder, "tonavirk")], stdout=self.log,
                                    stderr=subprocess.STDOUT)

    def install_page(self, version, start=True):
        config = {"collector": self.collector.url, "version": version, "start": start}
        app_folder(self.folder, [], os.path.join(HERE, "page"),
                   {"config.js": "window.simConfig = %s;\n" % json.dumps(config)})

    def require_motion(self):
        """Motion needs root and a private mount namespace, so that pkexec's tool sees the testbed."""
        if not self.motion_ready:
            raise Skip("motion cannot start here: not root, or no private mount namespace")

    # ------------------------------------------------------------ observing
    def alive(self):
        return self.app.poll() is None

    def resources(self):
        return processes.resources(self.app.pid)

    def lasting(self):
        """Descriptors and lasting threads (lasting_threads) of the app."""
        return {"fds": len(os.listdir("/proc/%d/fd" % self.app.pid)), "threads": lasting_threads(self.app.pid)}

    def opened(self, path):
        """Whether the app has `path` open."""
        return path in processes.open_descriptors(self.app.pid).values()

    def settle(self, channels=CATALOGUE):
        """`channels` streaming, motion once on and off (the first start makes lasting threads),
        the motion tool gone; returns the baseline of lasting() once it holds still for 2 s."""
        self.wait_streaming(channels)
        if self.motion_ready:
            on = self.motion(True)
            self.wait_streaming([c["id"] for c in on[0]["channels"]], since=self.collector.mark())
            self.motion(False)
            self.wait_helpers_gone()
        # WebKit opens some files lazily (its memory pressure monitor's /proc files) a
        # few seconds in; a baseline taken before them would not be one. A quick start
        # settles before the monitor's first round: wait for it (a WebKit without one
        # goes on after the wait).
        monitor_deadline = time.monotonic() + 30
        while not self.opened("/proc/zoneinfo") and time.monotonic() < monitor_deadline:
            time.sleep(0.25)
        baseline, since = self.lasting(), time.monotonic()
        deadline = since + 30
        while time.monotonic() - since < 2 and time.monotonic() < deadline:
            time.sleep(0.25)
            now = self.lasting()
            if now != baseline:
                baseline, since = now, time.monotonic()
        return baseline

    def wait_helpers_gone(self, timeout=60):
        """Waits until no pkexec or motion tool of this run is left (the tool ends itself at
        its next write after the socket closed) and no socket file; returns the seconds it took."""
        started = time.monotonic()
        eventually(lambda: not helper_processes() and not socket_files(), timeout,
                   lambda: "left behind after %d s: %r %r" % (timeout, helper_processes(), socket_files()))
        return time.monotonic() - started

    def wait_resources(self, baseline, timeout=30):
        """Waits until descriptors and lasting threads are back to `baseline`; returns them."""
        last = {}

        def back():
            last["now"] = now = self.lasting()
            return now["fds"] <= baseline["fds"] and now["threads"] <= baseline["threads"] and now

        return eventually(back, timeout, lambda: "resources not back to the baseline %r: %r" % (baseline, last["now"]),
                          interval=0.25)

    def activate(self, action):
        """Activates one of the app's actions (the menu's) over the session bus."""
        app = dbus.SessionBus().get_object("org.tonavirk.Tonavirk", "/org/tonavirk/Tonavirk")
        app.Activate(action, dbus.Array([], signature="v"), dbus.Dictionary({}, signature="sv"),
                     dbus_interface="org.gtk.Actions")

    def wait_streaming(self, channels, timeout=60, since=0, message=None):
        """Waits until every one of `channels` has reached the page since `since`."""
        want = set(channels)

        def streaming(reports):
            if want <= set(channels_seen(reports)):
                return True
            if not self.alive():  # no use waiting on
                raise Failure(self.page_never_ran() if self.collector.mark() == 0 else
                              "the app ended (status %s) while waiting for %s" % (self.app.returncode, sorted(want)))
            return False

        try:
            return self.collector.wait(streaming, timeout,
                                       message or "channels never reached the page: %s"
                                       % sorted(want - set(channels_seen(self.collector.since(since)))),
                                       since)
        except Failure:
            if self.collector.mark() == 0:
                raise Failure(self.page_never_ran())
            raise

    def page_never_ran(self):
        """Why the probe page never reported: the app gone, or its web process never up."""
        if not self.alive():
            return "the app ended (status %s) before its page reported anything" % self.app.returncode
        web = processes.descendants_named(self.app.pid, "WebKitWebProces")
        if not web:
            return ("the web process never started (no WebKitWebProcess under the app); "
                    "the page could not load. App log:\n" + self.app_log())
        return "the web process %s runs but the page never reported to the collector" % web

    def window(self, seconds):
        """What the page saw over the next `seconds`."""
        mark = self.collector.mark()
        time.sleep(seconds)
        return self.collector.since(mark)

    def motion(self, on, timeout=90):
        """Switches motion and, when on, waits for the status "on"; returns the payloads seen."""
        mark = self.collector.mark()
        self.collector.send({"post": {"type": "motion", "on": on}})
        if not on:
            return []
        try:
            return self.collector.wait(lambda r: [p for p in payloads(r, "motion") if p["status"] == "on"],
                                       timeout, "motion never came on", mark)
        except Failure:
            told = payloads(self.collector.since(mark), "motion")
            raise Failure("motion never came on within %d s; the page was told %r; helper processes %r"
                          % (timeout, told, helper_processes()))

    def close(self):
        self.laptop.stopping.set()  # the testbed stays as it is while the app ends
        stop(self.app)
        self.log.close()
        self.collector.close()
        self.laptop.close()

    def app_log(self):
        with open(os.path.join(self.work, "app.log"), errors="replace") as f:
            return f.read()[-4000:]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        shutil.rmtree(self.work, ignore_errors=True)


def run_cases(cases, argv):
    """main() of a test script: CASE BIN_DIR; 0 passed, 1 failed, 2 usage."""
    if len(argv) != 3 or argv[1] not in cases:
        print("usage: %s CASE BIN_DIR; cases: %s" % (argv[0], ", ".join(cases)), file=sys.stderr)
        return 2
    with SimulatedApp(argv[2]) as sim:
        try:
            cases[argv[1]](sim)
            check(sim.alive(), "the app has ended")
        except Skip as e:
            print("SKIP:", e, file=sys.stderr)
            return SKIP
        except Failure as e:
            print("FAIL:", e, file=sys.stderr)
            print("app log:\n" + sim.app_log(), file=sys.stderr)
            return 1
    print("ok:", argv[1])
    return 0
