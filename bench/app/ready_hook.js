// Added after the instrument page's own scripts for the cost benchmark: reports
// "ready" once the first readings payload has gone through the page's receive,
// so the measurement starts with the page streaming as a user would see it.
(function () {
  "use strict";
  let sent = false;
  function wrap(native) {
    if (!native || typeof native.receive !== "function" || native.receive.benchWrapped) return;
    const receive = native.receive;
    native.receive = function (payload) {
      const result = receive.apply(this, arguments);
      if (!sent && payload && payload.type === "readings") {
        sent = true;
        fetch(benchConfig.collector + "/" + benchConfig.name + "/ready", { method: "POST", mode: "no-cors", body: "{}" });
      }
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
