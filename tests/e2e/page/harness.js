// SPDX-License-Identifier: GPL-3.0-or-later
// Test page: keeps the page contract, records every payload it receives and
// reports back by downloading JSON files into the Downloads folder.
"use strict";

const received = [];
let waiters = [];

window.tonavirkNative = {
  receive(payload) {
    received.push({ t: performance.now(), p: payload });
    waiters = waiters.filter((check) => !check());
  },
};

function post(message) {
  window.webkit.messageHandlers.tonavirk.postMessage(message);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Resolves with the first truthy value of `predicate`, or null after `ms`.
function waitFor(predicate, ms) {
  return new Promise((resolve) => {
    let timer = null;
    const check = () => {
      const value = predicate();
      if (!value) return false;
      clearTimeout(timer);
      resolve(value);
      return true;
    };
    if (check()) return;
    timer = setTimeout(() => {
      waiters = waiters.filter((w) => w !== check);
      resolve(null);
    }, ms);
    waiters.push(check);
  });
}

// A download through a link, as a page saves a file. A second link click before
// the first has turned into a download would replace it, so each save waits a little.
async function save(name, text, type) {
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([text], { type: type || "application/octet-stream" }));
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  await sleep(600);
}

function report(name, object) {
  return save(name, JSON.stringify(object), "application/json");
}

function firstOfType(type) {
  return () => received.find((r) => r.p && r.p.type === type);
}

function readingIds() {
  const ids = new Set();
  for (const r of received) {
    if (r.p.type === "readings") for (const pair of r.p.r) ids.add(pair[0]);
  }
  return [...ids];
}

const scenarios = {
  // describe, start, downloads, then a reload by the app's Reload key.
  async bridge() {
    if (sessionStorage.getItem("phase") !== "reloaded") {
      post({ type: "describe" });
      const describe = await waitFor(firstOfType("describe"), 10000);
      const startedAt = performance.now();
      post({ type: "start" });
      const first = await waitFor(firstOfType("readings"), 10000);
      await sleep(2500);  // every channel ticks at least once
      const readings = received.filter((r) => r.p.type === "readings");
      sessionStorage.setItem("phase", "reloaded");
      await report("report-1.json", {
        href: location.href,
        describe: describe && describe.p,
        firstReadingsAfterMs: first ? first.t - startedAt : null,
        firstReadings: first && first.p,
        readingIds: readingIds(),
        everyPayloadWellFormed: readings.every((r) => Array.isArray(r.p.r) && r.p.r.length > 0 &&
            r.p.r.every((pair) => pair.length === 2 && typeof pair[0] === "string" &&
                                  typeof pair[1] === "number" && isFinite(pair[1]))),
        types: [...new Set(received.map((r) => r.p.type))],
      });
      await save("log.csv", "first\n", "text/csv");
      await save("log.csv", "second\n", "text/csv");
      await save("keep.txt", "from the page\n", "text/plain");
      await save("../escape.txt", "escape\n", "text/plain");
      await save("", "no name\n", "text/plain");
      document.getElementById("status").textContent = "waiting for reload";
    } else {
      // No "start" here: the bridge must still be running from before the reload.
      const readings = await waitFor(firstOfType("readings"), 10000);
      report("report-2.json", { href: location.href, gotReadings: !!readings });
      document.getElementById("status").textContent = "reloaded";
    }
  },

  // The page served from whatever port the app got.
  async fallback() {
    post({ type: "describe" });
    const describe = await waitFor(firstOfType("describe"), 10000);
    post({ type: "start" });
    const readings = await waitFor(firstOfType("readings"), 10000);
    await report("report.json", { href: location.href, describe: !!describe, gotReadings: !!readings });
    // An ordinary link navigates; the next page reports from there.
    const link = document.createElement("a");
    link.href = "other.html";
    document.body.appendChild(link);
    link.click();
  },

  // Reports the page's state each time F2 is pressed; the test drives the keys.
  async keys() {
    let count = 0;
    document.addEventListener("keydown", (event) => {
      if (event.key !== "F2") return;
      count += 1;
      report("state-" + count + ".json", {
        value: document.getElementById("text").value,
        innerWidth: window.innerWidth,
        innerHeight: window.innerHeight,
        href: location.href,
      });
    });
    document.getElementById("text").focus();
    report("ready.json", { href: location.href });
  },

  // Reports what each file input receives; the test clicks them and answers the chooser.
  async files() {
    let count = 0;
    const inputs = ["one", "many"].map((id) => document.getElementById(id));
    for (const input of inputs) {
      for (const type of ["change", "cancel"]) {
        input.addEventListener(type, () => {
          count += 1;
          report("files-" + count + ".json", {
            input: input.id, event: type, names: [...input.files].map((f) => f.name),
          });
        });
      }
    }
    const rect = (element) => {
      const r = element.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    };
    report("ready.json", { one: rect(inputs[0]), many: rect(inputs[1]), innerHeight: window.innerHeight });
  },

  // Routes: one to a host beyond this computer that the user did not give, then one to
  // the test's socket on loopback (window.OSC_ROUTE, written beside the scenario).
  async osc() {
    post({ type: "describe" });
    await waitFor(firstOfType("describe"), 10000);
    post({ type: "start" });
    const answers = () => received.filter((r) => r.p.type === "routes").map((r) => r.p);
    const route = (osc, address) => ({ channel: "mac.memory", in: [0, 1], osc, address });
    post({ type: "routes", routes: JSON.stringify([route("198.51.100.7:9000", "/memory")]) });
    await waitFor(() => answers().length >= 1, 10000);
    post({ type: "routes", routes: JSON.stringify([route(window.OSC_ROUTE, "/memory")]) });
    await waitFor(() => answers().length >= 2, 10000);
    report("osc.json", { answers: answers() });
  },

  // One note route on the CPU's load: every semitone over the page's whole pitch range, so
  // the note moves with the load.
  async midi() {
    post({ type: "describe" });
    await waitFor(firstOfType("describe"), 10000);
    post({ type: "start" });
    const answers = () => received.filter((r) => r.p.type === "routes").map((r) => r.p);
    const note = { out: [20, 8000], scale: "chromatic", velocity: 77 };
    post({ type: "routes", routes: JSON.stringify([{ channel: "mac.cpu", in: [0, 1], midi: { channel: 3, note } }]) });
    await waitFor(() => answers().length >= 1, 10000);
    report("midi.json", { answers: answers() });
  },

  // The same route while another user's socket stands where the user's JACK server's would.
  async midi_planted() {
    await scenarios.midi();
  },

  // Motion on, twice, on a machine where the password cannot be asked for.
  async motion() {
    post({ type: "describe" });
    const describe = await waitFor(firstOfType("describe"), 10000);
    const motionPayloads = () => received.filter((r) => r.p.type === "motion").map((r) => r.p);
    post({ type: "motion", on: true });
    await waitFor(() => motionPayloads().length >= 1, 30000);
    await sleep(1000);  // nothing more should follow
    const first = motionPayloads();
    post({ type: "motion", on: true });
    await waitFor(() => motionPayloads().length >= first.length + 1, 30000);
    await sleep(1000);
    post({ type: "motion", on: false });
    report("motion.json", { describeMotion: describe && describe.p.motion, first, all: motionPayloads() });
  },
};

window.addEventListener("load", () => {
  document.getElementById("status").textContent = "running " + window.SCENARIO;
  scenarios[window.SCENARIO]();
});
