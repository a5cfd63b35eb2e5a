// SPDX-License-Identifier: GPL-3.0-or-later
// What changes with time rather than with the store: each voice's note and level, the
// cards that drive a voice that sounds, and the live marker.

import { PARAM_NAMES, mapValue } from "../lib/mapping.js";
import { soundsIt } from "../lib/sends.js";
import { voiceReadout } from "../lib/units.js";
import { $ } from "./dom.js";
import { showVoicesNow, SOUNDING } from "./voices.js";

const LIVE_WITHIN_MS = 1500;

// A voice parameter's value now: the engine's, or without sound the mapping of the latest reading.
function paramNow(engine, board, voice, v, name) {
  if (engine.available()) return engine.paramValue(v, name);
  const p = voice.params[name];
  if (p.channel === undefined) return p.value;
  if (!soundsIt(p)) return p.fallback;
  const latest = board.latest(p.channel);
  return latest === null || p.source === "change" ? p.fallback : mapValue(p, name, latest);
}

export function startReadouts(store, engine, board) {
  const showNow = () => {
    const current = store.current;
    if (document.hidden || !current) return;
    const driving = new Set();
    const readouts = current.voices.map((voice, v) => {
      const values = {};
      for (const name of PARAM_NAMES) values[name] = paramNow(engine, board, voice, v, name);
      const readout = voiceReadout(values, voice.envelope, voice.level);
      if (readout.level >= SOUNDING) {
        for (const name of PARAM_NAMES) {
          const p = voice.params[name];
          if (p.channel && soundsIt(p)) driving.add(p.channel);
        }
      }
      return readout;
    });
    showVoicesNow($("voices"), readouts);
    board.setDriving(driving);
  };
  // Four times a second, never while hidden, in a frame the board draws anyway.
  setInterval(() => {
    if (!document.hidden && store.current) board.withNextFrame(showNow);
  }, 250);

  // html[data-live="1"] while readings keep arriving: the live dot shows, scripts look for it.
  setInterval(() => {
    const live = store.isLive(LIVE_WITHIN_MS);
    if ((document.documentElement.dataset.live === "1") !== live) {
      if (live) document.documentElement.dataset.live = "1";
      else delete document.documentElement.dataset.live;
    }
  }, 500);
}
