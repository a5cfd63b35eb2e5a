# SPDX-License-Identifier: GPL-3.0-or-later
"""Failures, skips and waiting for a condition, as every test script reports them."""

import time

# The exit status ctest takes as "skipped" (SKIP_RETURN_CODE).
SKIP = 77


class Failure(Exception):
    pass


class Skip(Exception):
    """The machine cannot run this case."""


def check(condition, message):
    if not condition:
        raise Failure(message)


def eventually(probe, timeout, message, interval=0.1):
    """Calls probe until it returns something true and returns that; raises Failure(message)
    once `timeout` seconds have gone by without. `message` may be a function, called then."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure(message() if callable(message) else message)
        time.sleep(interval)
