#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The app's cost while streaming every channel and motion, on the simulated laptop.

Started by bench/app/sim_cost.sh inside tests/sim/run.sh (a private mount namespace,
Xvfb, umockdev-wrapper). Three copies of the real app run side by side on one
simulated laptop, each with its own home and no session bus:
  idle        an empty page that never starts the readers
  readers     a page that starts the readers and draws nothing; no motion
  stream      the same page, with motion switched on
  instrument  the real instrument page, with motion switched on
  before      (with --before PATH) the same, the app an earlier build (--before-web DIR: and its page)
CPU time (utime+stime, and the threads' run time) and memory of each app process and
of its WebKit processes are taken over the same window. Prints figures and the
streaming rows' extra over idle; asserts nothing.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import appbench  # beside this script
from tonavirk_testbed import processes
from tonavirk_testbed.laptop import Laptop
from tonavirk_testbed.session import app_folder, fresh_home, inject_before_body, stop

MOTION_ON = ('<script>window.webkit.messageHandlers.tonavirk.postMessage({type: "motion", on: true});'
             '</script>')
# The instrument page's own Motion switch, once its first describe has arrived.
CLICK_MOTION = ('<script>setTimeout(() => document.getElementById("motion").click(), 3000);</script>')


def page(work, name, source, tag, collector):
    folder = os.path.join(work, name)
    web = app_folder(folder, [], source, {
        "bench-config.js": 'window.benchConfig = {"collector": "%s", "name": "%s"};\n' % (collector.url, name)})
    if tag:
        inject_before_body(os.path.join(web, "index.html"), tag)
    return folder


def env_for(work, name):
    return fresh_home(os.path.join(work, name, "user"), session_bus=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bin_dir")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--warmup", type=float, default=10)
    parser.add_argument("--before", help="an earlier tonavirk binary, on the instrument page beside the current one")
    parser.add_argument("--before-web", help="the earlier build's page folder (default: today's page)")
    args = parser.parse_args()
    print(appbench.machine_line())

    work = tempfile.mkdtemp(prefix="sim-cost-", dir=os.environ.get("SIMULATE_WORK"))
    laptop = Laptop(os.environ.get("SIM_PRIVATE_MOUNTS") == "1")
    if not laptop.motion_ready:
        print("no private mount namespace: motion cannot start, the rows stream without it")
    collector = appbench.Collector()
    pages = appbench.PAGES
    rows = [("idle", page(work, "idle", os.path.join(pages, "idle"), None, collector)),
            ("readers", page(work, "readers", os.path.join(pages, "stream"), None, collector)),
            ("stream", page(work, "stream", os.path.join(pages, "stream"), MOTION_ON, collector)),
            ("instrument", page(work, "instrument", os.path.join(args.bin_dir, "web"), CLICK_MOTION, collector))]
    if args.before:
        rows.append(("before", page(work, "before", args.before_web or os.path.join(args.bin_dir, "web"), CLICK_MOTION,
                                    collector)))

    laptop.start_moving()
    procs = {}
    try:
        for name, folder in rows:
            for binary in ("tonavirk", "tonavirk-motion"):
                shutil.copy2(os.path.join(args.bin_dir, binary), folder)
            if name == "before":
                shutil.copy2(os.path.abspath(args.before), os.path.join(folder, "tonavirk"))
            named = os.path.join(folder, "tonavirk-" + name[:6])  # tells the processes apart
            os.rename(os.path.join(folder, "tonavirk"), named)
            log = open(os.path.join(work, name + ".log"), "w")
            procs[name] = subprocess.Popen([named], env=env_for(work, name), stdout=log, stderr=subprocess.STDOUT,
                                           start_new_session=True)
        if collector.wait("stream/ready", 60) is None:
            sys.exit("the stream page never started (logs in %s)" % work)
        time.sleep(args.warmup)

        def snapshot():
            return appbench.cpu_snapshot({name: proc.pid for name, proc in procs.items()})

        def threads():
            return {name: appbench.thread_times(proc.pid) for name, proc in procs.items()}

        def web_threads():
            # The instrument rows' web processes: drawing, script and sound each have threads of their own.
            found = {}
            for name in ("instrument", "before"):
                if name in procs:
                    for child in processes.descendants(procs[name].pid):
                        if processes.comm(child).startswith("WebKitWebProces"):
                            found[name] = appbench.thread_times(child)
            return found

        before, t0, threads_before, web_before = snapshot(), time.monotonic(), threads(), web_threads()
        time.sleep(args.seconds)
        after, elapsed, threads_after, web_after = snapshot(), time.monotonic() - t0, threads(), web_threads()
        usage = appbench.cpu_usage(before, after, elapsed)
        memory = appbench.memory_by_group(after)
    finally:
        laptop.stopping.set()
        for proc in procs.values():
            proc.terminate()
        for proc in procs.values():
            stop(proc)
        laptop.close()
        collector.server.close()
        shutil.rmtree(work, ignore_errors=True)

    print("\nOn the simulated laptop: every channel streaming, and motion")
    print("CPU in %% of one core over %.0f s, all rows at once after %.0f s of warm-up" % (elapsed, args.warmup))
    print("  %-10s %-21s %11s %11s %9s %9s" % ("", "process", "utime+stime", "run time", "RSS MiB", "PSS MiB"))
    for name, _ in rows:
        for group in appbench.GROUPS:
            if (name, group) in usage:
                u, m = usage[(name, group)], memory[(name, group)]
                print("  %-10s %-21s %10.3f%% %10.3f%% %9.1f %9.1f"
                      % (name, group, u[0], u[1], m[0] / 1024, m[1] / 1024))
    idle = usage.get(("idle", "app"), [0.0, 0.0])
    for name in ("readers", "stream", "instrument"):
        app = usage.get((name, "app"), [0.0, 0.0])
        print("  %-10s app process over idle: %+.3f%% utime+stime, %+.3f%% run time%s"
              % (name, app[0] - idle[0], app[1] - idle[1],
                 "   (target: <= 0.3% with a page that draws nothing)" if name == "stream" else ""))
    if args.before:
        for group in ("app", "WebKitWebProcess"):
            now, old = usage.get(("instrument", group), [0.0, 0.0]), usage.get(("before", group), [0.0, 0.0])
            print("  instrument page, %-16s now / earlier build: %.2fx utime+stime, %.2fx run time"
                  % (group, now[0] / max(old[0], 1e-9), now[1] / max(old[1], 1e-9)))
    print("  threads of the app process, run time and wakeups (timeslices) a second:")
    for name, _ in rows:
        print("    %-10s %s" % (name, appbench.thread_summary(threads_before[name], threads_after[name], elapsed)))
    print("  threads of the instrument rows' web process, run time and wakeups a second:")
    for name in web_after:
        print("    %-10s %s" % (name, appbench.thread_summary(web_before.get(name, {}), web_after[name], elapsed)))


if __name__ == "__main__":
    main()
