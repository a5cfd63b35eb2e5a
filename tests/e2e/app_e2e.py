#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Drives the real tonavirk binary under Xvfb, or under a headless Wayland compositor.

Each case copies the built binary into a temporary folder laid out like the app
(tonavirk beside web/, with a test page as web/), runs it with a temporary HOME and
XDG folders under `with-xvfb dbus-run-session`, and reads what the page reports
through real downloads into the temporary Downloads folder.

With --wayland weston, the case runs on weston's headless backend instead, with Xwayland
ready to start for any X11 client and DISPLAY naming it: the app must start none (weston's
log says when it spawns one). Weston takes no injected keys: the app is quit with SIGTERM
there, as a terminal would. With --wayland sway, keys come from wtype. As root, the
compositor, the bus and the app run as an ordinary user (sway refuses root).

Usage: app_e2e.py [--wayland weston|sway] CASE TONAVIRK_BINARY
"""

import json
import os
import queue
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

from tonavirk_testbed.catalogue import catalogue
from tonavirk_testbed.checks import SKIP, Failure, check, eventually
from tonavirk_testbed.processes import descendants_named
from tonavirk_testbed.session import app_folder, find_window, fresh_home, inject_before_body, output, port_free
from tonavirk_testbed import wayland

# "x11" (Xvfb), "weston" or "sway"; set in the case's process by the outer one.
DESKTOP = os.environ.get("TONAVIRK_E2E_DESKTOP", "x11")

HERE = os.path.dirname(os.path.abspath(__file__))
PREFERRED_PORT = 47123
WITH_XVFB = os.path.join(HERE, "..", "support", "with-xvfb")
SCREEN = (1600, 1000)
# Room for a window as wide as a 4K desktop's usual scaled width.
LARGE_SCREEN = (2640, 1560)
CASE_TIMEOUT = 150


# ---------------------------------------------------------------- outside Xvfb

def outer(case, binary, desktop="x11"):
    root = tempfile.mkdtemp(prefix="tonavirk-e2e-")
    compositor = None
    try:
        app_dir = os.path.join(root, "app")
        binaries = [binary]
        tool = os.path.join(os.path.dirname(binary), "tonavirk-motion")
        if case == "motion" and os.path.exists(tool):
            binaries.append(tool)
        if case in REAL_PAGE_CASES:
            # The real page as the build lays it out, with a probe that only reads it.
            with open(os.path.join(HERE, "page_probe.js")) as f:
                probe = f.read()
            web = app_folder(app_dir, binaries, os.path.join(os.path.dirname(binary), "web"),
                             {"page_probe.js": probe})
            check(inject_before_body(os.path.join(web, "index.html"), '<script src="page_probe.js"></script>\n'),
                  "the page has no </body>")
        elif case != "no_page":
            app_folder(app_dir, binaries, os.path.join(HERE, "page"),
                       {"scenario.js": "window.SCENARIO = %s;\n" % json.dumps(case)})
        else:
            app_folder(app_dir, binaries)
        # with-xvfb (or the compositor) and dbus-run-session give the case its display and session bus.
        env = fresh_home(root, runtime=False)
        for key in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(key, None)
        if case == "access":  # read as a screen reader reads it
            for key in ("GTK_A11Y", "NO_AT_BRIDGE"):
                env.pop(key, None)
        inner = ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), "--inside", case, root]
        if desktop == "x11":
            screen = LARGE_SCREEN if case in LARGE_SCREEN_CASES else SCREEN
            command = [WITH_XVFB, "-s", "-screen 0 %dx%dx24" % screen, *inner]
        else:
            why = wayland.available(desktop)
            if why:
                print("SKIP: " + why)
                return SKIP
            compositor = wayland.Compositor(desktop, root, xwayland=desktop == "weston", environ=env)
            env = dict(compositor.env, TONAVIRK_E2E_DESKTOP=desktop)
            if compositor.user:
                # That user may not reach the source tree (a checkout in root's home): the case
                # runs from copies of its script and helpers.
                scripts = os.path.join(root, "scripts")
                shutil.copytree(os.path.dirname(wayland.__file__), os.path.join(scripts, "tonavirk_testbed"))
                for name in ("app_e2e.py", "lsan.supp"):
                    shutil.copy2(os.path.join(HERE, name), scripts)
                inner[3] = os.path.join(scripts, "app_e2e.py")
                env["PYTHONPATH"] = scripts
            if compositor.x_display:
                env["DISPLAY"] = compositor.x_display
            compositor.give(root)
            command = compositor.command(inner)
        process = subprocess.Popen(command, env=env, start_new_session=True)
        try:
            status = process.wait(timeout=CASE_TIMEOUT)
        except subprocess.TimeoutExpired:
            print("FAIL: the case did not end within %d s" % CASE_TIMEOUT)
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            return 1
        if status == 0 and compositor and compositor.x_display:
            spawned = "Spawned Xwayland server" in compositor.log()
            if spawned:
                print("FAIL: the app started Xwayland on a Wayland session:\n" + compositor.log()[-3000:])
                return 1
            # The check can see one: an X client does start it.
            subprocess.call(compositor.command(["xdpyinfo"]), env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, timeout=30)
            if "Spawned Xwayland server" not in compositor.log():
                print("FAIL: an X client did not start Xwayland either: the check sees nothing")
                return 1
            print("no X server started (weston's Xwayland on %s stayed down until an X client came)"
                  % compositor.x_display)
        return status
    finally:
        if compositor:
            compositor.close()
        shutil.rmtree(root, ignore_errors=True)


# ----------------------------------------------------------------- inside Xvfb

class Session:
    """The app and the tools around it, inside one Xvfb display."""

    def __init__(self, root):
        self.root = root
        self.binary = os.path.join(root, "app", "tonavirk")
        self.downloads = os.path.join(os.environ["HOME"], "Downloads")
        self.state_file = os.path.join(os.environ["XDG_STATE_HOME"], "tonavirk", "windows")
        self.app = None
        self.window_manager = None
        self.runs = 0

    def start_window_manager(self):
        self.window_manager = subprocess.Popen(["openbox", "--sm-disable"],
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        eventually(lambda: "window id" in output(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]), 20,
                   "openbox did not start")

    def start_app(self, args=(), sound_server=False):
        self.runs += 1
        log = open(os.path.join(self.root, "app-%d.log" % self.runs), "w")
        env = dict(os.environ)
        # Under AddressSanitizer, the libraries' own caches are not ours to report.
        options = "suppressions=%s:print_suppressions=0" % os.path.join(HERE, "lsan.supp")
        env["LSAN_OPTIONS"] = options + (":" + env["LSAN_OPTIONS"] if env.get("LSAN_OPTIONS") else "")
        # The cases but "sound" test the page's own sound: a desktop's PipeWire (socket-activated
        # for the user running the tests) must not take it over.
        if not sound_server:
            env["PIPEWIRE_REMOTE"] = "tonavirk-e2e-no-sound-server"
        self.app = subprocess.Popen([self.binary, *args], stdout=log, stderr=subprocess.STDOUT, env=env)
        log.close()
        return self.app

    def window(self, timeout=30):
        if DESKTOP == "weston":
            # Nothing asks weston for its windows: the window is up once its view has started
            # a web process, which it does when mapped.
            return eventually(lambda: descendants_named(self.app.pid, "WebKitWebProces") and "weston", timeout,
                              "the Tonavirk window's web view did not start")
        if DESKTOP == "sway":
            return eventually(lambda: "Tonavirk" in sway_windows() and "sway", timeout,
                              "the Tonavirk window did not appear")
        return eventually(find_window, timeout, "the Tonavirk window did not appear")

    def quit(self, window=None):
        """Quit as a user would: Ctrl+Q, or on weston (which takes no injected keys) SIGTERM."""
        if DESKTOP == "weston":
            self.app.send_signal(signal.SIGTERM)
        else:
            key("ctrl+q", window)

    def wait_download(self, name, timeout=30):
        path = os.path.join(self.downloads, name)

        def done():
            # WebKit writes into the name we reserved; the download is done once it has content.
            # The reserved empty file can be gone for a moment while WebKit puts its own in place.
            try:
                return os.path.getsize(path) > 0 and path
            except OSError:
                return False
        eventually(done, timeout, "no download %r arrived" % name)
        time.sleep(0.2)
        return path

    def report(self, name, timeout=30):
        with open(self.wait_download(name, timeout)) as f:
            return json.load(f)

    def reporter(self, prefix, start=0):
        """A function that presses F2 (or the key it is given) and reads the page's next report, PREFIX-N.json."""
        count = start

        def ask(keys="F2"):
            nonlocal count
            count += 1
            key(keys)
            return self.report("%s-%d.json" % (prefix, count))
        return ask

    def wait_exit(self, timeout=20):
        try:
            return self.app.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        for process in (self.app, self.window_manager):
            if process and process.poll() is None:
                process.kill()
                process.wait()

    def app_log(self):
        with open(os.path.join(self.root, "app-%d.log" % self.runs)) as f:
            return f.read()


