#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks every project include against the layers it may reach.

Each top folder of the source tree is a layer; a file may include its own layer and the
ones listed for it below, and nothing above. Prints one line per wrong include and exits 1
when there is any; exits 0 on a clean tree. Usage: check_layers.py [ROOT]
"""

import fnmatch
import re
import sys
from pathlib import Path

# Layer -> what its files may include besides their own folder: a layer name, or a
# pattern of header paths for a layer's interfaces that a lower layer implements.
ALLOWED = {
    "base": [],
    "bridge": ["base"],
    "readers": ["bridge", "base"],
    "server": ["base"],
    "motion": ["bridge", "base"],
    "motion-tool": ["motion/stream_format.h", "linux/sysfs.h", "linux/iio_channel.h"],
    "linux": ["base", "readers/*_source.h", "motion/launcher.h"],
    "output": ["bridge", "base"],
    "app": ["server", "bridge", "readers", "motion", "linux", "output", "base"],
}

# The readers' source interfaces are what linux/ builds on: they stay plain.
INTERFACE_RULES = {"readers/*_source.h": ["base", "readers/*_source.h"]}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCES = ("*.h", "*.hpp", "*.c", "*.cc", "*.cpp")


def allowed_by(rules, target):
    for rule in rules:
        if "/" in rule:
            if fnmatch.fnmatchcase(target, rule):
                return True
        elif target.startswith(rule + "/"):
            return True
    return False


def violations(root):
    for layer in sorted(ALLOWED):
        folder = root / layer
        if not folder.is_dir():
            continue
        files = sorted(p for pattern in SOURCES for p in folder.rglob(pattern))
        for path in files:
            rel = path.relative_to(root).as_posix()
            rules = next((r for pat, r in INTERFACE_RULES.items() if fnmatch.fnmatchcase(rel, pat)),
                         None)
            if rules is None:
                rules = [layer] + ALLOWED[layer]
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1)
                if ".." in Path(target).parts:
                    yield f"{rel}:{number}: {layer} includes {target} by a relative path"
                elif "/" not in target:
                    continue  # beside the file itself: its own layer
                elif not allowed_by(rules, target):
                    yield f"{rel}:{number}: {layer} may not include {target}"


def main(argv):
    root = Path(argv[1] if len(argv) > 1 else Path(__file__).resolve().parents[2])
    found = list(violations(root))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) reach a layer they may not")
        return 1
    print("every include stays within its layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
