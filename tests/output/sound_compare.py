#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The native sound against the page's, offline: the same preset and readings.

The page side is the page's own code (web/ui/audio.js's Voice and SoundEngine, the lib
modules) rendering into WebKit's OfflineAudioContext in a real web view; the native side is
Synth through sound_render. Both are cut into 50 ms windows and compared by level (RMS) and
by spectrum (energy in octave bands, and the spectral centroid), as sound_render --analyse
measures them. Noise and scattered hits
are random on both sides, so only their statistics can agree.
Run under Xvfb: sound_compare.py WEB_DIR SOUND_RENDER [--keep DIR]
"""

import base64
import functools
import http.server
import json
import math
import os
import subprocess
import sys
import tempfile
import threading

import gi
gi.require_version("Gtk", "4.0")
gi.require_version("WebKit", "6.0")
from gi.repository import GLib, Gtk, WebKit  # noqa: E402

RATE = 48000
TIMEOUT_S = 60

# Renders a built-in preset with the page's own sound engine: its Voice, its bindings, its tick
# (every 50 ms, with the clocks it reads pointed at the offline context's).
HARNESS = b"""<!doctype html><meta charset="utf-8"><title>offline</title>
<script type="module">
import { SoundEngine, Voice, noiseBuffer } from "./ui/audio_offline.js";
import { BUILT_IN } from "./lib/presets.js";

