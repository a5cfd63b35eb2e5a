#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Runs the real app on the simulated laptop (tonavirk_testbed.laptop); started by
scripts/simulate.sh (headless, through tests/sim/run.sh), which puts tests/support/python on
PYTHONPATH and this under umockdev-wrapper. With --shots, saves a screenshot every --every
seconds and prints its path.
"""

import argparse
import os
import subprocess
import sys
import time

from tonavirk_testbed.laptop import Laptop
from tonavirk_testbed.processes import descendants_named
from tonavirk_testbed.session import find_window, quit_app, screenshot, stop


def press_motion_key():
    """Switches motion as a user would: the page's M key, typed into the focused window (a
    click at a fixed place misses the box once the page lays its header out otherwise).
    False when there is no window yet."""
    window = find_window()
    if window:
        subprocess.call(["xdotool", "windowfocus", "--sync", window], stderr=subprocess.DEVNULL)
        subprocess.call(["xdotool", "key", "m"], stderr=subprocess.DEVNULL)
    return bool(window)


def motion_launched(pid):
    """Whether the app started pkexec or the motion tool: the sign that the key reached the page."""
    return bool(descendants_named(pid, "pkexec", "tonavirk-motion"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--duration", type=float, default=0, help="seconds; 0: until the app ends")
    parser.add_argument("--shots", help="screenshot path prefix (headless)")
    parser.add_argument("--every", type=float, default=5, help="seconds between screenshots")
    # tests/sim/run.sh says so in SIM_PRIVATE_MOUNTS.
    parser.add_argument("--private-mounts", action="store_true", default=os.environ.get("SIM_PRIVATE_MOUNTS") == "1",
                        help="we are alone in a mount namespace: let the root-run motion tool see the testbed")
    parser.add_argument("--motion-at", type=float, default=0, help="seconds; headless: tick Motion then")
    args = parser.parse_args()

    laptop = Laptop(args.private_mounts)
    app = subprocess.Popen([args.app])
    start = time.monotonic()
    next_shot, shots, status = args.every, 0, None
    next_press, presses = 0, 0
    try:
        while True:
            t = time.monotonic() - start
            laptop.move(t)
            # On a loaded machine the window or the page may not be up at the time. Where the
            # tool can start (our own mount namespace), a key press that started nothing is made
            # again 5 s later: long enough that a second press never stops a slow start.
            if args.motion_at and t >= args.motion_at:
                if presses and (not args.private_mounts or motion_launched(app.pid)):
                    if args.private_mounts:
                        print("motion: the app started the motion tool", flush=True)
                    args.motion_at = 0
                elif t >= next_press and presses < 5:
                    pressed = press_motion_key()
                    presses += pressed
                    next_press = t + (5 if pressed else 0.5)
            if app.poll() is not None:
                status = app.returncode
                break
            if args.duration and t >= args.duration:
                break
            if args.shots and t >= next_shot:
                shots += 1
                path = "%s-%d.png" % (args.shots, shots)
                if screenshot(path):
                    print(path, flush=True)
                next_shot += args.every
            time.sleep(0.1)
        if status is None:
            status = quit_app(app)
    finally:
        stop(app)
        laptop.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