def sway_windows():
    return output(["swaymsg", "-t", "get_tree"])


def key(keys, window=None):
    """Presses keys: sent to `window` directly, or typed through XTEST (the window manager sees them);
    on sway, through a virtual keyboard (wtype) to the focused window."""
    if DESKTOP == "sway":
        command = ["wtype", "-s", "1200"]
        for chord in keys.split():
            *modifiers, name = chord.split("+")
            for modifier in modifiers:
                command += ["-M", modifier]
            command += ["-k", name]
            for modifier in reversed(modifiers):
                command += ["-m", modifier]
        output(command)
        return
    command = ["xdotool", "key"]
    if window:
        command += ["--window", window]
    output(command + keys.split())


def geometry(window):
    text = output(["xdotool", "getwindowgeometry", window])
    match = re.search(r"Geometry: (\d+)x(\d+)", text)
    return (int(match.group(1)), int(match.group(2))) if match else None


def window_state(window):
    text = output(["xprop", "-id", window, "WM_STATE"])
    match = re.search(r"window state: (\w+)", text)
    return match.group(1) if match else None


def saved_frame(path):
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return None
    values = dict(re.findall(r"^(\w+)=(\S+)$", text, re.M))
    return values


def listening_ports(pid):
    """Ports of the TCP sockets in LISTEN state that process `pid` holds."""
    owned = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            owned.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in owned:
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


# -------------------------------------------------------------------- the cases

def case_bridge(session):
    """Preferred port, describe, start, downloads, reload, quit."""
    if not port_free(PREFERRED_PORT):
        print("SKIP: port %d is already taken on this machine" % PREFERRED_PORT)
        return SKIP
    os.makedirs(session.downloads)
    with open(os.path.join(session.downloads, "keep.txt"), "w") as f:
        f.write("original\n")

    session.start_app()
    window = session.window()
    first = session.report("report-1.json")

    if first["href"] != "http://127.0.0.1:%d/" % PREFERRED_PORT and not port_free(PREFERRED_PORT):
        print("SKIP: port %d was taken by another program while the app started" % PREFERRED_PORT)
        return SKIP
    check(first["href"] == "http://127.0.0.1:%d/" % PREFERRED_PORT,
          "page loaded from %s, not from the preferred port" % first["href"])

    describe = first["describe"]
    check(describe is not None, "no describe payload came back")
    check(describe["type"] == "describe" and isinstance(describe["motion"], bool),
          "describe payload: %r" % describe)
    channels = describe["channels"]
    check(isinstance(channels, list) and channels, "the catalogue is empty")
    ids = [c["id"] for c in channels]
    check(len(ids) == len(set(ids)), "channel ids repeat: %r" % ids)
    for channel in channels:
        check(channel["id"].startswith("mac.") and channel["kind"] and channel["label"]
              and isinstance(channel["adaptive"], bool) and "rateHz" in channel,
              "malformed channel %r" % channel)

    check(first["firstReadings"] is not None, "start brought no readings")
    check(first["everyPayloadWellFormed"], "a readings payload was malformed")
    seen = set(first["readingIds"])
    check(seen <= set(ids), "readings for channels not in the catalogue: %r" % (seen - set(ids)))
    for expected in ("mac.thermal", "mac.memory", "mac.idle"):
        if expected in ids:
            check(expected in seen, "%s is in the catalogue but never reported" % expected)
    check(first["types"] == ["describe", "readings"], "unexpected payload types %r" % first["types"])
    print("first readings %.0f ms after start: %s" % (first["firstReadingsAfterMs"],
                                                      json.dumps(first["firstReadings"]["r"])))

    # Downloads: numbered names, nothing overwritten, nothing outside, unusable names dropped.
    with open(session.wait_download("log.csv")) as f:
        check(f.read() == "first\n", "log.csv holds the wrong content")
    with open(session.wait_download("log 2.csv")) as f:
        check(f.read() == "second\n", "log 2.csv holds the wrong content")
    with open(session.wait_download("keep 2.txt")) as f:
        check(f.read() == "from the page\n", "keep 2.txt holds the wrong content")
    with open(os.path.join(session.downloads, "keep.txt")) as f:
        check(f.read() == "original\n", "an existing file was overwritten")
    session.wait_download("escape.txt")
    check(not os.path.exists(os.path.join(os.environ["HOME"], "escape.txt")), "a download left Downloads")

    # Reload through the menu's key: the bridge keeps running, the reloaded page
    # gets readings without asking for them again.
    key("ctrl+r", window)
    second = session.report("report-2.json")
    check(second["href"] == first["href"], "reloaded from %s" % second["href"])
    check(second["gotReadings"], "after the reload no readings came")

    expected = {"report-1.json", "report-2.json", "log.csv", "log 2.csv", "keep.txt", "keep 2.txt",
                "escape.txt"}
    found = set(os.listdir(session.downloads))
    check(found == expected, "Downloads holds %r, expected %r" % (sorted(found), sorted(expected)))

    # Quit: the window closes, the app shuts down and ends on its own.
    key("ctrl+q", window)
    status = session.wait_exit()
    check(status == 0, "the app did not end cleanly after Quit (status %r)" % status)
    frame = saved_frame(session.state_file)
    check(frame and frame.get("width") == "1280" and frame.get("height") == "860",
          "window frame saved as %r" % frame)
    return 0


