#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""scripts/simulate.py as scripts/simulate.sh runs it headless: it saves and names its
screenshots and, where the motion tool can start (root, a mount namespace of its own),
switches motion on through the page by itself. Started by run.sh.

Usage: run.sh simulate_command.py BIN_DIR
"""

import os
import subprocess
import sys
import tempfile

from tonavirk_testbed.checks import SKIP, Failure, check

HERE = os.path.dirname(os.path.abspath(__file__))
SIMULATE = os.path.join(HERE, "..", "..", "scripts", "simulate.py")
STARTED = "motion: the app started the motion tool"


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="simulate-command-", dir=os.environ.get("SIMULATE_WORK"))
    shots = os.path.join(work, "shot")
    # Long enough for every retry of the motion key on a loaded machine.
    result = subprocess.run([sys.executable, SIMULATE, "--app", os.path.join(argv[1], "tonavirk"), "--duration", "45",
                             "--every", "20", "--motion-at", "3", "--shots", shots],
                            stdout=subprocess.PIPE, text=True, timeout=240)
    lines = result.stdout.splitlines()
    try:
        check(result.returncode == 0, "simulate.py ended with status %d: %r" % (result.returncode, lines))
        named = [line for line in lines if line.endswith(".png")]
        check(named == [shots + "-1.png", shots + "-2.png"], "screenshots named: %r" % named)
        for path in named:
            with open(path, "rb") as f:
                check(f.read(8) == b"\x89PNG\r\n\x1a\n", "%s is not a PNG" % path)
        if os.environ.get("SIM_PRIVATE_MOUNTS") != "1":
            print("SKIP: motion cannot start here (not root, or no private mount namespace); "
                  "the screenshots were checked")
            return SKIP
        check(STARTED in lines, "motion never started: %r" % lines)
    except Failure as e:
        print("FAIL:", e, file=sys.stderr)
        return 1
    print("ok: simulate.py")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
