// SPDX-License-Identifier: GPL-3.0-or-later
import { test } from "node:test";
import assert from "node:assert/strict";
import { History, plotRange, rowHeight, formatValue } from "../../web/lib/plot.js";

test("plot range follows the channel's hints", () => {
  const fixed = { adaptive: false, range: [0, 1], minSpan: null };
  const lid = { adaptive: true, range: [0, 180], minSpan: 20 };
  const network = { kind: "network.rate", adaptive: true, range: null, minSpan: 50 };
  const devices = { kind: "bluetooth.devices", adaptive: true, range: [0, 30], minSpan: null };
  const tilt = { kind: "orientation.pitch", adaptive: true, range: [-90, 90], minSpan: 10 };
  const bare = { adaptive: true, range: null, minSpan: null };
  const cases = [
    // [info, low seen, high seen, expected]
    [fixed, 0.2, 0.3, [0, 1]],
    [fixed, -5, 9, [0, 1]],                 // fixed means fixed, whatever arrives
    [lid, 100, 150, [100, 150]],            // adaptive ignores the range once values are seen
    [lid, 110, 112, [101, 121]],            // never narrower than minSpan, centred on the values
    [lid, Infinity, -Infinity, [0, 180]],   // nothing seen yet: the range
    [network, 0, 0, [0, 50]],               // traffic never goes below 0: the band moves up
    [network, 10, 20, [0, 50]],
    [lid, 3, 5, [0, 20]],                   // a range from 0 means nothing below it either
    [tilt, -2, 2, [-5, 5]],                 // a signed quantity keeps its band around the values
    [network, 10, 400, [10, 400]],
    [bare, 5, 5, [4.75, 5.25]],
    [bare, 0, 0, [-0.5, 0.5]],
    [bare, Infinity, -Infinity, [0, 1]],
    [{ adaptive: false, range: null, minSpan: null }, 2, 4, [2, 4]],
    // A count's axis is whole and never below 0.
    [devices, 0, 0, [0, 1]],
    [devices, 3, 3, [2, 4]],
    [devices, 2, 7, [2, 7]],
    [devices, Infinity, -Infinity, [0, 30]],
  ];
  for (const [info, low, high, expected] of cases) {
    assert.deepEqual(plotRange(info, low, high), expected, JSON.stringify([info, low, high]));
  }
});

test("history keeps the newest samples and reports the window's extent", () => {
  const history = new History(4);
  assert.equal(history.latest(), null);
  for (let i = 1; i <= 6; i++) history.push(i, i * 10);
  assert.deepEqual(history.latest(), { t: 6, v: 60 });
  const seen = [];
  history.forEachSince(0, (t, v) => seen.push([t, v]));
  assert.deepEqual(seen, [[3, 30], [4, 40], [5, 50], [6, 60]]);
  assert.deepEqual(history.extentSince(4.5), [50, 60]);
  assert.deepEqual(history.extentSince(100), [Infinity, -Infinity]);
});

test("values read short", () => {
  const cases = [[0, "0"], [112, "112"], [0.25, "0.250"], [-58, "-58"], [20.704, "20.70"], [1234.5, "1235"],
    [150.26, "150.3"], [NaN, "–"], [undefined, "–"]];
  for (const [value, text] of cases) assert.equal(formatValue(value), text, String(value));
});

test("the board's rows share out its height in whole pixels, within bounds", () => {
  const cases = [
    // [room, cards, columns, gap, expected]
    [760, 20, 4, 10, 144],      // five rows: (760 - 4 gaps) / 5
    [761, 19, 4, 10, 144],      // a fraction is dropped, never kept
    [760, 7, 4, 10, 280],       // two rows would be 375: held to the highest
    [300, 20, 4, 10, 140],      // too little room: the lowest, and the board scrolls
    [760, 3, 0, 10, 246],       // no column laid out yet counts as one: three rows
    [0, 5, 2, 10, 140],         // hidden or not laid out
    [NaN, 5, 2, 10, 140],
    [760, 0, 4, 10, 280],
  ];
  for (const [room, cards, columns, gap, expected] of cases) {
    assert.equal(rowHeight(room, cards, columns, gap, 140, 280), expected, JSON.stringify([room, cards, columns, gap]));
  }
});
