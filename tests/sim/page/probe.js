// SPDX-License-Identifier: GPL-3.0-or-later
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
  const small = [
    { type: "describe" }, { type: "start" }, { type: "motion", on: false },
    [], "start", 42, null, true, {}, { type: 7 }, { type: "Start" }, { type: "STOP" },
    { type: "motion", on: "yes" }, { type: "motion", on: 1 }, { kind: "start" },
    { type: "describe", extra: [1, 2, { deep: [null] }] },
    { type: "nonsense", nested: { a: { b: { c: [1, [2, [3, [4]]]] } } } },
  ];
  const large = [{ type: huge }, { type: "describe", payload: huge }, [huge, huge]];
  const shapes = small.concat(large);
  const sizeOf = new Map(shapes.map((shape) => [shape, JSON.stringify(shape).length]));

  // With `hugeEvery`, one message in that many is one of the 100 KiB ones, the rest small;
  // without, all shapes take turns.
  function flood(seconds, rate, hugeEvery) {
    const end = performance.now() + seconds * 1000;
    let posted = 0;
    let describes = 0;  // the posts that call for an answer
    let bytes = 0;      // their JSON length, summed
    const started = performance.now();
    function burst() {
      const now = performance.now();
      const due = Math.min(rate * (now - started) / 1000, rate * seconds);
      while (posted < due) {
        const shape = !hugeEvery ? shapes[posted % shapes.length]
          : posted % hugeEvery === hugeEvery - 1 ? large[Math.floor(posted / hugeEvery) % large.length]
          : small[posted % small.length];
        post(shape);
        bytes += sizeOf.get(shape);
        if (shape && shape.type === "describe") describes += 1;
        posted += 1;
      }
      if (now < end) setTimeout(burst, 10);
      else report({ flooded: posted, describes, bytes, seconds: (performance.now() - started) / 1000 });
    }
    burst();
  }

  function run(command) {
    if ("post" in command) post(command.post);
    if (command.reload) location.reload();
    if (command.flood) flood(command.flood.seconds, command.flood.rate, command.flood.hugeEvery);
    if (command.cycles) {
      // Motion on and off, back to back, as fast as a page can post.
      for (let i = 0; i < command.cycles; i += 1) {
        post({ type: "motion", on: true });
        post({ type: "motion", on: false });
      }
    }
  }

  function report(extra) {
    const body = Object.assign({ version: config.version, origin: location.origin, readings, seen, payloads, bad },
      extra || {});
    seen = {};
    payloads = [];
    readings = 0;
    bad = [];
    return fetch(config.collector + "/report", { method: "POST", body: JSON.stringify(body) })
      .catch((error) => {
        // Not delivered: what it held goes out with the next report instead.
        for (const [id, [count, value]] of Object.entries(body.seen)) {
          const entry = seen[id] || (seen[id] = [0, value]);
          entry[0] += count;
        }
        payloads = body.payloads.concat(payloads);
        readings += body.readings;
        bad = body.bad.concat(bad);
        throw error;
      })
      .then((response) => response.json())
      .then((commands) => commands.forEach(run))
      .catch(() => {});
  }

  setInterval(report, 250);
  document.getElementById("state").textContent = "probe " + config.version;
  post({ type: "describe" });
  if (config.start) post({ type: "start" });
})();
