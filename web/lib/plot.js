// SPDX-License-Identifier: GPL-3.0-or-later
// Scaling and the history of a channel's plot.

export const WINDOW_SECONDS = 30;

// Kinds that count things: whole numbers only.
const COUNTS = new Set(["bluetooth.devices"]);
// Kinds that never go below zero, whatever their range says.
const NON_NEGATIVE = new Set([...COUNTS, "cpu.load", "memory.pressure", "audio.level", "network.rate", "light",
  "idle", "battery", "motion.accel", "rotation.rate"]);

export const isCount = (info) => COUNTS.has(info.kind);
export const isNonNegative = (info) => NON_NEGATIVE.has(info.kind) || (!!info.range && info.range[0] >= 0);

// The vertical range of a plot: the fixed range of a channel that is not adaptive,
// otherwise the span of the values shown, widened to the channel's minimum span.
// A count's axis ends on whole numbers; a quantity that cannot be negative starts at 0 at the lowest.
export function plotRange(info, low, high) {
  let [lo, hi] = spanRange(info, low, high);
  if (isNonNegative(info) && lo < 0) [lo, hi] = [0, hi - lo];
  if (isCount(info)) {
    lo = Math.floor(lo);
    hi = Math.max(Math.ceil(hi), lo + 1);
  }
  return [lo, hi];
}

function spanRange(info, low, high) {
  const seen = Number.isFinite(low) && Number.isFinite(high) && low <= high;
  if ((!info.adaptive || !seen) && info.range) return [info.range[0], info.range[1]];
  if (!seen) return [0, 1];
  let span = high - low;
  const wanted = info.minSpan || 0;
  if (span < wanted) {
    const middle = (low + high) / 2;
    return [middle - wanted / 2, middle + wanted / 2];
  }
  if (span === 0) {
    // One flat value and no minimum span: show it in the middle of a small band.
    span = Math.abs(low) > 0 ? Math.abs(low) * 0.1 : 1;
    return [low - span / 2, low + span / 2];
  }
  return [low, high];
}

// The height of the board's rows so that `count` cards in `columns` columns fill `room`
// pixels, whole pixels between `low` and `high`; with no room known yet, `low`.
export function rowHeight(room, count, columns, gap, low, high) {
  const rows = Math.max(1, Math.ceil(count / Math.max(1, columns)));
  const share = Math.floor((room - gap * (rows - 1)) / rows);
  return Number.isFinite(share) ? Math.min(high, Math.max(low, share)) : low;
}

// A ring of (time, value) samples; old samples fall out when it is full.
export class History {
  constructor(capacity = 1024) {
    this.times = new Float64Array(capacity);
    this.values = new Float64Array(capacity);
    this.start = 0;
    this.length = 0;
  }

  push(t, v) {
    const capacity = this.times.length;
    const index = (this.start + this.length) % capacity;
    this.times[index] = t;
    this.values[index] = v;
    if (this.length < capacity) this.length += 1;
    else this.start = (this.start + 1) % capacity;
  }

  latest() {
    if (this.length === 0) return null;
    const index = (this.start + this.length - 1) % this.times.length;
    return { t: this.times[index], v: this.values[index] };
  }

  // Calls fn(t, v) for every sample not older than `since`, oldest first.
  forEachSince(since, fn) {
    const capacity = this.times.length;
    for (let i = 0; i < this.length; i++) {
      const index = (this.start + i) % capacity;
      if (this.times[index] >= since) fn(this.times[index], this.values[index]);
    }
  }

  extentSince(since) {
    let low = Infinity;
    let high = -Infinity;
    this.forEachSince(since, (t, v) => {
      if (v < low) low = v;
      if (v > high) high = v;
    });
    return [low, high];
  }
}

// Short text for a value; the unit goes beside it.
export function formatValue(value) {
  if (typeof value !== "number" || !Number.isFinite(value)) return "–";
  const magnitude = Math.abs(value);
  if (Number.isInteger(value) || magnitude >= 1000) return value.toFixed(0);
  if (magnitude >= 100) return value.toFixed(1);
  if (magnitude >= 1) return value.toFixed(2);
  return value.toFixed(3);
}
