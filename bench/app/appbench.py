#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Whole-app benchmarks: launch to first readings, emit-to-page latency, and the
CPU time and memory of the app and of WebKit's processes while streaming.

Every app runs on a private Xvfb display with a fresh home folder and no session
bus (so several copies can run at once: on a shared bus the second copy would
hand over to the first). Pages report to a small collector on loopback through
no-cors fetches. Prints figures and ratios against a peer from the same run;
asserts nothing. bench/app/run.sh builds what this needs and calls it.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from tonavirk_testbed import processes
from tonavirk_testbed.collector import PostServer
from tonavirk_testbed.session import Xvfb, app_folder as lay_out, fresh_home, free_port, inject_before_body, wait_port

HERE = os.path.dirname(os.path.abspath(__file__))
PAGES = os.path.join(HERE, "pages")
ROOT = os.path.dirname(os.path.dirname(HERE))
HZ = os.sysconf("SC_CLK_TCK")
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


# ------------------------------------------------------------------ collector
class Collector:
    """Receives POST /<name>/<what> from the pages, keeps body and arrival time."""

    def __init__(self):
        self.reports = {}
        self.cond = threading.Condition()

        def answer(path, body):
            arrived = time.time()
            try:
                value = json.loads(body or b"{}")
            except ValueError:
                value = None
            with self.cond:
                self.reports[path.strip("/")] = (value, arrived)
                self.cond.notify_all()
            return 204, None

        self.server = PostServer(answer)
        self.url = self.server.url

    def wait(self, key, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while key not in self.reports:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)
            return self.reports.pop(key)


# ------------------------------------------------------------------ processes
def cpu_seconds(pid):
    """(utime + stime of the process, {thread: run time from schedstat}), in seconds."""
    ticks = processes.cpu_ticks(pid) / HZ
    runtime = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                runtime[task] = int(f.read().split()[0]) / 1e9
        except OSError:
            pass
    return ticks, runtime


def runtime_delta(before, after):
    """Run time spent between two schedstat readings; threads that ended in between are lost."""
    return sum(t - before.get(task, 0.0) for task, t in after.items())


def cpu_snapshot(rows):
    """{(row, group, pid): cpu_seconds} of each row's app process (group "app") and of its
    WebKit processes (groups "WebKitWebProcess", "WebKitNetworkProcess"); rows: {row: pid}."""
    out = {}
    for name, pid in rows.items():
        groups = {"app": [pid]}
        for child in processes.descendants(pid):
            c = processes.comm(child)
            if c.startswith("WebKitWebProces"):
                groups.setdefault("WebKitWebProcess", []).append(child)
            elif c.startswith("WebKitNetworkPr"):
                groups.setdefault("WebKitNetworkProcess", []).append(child)
        for group, pids in groups.items():
            for member in pids:
                try:
                    out[(name, group, member)] = cpu_seconds(member)
                except OSError:
                    pass
    return out


def cpu_usage(before, after, elapsed):
    """{(row, group): [utime+stime %, run time %] of one core} between two cpu_snapshot readings."""
    usage = {}
    for key, (ticks, runtime) in after.items():
        if key not in before:
            continue
        name, group, _ = key
        u = usage.setdefault((name, group), [0.0, 0.0])
        u[0] += (ticks - before[key][0]) / elapsed * 100
        u[1] += runtime_delta(before[key][1], runtime) / elapsed * 100
    return usage


def memory_by_group(snapshot):
    """{(row, group): [RSS KiB, PSS KiB]} of the processes in a cpu_snapshot reading."""
    memory = {}
    for (name, group, pid) in snapshot:
        rss, pss = processes.memory_kib(pid)
        m = memory.setdefault((name, group), [0, 0])
        m[0] += rss
        m[1] += pss
    return memory


def thread_times(pid):
    """{thread: (name, run time in s, timeslices)} from each thread's schedstat."""
    found = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                run, _, slices = f.read().split()[:3]
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                found[task] = (f.read().strip(), int(run) / 1e9, int(slices))
        except (OSError, ValueError):
            pass
    return found


