// SPDX-License-Identifier: GPL-3.0-or-later
// When the hits of a pulse voice fall.

export const MIN_RATE = 0.05;   // hits per second; below this the voice rests
export const MIN_GAP = 0.004;   // seconds; hits closer than this would blur into one

// The hit times in [now, now + ahead), continuing from `next` (the time of the next
// hit, or null after a rest). Scattered voices (rain, crowds) hit at random with the
// same mean rate; the others keep time. Returns { hits, next }. A preset with a tempo
// keeps its grid instead (scheduleGridHits).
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

// Hits per beat a voice on a tempo may play: a bar of four, half notes, quarters, eighths,
// triplets, sixteenths, sextuplets, thirty-seconds.
export const DIVISIONS = [0.25, 0.5, 1, 2, 3, 4, 6, 8];

// The hits on the tempo's grid in [now, now + ahead): the sensor's rate picks the division
// nearest to it (in ratio), and the hits fall on its multiples of the beat counted from the
// clock's zero, so every voice on the same tempo lines up. Hits on a beat are accented.
// Returns { hits, accents, next }.
export function scheduleGridHits(rate, bpm, next, now, ahead) {
  if (!(rate >= MIN_RATE) || !(bpm > 0)) return { hits: [], accents: [], next: null };
  const beat = 60 / bpm;
  let division = DIVISIONS[0];
  for (const d of DIVISIONS) {
    if (Math.abs(Math.log((d / beat) / rate)) < Math.abs(Math.log((division / beat) / rate))) division = d;
  }
  const step = beat / division;
  const from = next === null || next < now ? now : next;
  let k = Math.ceil(from / step - 1e-9) || 0;  // never -0
  const hits = [];
  const accents = [];
  for (let t = k * step; t < now + ahead; t = ++k * step) {
    hits.push(t);
    const beats = t / beat;
    accents.push(Math.abs(beats - Math.round(beats)) < 1e-6);
  }
  return { hits, accents, next: k * step };
}
