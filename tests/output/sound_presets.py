#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Every built-in preset of the page parses natively and renders to sound.

The page's presets (web/lib/presets.js) are read by node, as the page checks them; each one's
voices go to sound_render for a second with readings in the middle of their ranges.
Usage: sound_presets.py NODE WEB_DIR SOUND_RENDER
"""

import json
import os
import struct
import subprocess
import sys
import tempfile

DUMP = """import(process.argv[1]).then(({ BUILT_IN }) =>
  console.log(JSON.stringify(BUILT_IN.map((p) => ({ name: p.name, voices: p.voices })))));"""


def main():
    node, web, render = sys.argv[1:4]
    presets = json.loads(subprocess.run([node, "-e", DUMP, os.path.abspath(os.path.join(web, "lib", "presets.js"))],
                                        check=True, capture_output=True, text=True, timeout=60).stdout)
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        for preset in presets:
            voices = os.path.join(folder, "voices.json")
            readings = os.path.join(folder, "readings.txt")
            out = os.path.join(folder, "out.f32")
            with open(voices, "w") as f:
                json.dump(preset["voices"], f)
            with open(readings, "w") as f:
                for k in range(1, 20):
                    for voice in preset["voices"]:
                        for p in voice["params"].values():
                            if "channel" in p:
                                low, high = p["in"]
                                # Moving, for the "change" sources.
                                f.write("%r %s %r\n" % (k * 0.05, p["channel"], low + (high - low) * k / 20))
            run = subprocess.run([render, voices, readings, "1", "48000", out], capture_output=True, text=True,
                                 timeout=60)
            if run.returncode != 0:
                failures.append("%s: %s" % (preset["name"], run.stderr.strip()))
                continue
            with open(out, "rb") as f:
                data = f.read()
            samples = struct.unpack("<%df" % (len(data) // 4), data)
            top = max(abs(s) for s in samples)
            print("%s: %d voices, peak %.3f" % (preset["name"], len(preset["voices"]), top))
            if not 0.001 < top <= 1.0:
                failures.append("%s: peak %.4f" % (preset["name"], top))
    for failure in failures:
        print("FAIL:", failure)
    print("%d built-in presets" % len(presets))
    sys.exit(1 if failures or not presets else 0)


if __name__ == "__main__":
    main()
