#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Faults on the simulated laptop, in the running app. Started by run.sh.

Usage: run.sh faults.py CASE BIN_DIR
Each case starts the real app on the simulated laptop, waits for every channel,
breaks one thing, and checks that the app keeps running, that the other channels
keep streaming, that what the page is told is right, and that no descriptor or
thread is left behind.
"""

import os
import signal
import sys
import time

from harness import (CATALOGUE, MOTION, bad_payloads, channels_seen, helper_processes, http_get, payloads,
                     run_cases, socket_files)
from tonavirk_testbed.checks import Failure, check, eventually

STOPPED = "The motion tool stopped."


def case_streaming(sim):
    """Every channel of the catalogue reaches the page, and motion comes on."""
    sim.wait_streaming(CATALOGUE)
    if sim.motion_ready:
        on = sim.motion(True)
        check(on[0]["channels"], "the status \"on\" carries no channels: %r" % on[0])
        sim.wait_streaming([c["id"] for c in on[0]["channels"]], since=sim.collector.mark())
        sim.motion(False)
    else:
        print("no private mount namespace: motion not tried", file=sys.stderr)
    check(not bad_payloads(sim.collector.since(0)), "payloads break the page contract")


def motion_on(sim):
    """Motion on and its channels streaming; returns their ids."""
    mark = sim.collector.mark()
    on = sim.motion(True)
    ids = [c["id"] for c in on[0]["channels"]]
    sim.wait_streaming(ids, since=mark, message="motion came on but its channels never streamed")
    return ids


def quiet_window(sim, seconds=1.5):
    """What the page saw once the readings already pending at this moment have been delivered."""
    time.sleep(0.5)  # ten delivery ticks
    return sim.window(seconds)


def case_motion_killed(sim):
    """The motion tool killed mid-stream: the page is told once, motion channels stop, the
    socket file goes, the others stream on, and motion comes on again."""
    sim.require_motion()
    baseline = sim.settle()
    ids = motion_on(sim)
    tools = [pid for pid, name, _ in helper_processes() if name == "tonavirk-motion"]
    check(len(tools) == 1, "not one motion tool running: %r" % helper_processes())
    killed = sim.collector.mark()
    os.kill(tools[0], signal.SIGKILL)
    sim.collector.wait(lambda r: [p for p in payloads(r, "motion") if p.get("message") == STOPPED], 30,
                       "the page was never told the motion tool stopped", killed)
    quiet = quiet_window(sim)
    check(not set(ids) & set(channels_seen(quiet)),
          "motion channels still stream after the tool died: %r" % sorted(set(ids) & set(channels_seen(quiet))))
    sim.wait_streaming(CATALOGUE, since=sim.collector.mark(), message="other channels stopped with the tool")
    told = payloads(sim.collector.since(killed), "motion")
    check(told == [{"type": "motion", "status": "error", "message": STOPPED}],
          "the page was told %r, not the motion tool's end once" % told)
    check(not socket_files(), "socket file left behind: %r" % socket_files())
    # Reaped too: a zombie would still be listed here.
    check(not helper_processes(), "the killed tool is still there: %r" % helper_processes())

    motion_on(sim)
    sim.motion(False)
    sim.wait_helpers_gone()
    sim.wait_resources(baseline)


def case_motion_cycles(sim):
    """500 motion start/stop pairs back to back, then paced ones that reach "on" or are cut
    off on the way: nothing left running, no socket file, resources back; motion works."""
    sim.require_motion()
    baseline = sim.settle()
    mark = sim.collector.mark()
    started = time.monotonic()
    sim.collector.send({"cycles": 500})
    # Page messages are handled in order: this answer comes once the app is through the cycles.
    sim.collector.send({"post": {"type": "describe"}})
    sim.collector.wait(lambda r: payloads(r, "describe"), 180, "the app never got through the cycles", mark)
    print("cycles: 500 handled in %.1f s" % (time.monotonic() - started), file=sys.stderr)
    # Paced: some stops land while pkexec is asking polkit, some once the tool streams.
    for delay in (0, 0.05, 0.1, 0.2, 0.3, None, 0.02, None, 0.15, None):
        if delay is None:
            motion_on(sim)
        else:
            sim.collector.send({"post": {"type": "motion", "on": True}})
            sim.collector.delivered()
            time.sleep(delay or 0)
        sim.motion(False)
    sim.collector.delivered()
    took = sim.wait_helpers_gone(timeout=120)
    print("cycles: helpers gone %.1f s after the last stop" % took, file=sys.stderr)
    told = payloads(sim.collector.since(mark), "motion")
    for p in told:
        check(p["status"] == "on" and sorted(c["id"] for c in p.get("channels", [])) == sorted(MOTION) or
              p["status"] == "error" and isinstance(p.get("message"), str) and "channels" not in p,
              "malformed motion payload: %r" % p)
    print("cycles: the page was told %d x on, %d x error %r" % (
        sum(p["status"] == "on" for p in told), sum(p["status"] == "error" for p in told),
        sorted({p.get("message") for p in told if p["status"] == "error"})), file=sys.stderr)
    sim.wait_streaming(CATALOGUE, since=sim.collector.mark(), message="channels stopped after the cycles")
    now = sim.wait_resources(baseline)
    print("cycles: baseline %r, after %r" % (baseline, now), file=sys.stderr)
    motion_on(sim)
    sim.motion(False)
    sim.wait_helpers_gone()


def flood(sim, **command):
    """Has the page flood the app; returns (reports until it was done, its figures, peak RSS)."""
    mark = sim.collector.mark()
    sim.collector.send({"flood": dict(dict(seconds=5, rate=10000), **command)})
    peak = [sim.resources()["rss"]]

    def ended():
        check(sim.alive(), "the app ended during the flood")
        peak[0] = max(peak[0], sim.resources()["rss"])
        return [r for r in sim.collector.since(mark) if "flooded" in r]

    eventually(ended, 120, "the flood never ended")
    peak = peak[0]
    during = sim.collector.since(mark)
    done = [r for r in during if "flooded" in r][0]
    print("flood: %d messages (%d MiB) in %.1f s, %.0f a second"
          % (done["flooded"], done["bytes"] >> 20, done["seconds"], done["flooded"] / done["seconds"]),
          file=sys.stderr)
    return during, done, peak


def case_page_flood(sim):
    """The page posts every shape of message, huge ones among them, as fast as it can up to
    10,000 a second: describe is answered right, once a tick, and nothing else is; streaming goes on,
    memory settles back, nothing is left behind."""
    baseline = sim.settle()
    initial = payloads(sim.collector.since(0), "describe")[0]
    before = sim.resources()["rss"]

    # Every shape in turn, 100 KiB ones included. The page's own thread is busy posting,
    # so what the app sends back reaches it once the flood is over.
    mark = sim.collector.mark()
    _, done, peak = flood(sim)
    # Describes are answered at most once a tick, the rest merged into the next answer:
    # the page hears at least one answer, sent after its last describe.
    sim.collector.wait(lambda r: len(payloads(r, "describe")) >= min(1, done["describes"]), 120,
                       "no describe answer after the flood", mark)
    sim.wait_streaming(CATALOGUE, since=sim.collector.mark(), message="streaming did not go on after the flood")
    seen = sim.collector.since(mark)
    answers = payloads(seen, "describe")
    print("flood: %d describe answers to %d describes" % (len(answers), done["describes"]), file=sys.stderr)
    check(len(answers) <= done["describes"], "%d describe answers to %d describes" % (len(answers), done["describes"]))
    wrong = [a for a in answers if a != initial]
    check(not wrong, "%d describe answers differ from the first, e.g. %.300r" % (len(wrong), wrong[:1]))
    check(not payloads(seen, "motion"), "motion payloads in answer to the flood: %.300r" % payloads(seen, "motion"))
    check(not bad_payloads(seen), "payloads break the page contract: %.300r" % bad_payloads(seen))

    # glibc and WebKit keep some freed memory; a leak per message would be hundreds of MiB.
    settled, deadline = sim.resources()["rss"], time.monotonic() + 30
    while settled > before + 32 * 1024 and time.monotonic() < deadline:
        time.sleep(0.5)
        settled = sim.resources()["rss"]
    print("flood: RSS %d KiB before, %d KiB at most during, %d KiB after" % (before, peak, settled),
          file=sys.stderr)
    check(settled <= before + 32 * 1024, "RSS did not settle: %d KiB before, %d KiB after" % (before, settled))
    # While the flood lasts the app holds the messages still in flight and the script heap
    # they were read into; how many are in flight depends on how busy the machine is (about
    # 100 MiB on a quiet one, 370 MiB on two loaded cores). Keeping a copy of every message
    # would take all that was posted: half of it is the bound.
    posted = done["bytes"] // 1024
    check(peak - before <= posted // 2, "RSS grew by %d KiB during the flood of %d KiB" % (peak - before, posted))

    # Mostly small messages, one huge in a hundred: the page has time to take what comes,
    # and every channel reaches it while the flood goes on.
    during, _, _ = flood(sim, seconds=3, hugeEvery=100)
    missing = set(CATALOGUE) - set(channels_seen(during))
    check(not missing, "channels missing during the flood: %r" % sorted(missing))
    sim.wait_resources(baseline)


def served(origin, status):
    """Waits until the server answers "/" with `status`: it looks at its folder at most
    once a second, so a replaced folder shows within that."""
    try:
        eventually(lambda: http_get(origin + "/")[0] == status, 10, "")
    except Failure:
        pass  # the checks that follow say what was served


def case_page_replaced(sim):
    """The page folder replaced under the running app: while it is missing the server answers
    404, the reloaded page is the new version and streaming goes on without a new start."""
    baseline = sim.settle()
    ids = motion_on(sim) if sim.motion_ready else []
    # The same processes (pid and name); their run state changes as they work.
    tools = [(pid, name) for pid, name, _ in helper_processes()]
    with_motion = sim.lasting()
    origin = sim.collector.since(0)[-1]["origin"]
    web = os.path.join(sim.folder, "web")

    os.rename(web, web + ".1")
    served(origin, 404)
    for path in ("/", "/index.html", "/probe.js"):
        status, headers, body = http_get(origin + path)
        check((status, headers.get("Content-Type"), body) == (404, "text/plain", b"Not found"),
              "GET %s without the folder: %r %r %r" % (path, status, headers, body))
    sim.wait_streaming(CATALOGUE, since=sim.collector.mark(), message="streaming stopped without the folder")

    sim.install_page(2)
    served(origin, 200)
    mark = sim.collector.mark()
    sim.collector.send({"reload": True})
    initial = payloads(sim.collector.since(0), "describe")[0]
    sim.collector.wait(lambda r: payloads([x for x in r if x.get("version") == 2], "describe"), 60,
                       "version 2 never reported a describe answer", mark)
    v2 = [r for r in sim.collector.since(mark) if r.get("version") == 2]
    check(payloads(v2, "describe")[0] == initial, "version 2 got another catalogue")
    sim.wait_streaming(CATALOGUE + ids, since=mark, message="version 2 does not get every channel")
    # The bridge went on as it was: motion still on (the new page never asked), the same tool;
    # the new page is only told so, once, with the channels' labels.
    told = payloads(sim.collector.since(mark), "motion")
    check([(p.get("status"), [c.get("id") for c in p.get("channels", [])]) for p in told] ==
          ([("on", ids)] if ids else []), "the reload changed motion, or did not tell it: %r" % told)
    now_tools = [(pid, name) for pid, name, _ in helper_processes()]
    check(now_tools == tools, "the tools changed: %r, then %r" % (tools, now_tools))
    now = sim.lasting()
    check(now["threads"] <= with_motion["threads"], "the new page's start made threads: %r, then %r" % (
        with_motion, now))

    # The view itself on the 404 page, then back through the menu's Reload.
    os.rename(web, web + ".2")
    served(origin, 404)
    sim.collector.send({"reload": True})
    sim.collector.delivered()
    time.sleep(1)
    quiet = sim.window(1.5)
    check(not quiet, "the page still reports: the view never went to the 404 page")
    check(sim.alive(), "the app ended on the 404 page")
    os.rename(web + ".2", web)
    served(origin, 200)
    mark = sim.collector.mark()
    sim.activate("reload")
    sim.wait_streaming(CATALOGUE + ids, since=mark, message="no streaming after reloading from the menu")
    check(all(r.get("version") == 2 for r in sim.collector.since(mark)), "not version 2 after the menu's reload")

    if ids:
        sim.motion(False)
        sim.wait_helpers_gone()
    sim.wait_resources(baseline)


CASES = {
    "streaming": case_streaming,
    "motion_killed": case_motion_killed,
    "motion_cycles": case_motion_cycles,
    "page_flood": case_page_flood,
    "page_replaced": case_page_replaced,
}


if __name__ == "__main__":
    sys.exit(run_cases(CASES, sys.argv))
