#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The page's cost: CPU of the web process and of the app while every channel
streams at its own rate (lid and motion at 20 readings a second), the instrument page beside the table page it
replaced. Prints the two side by side and saves screenshots of the live page.

Usage: page_bench.py TONAVIRK_BINARY PAGE_DIR TABLE_DIR FEED_JS SHOT_DIR
(bench/page/run.sh passes these and runs it under Xvfb.)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import json

from tonavirk_testbed import processes
from tonavirk_testbed.catalogue import catalogue
from tonavirk_testbed.session import app_folder, fresh_home, inject_before_body, screenshot, stop

WARM_UP = 10.0
MEASURE = 20.0
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            total += processes.cpu_ticks(pid)
        except OSError:
            pass
    return total


def layout(root, binary, page, feed):
    app = os.path.join(root, "app")
    with open(feed) as f:
        # The feed takes its channels from the app's catalogue, served beside it.
        web = app_folder(app, [binary], page, {"bench_feed.js": f.read(),
                                               "bench_catalogue.json": json.dumps(catalogue(binary))})
    inject_before_body(os.path.join(web, "index.html"), '<script src="bench_feed.js"></script>\n')
    return os.path.join(app, os.path.basename(binary))


def measure(name, binary, page, feed, shots, size=None):
    root = tempfile.mkdtemp(prefix="tonavirk-page-bench-")
    try:
        app_binary = layout(root, binary, page, feed)
        env = fresh_home(root, runtime=False)
        if size:
            os.makedirs(os.path.join(env["XDG_STATE_HOME"], "tonavirk"))
            with open(os.path.join(env["XDG_STATE_HOME"], "tonavirk", "windows"), "w") as f:
                f.write("[Main]\nwidth=%d\nheight=%d\nmaximized=false\n" % size)
        app = subprocess.Popen([app_binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(WARM_UP)
            web = processes.descendants_named(app.pid, "WebKitWebProc")
            before = (cpu_ticks([app.pid]), cpu_ticks(web), time.monotonic())
            time.sleep(MEASURE)
            after = (cpu_ticks([app.pid]), cpu_ticks(web), time.monotonic())
            for shot in shots:
                screenshot(shot)
        finally:
            stop(app)
        seconds = after[2] - before[2]

        def percent(i):
            return 100.0 * (after[i] - before[i]) / TICKS / seconds
        return {"name": name, "app": percent(0), "web": percent(1), "webProcesses": len(web)}
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main(argv):
    if len(argv) != 6:
        print(__doc__)
        return 2
    binary, page, table, feed, shot_dir = argv[1:]
    # Alternating runs, so that a machine that gets busier or quieter weighs on both alike.
    runs = {"table": [], "page": []}
    for order in (("table", "page"), ("page", "table")):
        for which in order:
            shots = [os.path.join(shot_dir, "page-live.png")] if which == "page" and not runs["page"] else []
            runs[which].append(measure(which, binary, page if which == "page" else table, feed, shots))

    def mean(rs, key):
        return sum(r[key] for r in rs) / len(rs)
    results = [{"name": name, "web": mean(runs[which], "web"), "app": mean(runs[which], "app"),
                "each": ["%.0f/%.0f" % (r["web"], r["app"]) for r in runs[which]]}
               for name, which in (("table page (before)", "table"), ("instrument page", "page"))]
    # The same page in a smaller window, for the screenshot only.
    measure("instrument page, 1024 x 700", binary, page, feed, [os.path.join(shot_dir, "page-small.png")],
            size=(1024, 700))
    print("Every channel streaming at its own rate (lid and motion 20 a second); "
          "CPU over %.0f s after %.0f s of warm-up, mean of two runs each" % (MEASURE, WARM_UP))
    print("%-24s %16s %12s   %s" % ("", "web process", "app", "each run (web/app %)"))
    for r in results:
        print("%-24s %15.1f%% %11.1f%%   %s" % (r["name"], r["web"], r["app"], ", ".join(r["each"])))
    old, new = results

    def ratio(a, b):
        return ("%.2f x" % (a / b)) if b > 0 else "n/a"
    print("%-24s %16s %12s" % ("instrument / table", ratio(new["web"], old["web"]), ratio(new["app"], old["app"])))
    print("Screenshots: %s, %s" % (os.path.join(shot_dir, "page-live.png"), os.path.join(shot_dir, "page-small.png")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
