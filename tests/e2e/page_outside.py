#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The real instrument page in a plain WebKit view, without the app's native side.

Serves the built web/ folder from a loopback port of its own, loads it in a GTK 4
WebKit view that has no "tonavirk" handler, and checks that the page says it is not
inside the app, still builds itself, and handles payloads handed to its receive
function (unknown ones ignored); then the same from a second port. Run under Xvfb: page_outside.py WEB_DIR
"""

import functools
import http.server
import json
import os
import shutil
import sys
import tempfile
import threading

import gi
gi.require_version("Gtk", "4.0")
gi.require_version("WebKit", "6.0")
from gi.repository import GLib, Gtk, WebKit  # noqa: E402

TIMEOUT_S = 60


# Keeps the page's audio contexts within reach; runs before the page's modules.
WATCH = b"""<script>
window.contexts = [];
window.AudioContext = class extends window.AudioContext {
  constructor(...options) { super(...options); window.contexts.push(this); }
};
</script>
</body>"""


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path != "/":
            return super().do_GET()
        with open(os.path.join(self.directory, "index.html"), "rb") as f:
            body = f.read().replace(b"</body>", WATCH, 1)
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def serve(folder):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=folder))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


STATE = """JSON.stringify({
  state: document.getElementById("state").textContent,
  sensorsDisabled: document.getElementById("sensors").disabled,
  motionDisabled: document.getElementById("motion").disabled,
  muted: document.getElementById("mute").getAttribute("aria-pressed"),
  presets: document.getElementById("preset").options.length,
  voices: document.querySelectorAll("#voices fieldset").length,
  live: document.documentElement.dataset.live === "1",
  tiles: [...document.querySelectorAll(".tile")]
    .map((t) => [t.dataset.channel, t.querySelector(".tile-label").textContent]),
  href: location.href,
  startSound: !document.getElementById("start-sound").hidden,
  audio: window.contexts.length ? window.contexts[0].state : "none",
  hasReceive: typeof (window.tonavirkNative && window.tonavirkNative.receive) === "function",
})"""

FEED = """(() => {
  const r = window.tonavirkNative.receive;
  for (const p of [null, "readings", [1], {}, {type: "bogus", r: 1}, {type: "Describe"},
                   {type: "readings", r: "x"}]) r(p);
  r({type: "describe", channels: [{id: "mac.cpu", kind: "cpu.load", label: "CPU load", adaptive: false,
     range: [0, 1], rateHz: 2}], motion: false});
  r({type: "readings", r: [["mac.cpu", 0.25], ["mac.lid", 112]]});
  // Readings keep coming, as from the app, so the page stays live however late the look.
  setInterval(() => r({type: "readings", r: [["mac.cpu", Math.random()]]}), 200);
  return "fed";
})()"""


class Run:
    def __init__(self, url, other_url):
        self.url = url
        self.other_url = other_url
        self.failures = []
        self.loaded = []
        # The page again from another port: it depends on no fixed address.
        self.steps = [self.first_look, self.start_sound, self.feed, self.after_feed, self.load_other, self.first_look,
                      self.feed, self.after_feed]
        self.app = Gtk.Application(application_id=None)
        self.app.connect("activate", self.activate)

    def activate(self, app):
        window = Gtk.ApplicationWindow(application=app, default_width=1280, default_height=860)
        self.view = WebKit.WebView()
        window.set_child(self.view)
        window.present()
        self.view.connect("load-changed", self.load_changed)
        self.view.load_uri(self.url)
        GLib.timeout_add_seconds(TIMEOUT_S, self.give_up)

    def load_changed(self, view, event):
        # The page decides about its start button 0.6 s after it runs; the first look
        # comes later, since each script run from here counts as a gesture.
        if event == WebKit.LoadEvent.FINISHED:
            GLib.timeout_add(1500, self.next_step)

    def give_up(self):
        self.failures.append("timed out")
        self.app.quit()
        return False

    def evaluate(self, script, then):
        def done(view, result):
            try:
                then(view.evaluate_javascript_finish(result).to_string())
            except GLib.Error as error:
                self.failures.append("script failed: %s" % error.message)
                self.app.quit()
        self.view.evaluate_javascript(script, -1, None, None, None, done)

    def next_step(self):
        if not self.steps:
            self.app.quit()
            return False
        self.steps.pop(0)()
        return False

    def check(self, condition, message):
        if not condition:
            self.failures.append(message)

    def first_look(self):
        def look(text):
            s = json.loads(text)
            if s["state"] == "Connecting to the app…":  # modules not run yet
                self.steps.insert(0, self.first_look)
                GLib.timeout_add(500, self.next_step)
                return
            self.check(s["hasReceive"], "no tonavirkNative.receive")
            self.check(s["href"] in (self.url, self.other_url), "loaded %r" % s["href"])
            self.loaded.append(s["href"])
            self.check(s["state"] == "Not inside the Tonavirk app: no sensors here. "
                       "Presets, sound and the microphone still work.", "state reads %r" % s["state"])
            self.check(s["sensorsDisabled"] and s["motionDisabled"], "sensor or motion controls usable: %r" % s)
            self.check(s["muted"] == "true", "outside the app the sound is not muted: %r" % s["muted"])
            self.check(s["presets"] >= 7 and s["voices"] >= 1, "no presets or voices: %r" % s)
            self.check(s["tiles"] == [] and not s["live"], "tiles or live without the app: %r" % s)
            GLib.timeout_add(100, self.next_step)
        self.evaluate(STATE, look)

    def feed(self):
        self.evaluate(FEED, lambda result: GLib.timeout_add(100, self.next_step))

    def start_sound(self, tries=30):
        # A plain view lets sound start only from a gesture (a page kept silent may run):
        # the start button shows while the sound is not running, and a click starts it.
        # Both are read in one script; a busy machine may need a few looks to settle.
        def shown(text):
            s = json.loads(text)
            settled = s["startSound"] == (s["audio"] != "running")
            if not settled and tries > 1:
                GLib.timeout_add(300, lambda: self.start_sound(tries - 1))
                return
            print("sound at the first look: %s, start button %s"
                  % (s["audio"], "shown" if s["startSound"] else "hidden"))
            self.check(s["audio"] in ("running", "suspended", "interrupted"), "audio context %r" % s["audio"])
            self.check(settled, "start button shown %r while the sound is %r" % (s["startSound"], s["audio"]))
            if not s["startSound"]:
                GLib.timeout_add(100, self.next_step)
                return
            self.evaluate('document.getElementById("start-sound").click(), "clicked"',
                          lambda _: GLib.timeout_add(1500, self.started))
        self.evaluate(STATE, shown)
        return False

    def started(self):
        def look(text):
            s = json.loads(text)
            self.check(not s["startSound"] and s["audio"] == "running", "after the click: %r" % s)
            GLib.timeout_add(100, self.next_step)
        self.evaluate(STATE, look)
        return False

    def load_other(self):
        self.view.load_uri(self.other_url)

    def after_feed(self, tries=30):
        # The live mark follows on the page's own half-second timer: look until it shows.
        def look(text):
            s = json.loads(text)
            if not s["live"] and tries > 1:
                GLib.timeout_add(300, lambda: self.after_feed(tries - 1))
                return
            self.check(s["tiles"] == [["mac.cpu", "CPU load"], ["mac.lid", "mac.lid"]],
                       "tiles after the payloads: %r" % s["tiles"])
            self.check(s["state"] == "2 channels · sensors stopped" or s["state"] == "2 channels",
                       "state after describe: %r" % s["state"])
            self.check(s["live"], "readings did not mark the page live")
            GLib.timeout_add(100, self.next_step)
        self.evaluate(STATE, look)
        return False


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    # WebKit's caches and storage go to a folder of the test's own.
    home = tempfile.mkdtemp(prefix="tonavirk-outside-")
    for name in ("XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"):
        os.environ[name] = os.path.join(home, name.lower())
    server, other = serve(argv[1]), serve(argv[1])
    try:
        run = Run("http://127.0.0.1:%d/" % server.server_address[1], "http://127.0.0.1:%d/" % other.server_address[1])
        run.app.run([])
        if run.loaded != [run.url, run.other_url]:
            run.failures.append("the page was looked at from %r" % run.loaded)
    finally:
        server.shutdown()
        other.shutdown()
        shutil.rmtree(home, ignore_errors=True)
    for failure in run.failures:
        print("FAIL (page outside the app): %s" % failure)
    return 1 if run.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
