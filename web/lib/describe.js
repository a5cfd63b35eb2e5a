// SPDX-License-Identifier: GPL-3.0-or-later
// Words for what a card shows, for a listener who cannot see its plot: its value now,
// the range its plot spans and which way it went. Refreshed now and then, never live.

import { displayValue } from "./units.js";

// A move smaller than this share of the values' spread (or of the value itself) is steady.
const STEADY_SHARE = 0.1;

// "rising", "falling" or "steady" for values in time order: the mean of the first fifth
// against the mean of the last fifth, so one noisy sample does not decide it.
export function trend(values) {
  const n = values.length;
  if (n < 2) return "steady";
  const k = Math.max(1, Math.floor(n / 5));
  const mean = (from, to) => {
    let sum = 0;
    for (let i = from; i < to; i += 1) sum += values[i];
    return sum / (to - from);
  };
  const change = mean(n - k, n) - mean(0, k);
  let low = Infinity;
  let high = -Infinity;
  for (const v of values) {
    if (v < low) low = v;
    if (v > high) high = v;
  }
  const scale = Math.max(high - low, Math.abs(high) * 0.01);
  if (!(scale > 0) || Math.abs(change) < scale * STEADY_SHARE) return "steady";
  return change > 0 ? "rising" : "falling";
}

const withUnit = ({ text, unit }) => (unit ? `${text} ${unit}` : text);

// "42 %": a channel's value as its card shows it, or "no reading yet".
export function valueWords(info, value) {
  if (typeof value !== "number" || !Number.isFinite(value)) return "no reading yet";
  return withUnit(displayValue(info, value));
}

// "drives pitch, loudness" from a card's "→ pitch, loudness"; "" when it drives nothing.
export function useWords(use) {
  return use ? "drives " + use.replace(/^→\s*/, "") : "";
}

// What a card's plot shows over the last `seconds`: values in time order.
export function plotWords(info, values, seconds) {
  if (!values.length) return `Plot of the last ${seconds} s: no readings yet`;
  let low = Infinity;
  let high = -Infinity;
  for (const v of values) {
    if (v < low) low = v;
    if (v > high) high = v;
  }
  const lowText = displayValue(info, low);
  const highText = displayValue(info, high);
  const span = lowText.text === highText.text ? `at ${withUnit(highText)}` :
    `from ${lowText.text} to ${withUnit(highText)}`;
  return `Plot of the last ${seconds} s: ${span}, ${trend(values)}`;
}

// A card read as one line: "CPU load: 42 %, drives pitch".
export function cardWords(label, info, value, use) {
  const drives = useWords(use);
  return `${label}: ${valueWords(info, value)}${drives ? ", " + drives : ""}`;
}
