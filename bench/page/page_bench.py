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

WARM_UP = 10.0
MEASURE = 20.0
TICKS = os.sysconf("SC_CLK_TCK")


def run(command):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout


def stat(pid):
    with open("/proc/%d/stat" % pid) as f:
        text = f.read()
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    return name, int(fields[1]), int(fields[11]) + int(fields[12])  # name, ppid, utime + stime


def descendants(root):
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                name, ppid, _ = stat(int(entry))
                parents[int(entry)] = (name, ppid)
            except (OSError, ValueError):
                pass
    found, frontier = [], [root]
    while frontier:
        pid = frontier.pop()
        for child, (name, ppid) in parents.items():
            if ppid == pid:
                found.append((child, name))
                frontier.append(child)
    return found


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            total += stat(pid)[2]
        except OSError:
            pass
    return total


def layout(root, binary, page, feed):
    app = os.path.join(root, "app")
    os.makedirs(app)
    shutil.copy2(binary, os.path.join(app, "tonavirk"))
    web = os.path.join(app, "web")
    shutil.copytree(page, web)
    shutil.copy2(feed, os.path.join(web, "bench_feed.js"))
    index = os.path.join(web, "index.html")
    with open(index) as f:
        html = f.read()
    with open(index, "w") as f:
        f.write(html.replace("</body>", '<script src="bench_feed.js"></script>\n</body>', 1))
    return os.path.join(app, "tonavirk")


def measure(name, binary, page, feed, shots, size=None):
    root = tempfile.mkdtemp(prefix="tonavirk-page-bench-")
    try:
        app_binary = layout(root, binary, page, feed)
        env = dict(os.environ, HOME=os.path.join(root, "home"), XDG_STATE_HOME=os.path.join(root, "state"),
                   XDG_CACHE_HOME=os.path.join(root, "cache"), XDG_CONFIG_HOME=os.path.join(root, "config"),
                   GTK_A11Y="none")
        os.makedirs(env["HOME"])
        if size:
            os.makedirs(os.path.join(root, "state", "tonavirk"))
            with open(os.path.join(root, "state", "tonavirk", "windows"), "w") as f:
                f.write("[Main]\nwidth=%d\nheight=%d\nmaximized=false\n" % size)
        app = subprocess.Popen([app_binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(WARM_UP)
            web = [pid for pid, n in descendants(app.pid) if n.startswith("WebKitWebProc")]
            before = (cpu_ticks([app.pid]), cpu_ticks(web), time.monotonic())
            time.sleep(MEASURE)
            after = (cpu_ticks([app.pid]), cpu_ticks(web), time.monotonic())
            for shot in shots:
                run(["import", "-window", "root", shot])
        finally:
            app.terminate()
            try:
                app.wait(timeout=10)
            except subprocess.TimeoutExpired:
                app.kill()
                app.wait()
        seconds = after[2] - before[2]
        percent = lambda i: 100.0 * (after[i] - before[i]) / TICKS / seconds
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
    mean = lambda rs, key: sum(r[key] for r in rs) / len(rs)
    results = [{"name": name, "web": mean(runs[which], "web"), "app": mean(runs[which], "app"),
                "each": ["%.0f/%.0f" % (r["web"], r["app"]) for r in runs[which]]}
               for name, which in (("table page (before)", "table"), ("instrument page", "page"))]
    # The same page in a smaller window, for the screenshot only.
    measure("instrument page, 1024 x 700", binary, page, feed, [os.path.join(shot_dir, "page-small.png")],
            size=(1024, 700))
    print("Every channel streaming at its own rate (lid and motion 20 a second); CPU over %.0f s after %.0f s of warm-up, mean of two runs each" % (MEASURE, WARM_UP))
    print("%-24s %16s %12s   %s" % ("", "web process", "app", "each run (web/app %)"))
    for r in results:
        print("%-24s %15.1f%% %11.1f%%   %s" % (r["name"], r["web"], r["app"], ", ".join(r["each"])))
    old, new = results
    ratio = lambda a, b: ("%.2f x" % (a / b)) if b > 0 else "n/a"
    print("%-24s %16s %12s" % ("instrument / table", ratio(new["web"], old["web"]), ratio(new["app"], old["app"])))
    print("Screenshots: %s, %s" % (os.path.join(shot_dir, "page-live.png"), os.path.join(shot_dir, "page-small.png")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
