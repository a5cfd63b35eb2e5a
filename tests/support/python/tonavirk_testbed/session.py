# SPDX-License-Identifier: GPL-3.0-or-later
"""Running the app as a user would: a fresh home, an X server, the app's folder, its window."""

import os
import shutil
import socket
import subprocess
import time

WINDOW_TITLE = "^Tonavirk$"


def fresh_home(folder, runtime=True, session_bus=True, environ=None):
    """The environment of a user whose home and XDG folders are new ones under `folder`
    (made here), without a screen reader or a Wayland session. runtime: an XDG_RUNTIME_DIR
    of its own (0700); session_bus False: a session bus address where no bus listens, so
    a second copy of the app does not hand over to the first."""
    env = {k: v for k, v in (os.environ if environ is None else environ).items()
           if k not in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_DOWNLOAD_DIR")}
    env.update(HOME=os.path.join(folder, "home"), XDG_CONFIG_HOME=os.path.join(folder, "config"),
               XDG_STATE_HOME=os.path.join(folder, "state"), XDG_CACHE_HOME=os.path.join(folder, "cache"),
               XDG_DATA_HOME=os.path.join(folder, "data"), GTK_A11Y="none", NO_AT_BRIDGE="1")
    os.makedirs(env["HOME"], exist_ok=True)
    if runtime:
        env["XDG_RUNTIME_DIR"] = os.path.join(folder, "runtime")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    if not session_bus:
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(folder, "no-bus")
    return env


class Xvfb:
    """An X server on a display it picks itself (-displayfd), so any number run side by side."""

    def __init__(self, screen="1920x1080x24"):
        read, write = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", screen, "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            self.process.wait()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def close(self):
        self.process.terminate()
        self.process.wait()


def inject_before_body(index, tags):
    """Puts `tags` into the HTML file `index` before its last </body>, or at its end; returns
    whether it had a </body>."""
    with open(index) as f:
        html = f.read()
    at = html.lower().rfind("</body>")
    with open(index, "w") as f:
        f.write(html[:at] + tags + html[at:] if at >= 0 else html + tags)
    return at >= 0


def app_folder(folder, binaries, page=None, files=None):
    """The app's layout in `folder`: each of `binaries` copied in, beside a copy of the page
    folder `page` as web/ holding `files` ({name: text}) too; returns web/'s path."""
    os.makedirs(folder, exist_ok=True)
    for binary in binaries:
        shutil.copy2(binary, os.path.join(folder, os.path.basename(binary)))
    web = os.path.join(folder, "web")
    if page:
        shutil.copytree(page, web)
        for name, text in (files or {}).items():
            with open(os.path.join(web, name), "w") as f:
                f.write(text)
    return web


def output(command):
    """The standard output of a short command; its errors are dropped."""
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                          timeout=20).stdout


def find_window(title=WINDOW_TITLE):
    """The id of the first visible window whose name matches `title`, or None."""
    ids = output(["xdotool", "search", "--onlyvisible", "--name", title]).split()
    return ids[0] if ids else None


def screenshot(path):
    """The whole screen of $DISPLAY as an image file; whether it was taken."""
    return subprocess.call(["import", "-window", "root", path], stderr=subprocess.DEVNULL) == 0


def stop(process, timeout=10):
    """Ends a process we started: SIGTERM, then SIGKILL after `timeout` seconds; its status."""
    if process.poll() is None:
        process.terminate()
        try:
            return process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
    return process.wait()


def quit_app(app, timeout=10):
    """Ctrl+Q as a user would, so the app (and a motion tool) shut down cleanly; stopped
    when it has not ended within `timeout` seconds. Its status."""
    window = find_window() if os.environ.get("DISPLAY") else None
    if window:
        subprocess.call(["xdotool", "key", "--window", window, "ctrl+q"], stderr=subprocess.DEVNULL)
    try:
        return app.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return stop(app)


def free_port():
    """A loopback TCP port nothing holds at the moment."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_free(port):
    """Whether `port` on loopback can be bound now (connections in TIME_WAIT do not count)."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        probe.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        probe.close()


def wait_port(port, timeout=10):
    """Whether something accepts connections on loopback `port` within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False
