// SPDX-License-Identifier: GPL-3.0-or-later
import { test } from "node:test";
import assert from "node:assert/strict";
import { quantise, mapValue, smooth, SourceTracker } from "../../web/lib/mapping.js";

const near = (actual, expected, tolerance, label) =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${label}: ${actual} is not ${expected}`);
const note = (midi) => 440 * Math.pow(2, (midi - 69) / 12);

test("quantise moves a frequency to the nearest note of the scale", () => {
  const cases = [
    // [frequency, scale, root, expected midi note]
    [440, "major", 0, 69],              // A is in C major
    [note(61), "major", 0, 60],          // C# -> C (tie breaks low)
    [note(61.6), "major", 0, 62],        // nearer D
    [note(66.4), "pentatonic", 0, 67],   // F#+ -> G in C major pentatonic
    [note(71.7), "pentatonic", 0, 72],   // across the octave line: B+ -> next C
    [note(59.6), "minor", 9, 60],        // A minor holds C
    [note(56.2), "minor", 9, 57],        // G#+ is not in A minor: nearest is A
    [note(55.8), "minor", 9, 55],        // G#- : nearest is G
    [note(63.4), "chromatic", 0, 63],
    [note(44), "blues", 4, 43],          // far below the root's octave
  ];
  for (const [frequency, scale, root, midi] of cases) {
    near(quantise(frequency, scale, root), note(midi), 1e-6, `${frequency.toFixed(2)} in ${root} ${scale}`);
  }
  assert.equal(quantise(333, "none", 0), 333);
  assert.equal(quantise(0, "major", 0), 0);
  assert.equal(quantise(-5, "major", 0), -5);
});

test("mapValue: range, inversion, curves, log outputs and clamping", () => {
  const base = { in: [0, 100], curve: "linear", scale: "none", root: "C" };
  const cases = [
    // [mapping, param, input, expected]
    [{ ...base, out: [0, 1] }, "loudness", 50, 0.5],
    [{ ...base, out: [0, 1] }, "loudness", -20, 0],              // below the input range
    [{ ...base, out: [0, 1] }, "loudness", 1e9, 1],              // above it
    [{ ...base, in: [100, 0], out: [0, 1] }, "loudness", 25, 0.75], // a reversed range inverts
    [{ ...base, out: [0, 1], curve: "squared" }, "loudness", 50, 0.25],
    [{ ...base, out: [0, 1], curve: "root" }, "loudness", 25, 0.5],
    [{ ...base, out: [0, 1], curve: "s-curve" }, "loudness", 50, 0.5],
    [{ ...base, out: [0, 1], curve: "s-curve" }, "loudness", 25, 0.15625],
    [{ ...base, out: [110, 440] }, "pitch", 50, 220],           // pitch spreads by ratio: the middle is an octave up
    [{ ...base, out: [200, 3200] }, "brightness", 50, 800],
    [{ ...base, out: [0, 12] }, "rhythm", 50, 6],
    [{ ...base, out: [110, 440], scale: "major", root: "C" }, "pitch", 52, note(57)],  // ~226 Hz -> A3
    [{ ...base, in: [5, 5], out: [0, 1] }, "loudness", 5, 0],    // an empty input range gives the low end
    [{ ...base, out: [0, 1] }, "loudness", NaN, 0],
  ];
  for (const [mapping, param, x, expected] of cases) {
    near(mapValue(mapping, param, x), expected, 1e-6, `${param} ${JSON.stringify(mapping)} at ${x}`);
  }
});

test("smooth glides toward the target by the time constant", () => {
  const cases = [
    [0, 1, 1, 1, 1 - Math.exp(-1)],
    [0, 1, 0.05, 0, 1],          // no smoothing: at once
    [5, 5, 1, 2, 5],
    [1, 0, 10, 0.1, 0],
    [NaN, 3, 0.05, 1, 3],        // nothing before: start at the target
    [2, 4, -1, 1, 2],            // time never runs backwards
  ];
  for (const [previous, target, dt, tau, expected] of cases) {
    near(smooth(previous, target, dt, tau), expected, 1e-9, JSON.stringify([previous, target, dt, tau]));
  }
});

test("a change source reports how fast the value moves", () => {
  const tracker = new SourceTracker("change");
  const steps = [[0, 100, null], [0.5, 110, 20], [1, 100, 20], [1, 150, null], [2, 150, 0]];
  for (const [t, v, expected] of steps) assert.equal(tracker.feed(t, v), expected, `t=${t}`);
  const plain = new SourceTracker("value");
  assert.equal(plain.feed(0, 42), 42);
});
