#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Soak: the app streaming on the simulated laptop for a long while, motion switched on
and off every few seconds and the page reloaded now and then. Started by run.sh.

Usage: run.sh soak.py BIN_DIR [--duration S] [--interval S] [--motion-period S]
                              [--reload-period S] [--warmup S]

Every interval it samples the app's resident memory, descriptors and threads, the motion
tools and pkexec processes alive, and WebKit's processes' memory (information only), and
checks that the page saw every catalogue channel since the last sample. It prints a table,
the least-squares slope of each series per hour and the first and last figures after the
warm-up. Exit status 0 passed, 1 failed, 2 usage. With SOAK_HOLD=SECONDS in the
environment, an app that stops answering is left running that long for a debugger.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

from harness import CATALOGUE, SimulatedApp, bad_payloads, channels_seen, payloads
from tonavirk_testbed import processes
from tonavirk_testbed.checks import Failure, check

# Descriptors and threads may end at most this far above the first sample after the
# warm-up. The app's own count is flat once motion has run once; what moves by one or two
# is GLib's worker pool (GTask, GResolver), whose idle threads end on their own.
FDS_TOLERANCE = 2
THREADS_TOLERANCE = 2
# JavaScriptCore's garbage collector in the UI process starts a collector thread and up
# to one marking helper per core when it first collects, and lets them go after idling: a
# run sees 0 or 8 of them depending on when it samples. They are counted apart (column
# "gc") and only bounded; comm holds the last 15 characters of "JSC Heap Collector Thread".
GC_THREADS = ("HeapHelper", "ollector Thread")
GC_THREADS_LIMIT = (os.cpu_count() or 1) + 1
# Resident memory fails only on gross growth: a least-squares slope after the warm-up
# above RSS_SLOPE_LIMIT together with a rise above RSS_RISE_LIMIT from first to last. The
# allocator's high-water mark and WebKit's state in the UI process step up by about 4 MiB
# at a reload and then stay; in a two-minute run one such step alone reads as several MiB
# per minute, so the slope is only believed when the memory has really gone somewhere.
# A leak of a reading payload per tick (20 a second) or of a buffer per motion cycle is
# well past both within two minutes.
RSS_SLOPE_LIMIT_MIB_PER_MIN = 6.0
RSS_RISE_LIMIT_MIB = 8.0
# How long a motion status or a reloaded page may take on a loaded shared machine.
STATUS_TIMEOUT = 30


def parse(argv):
    parser = argparse.ArgumentParser(prog="soak.py")
    parser.add_argument("bin_dir")
    parser.add_argument("--duration", type=float, default=120, help="seconds of soak, warm-up included")
    parser.add_argument("--interval", type=float, default=10, help="seconds between samples")
    parser.add_argument("--motion-period", type=float, default=4,
                        help="seconds of one motion cycle: on for half of it, off for the rest")
    parser.add_argument("--reload-period", type=float, default=30, help="seconds between page reloads")
    parser.add_argument("--warmup", type=float, default=20,
                        help="seconds after settling whose samples are shown but not judged")
    args = parser.parse_args(argv)
    if min(args.duration, args.interval, args.motion_period, args.reload_period) <= 0 or args.warmup < 0:
        parser.error("durations must be positive")
    return args


def motion_processes(sim):
    """pkexec under the app, and this run's motion tools wherever they hang (the tool's
    binary is the copy in this run's folder; other runs on the machine have their own)."""
    found = [p for p in processes.descendants(sim.app.pid) if processes.comm(p) == "pkexec"]
    found += [pid for pid, exe in processes.running_from(sim.folder)
              if os.path.basename(exe).startswith("tonavirk-motion")]
    return sorted(set(found))


def app_stacks(pid):
    """Every thread's state, signal masks and, where gdb is installed, its stack: for a stuck app."""
    lines = []
    for task in sorted(os.listdir("/proc/%d/task" % pid), key=int):
        try:
            state = processes.stat_fields(pid, task)[0]
            with open("/proc/%d/task/%s/wchan" % (pid, task)) as f:
                wchan = f.read().strip()
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                masks = " ".join(line.strip() for line in f if line.startswith(("SigPnd", "SigBlk")))
        except OSError:
            continue
        # A signal pending and blocked on a thread the collector suspends stalls it for good.
        lines.append("thread %s %s %s %s %s" % (task, name, state, wchan, masks))
    if shutil.which("gdb"):
        try:
            result = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 25"],
                                    capture_output=True, text=True, timeout=120,
                                    env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
            lines.append(result.stdout)
        except subprocess.TimeoutExpired:
            lines.append("gdb did not finish")
    return "\n".join(lines)


def webkit_rss(sim):
    return sum(processes.rss_kib(p) for p in processes.descendants_named(sim.app.pid, "WebKit"))


