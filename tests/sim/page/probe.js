"use strict";
// Every payload the app delivers is counted here; every 250 ms the page sends the
// collector what it saw since its last report and runs the commands it gets back.
(function () {
  const config = window.simConfig;
  const post = (body) => window.webkit.messageHandlers.tonavirk.postMessage(body);
  let seen = {};        // channel -> [count, last value] since the last report
  let payloads = [];    // describe and motion payloads since the last report
  let readings = 0;     // readings payloads since the last report
  let bad = [];         // payloads that break the page contract

  window.tonavirkNative = {
    receive(payload) {
      if (payload.type === "readings") {
        readings += 1;
        if (!Array.isArray(payload.r) || payload.r.length === 0) bad.push(payload);
        const ids = new Set();
        for (const pair of payload.r || []) {
          const [id, value] = pair;
          if (typeof id !== "string" || typeof value !== "number" || !isFinite(value) || ids.has(id)) bad.push(pair);
          ids.add(id);
          const entry = seen[id] || (seen[id] = [0, null]);
          entry[0] += 1;
          entry[1] = value;
        }
      } else if (payload.type === "describe" || payload.type === "motion") {
        payloads.push(payload);
      } else {
        bad.push(payload);
      }
    },
  };

  // Every shape a page can post: the valid ones, and bodies the app must ignore.
  const huge = "x".repeat(100 * 1024);
  const shapes = [
    { type: "describe" }, { type: "start" }, { type: "motion", on: false },
    [], "start", 42, null, true, {}, { type: 7 }, { type: "Start" }, { type: "STOP" },
    { type: "motion", on: "yes" }, { type: "motion", on: 1 }, { kind: "start" },
    { type: "describe", extra: [1, 2, { deep: [null] }] },
    { type: huge }, { type: "describe", payload: huge }, [huge, huge],
    { type: "nonsense", nested: { a: { b: { c: [1, [2, [3, [4]]]] } } } },
  ];

  function flood(seconds, rate) {
    const end = performance.now() + seconds * 1000;
    let posted = 0;
    const started = performance.now();
    function burst() {
      const now = performance.now();
      const due = Math.min(rate * (now - started) / 1000, rate * seconds);
      while (posted < due) {
        post(shapes[posted % shapes.length]);
        posted += 1;
      }
      if (now < end) setTimeout(burst, 10);
      else report({ flooded: posted });
    }
    burst();
  }

  function run(command) {
    if ("post" in command) post(command.post);
    if (command.reload) location.reload();
    if (command.flood) flood(command.flood.seconds, command.flood.rate);
    if (command.cycles) {
      // Motion on and off, back to back, as fast as a page can post.
      for (let i = 0; i < command.cycles; i += 1) {
        post({ type: "motion", on: true });
        post({ type: "motion", on: false });
      }
    }
  }

  function report(extra) {
    const body = Object.assign({ version: config.version, readings, seen, payloads, bad }, extra || {});
    seen = {};
    payloads = [];
    readings = 0;
    bad = [];
    return fetch(config.collector + "/report", { method: "POST", body: JSON.stringify(body) })
      .then((response) => response.json())
      .then((commands) => commands.forEach(run))
      .catch(() => {});
  }

  setInterval(report, 250);
  document.getElementById("state").textContent = "probe " + config.version;
  post({ type: "describe" });
  if (config.start) post({ type: "start" });
})();
