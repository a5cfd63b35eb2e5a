#!/usr/bin/python3
"""Faults on the simulated laptop, in the running app. Started by run.sh.

Usage: run.sh faults.py CASE BIN_DIR
Each case starts the real app on the simulated laptop, waits for every channel,
breaks one thing, and checks that the app keeps running, that the other channels
keep streaming, that what the page is told is right, and that no descriptor or
thread is left behind.
"""

import sys
from harness import CATALOGUE, bad_payloads, check, run_cases


def case_streaming(sim):
    """Every channel of the catalogue reaches the page, and motion comes on."""
    sim.wait_streaming(CATALOGUE)
    if sim.motion_ready:
        on = sim.motion(True)
        check(on[0]["channels"], "the status \"on\" carries no channels: %r" % on[0])
        sim.wait_streaming([c["id"] for c in on[0]["channels"]], since=sim.collector.mark())
        sim.motion(False)
    else:
        print("no private mount namespace: motion not tried", file=sys.stderr)
    check(not bad_payloads(sim.collector.since(0)), "payloads break the page contract")


CASES = {
    "streaming": case_streaming,
}


if __name__ == "__main__":
    sys.exit(run_cases(CASES, sys.argv))
