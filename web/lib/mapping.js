// SPDX-License-Identifier: GPL-3.0-or-later
// From a channel's reading to a voice parameter: range, curve, scale, smoothing.

// The parameters every voice has. `log` parameters are spread evenly in ratio,
// so that equal moves of the sensor give equal musical steps.
export const PARAMS = {
  pitch: { label: "Pitch", unit: "Hz", min: 20, max: 8000, log: true, fallback: 220 },
  loudness: { label: "Loudness", unit: "", min: 0, max: 1, log: false, fallback: 0.5 },
  brightness: { label: "Brightness", unit: "Hz", min: 40, max: 16000, log: true, fallback: 2000 },
  noise: { label: "Noise / grain", unit: "", min: 0, max: 1, log: false, fallback: 0 },
  rhythm: { label: "Rhythm", unit: "hits/s", min: 0, max: 60, log: false, fallback: 0 },
};
export const PARAM_NAMES = Object.keys(PARAMS);

export const CURVES = {
  linear: (x) => x,
  squared: (x) => x * x,
  root: (x) => Math.sqrt(x),
  "s-curve": (x) => x * x * (3 - 2 * x),
};
export const CURVE_NAMES = Object.keys(CURVES);

export const SOURCES = ["value", "change"];

export const SCALES = {
  none: null,
  chromatic: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11],
  major: [0, 2, 4, 5, 7, 9, 11],
  minor: [0, 2, 3, 5, 7, 8, 10],
  pentatonic: [0, 2, 4, 7, 9],
  "minor pentatonic": [0, 3, 5, 7, 10],
  blues: [0, 3, 5, 6, 7, 10],
  dorian: [0, 2, 3, 5, 7, 9, 10],
  "whole tone": [0, 2, 4, 6, 8, 10],
};
export const SCALE_NAMES = Object.keys(SCALES);
export const ROOTS = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"];

const clamp = (x, low, high) => (x < low ? low : x > high ? high : x);

// The nearest frequency whose note is in the scale, `root` a pitch class 0..11 (C = 0).
export function quantise(frequency, scale, root = 0) {
  const steps = SCALES[scale];
  if (!steps || !(frequency > 0)) return frequency;
  const midi = 69 + 12 * Math.log2(frequency / 440);
  const relative = midi - root;
  const octave = Math.floor(relative / 12);
  let best = null;
  // The neighbours one octave down and up catch notes across the octave line.
  for (const o of [octave - 1, octave, octave + 1]) {
    for (const step of steps) {
      const candidate = o * 12 + step;
      if (best === null || Math.abs(candidate - relative) < Math.abs(best - relative)) best = candidate;
    }
  }
  return 440 * Math.pow(2, (best + root - 69) / 12);
}

// Maps a source value through a mapping to the parameter's value.
export function mapValue(mapping, param, x) {
  const spec = PARAMS[param];
  const [inLow, inHigh] = mapping.in;
  let t = inHigh === inLow ? 0 : (x - inLow) / (inHigh - inLow);
  t = clamp(Number.isFinite(t) ? t : 0, 0, 1);
  t = (CURVES[mapping.curve] || CURVES.linear)(t);
  const [outLow, outHigh] = mapping.out;
  let y;
  if (spec.log && outLow > 0 && outHigh > 0) y = outLow * Math.pow(outHigh / outLow, t);
  else y = outLow + (outHigh - outLow) * t;
  if (param === "pitch" && mapping.scale && mapping.scale !== "none") {
    y = quantise(y, mapping.scale, Math.max(0, ROOTS.indexOf(mapping.root)));
  }
  return clamp(y, spec.min, spec.max);
}

// One step of a one-pole smoother with time constant `tau` seconds over `dt` seconds.
export function smooth(previous, target, dt, tau) {
  if (!(tau > 0) || !Number.isFinite(previous)) return target;
  return previous + (target - previous) * (1 - Math.exp(-Math.max(0, dt) / tau));
}

// Turns a channel's readings into the source a mapping reads: the value itself,
// or how fast it changes (units per second), for "creak when it moves".
export class SourceTracker {
  constructor(source) {
    this.source = source;
    this.lastT = null;
    this.lastV = null;
  }

  // t in seconds. Returns the source value, or null when it cannot be known yet.
  feed(t, v) {
    if (this.source !== "change") return v;
    let rate = null;
    if (this.lastT !== null && t > this.lastT) rate = Math.abs(v - this.lastV) / (t - this.lastT);
    this.lastT = t;
    this.lastV = v;
    return rate;
  }
}
