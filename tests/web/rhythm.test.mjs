// SPDX-License-Identifier: GPL-3.0-or-later
import { test } from "node:test";
import assert from "node:assert/strict";
import { scheduleHits, MIN_GAP } from "../../web/lib/rhythm.js";

const round = (xs) => xs.map((x) => Math.round(x * 1e6) / 1e6);

test("steady hits keep time across calls and rest below the least rate", () => {
  const cases = [
    // [rate, next, now, ahead, expected hits, expected next]
    [10, null, 1, 0.12, [1.01, 1.11], 1.21],        // from a rest: start right away
    [10, 1.21, 1.05, 0.12, [], 1.21],                // the next hit is not due yet
    [10, 1.21, 1.15, 0.12, [1.21], 1.31],            // carries on from where it was
    [10, 0.5, 1, 0.12, [1.01, 1.11], 1.21],          // a late tick does not replay missed hits
    [2, 3, 3, 1.5, [3, 3.5, 4], 4.5],
    [0.01, 1.2, 1, 0.12, [], null],                  // too slow: rest
    [0, 1.2, 1, 0.12, [], null],
    [NaN, 1.2, 1, 0.12, [], null],
    [1e6, null, 0, 0.02, [0.01, 0.01 + MIN_GAP, 0.01 + 2 * MIN_GAP], 0.01 + 3 * MIN_GAP],  // never closer than MIN_GAP
  ];
  for (const [rate, next, now, ahead, hits, after] of cases) {
    const result = scheduleHits(rate, false, next, now, ahead);
    const label = JSON.stringify([rate, next, now, ahead]);
    assert.deepEqual(round(result.hits), round(hits), label);
    assert.equal(result.next === null ? null : Math.round(result.next * 1e6) / 1e6, after === null ? null : Math.round(after * 1e6) / 1e6, label);
  }
});

test("scattered hits are random but keep the mean rate", () => {
  let seed = 7;
  const random = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
  const { hits } = scheduleHits(20, true, null, 0, 200, random);
  const rate = hits.length / 200;
  // -ln(1 - 0.95 U) has mean a little under 1, so the mean rate sits just above 20.
  assert.ok(rate > 19 && rate < 24, `mean rate ${rate}`);
  const gaps = hits.slice(1).map((t, i) => t - hits[i]);
  assert.ok(Math.min(...gaps) >= MIN_GAP - 1e-12);
  assert.ok(new Set(gaps.map((g) => g.toFixed(4))).size > 100, "gaps do not vary");
});

test("on a tempo the hits fall on the grid of the division nearest the rate, beats accented", async () => {
  const { scheduleGridHits } = await import("../../web/lib/rhythm.js");
  const r = (xs) => xs.map((x) => Math.round(x * 1e6) / 1e6);
  const cases = [
    // [rate, bpm, next, now, ahead] → hits, accents: at 120 BPM a beat is 0.5 s
    [2, 120, null, 0.1, 1.2, [0.5, 1], [true, true]],                       // quarters
    [4.5, 120, null, 0.1, 0.9, [0.25, 0.5, 0.75], [false, true, false]],     // eighths
    [100, 120, null, 0, 0.3, [0, 0.0625, 0.125, 0.1875, 0.25], [true, false, false, false, false]],  // the finest: 32nds
    [0.3, 120, null, 0, 4.5, [0, 2, 4], [true, true, true]],                 // a whole bar of four
    [2, 120, 1.5, 1.2, 0.5, [1.5], [true]],                                  // carries on from the next hit
    [2, 120, 0.5, 1.2, 0.5, [1.5], [true]],                                  // a late tick replays nothing
    [0.01, 120, null, 0, 1, [], []],                                         // too slow: rest
    [2, 0, null, 0, 1, [], []],
  ];
  for (const [rate, bpm, next, now, ahead, hits, accents] of cases) {
    const got = scheduleGridHits(rate, bpm, next, now, ahead);
    const label = JSON.stringify([rate, bpm, next, now, ahead]);
    assert.deepEqual(r(got.hits), r(hits), label);
    assert.deepEqual(got.accents, accents, label);
    if (hits.length) assert.ok(got.next >= now + ahead - 1e-9, label);
  }
});
