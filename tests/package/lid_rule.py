#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The lid sensor's udev rule on a testbed: which hidraw nodes it gives the seat's user.

Runs `udevadm test` on each hidraw node of lid_rule.umockdev (umockdev's preload puts the
testbed in place of /sys) with the rule as the only rule udev reads: in a mount namespace
of its own, the rule folders are replaced by one holding just this rule and /run by an
empty tmpfs, so nothing of the machine's udev is read or written.
Needs root (for the namespace), udevadm, umockdev-run and unshare; skips otherwise.
Usage: lid_rule.py RULE TESTBED
"""

import os
import shutil
import subprocess
import sys
import tempfile

from tonavirk_testbed.checks import SKIP
RULE_FOLDERS = ["/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
                "/usr/lib/udev/rules.d", "/lib/udev/rules.d"]
# hidraw2 is the lid sensor; every other node stays root's.
EXPECTED = {"hidraw0": False, "hidraw1": False, "hidraw2": True, "hidraw3": False,
            "hidraw4": False, "hidraw5": False}


def tags(rule_dir, empty_dir, testbed, node, action):
    # A fresh /run takes its rule folder along; the others are covered by an empty one.
    commands = ["mount -t tmpfs tmpfs /run"]
    commands += ["mount --bind %s %s" % (empty_dir, folder) for folder in RULE_FOLDERS
                 if not folder.startswith("/run/") and os.path.isdir(folder)]
    commands += ["mount --bind %s /etc/udev/rules.d" % rule_dir,
                 "exec umockdev-run -d %s -- udevadm test --action=%s /sys/class/hidraw/%s"
                 % (testbed, action, node)]
    script = " && ".join(commands)
    result = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script],
                            capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        sys.exit("udevadm test %s failed (%d):\n%s%s" % (node, result.returncode, result.stdout, result.stderr))
    for line in result.stdout.splitlines():
        if line.startswith("TAGS="):
            return [t for t in line[len("TAGS="):].split(":") if t]
    return []


def main():
    rule, testbed = (os.path.abspath(a) for a in sys.argv[1:3])
    if os.geteuid() != 0:
        print("SKIP: needs root for a mount namespace of its own")
        return SKIP
    for tool in ("udevadm", "umockdev-run", "unshare"):
        if not shutil.which(tool):
            print("SKIP: %s is not installed" % tool)
            return SKIP
    if not os.path.isdir("/etc/udev/rules.d"):
        print("SKIP: no /etc/udev/rules.d to put the rule in")
        return SKIP
    with tempfile.TemporaryDirectory(prefix="tonavirk-lid-rule") as work:
        rule_dir = os.path.join(work, "rules")
        empty_dir = os.path.join(work, "empty")
        os.mkdir(rule_dir)
        os.mkdir(empty_dir)
        shutil.copy(rule, os.path.join(rule_dir, os.path.basename(rule)))
        # umockdev-run reads no comments: the header goes.
        with open(testbed) as source:
            records = "".join(line for line in source if not line.startswith("#")).lstrip("\n")
        testbed = os.path.join(work, "testbed.umockdev")
        with open(testbed, "w") as copy:
            copy.write(records)
        failed = 0
        for node, given in sorted(EXPECTED.items()):
            got = "uaccess" in tags(rule_dir, empty_dir, testbed, node, "add")
            ok = got == given
            failed += not ok
            print("%s %s: %s" % ("ok  " if ok else "FAIL", node, "given to the seat" if got else "root's alone"))
        # Only devices that come or change are tagged.
        removed = "uaccess" in tags(rule_dir, empty_dir, testbed, "hidraw2", "remove")
        failed += removed
        print("%s hidraw2 removed: %s" % ("FAIL" if removed else "ok  ", "tagged" if removed else "untagged"))
    print("%d passed, %d failed" % (len(EXPECTED) + 1 - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
