// SPDX-License-Identifier: GPL-3.0-or-later
import { test } from "node:test";
import assert from "node:assert/strict";
import { csvField, csvText, ReadingsRecorder } from "../../web/lib/csv.js";

// A small RFC 4180 reader, to check that what we write reads back as written.
function parse(text) {
  const rows = [];
  let row = [], field = "", quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { field += '"'; i++; } else if (c === '"') quoted = false; else field += c;
    } else if (c === '"') quoted = true;
    else if (c === ",") { row.push(field); field = ""; }
    else if (c === "\r" && text[i + 1] === "\n") { row.push(field); rows.push(row); row = []; field = ""; i++; }
    else field += c;
  }
  return rows;
}

test("fields are quoted only when they must be", () => {
  const cases = [
    ["plain", "plain"], ["a,b", '"a,b"'], ['say "hi"', '"say ""hi"""'], ["two\nlines", '"two\nlines"'],
    ["cr\r", '"cr\r"'], ["", ""], [null, ""], [undefined, ""], [0.25, "0.25"], [-58, "-58"], [NaN, ""],
    [Infinity, ""], ["Tilt forward–back", "Tilt forward–back"],
  ];
  for (const [value, text] of cases) assert.equal(csvField(value), text, JSON.stringify(value));
});

test("tables read back as written", () => {
  const rows = [["time_s", "a,b", 'q"'], [0, "x\r\ny", ""], [1.5, -3, "end"]];
  assert.deepEqual(parse(csvText(rows)), rows.map((r) => r.map(String)));
});

test("the readings: one header with units, values as the cards show them, time from the recording's start", () => {
  const recorder = new ReadingsRecorder();
  const infos = {
    "mac.cpu": { label: "CPU load", kind: "cpu.load", unit: "" },
    "mac.lid": { label: "Lid, angle", kind: "lid.angle", unit: "°" },
    "mac.thermal": { label: "Heat", kind: "thermal", unit: "" },
    "mac.btDevices": { label: "Bluetooth devices nearby", kind: "bluetooth.devices", unit: "" },
  };
  recorder.add(10, [["mac.cpu", 0.25], ["mac.thermal", 2 / 3]], (id) => infos[id]);
  recorder.add(10.05, [["mac.lid", 112], ["mac.cpu", 0.1234567], ["mac.btDevices", 3.0000001]], (id) => infos[id]);
  recorder.add(10.1, [["mac.lid", 113], ["vendor.x", 7]], (id) => infos[id]);
  const table = [
    ["Time (s)", "CPU load (%)", "Heat", "Lid, angle (°)", "Bluetooth devices nearby", "vendor.x"],
    ["0", "25", "serious", "", "", ""],
    ["0.05", "12.346", "", "112", "3", ""],
    ["0.1", "", "", "113", "", "7"],
  ];
  assert.deepEqual(parse(recorder.text()), table);
  // Alongside a sound recording that started at 9.5 s on the page's clock, the times are the WAV's.
  assert.deepEqual(parse(recorder.text(9.5)).map((r) => r[0]), ["Time (s)", "0.5", "0.55", "0.6"]);
});

test("a full recorder refuses more rows and says so", () => {
  const recorder = new ReadingsRecorder(2);
  assert.equal(recorder.add(0, [["mac.cpu", 1]]), true);
  assert.equal(recorder.add(1, [["mac.cpu", 2]]), true);
  assert.equal(recorder.add(2, [["mac.cpu", 3]]), false);
  assert.equal(recorder.full, true);
  assert.equal(recorder.rows.length, 2);
  recorder.clear();
  assert.equal(recorder.full, false);
  assert.equal(parse(recorder.text()).length, 1);  // the header alone
});