def thread_summary(before, after, elapsed, main=None):
    """The busiest threads between two thread_times readings: run time % and wakeups a second.
    The thread `main` (the process's id) is called main."""
    rows = []
    for task, (name, run, slices) in after.items():
        old = before.get(task, (name, 0.0, 0))
        label = "main" if main is not None and int(task) == main else name
        rows.append((run - old[1], (slices - old[2]) / elapsed, label))
    rows.sort(reverse=True)
    return ", ".join("%s %.3f%% %.1f/s" % (n, r / elapsed * 100, w) for r, w, n in rows if r / elapsed * 100 >= 0.01)


class Machine:
    """One Xvfb display and the environment every app and peer runs in."""

    def __init__(self, work):
        self.work = work
        self.xvfb = Xvfb()
        self.display = self.xvfb.display
        self.count = 0

    def env(self):
        """A fresh home and runtime folder for one process, and no session bus."""
        self.count += 1
        env = fresh_home(os.path.join(self.work, "home%d" % self.count), session_bus=False)
        env["DISPLAY"] = self.display
        return env

    def close(self):
        self.xvfb.close()


class Process:
    def __init__(self, machine, argv, log):
        self.spawned = time.time()
        with open(log, "w") as out:
            self.popen = subprocess.Popen(argv, env=machine.env(), stdout=out, stderr=subprocess.STDOUT,
                                          start_new_session=True)
        self.pid = self.popen.pid

    def stop(self):
        if self.popen.poll() is None:
            self.popen.send_signal(signal.SIGTERM)
            try:
                self.popen.wait(5)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.pid, signal.SIGKILL)  # WebKit's helpers, if any are left
        except ProcessLookupError:
            pass
        self.popen.wait()


def app_folder(work, name, binary, page, config, hook=False):
    """binary beside web/: the app finds its page next to its own executable."""
    folder = os.path.join(work, name)
    files = {"bench-config.js": "window.benchConfig = %s;\n" % json.dumps(config)}
    if hook:
        with open(os.path.join(HERE, "launch_hook.js")) as f:
            files["launch_hook.js"] = f.read()
    web = lay_out(folder, [binary], page, files)
    if hook:
        inject_before_body(os.path.join(web, "index.html"),
                           '<script src="bench-config.js"></script><script src="launch_hook.js"></script>')
    return os.path.join(folder, os.path.basename(binary))