def slope(points):
    """Least-squares slope of (x, y) points; None with fewer than two x values."""
    n = len(points)
    if n < 2:
        return None
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    if sxx == 0:
        return None
    return sum((x - mx) * (y - my) for x, y in points) / sxx


class Soak:
    def __init__(self, sim, args):
        self.sim = sim
        self.args = args
        self.statuses = {}        # motion status -> count
        self.cycles = 0
        self.reloads = 0
        self.samples = []
        self.problems = []
        self.started = time.monotonic()

    # ------------------------------------------------------------ actions
    def motion_on(self):
        """Switches motion on and waits for its status; counts it."""
        collector = self.sim.collector
        mark = collector.mark()
        collector.send({"post": {"type": "motion", "on": True}})
        found = collector.wait(lambda r: payloads(r, "motion"), STATUS_TIMEOUT,
                               "motion switched on, and no status came", mark)
        for p in found:
            self.statuses[p["status"]] = self.statuses.get(p["status"], 0) + 1
        self.cycles += 1

    def motion_off(self):
        self.sim.collector.send({"post": {"type": "motion", "on": False}})

    def reload(self, retry=True):
        collector = self.sim.collector
        mark = collector.mark()
        collector.send({"reload": True})
        # The reloaded page posts "describe" first thing.
        try:
            collector.wait(lambda r: payloads(r, "describe"), STATUS_TIMEOUT, "", mark)
            self.reloads += 1
            return
        except Failure:
            pass
        reports = collector.since(mark)
        problem = ("t=%.0f s: the reloaded page never had its describe: %d reports since the reload, %d readings"
                   % (time.monotonic() - self.started, len(reports), sum(r.get("readings", 0) for r in reports)))
        # Is the app still answering the page at all?
        mark = collector.mark()
        collector.send({"post": {"type": "describe"}})
        try:
            collector.wait(lambda r: payloads(r, "describe"), 10, "", mark)
            problem += "; a describe posted afterwards is answered"
        except Failure:
            problem += "; a describe posted afterwards is not answered either"
        self.problems.append(problem)
        print("FAIL:", problem, file=sys.stderr)
        print(app_stacks(self.sim.app.pid), file=sys.stderr, flush=True)
        if os.environ.get("SOAK_HOLD"):
            print("held: app pid %d" % self.sim.app.pid, flush=True)
            time.sleep(float(os.environ["SOAK_HOLD"]))
        if not retry:
            raise Failure("a second reload did not bring the page back either")
        self.reload(retry=False)  # carry on with the soak if a second one works

    def wait_motion_gone(self):
        """Motion is off: waits a while for pkexec and the tool to end; returns what is left."""
        deadline = time.monotonic() + 10
        while True:
            left = motion_processes(self.sim)
            if not left or time.monotonic() > deadline:
                return left
            time.sleep(0.2)

    # ------------------------------------------------------------ sampling
    def sample(self, t, mark):
        """One row; `mark` starts its window of reports (None: the first row has none)."""
        check(self.sim.alive(), "the app has ended")
        reports = [] if mark is None else self.sim.collector.since(mark)
        missing = [] if mark is None else sorted(set(CATALOGUE) - set(channels_seen(reports)))
        bad = bad_payloads(reports)
        # Motion has just been switched off: its descriptors and threads count only once it has gone.
        motion = len(self.wait_motion_gone())
        res = self.sim.resources()
        names = processes.thread_names(self.sim.app.pid)
        gc = sum(names.get(n, 0) for n in GC_THREADS)
        row = {
            "t": t, "rss": res["rss"], "fds": res["fds"], "threads": res["threads"] - gc, "gc": gc,
            "names": names, "motion": motion, "webkit": webkit_rss(self.sim), "missing": missing,
            "bad": len(bad), "on": self.statuses.get("on", 0), "error": self.statuses.get("error", 0),
            "reloads": self.reloads, "warmup": t < self.args.warmup,
        }
        self.samples.append(row)
        print(format_row(row), flush=True)
        if missing:
            self.problems.append("t=%.0f s: channels missing from the window: %s" % (t, ", ".join(missing)))
        if bad:
            self.problems.append("t=%.0f s: %d payloads break the page contract, e.g. %r" % (t, len(bad), bad[0]))
        if gc > GC_THREADS_LIMIT:
            self.problems.append("t=%.0f s: %d garbage collector threads (limit %d)" % (t, gc, GC_THREADS_LIMIT))
        if row["motion"]:
            self.problems.append("t=%.0f s: %d motion processes still alive with motion off" % (t, row["motion"]))

    def run(self):
        sim, args = self.sim, self.args
        # Settle: streaming, motion once on and off, a reload; the first start makes lasting threads.
        sim.wait_streaming(CATALOGUE)
        if sim.motion_ready:
            self.motion_on()
            self.motion_off()
        self.reload()
        sim.wait_streaming(CATALOGUE, since=sim.collector.mark())
        self.statuses.clear()
        self.cycles = self.reloads = 0
        print(HEADER, flush=True)

        start = self.started = time.monotonic()
        self.sample(0.0, None)
        mark = sim.collector.mark()
        next_sample = args.interval
        next_reload = args.reload_period
        half = args.motion_period / 2
        while True:
            now = time.monotonic() - start
            if now >= next_sample:
                mark_next = sim.collector.mark()
                self.sample(now, mark)
                mark = mark_next
                next_sample += args.interval
                if next_sample > args.duration + 1e-6:
                    break
                continue
            if now >= next_reload:
                self.reload()
                next_reload += args.reload_period
                continue
            cycle_start = time.monotonic()
            if sim.motion_ready:
                self.motion_on()
                time.sleep(max(0.0, half - (time.monotonic() - cycle_start)))
                self.motion_off()
            time.sleep(max(0.0, min(args.motion_period - (time.monotonic() - cycle_start),
                                    next_sample - (time.monotonic() - start))))
        check(sim.alive(), "the app has ended")

    # ------------------------------------------------------------ verdict
    def report(self):
        judged = [s for s in self.samples if not s["warmup"]]
        print()
        print("motion cycles %d, statuses %s, reloads %d" % (
            self.cycles, ", ".join("%s %d" % kv for kv in sorted(self.statuses.items())) or "none",
            self.reloads))
        print("%-14s %14s %16s" % ("series", "slope per hour", "first -> last"))
        for key, unit, scale in SERIES:
            s = slope([(r["t"] / 3600, r[key] / scale) for r in judged])
            print("%-14s %14s %16s" % (
                "%s (%s)" % (key, unit), "-" if s is None else "%+.2f" % s,
                "-" if not judged else "%s -> %s" % (fmt(judged[0][key] / scale), fmt(judged[-1][key] / scale))))
        if len(judged) < 2:
            self.problems.append("fewer than two samples after the warm-up: nothing to judge")
            return
        first, last = judged[0], judged[-1]
        if last["fds"] > first["fds"] + FDS_TOLERANCE:
            self.problems.append("descriptors grew: %d -> %d" % (first["fds"], last["fds"]))
        if last["threads"] > first["threads"] + THREADS_TOLERANCE:
            grown = {n: (first["names"].get(n, 0), c) for n, c in last["names"].items()
                     if c > first["names"].get(n, 0) and n not in GC_THREADS}
            self.problems.append("threads grew: %d -> %d; by name %s" % (first["threads"], last["threads"], ", ".join(
                "%s %d -> %d" % (n, a, b) for n, (a, b) in sorted(grown.items()))))
        rss_per_min = slope([(r["t"] / 60, r["rss"] / 1024) for r in judged])
        rise = (last["rss"] - first["rss"]) / 1024
        if (len(judged) >= 3 and rss_per_min is not None and rss_per_min > RSS_SLOPE_LIMIT_MIB_PER_MIN
                and rise > RSS_RISE_LIMIT_MIB):
            self.problems.append("resident memory grows %.1f MiB per minute, %.1f MiB in all (limits %.1f, %.1f)"
                                 % (rss_per_min, rise, RSS_SLOPE_LIMIT_MIB_PER_MIN, RSS_RISE_LIMIT_MIB))
        if self.sim.motion_ready and not self.statuses.get("on"):
            self.problems.append("motion never came on")


