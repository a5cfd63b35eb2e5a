// SPDX-License-Identifier: GPL-3.0-or-later
// When the hits of a pulse voice fall.

export const MIN_RATE = 0.05;   // hits per second; below this the voice rests
export const MIN_GAP = 0.004;   // seconds; hits closer than this would blur into one

// The hit times in [now, now + ahead), continuing from `next` (the time of the next
// hit, or null after a rest). Scattered voices (rain, crowds) hit at random with the
// same mean rate; the others keep time. Returns { hits, next }.
export function scheduleHits(rate, scattered, next, now, ahead, random = Math.random) {
  if (!(rate >= MIN_RATE)) return { hits: [], next: null };
  let t = next === null || next < now ? now + 0.01 : next;
  const hits = [];
  while (t < now + ahead) {
    hits.push(t);
    const gap = scattered ? -Math.log(1 - random() * 0.95) / rate : 1 / rate;
    t += Math.max(MIN_GAP, gap);
  }
  return { hits, next: t };
}
