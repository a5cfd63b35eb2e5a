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
export class ReadingsRecorder {
  constructor(limitRows = 500000) {
    this.limitRows = limitRows;
    this.clear();
  }

  clear() {
    this.columns = new Map(); // id -> column index
    this.labels = new Map();
    this.rows = [];
    this.startedAt = null;
    this.full = false;
  }

  // t in seconds on any clock; readings as [[id, value], ...].
  add(t, readings, labelOf = () => "") {
    if (this.rows.length >= this.limitRows) {
      this.full = true;
      return false;
    }
    if (this.startedAt === null) this.startedAt = t;
    const row = [Math.round((t - this.startedAt) * 1000) / 1000];
    for (const [id, value] of readings) {
      if (!this.columns.has(id)) {
        this.columns.set(id, this.columns.size + 1);
        this.labels.set(id, labelOf(id) || id);
      }
      row[this.columns.get(id)] = value;
    }
    this.rows.push(row);
    return true;
  }

  // Header of channel ids, then a second header of labels for people.
  text() {
    const ids = [...this.columns.keys()];
    const width = ids.length + 1;
    const rows = [["time_s", ...ids], ["", ...ids.map((id) => this.labels.get(id))]];
    for (const row of this.rows) {
      const full = new Array(width).fill(null);
      row.forEach((value, i) => { full[i] = value; });
      rows.push(full);
    }
    return csvText(rows);
  }
}
