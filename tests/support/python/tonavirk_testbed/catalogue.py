# SPDX-License-Identifier: GPL-3.0-or-later
"""The channels the app can offer, as `tonavirk --catalogue` prints them: the one list the
tests take channel ids, labels and readers from."""

import json
import subprocess


def catalogue(app):
    """Every channel of the app binary `app`, in the catalogue's order: dicts with id, label,
    kind, unit, range, rateHz, reader..."""
    out = subprocess.run([app, "--catalogue"], capture_output=True, text=True, timeout=60, check=True).stdout
    return json.loads(out)


def ids(channels, readers=None, without=None):
    """The ids of `channels` offered by one of `readers` (all when None), none of `without`."""
    return [c["id"] for c in channels
            if (readers is None or c["reader"] in readers) and (without is None or c["reader"] not in without)]