window.renderOffline = async (name, readings, seconds, rate) => {
  const preset = BUILT_IN.find((p) => p.name === name);
  const c = new OfflineAudioContext(2, Math.round(seconds * rate), rate);
  const engine = Object.create(SoundEngine.prototype);
  Object.assign(engine, { context: c, voices: [], bindings: new Map(), volume: 0.6, muted: false, mic: null });
  engine.noise = noiseBuffer(c);
  engine.input = c.createGain();
  engine.master = c.createGain();
  engine.master.gain.value = engine.volume;
  engine.limiter = c.createDynamicsCompressor();
  engine.limiter.threshold.value = -10;
  engine.limiter.ratio.value = 12;
  engine.input.connect(engine.master).connect(engine.limiter).connect(c.destination);
  Object.defineProperty(document, "hidden", { configurable: true, get: () => false });
  const pageNow = performance.now;
  performance.now = () => c.currentTime * 1000;
  engine.lastTick = 0;
  engine.setPreset(preset);
  let next = 0;
  for (let k = 1; k * 0.05 < seconds; k++) {
    const at = k * 0.05;
    c.suspend(at).then(() => {
      while (next < readings.length && readings[next][0] <= at + 1e-9) {
        const [t, id, value] = readings[next++];
        engine.reading(id, value, t);
      }
      engine.tick();
      c.resume();
    });
  }
  const buffer = await c.startRendering();
  performance.now = pageNow;
  const bytes = new Uint8Array(buffer.getChannelData(0).buffer);
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return JSON.stringify({ voices: preset.voices, audio: btoa(text) });
};
window.harnessReady = true;
</script>"""


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, body, kind):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/offline.html":
            return self.reply(HARNESS, "text/html; charset=utf-8")
        if self.path == "/ui/audio_offline.js":
            # The page's sound module as it is, with its voice and buffer made reachable.
            with open(os.path.join(self.directory, "ui", "audio.js"), "rb") as f:
                body = f.read() + b"\nexport { Voice, noiseBuffer };\n"
            return self.reply(body, "text/javascript")
        return super().do_GET()


# Each case: a preset, its readings [t, channel, value] every 50 ms, seconds, and tolerances:
# level per window in dB (windows louder than -50 dBFS), octave-band shares in dB (bands
# holding at least 1 % of the energy), centroid as a ratio.
def sweep(channel, points, seconds):
    """Readings every 50 ms along straight lines between (t, value) points."""
    out = []
    k = 1
    while k * 0.05 < seconds:
        t = round(k * 0.05, 4)
        for (t0, v0), (t1, v1) in zip(points, points[1:]):
            if t0 <= t <= t1:
                out.append([t, channel, v0 + (v1 - v0) * (t - t0) / (t1 - t0)])
                break
        k += 1
    return out


def cases():
    tilt = sweep("mac.pitch", [(0, -40), (1.2, 40), (1.6, 40), (2.4, -10), (3.0, -10)], 3.0)
    tilt += sweep("mac.roll", [(0, -30), (1.5, 30), (3.0, 0)], 3.0)
    lid = sweep("mac.lid", [(0, 30), (1.0, 120), (2.0, 60)], 2.0)
    lid += sweep("mac.light", [(0, 300), (0.6, 5), (2.0, 5)], 2.0)
    drone = sweep("mac.memory", [(0, 0.2), (1.0, 0.9), (2.5, 0.9)], 2.5)
    drone += sweep("mac.cpu", [(0, 0.1), (1.5, 1.0), (2.5, 0.4)], 2.5)
    drone += sweep("mac.thermal", [(0, 0), (2.5, 0)], 2.5)
    door = sweep("mac.lid", [(0, 20), (2.2, 110), (3.0, 110)], 3.0)
    shake = sweep("mac.shake", [(0, 5), (3.4, 5), (3.45, 0.3), (4.0, 0.3)], 4.0)
    shake += sweep("mac.rotation", [(0, 200), (3.4, 200), (3.45, 10), (4.0, 10)], 4.0)
    # Tolerances: "level_db" per 50 ms window (windows above -50 dBFS) for the voices that
    # keep time, or for the mean level over the "steady" span for scattered hits; "apart" windows
    # may sound (above -60 dBFS) in one and not the other, where the page's hits start and stop
    # up to a 50 ms tick and its 120 ms look-ahead later; "band_db" for each octave band holding
    # at least "band_share" of the energy; "centroid" as a ratio.
    return [
        {"preset": "Tilt melody", "readings": sorted(tilt), "seconds": 3.0, "apart": 0,
         "level_db": 1.0, "band_db": 1.0, "band_share": 0.01, "centroid": 0.03},
        # Loud enough for the limiter to bite: -7 dBFS peaks into a -10 dB threshold.
        {"preset": "Lid theremin", "readings": sorted(lid), "seconds": 2.0, "apart": 0,
         "level_db": 1.0, "band_db": 1.0, "band_share": 0.01, "centroid": 0.03},
        # A detuned pair of sawtooths through a gliding lowpass.
        {"preset": "Machine drone", "readings": sorted(drone), "seconds": 2.5, "apart": 0,
         "level_db": 1.0, "band_db": 1.0, "band_share": 0.01, "centroid": 0.03},
        {"preset": "Creaking door", "readings": door, "seconds": 3.0, "steady": (0.4, 2.2), "apart": 6,
         "level_db": 2.0, "band_db": 2.0, "band_share": 0.01, "centroid": 0.15},
        {"preset": "Shake drums", "readings": sorted(shake), "seconds": 4.0, "steady": (0.4, 3.4), "apart": 6,
         "level_db": 3.0, "band_db": 2.5, "band_share": 0.05, "centroid": None},
    ]


def mean_db(levels):
    """The level of windows together: their mean power, in dB."""
    return 10 * math.log10(max(sum(10 ** (x / 10) for x in levels) / max(1, len(levels)), 1e-18))


class Run:
    def __init__(self, url, render, keep):
        self.url = url
        self.render = render
        self.keep = keep
        self.failures = []
        self.pending = cases()
        self.app = Gtk.Application(application_id=None)
        self.app.connect("activate", self.activate)

    def activate(self, app):
        window = Gtk.ApplicationWindow(application=app, default_width=400, default_height=300)
        self.view = WebKit.WebView()
        window.set_child(self.view)
        window.present()
        self.view.connect("load-changed", self.load_changed)
        self.view.load_uri(self.url)
        GLib.timeout_add_seconds(TIMEOUT_S, self.give_up)

    def give_up(self):
        self.failures.append("timed out")
        self.app.quit()
        return False

    def load_changed(self, view, event):
        if event == WebKit.LoadEvent.FINISHED:
            GLib.timeout_add(200, self.next_case)

    def next_case(self):
        if not self.pending:
            self.app.quit()
            return False
        case = self.pending.pop(0)
        body = "while (!window.harnessReady) await new Promise((r) => setTimeout(r, 20));\n" \
               "return await window.renderOffline(%s, %s, %s, %d);" % (
                   json.dumps(case["preset"]), json.dumps(case["readings"]), case["seconds"], RATE)

        def done(view, result):
            try:
                text = view.call_async_javascript_function_finish(result).to_string()
            except GLib.Error as error:
                self.failures.append("%s: the page's render failed: %s" % (case["preset"], error.message))
                self.app.quit()
                return
            try:
                self.compare(case, json.loads(text))
            except Exception as error:  # the run ends with it, not at the timeout
                self.failures.append("%s: %r" % (case["preset"], error))
                self.app.quit()
                return
            GLib.idle_add(self.next_case)
        self.view.call_async_javascript_function(body, -1, None, None, None, None, done)
        return False

    def native(self, case, voices, folder):
        stem = os.path.join(folder, case["preset"].replace(" ", "_"))
        with open(stem + ".json", "w") as f:
            json.dump(voices, f)
        with open(stem + ".txt", "w") as f:
            for t, channel, value in case["readings"]:
                f.write("%r %s %r\n" % (t, channel, value))
        out = stem + "-native.f32"
        subprocess.run([self.render, stem + ".json", stem + ".txt", str(case["seconds"]), str(RATE), out],
                       check=True, timeout=60)
        return out

    def analyse(self, path):
        """Level per 50 ms window, octave bands' shares from 31.25 Hz, centroid: sound_render --analyse."""
        out = json.loads(subprocess.run([self.render, "--analyse", str(RATE), path], check=True, capture_output=True,
                                        text=True, timeout=60).stdout)
        return out["levels"], out["bands"], out["centroid"]

    def compare(self, case, page):
        name = case["preset"]
        with tempfile.TemporaryDirectory() as scratch:
            folder = self.keep or scratch
            os.makedirs(folder, exist_ok=True)
            web = os.path.join(folder, "%s-page.f32" % name.replace(" ", "_"))
            with open(web, "wb") as f:
                f.write(base64.b64decode(page["audio"]))
            own = self.native(case, page["voices"], folder)
            web_levels, web_bands, web_centroid = self.analyse(web)
            own_levels, own_bands, own_centroid = self.analyse(own)
        if "steady" in case:
            # Scattered hits leave some windows empty at random: compare where the sound starts and ends.
            def span(levels):
                on = [i for i, x in enumerate(levels) if x > -60]
                return (on[0], on[-1]) if on else (-1, -1)
            own_span, web_span = span(own_levels), span(web_levels)
            apart = max(abs(own_span[0] - web_span[0]), abs(own_span[1] - web_span[1]))
            print("%s: sounds from window %d to %d in the page, %d to %d native (ends at most %d apart)"
                  % (name, web_span[0], web_span[1], own_span[0], own_span[1], case["apart"]))
        else:
            apart = sum(1 for o, w in zip(own_levels, web_levels) if (o > -60) != (w > -60))
            print("%s: %d windows sound in one and not the other (at most %d)" % (name, apart, case["apart"]))
        if apart > case["apart"]:
            self.failures.append("%s: sounds in different windows (%d)" % (name, apart))
        if "steady" in case:
            first, last = (int(round(t * 20)) for t in case["steady"])
            own_mean = mean_db(own_levels[first:last])
            web_mean = mean_db(web_levels[first:last])
            worst = abs(own_mean - web_mean)
            print("  level over %.1f-%.1f s: page %.2f dBFS, native %.2f dBFS (%+.2f dB, tolerance %.1f)"
                  % (case["steady"][0], case["steady"][1], web_mean, own_mean, own_mean - web_mean, case["level_db"]))
        else:
            diffs = [o - w for o, w in zip(own_levels, web_levels) if max(o, w) > -50]
            worst = max((abs(d) for d in diffs), default=0)
            print("  level per 50 ms window, native - page: mean %+.2f dB, worst %.2f dB (tolerance %.1f) over %d windows"
                  % (sum(diffs) / max(1, len(diffs)), worst, case["level_db"], len(diffs)))
        print("  page   levels: " + " ".join("%.0f" % x for x in web_levels))
        print("  native levels: " + " ".join("%.0f" % x for x in own_levels))
        if worst > case["level_db"]:
            self.failures.append("%s: the level differs by %.2f dB" % (name, worst))
        band_worst = 0
        for i, (o, w) in enumerate(zip(own_bands, web_bands)):
            if max(o, w) < case["band_share"]:
                continue
            d = 10 * math.log10(max(o, 1e-12) / max(w, 1e-12))
            band_worst = max(band_worst, abs(d))
            print("  octave from %5.0f Hz: page %5.1f %%, native %5.1f %% (%+.2f dB)" % (31.25 * 2 ** i, 100 * w,
                                                                                     100 * o, d))
        ratio = own_centroid / web_centroid
        print("  worst band %.2f dB (tolerance %.1f); centroid page %.0f Hz, native %.0f Hz (ratio %.3f, tolerance %s)"
              % (band_worst, case["band_db"], web_centroid, own_centroid, ratio, case["centroid"]))
        if band_worst > case["band_db"]:
            self.failures.append("%s: an octave band's share differs by %.2f dB" % (name, band_worst))
        # Scattered drums: how much of the mix the rare rattle holds varies too much from run to run.
        if case["centroid"] is not None and abs(ratio - 1) > case["centroid"]:
            self.failures.append("%s: spectral centroid ratio %.3f" % (name, ratio))


def main():
    web, render = sys.argv[1], sys.argv[2]
    keep = sys.argv[4] if len(sys.argv) > 4 and sys.argv[3] == "--keep" else None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=web))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    run = Run("http://127.0.0.1:%d/offline.html" % server.server_address[1], render, keep)
    run.app.run([])
    server.shutdown()
    for failure in run.failures:
        print("FAIL:", failure)
    sys.exit(1 if run.failures else 0)


if __name__ == "__main__":
    main()
