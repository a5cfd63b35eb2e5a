// SPDX-License-Identifier: GPL-3.0-or-later
import { test } from "node:test";
import assert from "node:assert/strict";
import { displayValue, axisLabel, decimalsFor, inputRange, outputRange, noteName, voiceReadout } from "../../web/lib/units.js";
import { PARAMS } from "../../web/lib/mapping.js";

const cpu = { kind: "cpu.load", unit: "" };
const memory = { kind: "memory.pressure", unit: "" };
const heat = { kind: "thermal", unit: "" };
const plugged = { kind: "charging", unit: "" };
const devices = { kind: "bluetooth.devices", unit: "" };
const lid = { kind: "lid.angle", unit: "°" };
const network = { kind: "network.rate", unit: "KB/s" };

test("readings show as people read them", () => {
  const cases = [
    [cpu, 0.905, { text: "91", unit: "%" }],
    [cpu, 0.05, { text: "5.0", unit: "%" }],
    [cpu, 1, { text: "100", unit: "%" }],
    [memory, 0.55, { text: "55", unit: "%" }],
    [heat, 0, { text: "normal", unit: "" }],
    [heat, 1 / 3, { text: "fair", unit: "" }],
    [heat, 2 / 3, { text: "serious", unit: "" }],
    [heat, 1, { text: "critical", unit: "" }],
    [heat, 7, { text: "critical", unit: "" }],     // out of range reads as the nearest state
    [plugged, 0, { text: "no", unit: "" }],
    [plugged, 1, { text: "yes", unit: "" }],
    [devices, 3, { text: "3", unit: "" }],
    [lid, 112, { text: "112", unit: "°" }],
    [network, 20.704, { text: "20.70", unit: "KB/s" }],
    [{ kind: "", unit: "" }, 0.25, { text: "0.250", unit: "" }],  // unknown kinds stay raw
    [cpu, NaN, { text: "–", unit: "" }],
    [heat, undefined, { text: "–", unit: "" }],
  ];
  for (const [info, value, expected] of cases) {
    assert.deepEqual(displayValue(info, value), expected, `${info.kind} ${value}`);
  }
});

test("an axis shows as many decimals as its span needs, both ends alike", () => {
  const spans = [[100, 0], [50, 0], [10, 0], [5, 1], [1, 1], [0.3, 2], [0.05, 3], [0, 0], [NaN, 0], [1e-9, 4]];
  for (const [span, decimals] of spans) assert.equal(decimalsFor(span), decimals, String(span));
  const labels = [
    // [info, value, low, high, text]
    [network, 83, 44.2, 83, "83"],
    [network, 44.2, 44.2, 83, "44"],
    [{ kind: "", unit: "" }, 2.85, 2.85, 3.15, "2.85"],
    [{ kind: "", unit: "°C" }, 44.2, 42, 47, "44.2"],
    [cpu, 1, 0, 1, "100 %"],
    [cpu, 0.25, 0.25, 0.3, "25.0 %"],
    [heat, 1, 0, 1, "critical"],
    [plugged, 0, 0, 1, "no"],
    [devices, 4, 2, 4, "4"],
  ];
  for (const [info, value, low, high, text] of labels) {
    assert.equal(axisLabel(info, value, low, high), text, `${info.kind} ${value} on ${low}…${high}`);
  }
});

test("mapping ranges carry their units", () => {
  assert.equal(inputRange(cpu, 0, 1), "0…100 %");
  assert.equal(inputRange(lid, 20, 130), "20…130 °");
  assert.equal(inputRange(heat, 0, 1), "normal…critical");
  assert.equal(inputRange({ kind: "", unit: "" }, 0.1234, 2), "0.123…2");
  assert.equal(inputRange(null, 400, 5), "400…5");          // an absent channel has no descriptor
  assert.equal(outputRange(PARAMS.pitch, 55, 110), "55…110 Hz");
  assert.equal(outputRange(PARAMS.brightness, 180, 3200), "180…3200 Hz");
  assert.equal(outputRange(PARAMS.loudness, 0.25, 0.9), "25…90 %");
  assert.equal(outputRange(PARAMS.rhythm, 0, 12), "0…12 hits/s");
});

test("frequencies name their nearest note", () => {
  const cases = [[440, "A4"], [261.63, "C4"], [277.18, "C♯4"], [55, "A1"], [450, "A4"], [16.35, "C0"],
    [4186, "C8"], [0, ""], [-220, ""], [NaN, ""], [30000, ""]];
  for (const [frequency, name] of cases) assert.equal(noteName(frequency), name, String(frequency));
});

test("a voice reads as its note or its hits, with a level", () => {
  const cases = [
    // [values, envelope, mix, expected]
    [{ pitch: 440, loudness: 0.5 }, "sustain", 0.8, { text: "A4 · 440 Hz", level: 0.4 }],
    [{ pitch: 110.4, loudness: 1 }, "sustain", 1, { text: "A2 · 110 Hz", level: 1 }],
    [{ pitch: 12, loudness: 0.2 }, "sustain", 1, { text: "12 Hz", level: 0.2 }],   // below hearing: no note name
    [{ pitch: 220, rhythm: 4.26, loudness: 0.5 }, "pulse", 1, { text: "4.3 hits/s", level: 0.5 }],
    [{ pitch: 220, rhythm: 24, loudness: 0.5 }, "pulse", 1, { text: "24 hits/s", level: 0.5 }],
    [{ rhythm: 0, loudness: 0.5 }, "pulse", 1, { text: "no hits", level: 0.5 }],
    [{ pitch: NaN, loudness: 7 }, "sustain", 1, { text: "", level: 1 }],          // bad values stay in bounds
    [{}, "sustain", undefined, { text: "", level: 0 }],
  ];
  for (const [values, envelope, mix, expected] of cases) {
    assert.deepEqual(voiceReadout(values, envelope, mix), expected, JSON.stringify([values, envelope, mix]));
  }
});
