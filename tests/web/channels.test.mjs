// SPDX-License-Identifier: GPL-3.0-or-later
import { test } from "node:test";
import assert from "node:assert/strict";
import { ChannelBook, normaliseChannel } from "../../web/lib/channels.js";

const cpu = { id: "mac.cpu", kind: "cpu.load", label: "CPU load", adaptive: false, range: [0, 1], rateHz: 2 };
const network = { id: "mac.network", kind: "network.rate", label: "Network traffic", unit: "KB/s", adaptive: true,
  minSpan: 50, rateHz: 1 };
const shake = { id: "mac.shake", kind: "motion.accel", label: "Shake", unit: "m/s²", range: [0, 20],
  adaptive: true, minSpan: 0.4, rateHz: 50 };

test("descriptors keep their hints and drop broken ones", () => {
  const cases = [
    [cpu, { range: [0, 1], adaptive: false, unit: "", minSpan: null }],
    [network, { range: null, adaptive: true, unit: "KB/s", minSpan: 50 }],
    [{ id: "mac.x", kind: "k", label: "X", adaptive: false, rateHz: 1, range: [5, 1] }, { range: null }],
    [{ id: "mac.x", kind: "k", label: "X", range: [0, "9"] }, { range: null, adaptive: true }],
    [{ id: "mac.x", kind: "k", label: "X", range: [0, 1, 2] }, { range: null }],
    [{ id: "mac.x", kind: "k", label: "", minSpan: -1 }, { label: "mac.x", minSpan: null }],
    [{ id: "mac.x", kind: "k", label: "X", minSpan: 0 }, { minSpan: null }],
  ];
  for (const [raw, expected] of cases) {
    const info = normaliseChannel(raw);
    for (const [key, value] of Object.entries(expected)) assert.deepEqual(info[key], value, `${JSON.stringify(raw)} ${key}`);
  }
  for (const bad of [null, 3, "mac.cpu", [], {}, { id: "" }, { id: 7 }]) assert.equal(normaliseChannel(bad), null);
});

test("payloads: describe, readings and motion change the book; others change nothing", () => {
  const book = new ChannelBook();
  const steps = [
    // [payload, expected type or null, expected added ids, expected readings]
    [{ type: "describe", channels: [cpu, network, { label: "no id" }], motion: true }, "describe", ["mac.cpu", "mac.network"], []],
    [{ type: "describe", channels: [cpu, network], motion: true }, "describe", [], []],
    [{ type: "readings", r: [["mac.cpu", 0.25], ["mac.network", 12]] }, "readings", [], [["mac.cpu", 0.25], ["mac.network", 12]]],
    [{ type: "readings", r: [["mac.cpu", null], ["mac.cpu"], [3, 1], "x", ["mac.cpu", 0.5]] }, "readings", [], [["mac.cpu", 0.5]]],
    [{ type: "readings", r: [["mac.cpu", "0.5"]] }, null, [], []],
    [{ type: "readings", r: [] }, null, [], []],
    [{ type: "readings" }, null, [], []],
    [{ type: "readings", r: [["mac.lid", 100]] }, "readings", ["mac.lid"], [["mac.lid", 100]]],
    [{ type: "Readings", r: [["mac.cpu", 1]] }, null, [], []],
    [{ type: "volume", level: 3 }, null, [], []],
    [{ r: [["mac.cpu", 1]] }, null, [], []],
    [null, null, [], []],
    ["readings", null, [], []],
    [[{ type: "describe" }], null, [], []],
    [{ type: "motion", status: "error", message: "The motion tool stopped." }, "motion", [], []],
    [{ type: "motion", status: "on", channels: [shake] }, "motion", ["mac.shake"], []],
    [{ type: "motion", status: 1 }, null, [], []],
  ];
  for (const [payload, type, added, readings] of steps) {
    const change = book.receive(payload);
    const label = JSON.stringify(payload);
    if (type === null) { assert.equal(change, null, label); continue; }
    assert.equal(change.type, type, label);
    assert.deepEqual(change.added.map((c) => c.id), added, label);
    assert.deepEqual(change.readings, readings, label);
  }
  assert.deepEqual([...book.channels.keys()], ["mac.cpu", "mac.network", "mac.lid", "mac.shake"]);
  assert.equal(book.motionAvailable, true);
  assert.deepEqual(book.motion, { status: "on", message: "" });
});

test("motion error text is kept exactly as received", () => {
  const book = new ChannelBook();
  const message = "Could not ask for the password: “pkexec” — not found <b>";
  book.receive({ type: "motion", status: "error", message });
  assert.deepEqual(book.motion, { status: "error", message });
  book.receive({ type: "describe", channels: [], motion: false });
  assert.equal(book.motionAvailable, false);
  assert.equal(book.channels.size, 0);
});