def case_fallback(session):
    """With the preferred port held, the page comes from the port the system chose."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Connections of an earlier run may linger in TIME_WAIT; they must not stop the hold.
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # Another program may hold the port for a while (another app on a shared machine): one
    # that lets go just as the app starts would hand it the port, so the test holds it itself.
    deadline = time.monotonic() + 60
    while True:
        try:
            holder.bind(("127.0.0.1", PREFERRED_PORT))
            holder.listen(1)
            break
        except OSError:
            if time.monotonic() > deadline:
                holder.close()
                print("SKIP: port %d stayed taken by another program" % PREFERRED_PORT)
                return SKIP
            time.sleep(0.5)
    try:
        session.start_app()
        window = session.window()
        # Downloads does not exist yet: the app makes it.
        result = session.report("report.json")
        match = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/", result["href"])
        check(match is not None, "page loaded from %s" % result["href"])
        check(int(match.group(1)) != PREFERRED_PORT, "page loaded from the held port")
        check(result["describe"] and result["gotReadings"], "the page on the fallback port got %r" % result)
        other = session.report("other.json")
        check(other["href"] == result["href"] + "other.html", "the link led to %s" % other["href"])
        with open(session.wait_download("data.bin")) as f:
            check(f.read() == "served as application/octet-stream\n", "data.bin holds the wrong content")
        key("ctrl+q", window)
        status = session.wait_exit()
        check(status == 0, "the app did not end cleanly (status %r)" % status)
    finally:
        holder.close()
    return 0


def case_no_page(session):
    """Without a page folder: a window, a server answering "Not found", and a clean quit."""
    app = session.start_app()
    window = session.window()
    ports = eventually(lambda: listening_ports(app.pid), 20, "the app does not listen without a page folder")
    check(app.poll() is None, "the app ended without a page folder")
    check(len(ports) == 1, "the app listens on %r" % sorted(ports))
    url = "http://127.0.0.1:%d/" % ports.pop()
    try:
        urllib.request.urlopen(url, timeout=10)
        check(False, "%s answered although there is no page folder" % url)
    except urllib.error.HTTPError as error:
        check(error.code == 404, "%s answered %d" % (url, error.code))
        check(error.read() == b"Not found", "the 404 page is not the server's")
    session.quit(window)
    status = session.wait_exit()
    check(status == 0, "the app did not end cleanly (status %r)" % status)
    check(not os.path.exists(session.downloads), "something was downloaded")

    # A terminal's Ctrl+C or a polite kill quits like the Quit item: status 0, size kept.
    os.remove(session.state_file)
    app = session.start_app()
    session.window()
    time.sleep(1.0)
    app.send_signal(signal.SIGTERM)
    status = session.wait_exit()
    check(status == 0, "SIGTERM did not quit cleanly (status %r)" % status)
    frame = saved_frame(session.state_file)
    check(frame is not None and frame.get("width") == "1280", "the window size was not kept on SIGTERM")
    return 0


def case_keys(session):
    """Menu keys under a window manager: redo, full screen, minimise, shortcuts, size memory, close."""
    session.start_window_manager()
    session.start_app()
    window = session.window()
    session.report("ready.json")
    output(["xdotool", "windowactivate", "--sync", window])
    state = session.reporter("state")

    output(["xdotool", "type", "--delay", "30", "hello"])
    check(state()["value"] == "hello", "typing did not reach the page")
    key("ctrl+z")
    undone = state()["value"]
    check(undone != "hello", "Ctrl+Z did not undo")
    key("ctrl+shift+z")
    check(state()["value"] == "hello", "Ctrl+Shift+Z did not redo")
    key("ctrl+a")
    key("ctrl+x")
    check(state()["value"] == "", "Ctrl+A, Ctrl+X did not cut the text")
    key("ctrl+v")
    key("ctrl+v")
    check(state()["value"] == "hellohello", "Ctrl+V did not paste")

    key("F11")
    eventually(lambda: geometry(window) == SCREEN, 10, "F11 did not make the window full screen")
    full = state()
    check((full["innerWidth"], full["innerHeight"]) == SCREEN,
          "full screen page is %dx%d (header bar still shown?)" % (full["innerWidth"], full["innerHeight"]))
    key("ctrl+f")
    eventually(lambda: geometry(window) != SCREEN, 10, "Ctrl+F did not leave full screen")

    for keys in ("ctrl+m", "ctrl+h"):  # Minimize; Hide has nothing else to hide
        key(keys)
        eventually(lambda: window_state(window) == "Iconic", 10, "%s did not minimise the window" % keys)
        output(["xdotool", "windowactivate", "--sync", window])
        eventually(lambda: window_state(window) == "Normal", 10, "the window did not come back")

    def shortcuts_window():
        return output(["xdotool", "search", "--onlyvisible", "--name", "^Keyboard Shortcuts$"]).split()
    key("ctrl+question")
    eventually(shortcuts_window, 10, "Ctrl+? did not show the keyboard shortcuts")
    key("Escape")
    eventually(lambda: not shortcuts_window(), 10, "Escape did not close the keyboard shortcuts")
    output(["xdotool", "windowactivate", "--sync", window])

    # A new size, closed by the window manager, is the size of the next launch.
    output(["xdotool", "windowsize", window, "1000", "700"])
    eventually(lambda: geometry(window) == (1000, 700), 10, "the window was not resized")
    time.sleep(0.5)
    output(["xdotool", "windowactivate", "--sync", window])
    key("alt+F4")
    status = session.wait_exit()
    check(status == 0, "closing the window did not end the app cleanly (status %r)" % status)
    frame = saved_frame(session.state_file)
    check(frame and (frame.get("width"), frame.get("height")) == ("1000", "700"),
          "window frame saved as %r" % frame)

    session.start_app()
    window = session.window()
    eventually(lambda: geometry(window) == (1000, 700), 10,
               "the window did not open at its saved size (%r)" % (geometry(window),))
    output(["xdotool", "windowactivate", "--sync", window])
    key("ctrl+q")
    status = session.wait_exit()
    check(status == 0, "Ctrl+Q did not end the app cleanly (status %r)" % status)

    session.start_app()
    window = session.window()
    output(["xdotool", "windowactivate", "--sync", window])
    key("ctrl+w")
    status = session.wait_exit()
    check(status == 0, "Ctrl+W did not end the app cleanly (status %r)" % status)
    return 0


def case_files(session):
    """File inputs open a chooser: one file, several with `multiple`, nothing on cancel."""
    session.start_window_manager()
    picks = os.path.join(os.environ["HOME"], "picks")
    os.makedirs(picks)
    for name in ("a.txt", "b.txt"):
        with open(os.path.join(picks, name), "w") as f:
            f.write(name)
    session.start_app()
    window = session.window()
    ready = session.report("ready.json")
    output(["xdotool", "windowactivate", "--sync", window])
    menu_bar = geometry(window)[1] - ready["innerHeight"]
    reports = 0

    def choose(input_id, title, answer):
        nonlocal reports
        point = ready[input_id]
        output(["xdotool", "mousemove", "--window", window, str(int(point["x"])), str(int(point["y"] + menu_bar)),
                "click", "1"])
        chooser = eventually(lambda: output(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title]).split(),
                             15, "no %r chooser appeared" % title)[0]
        output(["xdotool", "windowactivate", "--sync", chooser])
        time.sleep(0.5)
        answer()
        reports += 1
        return session.report("files-%d.json" % reports)

    def type_path(path):
        output(["xdotool", "type", "--delay", "20", path])
        time.sleep(0.5)
        key("Return")

    one = choose("one", "Open File", lambda: type_path(os.path.join(picks, "a.txt")))
    check(one == {"input": "one", "event": "change", "names": ["a.txt"]}, "single input got %r" % one)

    cancelled = choose("one", "Open File", lambda: key("Escape"))
    check(cancelled["event"] == "cancel", "cancelling the chooser gave %r" % cancelled)

    def pick_both():
        type_path(picks + "/")  # opens the folder
        time.sleep(1.0)
        key("ctrl+a")
        time.sleep(0.3)
        key("alt+o")  # the Open button; Return would open only the focused row
    many = choose("many", "Open Files", pick_both)
    check(many["input"] == "many" and many["event"] == "change" and sorted(many["names"]) == ["a.txt", "b.txt"],
          "multiple input got %r" % many)

    key("ctrl+q")
    status = session.wait_exit()
    check(status == 0, "the app did not end cleanly (status %r)" % status)
    return 0


def record_sound(session):
    """Presses W, waits, presses W again; checks the new WAV file and that it holds sound."""
    before = {n for n in os.listdir(session.downloads) if n.endswith(".wav")}
    key("w")
    time.sleep(2)
    key("w")
    found = eventually(lambda: sorted({n for n in os.listdir(session.downloads) if n.endswith(".wav")} - before), 30,
                       "no WAV file was saved")
    time.sleep(1)
    with open(session.wait_download(found[0]), "rb") as f:
        wav = f.read()
    check(re.fullmatch(r"tonavirk-sound-\d{8}-\d{6}( \d+)?\.wav", found[0]), "WAV named %r" % found[0])
    check(wav[:4] == b"RIFF" and wav[8:16] == b"WAVEfmt " and struct.unpack("<I", wav[4:8])[0] == len(wav) - 8,
          "not a WAV file: %r" % wav[:44])
    channels, rate, bits = struct.unpack("<H", wav[22:24])[0], struct.unpack("<I", wav[24:28])[0], wav[34]
    check((channels, bits) == (2, 16) and rate >= 8000, "WAV format %r" % ((channels, rate, bits),))
    samples = struct.unpack("<%dh" % ((len(wav) - 44) // 2), wav[44:44 + (len(wav) - 44) // 2 * 2])
    check(len(samples) >= rate * channels, "the WAV holds %d samples" % len(samples))
    check(max(abs(s) for s in samples) > 100, "the recorded sound %s is silent" % found[0])


def case_page(session):
    """The real page: tiles from describe, live values, CSV export, a refused preset, motion's error."""
    session.start_window_manager()
    bad = os.path.join(os.environ["HOME"], "broken preset.json")
    with open(bad, "w") as f:
        json.dump({"tonavirkPreset": 1, "name": "Broken", "voices": []}, f)
    session.start_app()
    window = session.window()
    first = session.report("probe-1.json", timeout=60)
    output(["xdotool", "windowactivate", "--sync", window])
    probe = session.reporter("probe", start=1)  # the probe sent probe-1.json by itself

    ids = [t["id"] for t in first["tiles"]]
    check(first["live"], "the page is not marked live")
    check(ids and len(ids) == len(set(ids)), "tiles: %r" % ids)
    for expected in ("mac.thermal", "mac.memory", "mac.idle"):
        check(expected in ids, "no tile for %s: %r" % (expected, ids))
    check(all(t["label"] and t["label"] != t["id"] for t in first["tiles"]),
          "tiles without labels: %r" % first["tiles"])
    check(first["state"] == "%d channels" % len(ids), "state reads %r" % first["state"])
    check(first["presetCount"] >= 7 and first["voices"], "no presets or voices: %r" % first)
    check(first["motionStatus"].startswith("Off"), "motion status at start: %r" % first["motionStatus"])

    # Values move: the idle time tile changes between two looks.
    def idle(report):
        return next(t["aria"] for t in report["tiles"] if t["id"] == "mac.idle")
    eventually(lambda: idle(probe()) != idle(first), 30, "idle time did not move from %r" % idle(first))

    # R records readings, R again saves them as CSV into Downloads.
    key("r")
    time.sleep(3)
    key("r")
    found = eventually(lambda: [n for n in os.listdir(session.downloads) if n.startswith("tonavirk-readings-")],
                       30, "no readings CSV was saved")
    check(re.fullmatch(r"tonavirk-readings-\d{8}-\d{6}\.csv", found[0]), "CSV named %r" % found[0])
    with open(session.wait_download(found[0]), newline="") as f:
        rows = [line.split(",") for line in f.read().split("\r\n") if line]
    titles = {t["label"]: t["id"] for t in first["tiles"]}
    idle_title = next(label for label, id_ in titles.items() if id_ == "mac.idle") + " (s)"
    check(rows[0][0] == "Time (s)" and idle_title in rows[0], "CSV header %r" % rows[0])
    # Each column is a card's label, with its unit when it has one.
    check(all(title in titles or re.sub(r" \([^)]*\)$", "", title) in titles for title in rows[0][1:]),
          "CSV header %r" % rows[0])
    data = rows[1:]
    check(len(data) >= 3, "the CSV holds %d rows of readings" % len(data))
    check(all(float(r[0]) >= 0 for r in data), "bad times in %r" % data)
    column = rows[0].index(idle_title)
    idles = [float(r[column]) for r in data if len(r) > column and r[column]]
    check(idles and all(v >= 0 for v in idles), "idle column %r" % idles)

    # W records the sound, W again saves it as a WAV file that is not silence.
    record_sound(session)

    # P asks for a name and keeps the preset in the library; loaded back through O it joins the
    # library under a name of its own, replacing nothing.
    key("p")
    time.sleep(1)
    key("Return")
    name = first["preset"].split(". ", 1)[1].split(" — ")[0]
    saved = os.path.join(os.environ["XDG_DATA_HOME"], "tonavirk", "presets", name + ".json")
    eventually(lambda: os.path.exists(saved), 30, "no preset was saved in the library")
    with open(saved) as f:
        preset = json.load(f)
    check(preset["tonavirkPreset"] == 1 and preset["name"] == name and preset["voices"], "saved preset %r" % preset)

    def choose_file(path):
        before = probe()["message"]
        key("o")
        chooser = eventually(lambda: output(["xdotool", "search", "--onlyvisible", "--name", "^Open File$"]).split(),
                             15, "O opened no file chooser")[0]
        output(["xdotool", "windowactivate", "--sync", chooser])
        time.sleep(0.5)
        output(["xdotool", "type", "--delay", "20", path])
        time.sleep(0.5)
        key("Return")
        eventually(lambda: not output(["xdotool", "search", "--onlyvisible", "--name", "^Open File$"]).strip(), 15,
                   "the chooser stayed open")
        output(["xdotool", "windowactivate", "--sync", window])
        # The page says what became of the file once it has read it, which a busy machine
        # may take a while to do.
        return eventually(lambda: (lambda r: r["message"] != before and r)(probe()), 15,
                          "the page's message stayed %r after choosing %s" % (before, path))

    loaded = choose_file(saved)
    check(loaded["message"] == 'Loaded the preset "%s 2" from %s.json into your library.' % (name, name),
          "message after loading: %r" % loaded["message"])
    check(loaded["presetCount"] == first["presetCount"] + 2 and loaded["preset"].endswith("%s 2 (yours)" % name),
          "the loaded preset is not chosen: %r" % loaded["preset"])

    # A preset of one pulse voice at a fixed rhythm: its hits are heard in the recording.
    pulses = os.path.join(os.environ["HOME"], "pulses.json")
    with open(pulses, "w") as f:
        json.dump({"tonavirkPreset": 1, "name": "Pulses", "voices": [{
            "name": "Tick", "wave": "square", "envelope": "pulse", "decay": 0.05,
            "params": {"rhythm": {"value": 8}, "loudness": {"value": 0.8}, "pitch": {"value": 440}}}]}, f)
    ticking = choose_file(pulses)
    check(ticking["message"] == 'Loaded the preset "Pulses" from pulses.json into your library.'
          and ticking["voices"] == ["Tick · square, hits"],
          "the pulse preset did not load: %r" % ticking)
    record_sound(session)

    # A voice of noise alone: its noise joins only once a mapping asks for some, and is heard.
    hiss = os.path.join(os.environ["HOME"], "hiss.json")
    with open(hiss, "w") as f:
        json.dump({"tonavirkPreset": 1, "name": "Hiss", "voices": [{
            "name": "Hiss", "wave": "sine", "params": {"noise": {"value": 1}, "loudness": {"value": 0.8}}}]}, f)
    hissing = choose_file(hiss)
    check(hissing["message"] == 'Loaded the preset "Hiss" from hiss.json into your library.',
          "the noise preset did not load: %r" % hissing)
    record_sound(session)

    # A broken preset is refused with its message and changes nothing.
    before = hissing
    refused = choose_file(bad)
    check(refused["message"] == "broken preset.json: Not a Tonavirk preset: voices: must list at least one voice. "
          "Nothing was changed.", "message after the broken preset: %r" % refused["message"])
    check((refused["preset"], refused["presetCount"], refused["voices"]) ==
          (before["preset"], before["presetCount"], before["voices"]), "the broken preset changed the page")

    # S stops the sensors: readings end and the page stops marking itself live; S starts them again.
    key("s")
    stopped = eventually(lambda: (lambda r: not r["live"] and r)(probe()), 20, "readings went on after S")
    check(stopped["state"] == "%d channels · sensors stopped" % len(ids), "state reads %r" % stopped["state"])
    key("s")
    eventually(lambda: probe()["live"], 20, "readings did not come back after S again")

    # M asks for motion; without the tool beside the app the error text shows as sent.
    key("m")
    motion = eventually(lambda: (lambda r: r["motionStatus"] != "Starting… (asks for your password)" and r)(probe()),
                        20, "no motion status came back")
    check(motion["motionStatus"] == "The motion tool is missing from the app.",
          "motion status %r" % motion["motionStatus"])
    check(not motion["motionChecked"], "the motion switch stayed on after the error")

    # A preset whose channels this machine lacks says so; the first one reads the lid and the light.
    check(first["missing"] == "", "the preset chosen at start misses channels: %r" % first["missing"])
    key("1")
    lid = probe()
    check(lid["preset"].startswith("1. Lid theremin"), "key 1 chose %r" % lid["preset"])
    lacks = [c for c in ("mac.lid", "mac.light") if c not in ids]
    if not lacks:
        lacking = ""
    elif len(lacks) == 1:
        lacking = " — no %s here" % catalogue_label(session, lacks[0])
    else:
        lacking = " — %d channels not here" % len(lacks)
    check(lid["preset"] == "1. Lid theremin" + lacking,
          "the list does not say what the preset lacks: %r" % lid["preset"])
    labels = {c["id"]: c["label"] for c in catalogue(session.binary)}
    lacking = [labels[channel] for channel in ("mac.lid", "mac.light") if channel not in ids]
    if lacking:
        check(lid["missing"].startswith("This preset uses channels that are missing: %s " % ", ".join(lacking)),
              "missing channels named as %r" % lid["missing"])
    else:
        check(lid["missing"] == "", "nothing is missing, yet the page says %r" % lid["missing"])

    key("ctrl+q")
    status = session.wait_exit()
    check(status == 0, "the app did not end cleanly (status %r)" % status)
    return 0


