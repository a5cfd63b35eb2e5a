#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The real page under axe-core, in a real WebKit view, in the dark and the light scheme.

Serves the built web/ folder from a loopback port of its own, loads it in a GTK 4 WebKit
view, feeds it channels and readings as the app would (so cards, plots and the mapping
editor are drawn), opens a mapping and the keys panel, then runs axe-core (from this
folder's node_modules, `npm ci`) in each scheme. Any violation fails, with its nodes.
Run under Xvfb: page_axe.py WEB_DIR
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

HERE = os.path.dirname(os.path.abspath(__file__))
AXE = os.path.join(HERE, "node_modules", "axe-core", "axe.min.js")
TIMEOUT_S = 90
SKIP = 77

FEED = """(() => {
  const r = window.tonavirkNative.receive;
  r({type: "describe", motion: false, channels: [
    {id: "mac.cpu", kind: "cpu.load", label: "CPU load", adaptive: false, range: [0, 1], rateHz: 2},
    {id: "mac.memory", kind: "memory.pressure", label: "Memory in use", adaptive: false, range: [0, 1], rateHz: 2},
    {id: "mac.thermal", kind: "thermal", label: "Heat (thermal state)", adaptive: false, range: [0, 1], rateHz: 1},
    {id: "mac.lid", kind: "lid.angle", label: "Lid angle", unit: "°", adaptive: true, range: [0, 180], minSpan: 20,
     rateHz: 20}]});
  let t = 0;
  setInterval(() => { t += 1; r({type: "readings", r: [["mac.cpu", 0.3 + 0.2 * Math.sin(t / 5)],
    ["mac.memory", 0.2], ["mac.thermal", 0], ["mac.lid", 100 + t % 20]]}); }, 100);
  return "fed";
})()"""

# A mapping open and the keys panel shown, so their states and colours are checked too.
OPEN = """(() => {
  const summary = document.querySelector("#voices summary");
  if (summary) summary.click();
  document.getElementById("help-button").click();
  return JSON.stringify({mapping: !!summary, help: !document.getElementById("help").hidden});
})()"""

RUN = """const result = await axe.run(document, {resultTypes: ["violations"]});
return JSON.stringify({
  dark: matchMedia("(prefers-color-scheme: dark)").matches,
  rules: result.passes.length,
  violations: result.violations.map((v) => ({id: v.id, impact: v.impact, help: v.help,
    nodes: v.nodes.map((n) => n.target.join(" ") + ": " + n.failureSummary)})),
});"""


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class Run:
    def __init__(self, url, axe_source):
        self.url = url
        self.axe_source = axe_source
        self.failures = []
        self.schemes = [True, False]
        self.app = Gtk.Application(application_id=None)
        self.app.connect("activate", self.activate)

    def activate(self, app):
        window = Gtk.ApplicationWindow(application=app, default_width=1280, default_height=860)
        self.view = WebKit.WebView()
        window.set_child(self.view)
        window.present()
        self.view.connect("load-changed", self.loaded)
        self.view.load_uri(self.url)
        GLib.timeout_add_seconds(TIMEOUT_S, self.give_up)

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

    def loaded(self, view, event):
        if event == WebKit.LoadEvent.FINISHED:
            # The page's modules run after the load; the cards draw after the first readings.
            GLib.timeout_add(1500, lambda: self.evaluate(FEED, lambda _: GLib.timeout_add(1500, self.open)))

    def open(self):
        def opened(text):
            state = json.loads(text)
            if not (state["mapping"] and state["help"]):
                self.failures.append("the mapping or the keys did not open: %r" % state)
            self.evaluate(self.axe_source + "; 'axe'", lambda _: self.next_scheme())
        self.evaluate(OPEN, opened)
        return False

    def next_scheme(self):
        if not self.schemes:
            self.app.quit()
            return False
        dark = self.schemes.pop(0)
        # WebKit follows GTK's dark preference for prefers-color-scheme, as the app's style does.
        Gtk.Settings.get_default().set_property("gtk-application-prefer-dark-theme", dark)
        GLib.timeout_add(800, lambda: self.check(dark))
        return False

    def check(self, dark):
        def done(view, result):
            try:
                report = json.loads(view.call_async_javascript_function_finish(result).to_string())
            except GLib.Error as error:
                self.failures.append("axe failed: %s" % error.message)
                self.app.quit()
                return
            scheme = "dark" if dark else "light"
            print("%s scheme: %d rules pass, %d violated" % (scheme, report["rules"], len(report["violations"])))
            if report["dark"] != dark:
                self.failures.append("the page did not follow the %s scheme" % scheme)
            for v in report["violations"]:
                nodes = "\n    ".join(v["nodes"])
                what = (scheme, v["id"], v["impact"], v["help"], nodes)
                self.failures.append("%s scheme: %s (%s): %s\n    %s" % what)
            self.next_scheme()
        self.view.call_async_javascript_function(RUN, -1, None, None, None, None, done)
        return False


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    if not os.path.exists(AXE):
        print("SKIP: axe-core is not installed: npm ci --prefix %s" % HERE)
        return SKIP
    with open(AXE) as f:
        axe_source = f.read()
    home = tempfile.mkdtemp(prefix="tonavirk-axe-")
    for name in ("XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"):
        os.environ[name] = os.path.join(home, name.lower())
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=argv[1]))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        run = Run("http://127.0.0.1:%d/" % server.server_address[1], axe_source)
        run.app.run([])
    finally:
        server.shutdown()
        shutil.rmtree(home, ignore_errors=True)
    for failure in run.failures:
        print("FAIL (axe): %s" % failure)
    return 1 if run.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
