#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks the copies of the channel catalogue that cannot ask the app against it.

The page's fallback labels (web/lib/presets.js) and the benchmark feed
(bench/page/feed.js) run in a browser without the app's binary; each of their entries
must say what `tonavirk --catalogue` says. Usage: catalogue_copies.py TONAVIRK SOURCE_ROOT
"""

import json
import re
import sys
from pathlib import Path

from tonavirk_testbed.catalogue import catalogue


def feed_entries(text):
    # C(id, kind, label, unit, range, adaptive, minSpan, rateHz), one a line.
    pattern = re.compile(r'^\s*C\((.*)\),\s*$', re.M)
    for match in pattern.finditer(text):
        args = json.loads("[" + match.group(1) + "]")
        cid, kind, label, unit, rng, adaptive, min_span, rate = args
        entry = {"id": cid, "kind": kind, "label": label, "adaptive": adaptive, "rateHz": rate}
        if unit:
            entry["unit"] = unit
        if rng:
            entry["range"] = rng
        if min_span:
            entry["minSpan"] = min_span
        yield entry


def known_channels(text):
    """The page's KNOWN table: id -> [label, kind, unit]."""
    block = re.search(r"const KNOWN = \{(.*?)\};", text, re.S)
    if not block:
        raise SystemExit("web/lib/presets.js: no KNOWN table")
    return {cid: [label, kind, unit] for cid, label, kind, unit in
            re.findall(r'"([^"]+)":\s*\[\s*"([^"]*)",\s*"([^"]*)",\s*"([^"]*)"\s*\]', block.group(1))}


def problems(channels, root):
    feed = list(feed_entries((root / "bench/page/feed.js").read_text(encoding="utf-8")))
    if [e["id"] for e in feed] != list(channels):
        yield f"bench/page/feed.js: ids {[e['id'] for e in feed]} are not the catalogue's {list(channels)}"
    for entry in feed:
        want = {k: v for k, v in channels.get(entry["id"], {}).items() if k != "reader"}
        if want and entry != want:
            yield f"bench/page/feed.js: {entry['id']} is {entry}, the catalogue says {want}"
    known = known_channels((root / "web/lib/presets.js").read_text(encoding="utf-8"))
    if not known:
        yield "web/lib/presets.js: the KNOWN table lists no channels"
    for cid, (label, kind, unit) in known.items():
        if not cid.startswith("mac."):
            continue  # the page's own channels
        if cid not in channels:
            yield f"web/lib/presets.js: {cid} is not in the catalogue"
            continue
        want = channels[cid]
        have = {"label": label, "kind": kind, "unit": unit}
        expected = {"label": want["label"], "kind": want["kind"], "unit": want.get("unit", "")}
        if have != expected:
            yield f"web/lib/presets.js: {cid} is {have}, the catalogue says {expected}"


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    found = list(problems({c["id"]: c for c in catalogue(argv[1])}, Path(argv[2])))
    for line in found:
        print(line)
    if not found:
        print("the page's labels and the benchmark feed match the catalogue")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