def case_access(session):
    """Keyboard alone and a screen reader: focus goes round every control and the header bar,
    keys never act in a field or on a pressed button, and the trees name every control and card."""
    session.start_window_manager()
    session.start_app()
    window = session.window()
    first = session.report("probe-1.json", timeout=60)
    output(["xdotool", "windowactivate", "--sync", window])
    probe = session.reporter("probe", start=1)
    order = first["tabbables"]
    check(len(order) > 10 and all(order), "the page's controls: %r" % order)

    # As a person types: focus entering the page from the header bar settles within 0.1 s.
    def press(keys, times=1):
        for _ in range(times):
            key(keys)
            time.sleep(0.2)
        time.sleep(0.3)

    # Tab through every control, out to the header bar and in again at the first.
    press("Tab", len(order) + 2)
    walk = probe()
    check(walk["focusLog"] == order + ["outside", order[0]],
          "Tab went %r, the page has %r" % (walk["focusLog"], order))
    # Shift+Tab from the first control goes to the header bar, and on to the last control.
    press("shift+Tab", 2)
    back = probe()
    check(back["focusLog"] == ["outside", order[-1]], "Shift+Tab went %r" % back["focusLog"])

    # Space on a focused button presses it and never mutes; Esc hides the keys and says so.
    press("Tab", len(order) - order.index(back["active"]) + 1 + order.index("help-button"))
    before = probe()
    check(before["active"] == "help-button", "focus on %r, not the Keys button" % before["active"])
    press("space")
    shown = probe()
    check(shown["helpShown"] and shown["helpExpanded"] == "true", "Space did not open the keys: %r" % shown)
    check(shown["muted"] == before["muted"], "Space on a button changed mute to %r" % shown["muted"])
    press("Escape")
    hidden = probe()
    check(not hidden["helpShown"] and hidden["helpExpanded"] == "false", "Esc left the keys: %r" % hidden)
    press("0")
    check(probe()["muted"] != before["muted"], "the mute key did not mute")
    press("0")

    # A value typed into the editor commits and focus stays on that field; its digits pick no preset.
    fields = [i for i, name in enumerate(order) if name.endswith(", fixed value")]
    if fields:
        press("Tab", fields[0] - order.index("help-button"))
        press("ctrl+a")
        press("1")
        press("Return")
        edited = probe()
        check(edited["activeInEditor"] and edited["active"] == order[fields[0]],
              "after the edit focus is on %r" % edited["active"])
        check(edited["preset"] == first["preset"], "typing chose the preset %r" % edited["preset"])

    check_trees(first, edited["active"] if fields else None)
    key("ctrl+q")
    check(session.wait_exit() == 0, "the app did not end cleanly")
    return 0


