// SPDX-License-Identifier: GPL-3.0-or-later
// CSV text (RFC 4180): comma separated, CRLF line ends, fields quoted when needed.

export function csvField(value) {
  if (value === null || value === undefined) return "";
  if (typeof value === "number") return Number.isFinite(value) ? String(value) : "";
  const text = String(value);
  return /[",\r\n]/.test(text) ? '"' + text.replace(/"/g, '""') + '"' : text;
}

export function csvText(rows) {
  return rows.map((row) => row.map(csvField).join(",")).join("\r\n") + "\r\n";
}

// Collects readings in batches as they arrive; one row per batch, one column per channel.
// Values are kept as read; the text shows them as the cards do, in the cards' units.
export class ReadingsRecorder {
  constructor(limitRows = 500000) {
    this.limitRows = limitRows;
    this.clear();
  }

  clear() {
    this.columns = new Map(); // id -> column index
    this.infos = new Map();
    this.rows = [];
    this.startedAt = null;
    this.full = false;
  }

  // t in seconds on the page's clock; readings as [[id, value], ...]; infoOf(id) gives the
  // channel's { label, kind, unit } (or nothing).
  add(t, readings, infoOf = () => null) {
    if (this.rows.length >= this.limitRows) {
      this.full = true;
      return false;
    }
    if (this.startedAt === null) this.startedAt = t;
    const row = [t];
    for (const [id, value] of readings) {
      if (!this.columns.has(id)) {
        this.columns.set(id, this.columns.size + 1);
        const info = infoOf(id);
        this.infos.set(id, { id, kind: "", unit: "", ...(info || {}), label: (info && info.label) || id });
      }
      row[this.columns.get(id)] = value;
    }
    this.rows.push(row);
    return true;
  }

  // One header row, "Name (unit)", then the rows. Time is in seconds from `origin` (the page's
  // clock): the start of a sound recording made alongside, so both share one time line, else
  // the first reading.
  text(origin = this.startedAt) {
    const ids = [...this.columns.keys()];
    const width = ids.length + 1;
    const zero = origin === null ? 0 : origin;
    const rows = [["Time (s)", ...ids.map((id) => columnTitle(this.infos.get(id)))]];
    for (const row of this.rows) {
      const full = new Array(width).fill(null);
      full[0] = Math.round((row[0] - zero) * 1000) / 1000;
      for (let i = 1; i < row.length; i++) {
        if (row[i] !== undefined) full[i] = csvValue(this.infos.get(ids[i - 1]), row[i]);
      }
      rows.push(full);
    }
    return csvText(rows);
  }
}

// Kinds shown as percent, as words, and as whole numbers (as lib/units.js shows them).
const PERCENT = new Set(["cpu.load", "memory.pressure", "audio.level"]);
const WORDS = { thermal: ["normal", "fair", "serious", "critical"], charging: ["no", "yes"] };
const COUNTS = new Set(["bluetooth.devices"]);

export function columnTitle(info) {
  const unit = PERCENT.has(info.kind) ? "%" : WORDS[info.kind] || COUNTS.has(info.kind) ? "" : info.unit;
  return unit ? `${info.label} (${unit})` : info.label;
}

export function csvValue(info, value) {
  if (typeof value !== "number" || !Number.isFinite(value)) return null;
  const words = WORDS[info.kind];
  if (words) return words[Math.round(Math.min(1, Math.max(0, value)) * (words.length - 1))];
  if (PERCENT.has(info.kind)) return Math.round(value * 100 * 1000) / 1000;
  if (COUNTS.has(info.kind)) return Math.round(value);
  return value;
}