SERIES = [("rss", "MiB", 1024), ("fds", "count", 1), ("threads", "count", 1), ("gc", "count", 1),
          ("motion", "count", 1), ("webkit", "MiB", 1024)]
HEADER = "%8s %9s %5s %8s %4s %7s %11s %5s %5s %8s  %s" % (
    "t (s)", "rss MiB", "fds", "threads", "gc", "motion", "webkit MiB", "on", "error", "reloads", "missing")


def fmt(value):
    return ("%.1f" % value) if isinstance(value, float) and not value.is_integer() else "%d" % value


def format_row(row):
    return "%8.0f %9.1f %5d %8d %4d %7d %11.1f %5d %5d %8d  %s%s" % (
        row["t"], row["rss"] / 1024, row["fds"], row["threads"], row["gc"], row["motion"], row["webkit"] / 1024,
        row["on"], row["error"], row["reloads"], ",".join(row["missing"]) or "-",
        "  (warm-up)" if row["warmup"] else "")


def main(argv):
    args = parse(argv[1:])
    with SimulatedApp(args.bin_dir) as sim:
        if not sim.motion_ready:
            print("no private mount namespace: motion not switched", file=sys.stderr)
        soak = Soak(sim, args)
        try:
            soak.run()
        except Failure as e:
            soak.problems.append(str(e))
        soak.report()
        if soak.problems:
            for problem in soak.problems:
                print("FAIL:", problem, file=sys.stderr)
            print("app log:\n" + sim.app_log(), file=sys.stderr)
            return 1
    print("ok: soak")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