def check_trees(report, focused):
    """The app's window and the page as a screen reader reads them over the accessibility bus;
    `focused`: the name of the page's focused control, if known."""
    import atspi_tree  # Atspi only here: the other cases run without it
    apps = eventually(lambda: {k: v for k, v in atspi_tree.native_apps().items() if k == "tonavirk"}, 20,
                      "the app is not on the accessibility bus")
    nodes = [n for window in apps["tonavirk"] for n in window.walk()]
    check(any(n.role == "frame" and n.name == "Tonavirk" for n in nodes), "no Tonavirk window in the tree")
    # One button, not a button in a button. (GTK 4.8 sends no has-popup state over AT-SPI,
    # though the app sets it.)
    buttons = ("push button", "toggle button")
    menu = [n for n in nodes if n.name == "Main Menu" and n.role in buttons]
    check(len(menu) == 1 and not any(c.role in buttons for m in menu for c in m.walk() if c is not m),
          "the menu button: %r" % [(n.role, n.name) for n in menu])
    unnamed = [n.role for n in nodes if n.role in ("push button", "toggle button", "check box") and not n.name]
    check(not unnamed, "native controls without a name: %r" % unnamed)
    # F10 opens the menu: its items are named; the shortcuts window lists the page's keys.
    key("F10")
    items = eventually(lambda: [n.name for w in atspi_tree.native_apps().get("tonavirk", []) for n in w.walk()
                                if n.role == "menu item"], 10, "F10 showed no menu")
    check({"Reload", "Full Screen", "Keyboard Shortcuts", "About Tonavirk", "Quit"} <= set(items), "menu: %r" % items)
    key("Escape")
    key("ctrl+question")
    shortcuts = eventually(lambda: [n for w in atspi_tree.native_apps().get("tonavirk", [])
                                    if w.name == "Keyboard Shortcuts" for n in w.walk()], 10,
                           "no Keyboard Shortcuts window")
    labels = [n.name for n in shortcuts if n.role == "label"]
    for wanted in ("Mute or unmute", "Read every sensor's value", "Quit"):
        check(wanted in labels, "the shortcuts window does not read %r" % wanted)
    # Its search field and each row's keys have names a reader can say, not GTK's class names.
    named = {n.name for n in shortcuts if n.role in ("entry", "filler")}
    for wanted in ("Search shortcuts", "Up or Down", "1 to 9", "Ctrl+Q"):
        check(wanted in named, "the shortcuts window does not name %r: %r" % (wanted, sorted(named)))
    key("Escape")

    bus = atspi_tree.Bus()
    # Under the web view where the toolkit attaches it; on the bus itself otherwise.
    frame = next(n for n in nodes if n.role == "frame" and n.name == "Tonavirk")
    view = next((n for n in frame.children if n.role in ("filler", "document web", "scroll pane")), None)
    attached = bool(view and view.children)
    if not attached and focused:
        # Then the view bears the name of what the page has focused, for the reader to speak.
        check(view and view.name.startswith(focused), "the web view is named %r, focus is on %r" %
              (view and view.name, focused))
    roots = bus.web_roots()
    check(attached or roots, "the page's tree is nowhere on the accessibility bus")
    page = view if attached else max((bus.tree(*root) for root in roots), key=lambda t: len(list(t.walk())))
    print("page tree: %s, %d nodes" % ("under the web view" if attached else "reached on the bus only",
                                       len(list(page.walk()))))
    controls = [n for n in page.walk() if n.role in CONTROL_ROLES]
    check(len(controls) >= 10, "the page shows %d controls" % len(controls))
    unnamed = [(n.role, n.text[:40]) for n in controls if not n.name.strip()]
    check(not unnamed, "page controls without a name: %r" % unnamed)
    # Names carry no values: the volume and the preset are named, their values read apart.
    names = {n.name for n in controls}
    for name in ("Volume", "Preset", "Mute", "Read values"):
        check(name in names, "no control named %r in %r" % (name, sorted(names)))
    check("Unmute" not in names, "a control is named Unmute")
    toggles = [n for n in controls if n.name.startswith("Mapping:")]
    check(all("expandable" in n.states for n in toggles), "mapping toggles without an expanded state: %r" %
          [(n.role, sorted(n.states)) for n in toggles])
    # Every card's words are there to read; the ones a reader focuses say value and unit.
    words = " | ".join(n.words() for n in page.walk())
    for tile in report["tiles"]:
        label = tile["label"] + ":"
        check(label in words, "the card %s cannot be read: %r" % (tile["id"], label))
    check(sum("Plot of the last 30 s" in n.name for n in page.walk()) == len(report["tiles"]),
          "not every card describes its plot")


CONTROL_ROLES = {"push button", "toggle button", "check box", "radio button", "combo box", "slider", "spin button",
                 "entry", "text", "switch", "toggle button"}


NO_MOTION_SENSOR = ("This computer has no accelerometer or gyroscope that Linux can read, "
                    "so there is no motion to play.")


def has_motion_sensor(devices="/sys/bus/iio/devices"):
    """Whether an IIO device here has the three axes of an accelerometer or a gyroscope, raw
    or buffered: what the app looks for before it asks for a password."""
    try:
        entries = [e for e in os.listdir(devices) if e.startswith("iio:device")]
    except OSError:
        return False
    for entry in entries:
        for kind in ("accel", "anglvel"):
            for form in ("in_%s_%s_raw", "scan_elements/in_%s_%s_en"):
                if all(os.path.exists(os.path.join(devices, entry, form % (kind, axis))) for axis in "xyz"):
                    return True
    return False


def case_motion(session):
    """Motion on without a polkit agent: pkexec's outcome arrives as one error each time; on a
    computer without a motion sensor no password is asked for and the page is told why."""
    session.start_app()
    session.window()
    result = session.report("motion.json", timeout=90)
    check(result["describeMotion"] is True, "the tool is beside the app, yet motion is not available")
    first = result["first"]
    check(len(first) == 1, "motion on gave %r, expected one status" % first)
    status = first[0]
    check(status.get("status") == "error" and "channels" not in status, "motion on gave %r" % status)
    message = status.get("message", "")
    if not has_motion_sensor():
        # The reason comes from the look at the sensors, which is taken before any launch.
        check(message == NO_MOTION_SENSOR, "without a motion sensor, motion on said %r" % message)
    else:
        check(message in ("Could not start the motion tool.", "Cancelled: motion needs your password.")
              or message.startswith("Could not ask for the password: "),
              "the message %r is none of the launch outcomes" % message)
    # Idle again after the failure: the second "on" asks again and fails the same way.
    check(result["all"] == [status, status], "the second motion on gave %r" % result["all"][1:])
    print("motion on: %s" % message)
    session.quit(session.window())
    exit_status = session.wait_exit()
    check(exit_status == 0, "the app did not end cleanly (status %r)" % exit_status)
    return 0


def osc_socket():
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", 0))
    receiver.settimeout(20)
    return receiver


