#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The native sound's cost beside the page's, per built-in preset, in one run.

Native: sound_bench renders each preset in 128-frame blocks with readings moving through their
ranges, and reports its thread's CPU time as a share of one core in real time. Page: the same
preset and readings rendered by the page's own sound code in WebKit's OfflineAudioContext (the
tests' sound_compare harness), timed in the page: an offline render runs flat out on one
thread, so its time over the seconds rendered is its share of a core; it also holds the page's
50 ms ticks, run on the page's thread while the render is suspended, so it is the page's sound
at most. The machine's load is printed: read the ratio, not the figures. Asserts nothing.
Run under Xvfb (tests/support/with-xvfb dbus-run-session -- ...):
  sound_cost.py BUILD_DIR [SECONDS]
"""

import functools
import http.server
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
spec = importlib.util.spec_from_file_location("sound_compare", os.path.join(ROOT, "tests", "output", "sound_compare.py"))
compare = importlib.util.module_from_spec(spec)
spec.loader.exec_module(compare)
GLib, Gtk, WebKit = compare.GLib, compare.Gtk, compare.WebKit

DUMP = """import(process.argv[1]).then(({ BUILT_IN }) =>
  console.log(JSON.stringify(BUILT_IN.map((p) => ({ name: p.name, voices: p.voices })))));"""


def readings(voices, seconds):
    """As sound_bench moves them: each channel through its range and back every 4 s, 20 a second."""
    ranges = {}
    for voice in voices:
        for p in voice["params"].values():
            if "channel" in p:
                ranges.setdefault(p["channel"], p["in"])
    out = []
    k = 0
    while k * 0.05 < seconds:
        t = round(k * 0.05, 4)
        phase = abs((t / 2) % 2.0 - 1)
        for channel, (low, high) in ranges.items():
            out.append([t, channel, low + (high - low) * phase])
        k += 1
    return out


def page_costs(presets, seconds):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                             functools.partial(compare.Handler, directory=os.path.join(ROOT, "web")))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    costs = {}
    pending = list(presets)
    app = Gtk.Application(application_id=None)

    def activate(a):
        window = Gtk.ApplicationWindow(application=a)
        view = WebKit.WebView()
        window.set_child(view)
        window.present()

        def next_preset():
            if not pending:
                a.quit()
                return
            preset = pending.pop(0)
            body = ("while (!window.harnessReady) await new Promise((r) => setTimeout(r, 20));\n"
                    "const start = performance.now();\n"
                    "await window.renderOffline(%s, %s, %s, 48000);\n"
                    "return String(performance.now() - start);") % (
                json.dumps(preset["name"]), json.dumps(readings(preset["voices"], seconds)), seconds)

            def done(v, result):
                try:
                    costs[preset["name"]] = float(v.call_async_javascript_function_finish(result).to_string())
                except GLib.Error as error:
                    print("%s: the page's render failed: %s" % (preset["name"], error.message))
                GLib.idle_add(next_preset)
            view.call_async_javascript_function(body, -1, None, None, None, None, done)

        view.connect("load-changed",
                     lambda v, e: e == WebKit.LoadEvent.FINISHED and GLib.timeout_add(200, next_preset))
        view.load_uri("http://127.0.0.1:%d/offline.html" % server.server_address[1])

    app.connect("activate", activate)
    app.run([])
    server.shutdown()
    return costs


def main():
    build = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    presets = json.loads(subprocess.run(["node", "-e", DUMP, os.path.join(ROOT, "web", "lib", "presets.js")],
                                        check=True, capture_output=True, text=True).stdout)
    with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
        json.dump(presets, f)
        f.flush()
        lines = subprocess.run([os.path.join(build, "bin", "sound_bench"), f.name, str(seconds)], check=True,
                               capture_output=True, text=True).stdout.splitlines()
    native = {name: (float(share), float(block)) for name, share, block in (line.split("\t") for line in lines)}
    page = page_costs(presets, seconds)
    load = os.getloadavg()[0]
    print("Sound cost per built-in preset, %g s of sound at 48 kHz, load %.1f (%d cores)" % (seconds, load,
                                                                                              os.cpu_count()))
    print("%-16s %16s %14s %18s %8s" % ("preset", "native % core", "µs / 128", "page (WebKit) %", "ratio"))
    for preset in presets:
        name = preset["name"]
        share, block = native.get(name, (float("nan"), float("nan")))
        web = 100 * page[name] / 1000 / seconds if name in page else float("nan")
        print("%-16s %16.2f %14.1f %18.2f %7.1fx" % (name, share, block, web, web / share if share else 0))


if __name__ == "__main__":
    main()
