#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Runs check_layers.py on wrong_tree/ and expects exactly its wrong includes."""

import subprocess
import sys
from pathlib import Path

here = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent)
run = subprocess.run([sys.executable, str(here / "check_layers.py"), str(here / "wrong_tree")],
                     capture_output=True, text=True, timeout=60)
lines = run.stdout.splitlines()
expected = sorted([
    "base/dispatch.h:1: base may not include bridge/bridge.h",
    "linux/adapter.cpp:4: linux may not include readers/poller.h",
    "linux/adapter.cpp:1: linux includes ../app/bundle.h by a relative path",
    "readers/poller.cpp:2: readers may not include app/window_state.h",
])
got = sorted(lines[:-1])
if run.returncode != 1 or got != expected or "reach a layer" not in lines[-1]:
    print("exit", run.returncode)
    print(run.stdout, run.stderr)
    print("expected:", *expected, sep="\n  ")
    sys.exit(1)
print("the wrong includes are named, and only they")