def osc_message(data):
    """An OSC message's address and float arguments."""
    end = data.index(b"\0")
    address = data[:end].decode()
    types_at = (end + 4) & ~3
    types_end = data.index(b"\0", types_at)
    types = data[types_at + 1:types_end].decode()
    at = (types_end + 4) & ~3
    floats = []
    for t in types:
        if t == "f":
            floats.append(struct.unpack(">f", data[at:at + 4])[0])
        at += 4
    return address, types, floats


def wait_osc(receiver, address):
    """The first message to ADDRESS within 20 s of silence."""
    while True:
        try:
            got = osc_message(receiver.recv(2048))
        except socket.timeout:
            raise Failure("no OSC message to %s" % address)
        if got[0] == address:
            return got


def case_osc(session):
    """--osc streams every reading to the user's target; the page routes only to this computer."""
    stream, routed = osc_socket(), osc_socket()
    with open(os.path.join(session.root, "app", "web", "scenario.js"), "a") as f:
        f.write("window.OSC_ROUTE = %s;\n" % json.dumps("127.0.0.1:%d" % routed.getsockname()[1]))
    session.start_app(["--osc", "127.0.0.1:%d" % stream.getsockname()[1]])
    session.window()
    result = session.report("osc.json", timeout=60)
    refused, taken = result["answers"]
    # The page alone cannot reach another computer: the app asks its user, and meanwhile
    # nothing goes there.
    check(refused["status"] == "asking" and "'198.51.100.7:9000'" in refused["message"], "first answer: %r" % refused)
    check(taken == {"type": "routes", "status": "ok"}, "second answer: %r" % taken)
    _, types, values = wait_osc(stream, "/tonavirk/mac/memory")
    check(types == "f" and 0 <= values[0] <= 1, "streamed memory: %r %r" % (types, values))
    _, types, values = wait_osc(routed, "/memory")
    check(types == "f" and 0 <= values[0] <= 1, "routed memory: %r %r" % (types, values))
    _, types, percent = wait_osc(routed, "/memory/percent")
    check(types == "f" and 0 <= percent[0] <= 100, "routed memory in percent: %r %r" % (types, percent))
    print("streamed and routed memory in use: %.3f, %.1f %%" % (values[0], percent[0]))
    # The question about 198.51.100.7 is still up, holding the window's keys: quit as SIGTERM does.
    quit_app(session)
    exit_status = session.wait_exit()
    check(exit_status == 0, "the app did not end cleanly (status %r)" % exit_status)
    return 0


def foreign_address():
    """An IPv4 address of this computer that is not loopback: it looks like another computer
    to the app, and packets to it never leave this one. None when there is none."""
    text = output(["ip", "-4", "-o", "addr", "show"])
    for address in re.findall(r"inet (\d+\.\d+\.\d+\.\d+)/", text):
        if not address.startswith("127."):
            return address
    return None


def quit_app(session):
    """SIGTERM, which quits as the Quit item does: a dialog over the window keeps Ctrl+Q from it."""
    session.app.terminate()


def consent_dialog(timeout=30):
    return eventually(lambda: output(["xdotool", "search", "--name", "^Send OSC to "]).split()[:1], timeout,
                      "no dialog asked about the OSC target")[0]


def nothing_arrives(receiver, seconds):
    receiver.settimeout(seconds)
    try:
        data = receiver.recv(2048)
    except socket.timeout:
        return True
    finally:
        receiver.settimeout(20)
    raise Failure("OSC arrived before the user said yes: %r" % (osc_message(data),))


def case_consent(session):
    """A target beyond this computer: asked once in the app's dialog, the yes kept across runs, a no sends nothing."""
    address = foreign_address()
    if not address:
        print("SKIP: this computer has no address but loopback to stand for another computer")
        return SKIP
    session.start_window_manager()
    approved, refused = (socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2))
    for receiver in (approved, refused):
        receiver.bind((address, 0))
        receiver.settimeout(20)
    scenario = os.path.join(session.root, "app", "web", "scenario.js")
    with open(scenario) as f:
        base = f.read()

    def run(number, receiver):
        with open(scenario, "w") as f:
            f.write(base + "window.OSC_FOREIGN = %s;\nwindow.CONSENT_RUN = %d;\n"
                    % (json.dumps("%s:%d" % (address, receiver.getsockname()[1])), number))
        session.start_app()
        return session.window()

    # Run 1: the page alone only gets "asking"; Send in the dialog lets the readings through.
    run(1, approved)
    dialog = consent_dialog()
    nothing_arrives(approved, 2)
    output(["xdotool", "windowactivate", "--sync", dialog])
    key("alt+s")
    result = session.report("consent-1.json", timeout=60)
    statuses = [a["status"] for a in result["answers"]]
    check(statuses == ["asking", "ok"], "answers: %r" % result["answers"])
    _, types, values = wait_osc(approved, "/memory")
    check(types == "f" and 0 <= values[0] <= 1, "routed memory: %r %r" % (types, values))
    quit_app(session)
    check(session.wait_exit() == 0, "the app did not end cleanly after the yes")
    settings = os.path.join(os.environ["XDG_CONFIG_HOME"], "tonavirk", "osc-targets")
    with open(settings) as f:
        kept = f.read()
    check("%s port %d=send" % (address, approved.getsockname()[1]) in kept, "settings: %r" % kept)

    # Run 2: the yes holds after a restart; no dialog.
    run(2, approved)
    result = session.report("consent-2.json", timeout=60)
    check([a["status"] for a in result["answers"]] == ["ok"], "answers after a restart: %r" % result["answers"])
    wait_osc(approved, "/memory")
    check(not output(["xdotool", "search", "--name", "^Send OSC to "]).split(), "asked again after a restart")
    quit_app(session)
    check(session.wait_exit() == 0, "the app did not end cleanly after the restart")

    # Run 3: another target refused in the dialog: nothing goes there, and the page is told.
    run(3, refused)
    dialog = consent_dialog()
    output(["xdotool", "windowactivate", "--sync", dialog])
    key("Escape")
    result = session.report("consent-3.json", timeout=60)
    last = result["answers"][-1]
    check(last["status"] == "error" and "was refused in the app's dialog" in last["message"], "answers: %r" % result)
    nothing_arrives(refused, 3)
    quit_app(session)
    check(session.wait_exit() == 0, "the app did not end cleanly after the no")
    print("asked, sent to %s after the yes, kept across a restart, nothing after a no" % address)
    return 0


