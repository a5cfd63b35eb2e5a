// SPDX-License-Identifier: GPL-3.0-or-later
// Readings as people read them: fractions as percent, states as words, counts
// whole. Only the text changes; mappings and CSV keep the raw values.

import { formatValue, isCount } from "./plot.js";

// Kinds whose readings are fractions from 0 to 1, shown as percent.
const FRACTIONS = new Set(["cpu.load", "memory.pressure", "audio.level"]);
// Kinds whose readings are steps with a word each, from 0 to 1.
const STATES = {
  thermal: ["normal", "fair", "serious", "critical"],
  charging: ["no", "yes"],
};

function stateWord(words, value) {
  const step = Math.round(Math.min(1, Math.max(0, value)) * (words.length - 1));
  return words[step];
}

// Decimals fixed to what a span of `span` needs, so both ends of an axis read alike.
export function decimalsFor(span) {
  if (!(span > 0) || !Number.isFinite(span)) return 0;
  return Math.min(4, Math.max(0, 1 - Math.floor(Math.log10(span))));
}

// { text, unit } for a reading of the channel `info`.
export function displayValue(info, value) {
  if (typeof value !== "number" || !Number.isFinite(value)) return { text: "–", unit: "" };
  const words = STATES[info.kind];
  if (words) return { text: stateWord(words, value), unit: "" };
  if (FRACTIONS.has(info.kind)) return { text: (value * 100).toFixed(value < 0.1 ? 1 : 0), unit: "%" };
  if (isCount(info)) return { text: Math.round(value).toFixed(0), unit: "" };
  return { text: formatValue(value), unit: info.unit || "" };
}

// The label of an axis end, with the decimals the axis's span [low, high] needs.
export function axisLabel(info, value, low, high) {
  const words = STATES[info.kind];
  if (words) return stateWord(words, value);
  if (FRACTIONS.has(info.kind)) return (value * 100).toFixed(decimalsFor((high - low) * 100)) + " %";
  if (isCount(info)) return Math.round(value).toFixed(0);
  return value.toFixed(decimalsFor(high - low));
}

// A mapping's input range in the channel's own terms: "0…100 %", "20…130 °".
export function inputRange(info, low, high) {
  if (info && FRACTIONS.has(info.kind)) return `${trim(low * 100)}…${trim(high * 100)} %`;
  const words = info && STATES[info.kind];
  if (words) return `${stateWord(words, low)}…${stateWord(words, high)}`;
  const unit = info && info.unit ? " " + info.unit : "";
  return `${trim(low)}…${trim(high)}${unit}`;
}

// A voice parameter's range with its unit: "55…110 Hz", "0…90 %".
export function outputRange(param, low, high) {
  if (param.unit === "") return `${trim(low * 100)}…${trim(high * 100)} %`;
  return `${trim(low)}…${trim(high)} ${param.unit}`;
}

// At most three decimals, no trailing zeros.
function trim(x) {
  return String(Math.round(x * 1000) / 1000);
}

const NOTES = ["C", "C♯", "D", "D♯", "E", "F", "F♯", "G", "G♯", "A", "A♯", "B"];

// The nearest note to a frequency, "A4" for 440 Hz; "" outside what can be heard.
export function noteName(frequency) {
  if (!(frequency >= 16) || !(frequency <= 20000)) return "";
  const midi = Math.round(69 + 12 * Math.log2(frequency / 440));
  return NOTES[((midi % 12) + 12) % 12] + (Math.floor(midi / 12) - 1);
}

// What a voice plays now, from its parameter values: the note and frequency, or
// the rate of its hits, and a level from 0 to 1 (the voice's loudness at its mix level).
export function voiceReadout(values, envelope, mix) {
  const level = Math.min(1, Math.max(0, (Number.isFinite(values.loudness) ? values.loudness : 0) *
    (Number.isFinite(mix) ? mix : 1)));
  let text = "";
  if (envelope === "pulse") {
    const rate = Number.isFinite(values.rhythm) ? Math.max(0, values.rhythm) : 0;
    text = rate < 0.05 ? "no hits" : `${rate.toFixed(rate < 10 ? 1 : 0)} hits/s`;
  } else if (values.pitch > 0 && Number.isFinite(values.pitch)) {
    const name = noteName(values.pitch);
    text = (name ? name + " · " : "") + `${Math.round(values.pitch)} Hz`;
  }
  return { text, level };
}

// The editor's fields in the card's own terms: a fraction (0–1 stored) is typed as percent,
// a rate of change per second. { factor, unit }: shown = stored × factor.
export function inputUnit(info, source = "value") {
  const fraction = !!info && (FRACTIONS.has(info.kind) || !!STATES[info.kind]);
  const unit = fraction ? "%" : (info && info.unit) || "";
  return { factor: fraction ? 100 : 1, unit: source === "change" ? (unit ? unit + "/s" : "/s") : unit };
}

// A voice parameter's fields: loudness and noise (0–1) as percent, the others in their unit.
export function outputUnit(param) {
  return param.unit === "" ? { factor: 100, unit: "%" } : { factor: 1, unit: param.unit };
}

// Twelve significant digits hide the float noise of the scaling (0.07 × 100 = 7.000000000000001).
export const toShown = (x, { factor }) => Number((x * factor).toPrecision(12));
export const fromShown = (x, { factor }) => Number((x / factor).toPrecision(12));
