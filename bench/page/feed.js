// SPDX-License-Identifier: GPL-3.0-or-later
// Benchmark load: hands the page the app's full channel catalogue and readings of
// every channel at its own rate (at most 20 a second), through the page's own receive function,
// as the app's bridge does on a machine that has every sensor.
"use strict";
(function () {
  let channels = [];
  let motion = [];
  let all = [];
  // A value per channel that moves within its range, with a little jitter.
  const value = (c, i, t) => {
    const [low, high] = c.range || [0, c.minSpan ? c.minSpan * 4 : 100];
    const wave = 0.5 + 0.4 * Math.sin(t * (0.3 + i * 0.07) + i);
    return low + (high - low) * Math.min(1, Math.max(0, wave + (Math.random() - 0.5) * 0.05));
  };
  function start() {
    const page = window.tonavirkNative;
    if (!page) { setTimeout(start, 50); return; }
    if (!all.length) {
      // The app's catalogue, which the bench serves beside the page.
      fetch("bench_catalogue.json").then((r) => r.json()).then((catalogue) => {
        const motionIds = new Set(catalogue.filter((e) => e.reader === "motion").map((e) => e.id));
        all = catalogue.map((e) => { const c = { ...e }; delete c.reader; return c; });
        channels = all.filter((c) => !motionIds.has(c.id));
        motion = all.filter((c) => motionIds.has(c.id));
        start();
      });
      return;
    }
    page.receive({ type: "describe", channels, motion: true });
    page.receive({ type: "motion", status: "on", channels: motion });
    // The machine's own readers stop, so that only these readings arrive.
    setTimeout(() => window.webkit.messageHandlers.tonavirk.postMessage({ type: "stop" }), 2000);
    // Each channel at its own rate, at most 20 a second, as the bridge delivers them.
    const t0 = performance.now();
    let tick = 0;
    setInterval(() => {
      const t = (performance.now() - t0) / 1000;
      tick += 1;
      const due = all.filter((c) => tick % Math.max(1, Math.round(20 / Math.min(20, c.rateHz))) === 0);
      page.receive({ type: "readings", r: due.map((c) => [c.id, value(c, all.indexOf(c), t)]) });
    }, 50);
  }
  start();
})();