# ------------------------------------------------------------------ benchmarks
def bench_launch(args, machine, collector, work):
    page = os.path.join(ROOT, "web")
    app = app_folder(work, "launch-app", args.bin("tonavirk"), page,
                     {"collector": collector.url, "name": "app"}, hook=True)
    site = os.path.dirname(app_folder(work, "launch-peer", args.bin("tonavirk-serve"), page,
                                      {"collector": collector.url, "name": "peer", "peer": True},
                                      hook=True))
    port = free_port()
    server = Process(machine, [args.bin("tonavirk-serve"), os.path.join(site, "web"), str(port)],
                     os.path.join(work, "serve.log"))
    if not wait_port(port):
        sys.exit("tonavirk-serve did not come up")
    url = "http://127.0.0.1:%d/" % port
    # Per run, in ms after spawn: the frame that shows the content (readings, or
    # the loaded page in the bare view), the first frame after the load event, the
    # frame after the first one (bare view), navigation start, load event.
    runs = {"app": [], "peer": []}
    try:
        for round_ in range(args.rounds + 1):  # round 0 warms the disk cache, not counted
            order = ("app", "peer") if round_ % 2 else ("peer", "app")
            for who in order:
                argv = [app] if who == "app" else [args.bin("bare_view"), url]
                proc = Process(machine, argv, os.path.join(work, "launch-%s-%d.log" % (who, round_)))
                report = collector.wait(who + "/launch", 60)
                proc.stop()
                if report is None:
                    sys.exit("launch: no mark from the %s within 60 s (log in %s)" % (who, work))
                if not round_:
                    continue
                r = report[0]

                def ms(t):
                    return (t / 1000.0 - proc.spawned) * 1000.0
                shown = [t for t in r["frames"] if t >= r["ready"]]
                after_load = [t for t in r["frames"] if t >= r["load"]]
                runs[who].append({"shown": ms(shown[0]), "loadframe": ms(after_load[0]),
                                  "next": ms(shown[1]) if len(shown) > 1 else float("nan"),
                                  "nav": ms(r["nav"]), "load": ms(r["load"]), "ready": ms(r["ready"])})
    finally:
        server.stop()

    def med(who, key):
        return statistics.median(run[key] for run in runs[who])

    def paired(key_app, key_peer):
        return statistics.median(a[key_app] / p[key_peer] for a, p in zip(runs["app"], runs["peer"]))

    print("\nLaunch to first readings (%d rounds, alternating, fresh home each launch; medians, ms after spawn)"
          % args.rounds)
    print("  app:       the first frame after the first readings payload reached the page's receive")
    print("  bare view: the first frame after the load event, the same page files from tonavirk-serve")
    print("  %-10s %8.0f ms   runs: %s" % ("app", med("app", "shown"),
                                           " ".join("%.0f" % r["shown"] for r in runs["app"])))
    print("  %-10s %8.0f ms   runs: %s" % ("bare view", med("peer", "shown"),
                                           " ".join("%.0f" % r["shown"] for r in runs["peer"])))
    print("  app / bare view: %.2fx of the medians, %.2fx median of each round's pair   (target <= 1.1x)"
          % (med("app", "shown") / med("peer", "shown"), paired("shown", "shown")))
    print("  both to their first frame after the load event: app / bare view %.2fx (%.0f / %.0f ms)"
          % (paired("loadframe", "loadframe"), med("app", "loadframe"), med("peer", "loadframe")))
    print("  %-10s %10s %10s %10s %14s %12s" % ("", "navigation", "load", "readings", "1st frame after", "next frame"))
    for who, label in (("app", "app"), ("peer", "bare view")):
        print("  %-10s %10.0f %10.0f %10s %14.0f %12s"
              % (label, med(who, "nav"), med(who, "load"),
                 "%.0f" % med(who, "ready") if who == "app" else "-", med(who, "loadframe"),
                 "%.0f" % med(who, "next") if who == "peer" else "-"))
    print("  (readings that reach the page after its first frame show in the next one; the bare view's"
          " second frame comes %.0f ms after its first)" % (med("peer", "next") - med("peer", "shown")))


def percentile(values, p):
    ordered = sorted(values)
    rank = p / 100.0 * (len(ordered) - 1)
    low = int(rank)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (rank - low)


def bench_latency(args, machine, collector, work):
    variants = [("app", args.bin("tonavirk-appbench"))]
    if args.before_bench:
        variants.append(("before", args.before_bench))
    procs = {}
    for name, binary in variants:  # side by side, so both see the same machine
        app = app_folder(work, "latency-" + name, binary, os.path.join(PAGES, "latency"),
                         {"collector": collector.url, "name": name, "samples": args.samples})
        procs[name] = Process(machine, [app, "clock"], os.path.join(work, "latency-%s.log" % name))
    timeout = 60 + args.samples * 0.073 * 2
    results = {}
    try:
        for name, _ in variants:
            report = collector.wait(name + "/latency", timeout)
            if report is None:
                sys.exit("latency: no report from %s within %.0f s (log in %s)" % (name, timeout, work))
            results[name] = report[0]["samples"]
    finally:
        for proc in procs.values():
            proc.stop()
    # The peer: a reading that waits for a 50 ms tick at a uniform phase, delivered in no time.
    ideal50, ideal99 = 25.0, 49.5
    print("\nEmit to page latency (%d readings each, one every 73 ms; the value is the emit time on"
          " CLOCK_REALTIME, the page takes its own clock in receive)" % args.samples)
    print("  %-34s %8s %8s %8s %8s" % ("", "p50 ms", "p99 ms", "mean ms", "max ms"))
    for name, _ in variants:
        samples = results[name]
        label = "app" if name == "app" else "app built from the earlier code"
        print("  %-34s %8.1f %8.1f %8.1f %8.1f" % (label, percentile(samples, 50), percentile(samples, 99),
                                                   statistics.fmean(samples), max(samples)))
    print("  %-34s %8.1f %8.1f %8.1f %8.1f" % ("peer: waiting for the tick alone", ideal50, ideal99, 25.0, 50.0))
    samples = results["app"]
    print("  app / tick alone: p50 %.2fx, p99 %.2fx   (target p50 <= 30 ms, p99 <= 55 ms)"
          % (percentile(samples, 50) / ideal50, percentile(samples, 99) / ideal99))
    print("  mean cost over the tick's own wait: %.1f ms" % (statistics.fmean(samples) - 25.0))


