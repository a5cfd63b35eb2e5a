// SPDX-License-Identifier: GPL-3.0-or-later
// Added after the page's own scripts for the launch benchmark. Records the time
// of every frame from here on, the load event, and when the content to show is
// there: the first readings payload in the app, the load event in the bare view
// (it has no native side to send any). Reports once the frame that shows that
// content has come, and in the bare view one frame more.
// With benchConfig.readyOnly (the cost benchmark) it only reports "ready" when
// the first readings payload has gone through the page's receive.
/* global benchConfig -- set by bench-config.js, which the bench loads first */
(function () {
  "use strict";
  const now = () => performance.timeOrigin + performance.now();
  const report = { nav: performance.timeOrigin, script: now(), load: 0, ready: 0, frames: [] };
  let sent = false;

  function post(what, body) {
    fetch(benchConfig.collector + "/" + benchConfig.name + "/" + what,
          { method: "POST", mode: "no-cors", body: JSON.stringify(body) });
  }

  function ready() {
    if (report.ready) return;
    report.ready = now();
    if (benchConfig.readyOnly) post("ready", {});
  }
  window.addEventListener("load", () => {
    report.load = now();
    if (benchConfig.peer) ready();
  });

  function frame() {
    if (sent) return;
    report.frames.push(now());
    const shown = report.ready ? report.frames.filter((t) => t >= report.ready).length : 0;
    if (report.load && shown >= (benchConfig.peer ? 2 : 1)) {
      sent = true;
      post("launch", report);
      return;
    }
    requestAnimationFrame(frame);
  }
  if (!benchConfig.readyOnly) requestAnimationFrame(frame);

  if (benchConfig.peer) return;
  // The page may define its receiver before or after this script runs.
  function wrap(native) {
    if (!native || typeof native.receive !== "function" || native.receive.benchWrapped) return;
    const receive = native.receive;
    native.receive = function (payload) {
      const result = receive.apply(this, arguments);
      if (payload && payload.type === "readings") ready();
      return result;
    };
    native.receive.benchWrapped = true;
  }
  let current = window.tonavirkNative;
  wrap(current);
  Object.defineProperty(window, "tonavirkNative", {
    configurable: true,
    get() { wrap(current); return current; },
    set(value) { current = value; wrap(current); },
  });
})();
