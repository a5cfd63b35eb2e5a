#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The native sound against the page's, offline: the same preset and readings.

The page side is the page's own code (web/ui/audio.js's Voice and SoundEngine, the lib
modules) rendering into WebKit's OfflineAudioContext in a real web view; the native side is
Synth through sound_render. Both are cut into 50 ms windows and compared by level (RMS) and
by spectrum (energy in octave bands, and the spectral centroid). Noise and scattered hits
are random on both sides, so only their statistics can agree.
Run under Xvfb: sound_compare.py WEB_DIR SOUND_RENDER [--keep DIR]
"""

import base64
import cmath
import functools
import http.server
import json
import math
import os
import struct
import subprocess
import sys
import tempfile
import threading

import gi
gi.require_version("Gtk", "4.0")
gi.require_version("WebKit", "6.0")
from gi.repository import GLib, Gtk, WebKit  # noqa: E402

RATE = 48000
WINDOW = RATE // 20          # 50 ms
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
    door = sweep("mac.lid", [(0, 20), (0.8, 70), (1.6, 70), (2.4, 40), (3.0, 40)], 3.0)
    return [
        {"preset": "Tilt melody", "readings": sorted(tilt), "seconds": 3.0,
         "level_db": 1.0, "band_db": 1.5, "centroid": 0.05},
        {"preset": "Creaking door", "readings": door, "seconds": 3.0,
         "level_db": 4.0, "band_db": 3.0, "centroid": 0.25},
    ]


def fft(x):
    n = len(x)
    if n == 1:
        return list(x)
    even = fft(x[0::2])
    odd = fft(x[1::2])
    out = [0j] * n
    for k in range(n // 2):
        t = cmath.exp(-2j * math.pi * k / n) * odd[k]
        out[k] = even[k] + t
        out[k + n // 2] = even[k] - t
    return out


def analyse(samples):
    """Per 50 ms window: RMS in dBFS; over all: energy per octave band, and the centroid."""
    levels = []
    for start in range(0, len(samples) - WINDOW + 1, WINDOW):
        part = samples[start:start + WINDOW]
        rms = math.sqrt(sum(s * s for s in part) / WINDOW)
        levels.append(20 * math.log10(max(rms, 1e-9)))
    size = 2048
    hann = [0.5 - 0.5 * math.cos(2 * math.pi * i / size) for i in range(size)]
    power = [0.0] * (size // 2)
    for start in range(0, len(samples) - size + 1, size // 2):
        spectrum = fft([s * w for s, w in zip(samples[start:start + size], hann)])
        for k in range(size // 2):
            power[k] += abs(spectrum[k]) ** 2
    total = sum(power) or 1e-30
    edges = [31.25 * 2 ** i for i in range(11)]  # 31 Hz .. 32 kHz
    bands = []
    for low, high in zip(edges, edges[1:]):
        e = sum(p for k, p in enumerate(power) if low <= k * RATE / size < high)
        bands.append(e / total)
    centroid = sum(k * RATE / size * p for k, p in enumerate(power)) / total
    return levels, bands, centroid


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
            self.compare(case, json.loads(text))
            GLib.idle_add(self.next_case)
        self.view.call_async_javascript_function(body, -1, None, None, None, None, done)
        return False

    def native(self, case, voices, folder):
        with open(os.path.join(folder, "voices.json"), "w") as f:
            json.dump(voices, f)
        with open(os.path.join(folder, "readings.txt"), "w") as f:
            for t, channel, value in case["readings"]:
                f.write("%r %s %r\n" % (t, channel, value))
        out = os.path.join(folder, "native.f32")
        subprocess.run([self.render, os.path.join(folder, "voices.json"), os.path.join(folder, "readings.txt"),
                        str(case["seconds"]), str(RATE), out], check=True, timeout=60)
        with open(out, "rb") as f:
            data = f.read()
        return list(struct.unpack("<%df" % (len(data) // 4), data))

    def compare(self, case, page):
        name = case["preset"]
        raw = base64.b64decode(page["audio"])
        web = list(struct.unpack("<%df" % (len(raw) // 4), raw))
        with tempfile.TemporaryDirectory() as scratch:
            folder = self.keep or scratch
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "page-%s.f32" % name.replace(" ", "_")), "wb") as f:
                f.write(raw)
            own = self.native(case, page["voices"], folder)
        web_levels, web_bands, web_centroid = analyse(web)
        own_levels, own_bands, own_centroid = analyse(own)
        diffs = [o - w for o, w in zip(own_levels, web_levels) if max(o, w) > -50]
        worst = max((abs(d) for d in diffs), default=0)
        mean = sum(diffs) / len(diffs) if diffs else 0
        print("%s: level per 50 ms window, native - page: mean %+.2f dB, worst %.2f dB (tolerance %.1f) over %d windows"
              % (name, mean, worst, case["level_db"], len(diffs)))
        print("  page  levels: " + " ".join("%.0f" % x for x in web_levels))
        print("  native levels: " + " ".join("%.0f" % x for x in own_levels))
        if worst > case["level_db"]:
            self.failures.append("%s: a window's level differs by %.2f dB" % (name, worst))
        band_worst = 0
        for i, (o, w) in enumerate(zip(own_bands, web_bands)):
            if max(o, w) < 0.01:
                continue
            d = 10 * math.log10(max(o, 1e-12) / max(w, 1e-12))
            band_worst = max(band_worst, abs(d))
            print("  octave from %5.0f Hz: page %5.1f %%, native %5.1f %% (%+.2f dB)" % (31.25 * 2 ** i, 100 * w,
                                                                                     100 * o, d))
        ratio = own_centroid / web_centroid
        print("  worst band %.2f dB (tolerance %.1f); centroid page %.0f Hz, native %.0f Hz (ratio %.3f, tolerance %.2f)"
              % (band_worst, case["band_db"], web_centroid, own_centroid, ratio, case["centroid"]))
        if band_worst > case["band_db"]:
            self.failures.append("%s: an octave band's share differs by %.2f dB" % (name, band_worst))
        if abs(ratio - 1) > case["centroid"]:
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
