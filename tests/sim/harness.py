# SPDX-License-Identifier: GPL-3.0-or-later
"""The real app on the simulated laptop, watched through the test page.

Runs inside tests/sim/run.sh (a private mount namespace when root, Xvfb, a session
bus and umockdev-wrapper), like scripts/simulate.sh. The app binary and the motion
tool are copied beside a copy of tests/sim/page; the page reports every payload it
gets to a collector here and runs the commands the collector hands back.
"""

import http.server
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import simulate  # noqa: E402
from simulate import comm, descendants  # noqa: E402,F401  (the cases use them too)

# Every channel of the app's catalogue but motion's streams on the simulated laptop. Filled
# from `tonavirk --catalogue` when the first SimulatedApp is made; the cases import this list.
CATALOGUE = []


def load_catalogue(bin_dir):
    out = subprocess.run([os.path.join(bin_dir, "tonavirk"), "--catalogue"], capture_output=True,
                         text=True, timeout=60, check=True).stdout
    CATALOGUE[:] = [c["id"] for c in json.loads(out) if c["reader"] != "motion"]


class Failure(Exception):
    pass


class Skip(Exception):
    """The machine cannot run this case (run_cases exits with SKIP)."""


SKIP = 77


def check(condition, message):
    if not condition:
        raise Failure(message)


class Collector:
    """Takes the page's reports; hands back the commands queued for it."""

    def __init__(self):
        self.cond = threading.Condition()
        self.reports = []
        self.commands = []
        collector = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                with collector.cond:
                    try:
                        collector.reports.append((time.monotonic(), json.loads(body)))
                    except ValueError:
                        pass
                    commands, collector.commands = collector.commands, []
                    collector.cond.notify_all()
                answer = json.dumps(commands).encode()
                self.send_response(200)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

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
        self.server.shutdown()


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


def process_resources(pid):
    """Resident memory (KiB), open descriptors and threads of one process."""
    with open("/proc/%d/status" % pid) as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    return {
        "rss": int(status["VmRSS"].split()[0]),
        "fds": len(os.listdir("/proc/%d/fd" % pid)),
        "threads": len(os.listdir("/proc/%d/task" % pid)),
    }


def lasting_threads(pid):
    """Threads of one process, without GLib's shared pool workers: those are made on
    demand (spawning, async I/O) and end by themselves after 15 s idle."""
    count = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                if not f.read().startswith("pool-"):
                    count += 1
        except OSError:
            pass
    return count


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
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
            with open("/proc/%s/stat" % entry) as f:
                head, tail = f.read().rsplit(")", 1)
        except OSError:
            continue
        if any(a.startswith(prefix) for a in argv[1:]):
            found.append((int(entry), head.split("(", 1)[1], tail.split()[0]))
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
        self.lock = threading.Lock()  # the testbed: moved by the mover thread, broken by the tests
        self.machine = simulate.Machine()
        self.private = os.environ.get("SIM_PRIVATE_MOUNTS") == "1"
        self.buses = simulate.Buses(self.private)
        self.motion_ready = False
        if self.private:
            try:
                self.machine.expose_motion_devices()
                self.motion_ready = True
            except (OSError, subprocess.CalledProcessError) as e:
                print("the motion tool will not see the fake sensors:", e, file=sys.stderr)
        self.collector = Collector()
        self.folder = os.path.join(self.work, "app")
        os.makedirs(self.folder)
        for name in ("tonavirk", "tonavirk-motion"):
            shutil.copy2(os.path.join(bin_dir, name), os.path.join(self.folder, name))
        self.install_page(version, start)
        self.started = time.monotonic()
        self.stopping = threading.Event()
        self.paused = set()  # what the mover leaves alone while a test has broken it
        with self.lock:
            self.machine.move(0)
        self.mover = threading.Thread(target=self.move, daemon=True)
        self.mover.start()
        self.log = open(os.path.join(self.work, "app.log"), "w")
        self.app = subprocess.Popen([os.path.join(self.folder, "tonavirk")], stdout=self.log,
                                    stderr=subprocess.STDOUT)

    def install_page(self, version, start=True, folder=None):
        web = folder or os.path.join(self.folder, "web")
        shutil.copytree(os.path.join(HERE, "page"), web)
        with open(os.path.join(web, "config.js"), "w") as f:
            f.write("window.simConfig = %s;\n" % json.dumps(
                {"collector": self.collector.url, "version": version, "start": start}))

    def move(self):
        while not self.stopping.wait(0.1):
            t = time.monotonic() - self.started
            with self.lock:
                try:
                    self.machine.move(t, skip=self.paused)
                    self.machine.feed_motion(t)
                    if "bluez" not in self.paused:
                        self.buses.move(t)
                except Exception as e:  # a test has just pulled a device away: next time
                    print("mover:", e, file=sys.stderr)

    def require_motion(self):
        """Motion needs root and a private mount namespace, so that pkexec's tool sees the testbed."""
        if not self.motion_ready:
            raise Skip("motion cannot start here: not root, or no private mount namespace")

    # ------------------------------------------------------------ observing
    def alive(self):
        return self.app.poll() is None

    def resources(self):
        return process_resources(self.app.pid)

    def lasting(self):
        """Descriptors and lasting threads (lasting_threads) of the app."""
        return {"fds": len(os.listdir("/proc/%d/fd" % self.app.pid)), "threads": lasting_threads(self.app.pid)}

    def opened(self, path):
        """Whether the app has `path` open."""
        folder = "/proc/%d/fd" % self.app.pid
        for fd in os.listdir(folder):
            try:
                if os.readlink(os.path.join(folder, fd)) == path:
                    return True
            except OSError:
                pass
        return False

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
        while helper_processes() or socket_files():
            if time.monotonic() - started > timeout:
                raise Failure("left behind after %d s: %r %r" % (timeout, helper_processes(), socket_files()))
            time.sleep(0.1)
        return time.monotonic() - started

    def wait_resources(self, baseline, timeout=30):
        """Waits until descriptors and lasting threads are back to `baseline`; returns them."""
        deadline = time.monotonic() + timeout
        while True:
            now = self.lasting()
            if now["fds"] <= baseline["fds"] and now["threads"] <= baseline["threads"]:
                return now
            if time.monotonic() > deadline:
                raise Failure("resources not back to the baseline %r: %r" % (baseline, now))
            time.sleep(0.25)

    def activate(self, action):
        """Activates one of the app's actions (the menu's) over the session bus."""
        app = simulate.dbus.SessionBus().get_object("org.tonavirk.Tonavirk", "/org/tonavirk/Tonavirk")
        app.Activate(action, simulate.dbus.Array([], signature="v"), simulate.dbus.Dictionary({}, signature="sv"),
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
        web = [p for p in descendants(self.app.pid) if comm(p).startswith("WebKitWebProces")]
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
        self.stopping.set()
        self.mover.join()
        if self.app.poll() is None:
            self.app.terminate()
            try:
                self.app.wait(10)
            except subprocess.TimeoutExpired:
                self.app.kill()
                self.app.wait()
        self.log.close()
        self.collector.close()
        self.buses.close()
        self.machine.close()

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