COST_ROWS = [
    # name, program, argument, page, what it shows; the pages "stream" and "instrument"
    # report when they are streaming, and the measurement waits for them
    ("idle", "tonavirk", None, "idle", "the app idling with an empty page"),
    ("timer", "tonavirk-appbench", "none", "stream", "page started, no reader: the delivery timer alone"),
    ("stream", "tonavirk", None, "stream", "the app streaming to a page that draws nothing"),
    ("page", "tonavirk", None, "instrument", "the app streaming every channel it has to the instrument page"),
    ("bare", "bare_view", None, "idle", "peer: a bare web view window, empty page"),
    ("bare20", "bare_view", "--tick-ms=50", "idle", "peer: the same with a main-loop timer doing nothing every 50 ms"),
]
GROUPS = ("app", "WebKitWebProcess", "WebKitNetworkProcess")
THREAD_ROWS = ("timer", "stream", "before", "page")


def bench_cost(args, machine, collector, work):
    rows = list(COST_ROWS)
    if args.before:
        rows.insert(3, ("before", args.before, None, "stream", "the app streaming, built from the earlier code"))
        rows.insert(5, ("pgbefore", args.before, None, "instrument",
                        "the instrument page, the app built from the earlier code"))
    # The bare view reads the empty page from tonavirk-serve.
    site = os.path.dirname(app_folder(work, "cost-site", args.bin("tonavirk-serve"), os.path.join(PAGES, "idle"),
                                      {"collector": collector.url, "name": "site"}))
    port = free_port()
    procs = {"serve": Process(machine, [args.bin("tonavirk-serve"), os.path.join(site, "web"), str(port)],
                              os.path.join(work, "cost-serve.log"))}
    if not wait_port(port):
        sys.exit("tonavirk-serve did not come up")
    for name, binary, argument, page, _ in rows:
        log = os.path.join(work, "cost-%s.log" % name)
        if binary == "bare_view":
            tick = [argument.split("=")[0], argument.split("=")[1]] if argument else []
            procs[name] = Process(machine, [args.bin(binary)] + tick + ["http://127.0.0.1:%d/" % port], log)
            continue
        path = binary if os.path.isabs(binary) else args.bin(binary)
        if page == "instrument":  # the page as built, started by itself once it has the catalogue
            app = app_folder(work, "cost-" + name, path, args.bin("web"),
                             {"collector": collector.url, "name": name, "readyOnly": True}, hook=True)
        else:
            app = app_folder(work, "cost-" + name, path, os.path.join(PAGES, page),
                             {"collector": collector.url, "name": name})
        named = os.path.join(os.path.dirname(app), "tonavirk-" + name)  # tells the processes apart
        os.rename(app, named)
        procs[name] = Process(machine, [named] + ([argument] if argument else []), log)
    try:
        for name, _, _, page, _ in rows:
            if page in ("stream", "instrument") and collector.wait(name + "/ready", 60) is None:
                sys.exit("cost: %s never started its page (log in %s)" % (name, work))
        time.sleep(args.warmup)

        def snapshot():
            return cpu_snapshot({name: procs[name].pid for name, *_ in rows})

        before, t0 = snapshot(), time.monotonic()
        thread_rows = [name for name, *_ in rows if name in THREAD_ROWS]
        threads_before = {name: thread_times(procs[name].pid) for name in thread_rows}
        time.sleep(args.seconds)
        after, elapsed = snapshot(), time.monotonic() - t0
        threads_after = {name: thread_times(procs[name].pid) for name in thread_rows}
        memory = memory_by_group(after)
    finally:
        for proc in procs.values():
            proc.stop()

    usage = cpu_usage(before, after, elapsed)

    print("\nCPU and memory while streaming (%.0f s, all rows running at the same time after %.0f s of warm-up)"
          % (elapsed, args.warmup))
    print("  CPU in % of one core: utime+stime from /proc/<pid>/stat, and the threads' run time from schedstat")
    for name, _, _, _, what in rows:
        print("  %-7s %s" % (name, what))
    print("  %-7s %-21s %11s %11s %9s %9s" % ("", "process", "utime+stime", "run time", "RSS MiB", "PSS MiB"))
    for name, *_ in rows:
        for group in GROUPS:
            if (name, group) not in usage:
                continue
            u, m = usage[(name, group)], memory.get((name, group), [0, 0])
            print("  %-7s %-21s %10.3f%% %10.3f%% %9.1f %9.1f"
                  % (name, group, u[0], u[1], m[0] / 1024, m[1] / 1024))

    def app(name):
        return usage.get((name, "app"), [0.0, 0.0])

    def line(label, a, b):
        print("  %-44s %7.3f%% %7.3f%%   %5.2fx %5.2fx" % (label, a[0] - b[0], a[1] - b[1],
                                                           a[0] / max(b[0], 1e-9), a[1] / max(b[1], 1e-9)))

    print("  %-44s %8s %8s   %6s %6s" % ("the app process (utime+stime, run time)", "extra", "", "ratio", ""))
    line("stream over idle (target: extra <= 0.3%)", app("stream"), app("idle"))
    line("delivery timer alone (timer over idle)", app("timer"), app("idle"))
    line("peer: 50 ms timer in a bare view (bare20/bare)", app("bare20"), app("bare"))
    line("streaming besides the timer (stream/timer)", app("stream"), app("timer"))
    line("instrument page over idle", app("page"), app("idle"))
    if args.before:
        line("now against the earlier code (stream/before)", app("stream"), app("before"))
        line("instrument page, now against the earlier code", app("page"), app("pgbefore"))

        def web(name):
            return usage.get((name, "WebKitWebProcess"), [0.0, 0.0])
        line("  its web process, now against the earlier code", web("page"), web("pgbefore"))

    print("  threads of the app process, run time and wakeups (timeslices) a second"
          " (main: the main thread; threads the app did not name carry the process's name):")
    for name in thread_rows:
        print("    %-7s %s" % (name, thread_summary(threads_before[name], threads_after[name], elapsed,
                                                    main=procs[name].pid)))


