# SPDX-License-Identifier: GPL-3.0-or-later
"""Headless Wayland compositors from Debian for tests: weston's headless backend, and sway
(wlroots) where keys must be injected (wtype). Sway refuses to run as root, so as root both
run as `nobody` with a runtime folder of their own; the processes that connect to them then
run as that user too (`as_user`)."""

import os
import pwd
import re
import shutil
import subprocess
import time

UNPRIVILEGED = "nobody"


def available(kind):
    """Why `kind` ("weston" or "sway") cannot run here, or None when it can."""
    tools = {"weston": ["weston"], "sway": ["sway", "wtype", "swaymsg"]}[kind]
    missing = [tool for tool in tools if not shutil.which(tool)]
    if missing:
        return "not installed: " + ", ".join(missing)
    if os.geteuid() == 0 and not shutil.which("setpriv"):
        return "setpriv is not installed"
    return None


def as_user(command, user):
    """`command` run as `user` (None: as we are) through setpriv, its supplementary groups cleared."""
    if user is None:
        return list(command)
    entry = pwd.getpwnam(user)
    return ["setpriv", "--reuid=%d" % entry.pw_uid, "--regid=%d" % entry.pw_gid, "--clear-groups", *command]


class Compositor:
    """A headless compositor on a socket of its own in `folder`/runtime-KIND. env: what a
    client needs (XDG_RUNTIME_DIR, WAYLAND_DISPLAY, XDG_SESSION_TYPE, sway's SWAYSOCK; no
    DISPLAY); x_display: with xwayland (weston), the X display weston starts Xwayland on for
    the first X11 client; user: who clients must run as (None: us)."""

    def __init__(self, kind, folder, xwayland=False, environ=None):
        self.kind = kind
        self.user = UNPRIVILEGED if os.geteuid() == 0 else None
        self.runtime = os.path.join(folder, "runtime-" + kind)
        self.home = os.path.join(folder, "home-" + kind)
        for path in (self.runtime, self.home):
            os.makedirs(path, mode=0o700, exist_ok=True)
            if self.user:
                entry = pwd.getpwnam(self.user)
                os.chown(path, entry.pw_uid, entry.pw_gid)
        os.chmod(folder, 0o755)
        client = {k: v for k, v in (os.environ if environ is None else environ).items()
                  if k not in ("DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XDG_SESSION_TYPE",
                               "XDG_CURRENT_DESKTOP", "SWAYSOCK")}
        client["XDG_RUNTIME_DIR"] = self.runtime
        env = dict(client, HOME=self.home)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.log_path = os.path.join(folder, kind + ".log")
        log = open(self.log_path, "w")
        if self.user:
            os.chown(self.log_path, pwd.getpwnam(self.user).pw_uid, -1)
        if kind == "weston":
            socket = "wayland-weston"
            command = ["weston", "--backend=headless-backend.so", "--use-pixman", "--socket=" + socket,
                       "--width=1600", "--height=1000", "--idle-time=0", "--log=" + self.log_path]
            if xwayland:
                command.append("--xwayland")
        else:
            socket = None
            config = os.path.join(self.home, "config")
            with open(config, "w") as f:
                f.write("# nothing: no bar, no background\n")
            os.chmod(config, 0o644)
            env.update(WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman")
            command = ["sway", "--config", config]
        self.process = subprocess.Popen(as_user(command, self.user), env=env, stdout=log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        self.socket = self._wait_socket(socket)
        self.env = dict(client, WAYLAND_DISPLAY=self.socket, XDG_SESSION_TYPE="wayland")
        self.x_display = None
        if kind == "weston" and xwayland:
            self.x_display = self._wait_log(r"xserver listening on display (:\d+)")
        if kind == "sway":
            ipc = self._wait_file("sway-ipc.")
            self.env["SWAYSOCK"] = os.path.join(self.runtime, ipc)

    def _wait_log(self, pattern, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = re.search(pattern, self.log())
            if found:
                return found.group(1)
            time.sleep(0.05)
        self.close()
        raise RuntimeError("%s never logged %r: %s" % (self.kind, pattern, self.log()[-2000:]))

    def _wait_file(self, prefix, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            names = [n for n in os.listdir(self.runtime) if n.startswith(prefix)]
            if names:
                return names[0]
            time.sleep(0.05)
        self.close()
        raise RuntimeError("%s made no %s* in its runtime folder" % (self.kind, prefix))

    def give(self, folder):
        """Makes `folder` and everything in it the clients' user's, when they run as another one."""
        if not self.user:
            return
        entry = pwd.getpwnam(self.user)
        for top, folders, files in os.walk(folder):
            for name in [top] + [os.path.join(top, n) for n in folders + files]:
                os.lchown(name, entry.pw_uid, entry.pw_gid)

    def _wait_socket(self, name, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                break
            names = [name] if name else sorted(n for n in os.listdir(self.runtime)
                                               if n.startswith("wayland-") and not n.endswith(".lock"))
            for candidate in names:
                if os.path.exists(os.path.join(self.runtime, candidate)):
                    return candidate
            time.sleep(0.05)
        self.close()
        raise RuntimeError("%s did not start: %s" % (self.kind, self.log()[-2000:]))

    def command(self, command):
        """`command` as the compositor's clients run."""
        return as_user(command, self.user)

    def keys(self, *arguments):
        """wtype ARGUMENTS on sway's seat (`-s 1200` first: the client must bind the new keyboard)."""
        return subprocess.call(self.command(["wtype", *arguments]), env=self.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=30)

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, 9)
                self.process.wait()
