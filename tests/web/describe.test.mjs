// SPDX-License-Identifier: GPL-3.0-or-later
import { test } from "node:test";
import assert from "node:assert/strict";
import { trend, plotWords, cardWords } from "../../web/lib/describe.js";

test("a plot's trend looks at its ends, not at one noisy sample", () => {
  const cases = [
    // [values in time order, expected]
    [[], "steady"],
    [[5], "steady"],
    [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10], "rising"],
    [[10, 9, 8, 7, 6, 5, 4, 3, 2, 1], "falling"],
    [[5, 5, 5, 5, 5], "steady"],
    [[0, 0, 0, 0, 0], "steady"],
    [[5, 5, 5, 9, 5, 5, 5, 5, 5, 5], "steady"],     // a spike in the middle moves nothing
    [[50, 50.1, 49.9, 50, 50.2, 50], "steady"],      // a wobble that ends where it began
    [[-3, -2, -1, 0, 1, 2], "rising"],
  ];
  for (const [values, expected] of cases) assert.equal(trend(values), expected, JSON.stringify(values));
});

test("a card reads as its label, value with unit and what it drives; its plot as range and trend", () => {
  const cpu = { kind: "cpu.load", unit: "" };
  const lid = { kind: "lid.angle", unit: "°" };
  const thermal = { kind: "thermal", unit: "" };
  assert.equal(cardWords("CPU load", cpu, 0.42, "→ pitch, loudness"), "CPU load: 42 %, drives pitch, loudness");
  assert.equal(cardWords("Lid angle", lid, 112, ""), "Lid angle: 112 °");
  assert.equal(cardWords("Lid angle", lid, NaN, ""), "Lid angle: no reading yet");
  assert.equal(cardWords("Thermal state", thermal, 0, ""), "Thermal state: normal");
  assert.equal(plotWords(cpu, [0.03, 0.1, 0.21], 30), "Plot of the last 30 s: from 3.0 to 21 %, rising");
  assert.equal(plotWords(lid, [90, 90], 30), "Plot of the last 30 s: at 90 °, steady");
  assert.equal(plotWords(lid, [], 30), "Plot of the last 30 s: no readings yet");
});