def machine_line():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return "machine: %d cores (nproc), %s; load average at start %s" % (os.cpu_count(), model, load)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin-dir", required=True, help="the build's bin folder")
    parser.add_argument("--only", default="launch,latency,cost")
    parser.add_argument("--rounds", type=int, default=7, help="launch rounds")
    parser.add_argument("--samples", type=int, default=400, help="latency samples")
    parser.add_argument("--seconds", type=float, default=60, help="CPU measurement window")
    parser.add_argument("--warmup", type=float, default=10, help="seconds before the CPU window")
    parser.add_argument("--before", help="an earlier tonavirk binary, measured beside the current one")
    parser.add_argument("--before-bench", help="an earlier tonavirk-appbench, its latency measured beside")
    parser.add_argument("--keep", action="store_true", help="keep the work folder (logs)")
    args = parser.parse_args()
    args.bin = lambda name: os.path.join(os.path.abspath(args.bin_dir), name)
    if args.before:
        args.before = os.path.abspath(args.before)
    if args.before_bench:
        args.before_bench = os.path.abspath(args.before_bench)

    print(machine_line())
    work = tempfile.mkdtemp(prefix="tonavirk-appbench-")
    machine = Machine(work)
    collector = Collector()
    try:
        benches = {"launch": bench_launch, "latency": bench_latency, "cost": bench_cost}
        for name in args.only.split(","):
            benches[name](args, machine, collector, work)
            sys.stdout.flush()
    finally:
        machine.close()
        collector.server.close()
        if args.keep:
            print("work folder kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