def start_jackd():
    """A jackd on the dummy backend, named from the same small pool as the unit tests' servers
    (libjack's registry holds eight, and reclaims a dead server's slot only for its own name).
    A name another live server holds ends jackd at once: the next one is tried."""
    for i in range(4):
        name = "tonavirk-test-%d" % i
        os.environ["JACK_DEFAULT_SERVER"] = name
        jackd = subprocess.Popen(["jackd", "--no-realtime", "-t", "30000", "-n", name, "-d", "dummy", "-r", "48000",
                                  "-p", "1024"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while jackd.poll() is None and subprocess.run(["jack_lsp"], capture_output=True).returncode != 0:
            if time.monotonic() >= deadline:
                jackd.kill()
                jackd.wait()
                break
            time.sleep(0.1)
        if jackd.poll() is None:
            return jackd
    raise Failure("jackd -d dummy did not start under any of the names tonavirk-test-0..3")


def midi_lines(dump):
    """The messages jack_midi_dump prints ("  896: 90 3c 40 note on ..."), as byte lists, on a queue."""
    lines = queue.Queue()

    def read():
        for line in dump.stdout:
            match = re.match(r"\s*\d+:((?: [0-9a-f]{2})+)", line)
            if match:
                lines.put([int(b, 16) for b in match.group(1).split()])

    threading.Thread(target=read, daemon=True).start()
    return lines


def wait_midi(lines, sounding, wanted, what):
    """Reads messages, keeping the set of sounding (channel, note), until WANTED(message)."""
    while True:
        try:
            message = lines.get(timeout=60)
        except queue.Empty:
            raise Failure("no MIDI message: %s" % what)
        if message[0] & 0xF0 == 0x90 and message[2] > 0:
            sounding.add((message[0] & 0x0F, message[1]))
        elif message[0] & 0xF0 == 0x80:
            sounding.discard((message[0] & 0x0F, message[1]))
        elif message[0] & 0xF0 == 0xB0 and message[1] == 123:
            sounding.difference_update({n for n in sounding if n[0] == message[0] & 0x0F})
        if wanted(message):
            return message


def case_midi(session):
    """A note route plays on the Tonavirk port of a JACK server of the test's own; quitting ends the note."""
    for program in ("jackd", "jack_midi_dump", "jack_connect", "jack_lsp", "stdbuf"):
        if not shutil.which(program):
            raise Failure("%s is missing: scripts/install-deps.sh test installs jackd2" % program)
    try:
        os.close(os.open("/dev/snd/seq", os.O_RDWR | os.O_NONBLOCK))
        print("SKIP: this computer has an ALSA sequencer, which the app takes before JACK")
        return SKIP
    except OSError:
        pass
    os.environ["JACK_NO_AUDIO_RESERVATION"] = "1"
    jackd = None
    dump = None
    try:
        jackd = start_jackd()
        dump = subprocess.Popen(["stdbuf", "-oL", "jack_midi_dump"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        lines = midi_lines(dump)
        session.start_app()
        session.window()
        result = session.report("midi.json", timeout=60)
        check(result["answers"] == [{"type": "routes", "status": "ok"}], "answers: %r" % result["answers"])
        deadline = time.monotonic() + 30
        while subprocess.run(["jack_connect", "Tonavirk:Tonavirk", "midi-monitor:input"],
                             capture_output=True).returncode != 0:
            check(time.monotonic() < deadline, "could not connect Tonavirk:Tonavirk to the reader")
            time.sleep(0.1)
        sounding = set()
        on = wait_midi(lines, sounding, lambda m: m[0] == 0x92 and m[2] == 77, "a note on channel 3 at velocity 77")
        print("the CPU's load plays note %d" % on[1])
        key("ctrl+q", session.window())
        exit_status = session.wait_exit()
        check(exit_status == 0, "the app did not end cleanly (status %r)" % exit_status)
        wait_midi(lines, sounding, lambda m: m == [0xB2, 123, 0], "All Notes Off on channel 3 when the app quit")
        check(not sounding, "notes left sounding by note offs: %r" % sounding)
        return 0
    finally:
        if dump:
            dump.terminate()
            dump.wait()
        if jackd:
            jackd.terminate()
            try:
                jackd.wait(timeout=20)
            except subprocess.TimeoutExpired:
                jackd.kill()
            jackd.wait()


def sink_inputs():
    """The streams playing into the sound server's sinks, as pactl lists them."""
    return output(["pactl", "list", "sink-inputs"])


def monitor_level(seconds=1.0):
    """The RMS of what reaches the test's null sink over SECONDS, from its monitor."""
    path = os.path.join(os.environ["HOME"], "monitor.raw")
    recorder = subprocess.Popen(["parecord", "--device=%s.monitor" % os.environ["TONAVIRK_TEST_SINK"], "--raw",
                                 "--format=float32le", "--channels=2", "--rate=48000", "--latency-msec=10", path],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(seconds + 0.2)
    recorder.terminate()
    recorder.wait()
    with open(path, "rb") as f:
        data = f.read()
    samples = struct.unpack("<%df" % (len(data) // 4), data[:len(data) // 4 * 4])
    return (sum(x * x for x in samples) / len(samples)) ** 0.5 if samples else 0.0


def case_sound(session):
    """The real page with a sound server: the app plays its voices, records them, and hands the
    sound back to the page when the server goes away."""
    if "TONAVIRK_TEST_SINK" not in os.environ:
        print("SKIP: no sound server (%s)" % os.environ.get("TONAVIRK_NO_PIPEWIRE", "run under with-pipewire"))
        return SKIP
    session.start_window_manager()
    session.start_app(sound_server=True)
    window = session.window()
    session.report("probe-1.json", timeout=60)
    output(["xdotool", "windowactivate", "--sync", window])
    probe = session.reporter("probe", start=1)
    playing = eventually(lambda: (lambda r: r["nativeStatus"].startswith("On") and r)(probe()), 30,
                         "the page never said the low-latency sound is on")
    check(playing["nativeChecked"] and not playing["startSound"], "the switch: %r" % playing)
    check(re.search(r"On \(128 frames, 2\.7 ms\)", playing["nativeStatus"]), "status %r" % playing["nativeStatus"])
    streams = sink_inputs()
    check('application.name = "Tonavirk"' in streams and 'node.latency = "128/48000"' in streams,
          "the app's stream is not at the sink: %s" % streams)
    # The preset plays from the app; the page's own voices are silent (WebKit opens no stream).
    check(streams.count("Sink Input #") == 1, "more than the app's stream plays: %s" % streams)
    level = monitor_level()
    check(level > 1e-3, "the sink hears nothing (RMS %g)" % level)
    print("the app's stream at the sink, RMS %.4f" % level)

    # W records what the app plays, saved through Downloads' naming.
    record_sound(session)

    # The server goes away (PipeWire and its Pulse server with it, as on a desktop): the page
    # takes the sound back and says so; the app runs on.
    for pid in os.environ["TONAVIRK_SOUND_SERVER_PIDS"].split():
        os.kill(int(pid), signal.SIGKILL)
    lost = eventually(lambda: (lambda r: "went away" in r["nativeStatus"] and r)(probe()), 30,
                      "the page was not told the sound server went away")
    check(not lost["nativeChecked"], "the switch stayed on: %r" % lost)
    # With no server, the page's own sound waits to be started by hand.
    check(lost["startSound"], "no way to start the page's own sound: %r" % lost)
    print("after the server went away: %s" % lost["nativeStatus"])
    # Quit by signal: with its sound server gone, WebKit's web process stops taking key
    # events (the page's own sound or not), so Ctrl+Q would wait on it.
    started = time.monotonic()
    session.app.send_signal(signal.SIGTERM)
    status = session.wait_exit()
    check(status == 0, "the app did not end cleanly (status %r)" % status)
    check(time.monotonic() - started < 10, "quitting took %.1f s" % (time.monotonic() - started))
    return 0


def case_layout(session):
    """The real page from a phone-sized window to a 4K one: no two controls overlap, none is cut."""
    session.start_window_manager()
    session.start_app()
    window = session.window()
    session.report("probe-1.json", timeout=60)
    probe = session.reporter("probe", start=1)
    failures = []
    for width, height in LAYOUT_SIZES:
        output(["xdotool", "windowsize", "--sync", window, str(width), str(height)])
        # A report at this width, taken once the page has laid itself out for it.
        eventually(lambda: abs(probe()["width"] - width) <= 16, 20, "the page never became %d px wide" % width)
        time.sleep(0.5)
        seen = probe()
        opened = probe("F3")
        for name, report in (("", seen), (" with a mapping open", opened)):
            for problem in report["layout"]:
                failures.append("%dx%d%s: %s" % (width, height, name, problem))
        problems = len(seen["layout"]) + len(opened["layout"])
        print("%dx%d: page %d px wide, %d problems" % (width, height, seen["width"], problems))
    check(not failures, "the layout is broken:\n  " + "\n  ".join(failures))

    # Two voices of hits (their decay and scatter fields too) at the narrowest width.
    output(["xdotool", "windowsize", "--sync", window, "360", "720"])
    eventually(lambda: probe()["width"] < 400, 20, "the window did not narrow again")
    key("4")
    drums = probe("F3")
    check(len(drums["voices"]) == 2 and not drums["layout"], "Shake drums at 360 px: %r" % drums["layout"])

    # Recording messages are toasts: whole at the narrowest width, and gone once stale.
    key("r")
    time.sleep(1)
    key("r")
    said = eventually(lambda: (lambda r: [t for t in r["toasts"] if t["text"].startswith("Saved")] and r)(probe()), 20,
                      "no toast said where the readings went")
    check(all(t["whole"] for t in said["toasts"]), "a toast is cut: %r" % said["toasts"])
    eventually(lambda: not probe()["toasts"], 20, "the toasts stayed: %r" % said["toasts"])
    key("ctrl+q")
    check(session.wait_exit() == 0, "the app did not end cleanly")
    return 0


def case_session(session):
    """Edits that stick: typing in the editor keeps focus and preset, undo and redo, a session that
    survives a restart, a corrupt session refused, and a preset saved under a name in the library."""
    session.start_window_manager()
    data = os.path.join(os.environ["XDG_DATA_HOME"], "tonavirk")

    def launch():
        before = downloads()
        session.start_app()
        window = session.window()
        first = new_report(session, before, 60)
        output(["xdotool", "windowactivate", "--sync", window])
        return window, first

    def probe(keys="F2"):
        return session_probe(session, keys)

    os.makedirs(session.downloads, exist_ok=True)

    def downloads():
        return set(os.listdir(session.downloads))

    window, first = launch()
    chosen = first["preset"]
    opened = probe("F3")
    low = next(k for k in opened["fields"] if k.startswith("0.pitch.in0"))
    check(low.endswith(":100"), "memory's input field is not in percent: %r" % low)
    check(opened["fields"][low] == "5", "the drone's pitch starts at %r %%" % opened["fields"][low])

    # Digits and arrows typed into a field stay in it; the commit keeps focus and the preset.
    key("F4")
    output(["xdotool", "type", "--delay", "40", "20"])
    key("Return")
    typed = probe()
    check(typed["focused"] == low, "focus went to %r after the commit" % typed["focused"])
    check(typed["fields"][low] == "20", "the field holds %r" % typed["fields"][low])
    check(typed["preset"] == chosen + " • (changed)", "the preset reads %r" % typed["preset"])
    check(any(m.startswith("Mapping: 20…50 %") for m in typed["mappings"]), "mappings read %r" % typed["mappings"])
    for keys in ("Tab", "3", "Up", "Down", "Left", "Right", "1", "7", "Tab"):
        key(keys)
    moved = probe()
    check((moved["preset"], moved["voices"]) == (typed["preset"], typed["voices"]),
          "keys typed in the editor changed the preset to %r" % moved["preset"])
    check(moved["fields"][low] == "20", "the first field changed to %r" % moved["fields"][low])

    # Undo goes back step by step to the preset exactly as it was (arrows step a number field
    # and commit it each time), redo forward again to where the keys left it.
    key("Escape")
    steps = 0
    undone = moved
    while undone["preset"] != chosen and steps < 12:
        key("ctrl+z")
        steps += 1
        undone = probe()
    check(undone["preset"] == chosen and undone["fields"] == opened["fields"],
          "after %d undos the editor holds %r" % (steps, undone["fields"]))
    for _ in range(steps):
        key("ctrl+shift+z")
    redone = probe()
    check(redone["fields"] == moved["fields"] and redone["preset"] == moved["preset"],
          "after %d redos the editor holds %r" % (steps, redone["fields"]))

    # The OSC target and the volume join the session.
    key("F6")
    output(["xdotool", "type", "--delay", "30", "127.0.0.1:9100"])
    key("Tab")
    key("Escape")
    key("Down")
    key("Down")
    before = eventually(lambda: (lambda r: r["volume"] == "50" and r["oscTarget"] == "127.0.0.1:9100" and r)(probe()),
                        10, "the volume or the OSC field did not take")
    # Single keys turned off stay off after a restart: the session keeps the choice.
    before = probe("F8")
    check(not before["singleKeys"], "the single keys box did not clear")
    time.sleep(1.5)
    key("ctrl+q")
    check(session.wait_exit() == 0, "the app did not end cleanly")
    with open(os.path.join(data, "session.json")) as f:
        saved = json.load(f)
    check(saved["tonavirkSession"] == 1 and saved["volume"] == 50 and saved["osc"] == "127.0.0.1:9100" and
          saved["singleKeys"] is False, "session saved as %r" % {k: saved[k] for k in saved if k != "preset"})

    window, again = launch()
    for field in ("preset", "volume", "oscTarget", "voices", "mappings", "fields", "muted", "singleKeys"):
        check(again[field] == before[field], "after a restart %s is %r, was %r" % (field, again[field], before[field]))
    key("0")
    check(probe()["muted"] == before["muted"], "a single key acted while they are off")
    check(probe("F8")["singleKeys"], "the single keys box did not tick again")

    # Save preset asks for a name; the preset goes into the library under it.
    key("p")
    eventually(lambda: probe()["dialogOpen"], 10, "P opened no dialog")
    key("ctrl+a")
    output(["xdotool", "type", "--delay", "30", "Night drone"])
    key("Return")
    library = os.path.join(data, "presets", "Night drone.json")
    eventually(lambda: os.path.exists(library), 10, "the preset did not reach the library")
    with open(library) as f:
        kept = json.load(f)
    check(kept["name"] == "Night drone" and kept["voices"][0]["params"]["pitch"]["in"][0] == 0.2,
          "the library holds %r" % kept)
    named = eventually(lambda: (lambda r: "Night drone" in r["preset"] and r)(probe()), 10,
                       "the saved preset is not the one chosen")
    check(named["preset"].endswith("Night drone (yours)"), "the list reads %r" % named["preset"])
    key("ctrl+q")
    check(session.wait_exit() == 0, "the app did not end cleanly")

    # A corrupt session is refused with a message, kept aside, and the defaults load.
    with open(os.path.join(data, "session.json"), "w") as f:
        f.write('{"tonavirkSession": 1, "preset": ')
    window, third = launch()
    check("not a Tonavirk session" in third["message"], "after a corrupt session the page says %r" % third["message"])
    check(third["preset"] == chosen and third["volume"] == "60", "the defaults did not load: %r" % third["preset"])
    with open(os.path.join(data, "session-refused.json")) as f:
        check(f.read() == '{"tonavirkSession": 1, "preset": ', "the corrupt session was not kept")
    key("ctrl+q")
    check(session.wait_exit() == 0, "the app did not end cleanly")
    return 0


def new_report(session, before, timeout=30):
    """The page's next report: a file in Downloads that was not there before, whatever its number."""
    fresh = eventually(lambda: sorted(set(os.listdir(session.downloads)) - before), timeout, "no report came")
    return session.report(fresh[0], timeout)


def catalogue_label(session, channel):
    return next(c["label"] for c in catalogue(session.binary) if c["id"] == channel)


def session_probe(session, keys="F2"):
    """Presses keys (F2 asks for a report) and reads the report that follows."""
    before = set(os.listdir(session.downloads))
    key(keys)
    return new_report(session, before)


def case_midi_planted(session):
    """Another user's listening socket where the user's JACK server would have its own (/dev/shm is
    everyone's): the app never connects to it and the page gets its refusal at once."""
    if os.geteuid() != 0:
        print("SKIP: planting a socket of another user needs root")
        return SKIP
    try:
        os.close(os.open("/dev/snd/seq", os.O_RDWR | os.O_NONBLOCK))
        print("SKIP: this computer has an ALSA sequencer, which the app takes before JACK")
        return SKIP
    except OSError:
        pass
    server = "tonavirk-planted-%d" % os.getpid()
    os.environ["JACK_DEFAULT_SERVER"] = server
    path = "/dev/shm/jack_%s_%d_0" % (server, os.getuid())
    planted = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    clients = []
    try:
        planted.bind(path)
        planted.listen(16)
        planted.setblocking(False)
        os.lchown(path, 65534, 65534)
        session.start_app()
        session.window()
        result = session.report("midi.json", timeout=60)
        while True:
            try:
                clients.append(planted.accept()[0])
            except BlockingIOError:
                break
        check(not clients, "the app connected %d times to another user's socket" % len(clients))
        answers = result["answers"]
        check(len(answers) == 1 and answers[0]["status"] == "error"
              and "is not this user's (owned by uid 65534" in answers[0]["message"], "answers: %r" % answers)
        print("refused: %s" % answers[0]["message"])
        key("ctrl+q", session.window())
        exit_status = session.wait_exit()
        check(exit_status == 0, "the app did not end cleanly (status %r)" % exit_status)
        return 0
    finally:
        for client in clients:
            client.close()
        planted.close()
        if os.path.lexists(path):
            os.unlink(path)


LAYOUT_SIZES = [(360, 720), (800, 600), (1024, 700), (1280, 860), (2560, 1440)]
LARGE_SCREEN_CASES = {"layout"}
REAL_PAGE_CASES = {"page", "layout", "session", "sound", "access"}
CASES = {"sound": case_sound, "page": case_page, "access": case_access, "layout": case_layout,
         "session": case_session, "bridge": case_bridge, "fallback": case_fallback, "no_page": case_no_page,
         "keys": case_keys, "files": case_files, "motion": case_motion, "osc": case_osc, "midi": case_midi,
         "midi_planted": case_midi_planted, "consent": case_consent}


def inside(case, root):
    session = Session(root)
    try:
        return CASES[case](session)
    except Failure as failure:
        print("FAIL (%s): %s" % (case, failure))
        if session.runs:
            print("---- app output ----\n" + session.app_log()[-4000:])
        return 1
    finally:
        session.close()


# The cases that need no X11 tool, run under a Wayland compositor too.
WAYLAND_CASES = {"no_page", "motion", "osc", "fallback", "midi"}


def main(argv):
    if len(argv) == 4 and argv[1] == "--inside":
        return inside(argv[2], argv[3])
    desktop = "x11"
    if len(argv) == 5 and argv[1] == "--wayland" and argv[2] in ("weston", "sway") and argv[3] in WAYLAND_CASES:
        desktop = argv[2]
        argv = argv[:1] + argv[3:]
    if len(argv) != 3 or argv[1] not in CASES:
        print(__doc__)
        return 2
    return outer(argv[1], argv[2], desktop)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
