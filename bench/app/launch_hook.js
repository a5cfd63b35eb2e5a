// Added after the page's own scripts for the launch benchmark. Marks the first
// frame that shows readings (in the app), or the first frame after the page has
// loaded (in the bare view, which has no native side to send any).
(function () {
  "use strict";
  let marked = false;
  const script = performance.timeOrigin + performance.now();
  let loaded = 0;
  window.addEventListener("load", () => { loaded = performance.now(); });
  let arrived = 0;
  function mark(what) {
    if (marked) return;
    marked = true;
    arrived = performance.timeOrigin + performance.now();
    requestAnimationFrame(() => {
      const t = performance.timeOrigin + performance.now();
      // Where the time went: navigation start, this script, the load event.
      const nav = performance.timeOrigin;
      const load = loaded ? performance.timeOrigin + loaded : 0;
      fetch(benchConfig.collector + "/" + benchConfig.name + "/launch",
            { method: "POST", mode: "no-cors", body: JSON.stringify({ t, what, nav, script, load, arrived }) });
    });
  }
  if (benchConfig.peer) {
    if (document.readyState === "complete") mark("load");
    else window.addEventListener("load", () => mark("load"));
    return;
  }
  // The page may define its receiver before or after this script runs.
  function wrap(native) {
    if (!native || typeof native.receive !== "function" || native.receive.benchWrapped) return;
    const receive = native.receive;
    native.receive = function (payload) {
      const result = receive.apply(this, arguments);
      if (payload && payload.type === "readings") mark("readings");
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
