// SPDX-License-Identifier: GPL-3.0-or-later
// The preset's mappings as the app sends them on (a "routes" message): each voice
// parameter driven by a channel's value, scaled from its input range to 0..1 through its
// curve, goes over OSC to /tonavirk/voice<N>/<param> at the target, and with `midi` as a
// control change on the app's MIDI port "Tonavirk": MIDI channel N, controller 20 + the
// parameter's place (pitch 20, loudness 21, brightness 22, noise 23, rhythm 24). A pitch
// also plays notes on channel N: the app quantises them with the voice's own output range,
// scale and root, so they are the notes the voice plays, at a velocity from its loudness
// when that is fixed. The app takes OSC targets on this computer, or the ones its user
// gave with --osc. Only the mappings that chose MIDI or OSC go there (sends.js).

import { PARAM_NAMES, ROOTS, SCALE_NAMES } from "./mapping.js";
import { sendsOf } from "./sends.js";

export const MAX_ROUTES = 64;

export const FIRST_CC = 20;

export const DEFAULT_VELOCITY = 100;

// The note half of a pitch route.
function noteFor(voice, param) {
  const loudness = voice.params && voice.params.loudness;
  const fixed = loudness && !loudness.channel && Number.isFinite(loudness.value);
  return {
    out: param.out,
    scale: SCALE_NAMES.includes(param.scale) ? param.scale : "none",
    root: ROOTS.includes(param.root) ? param.root : "C",
    velocity: fixed ? Math.min(127, Math.max(1, Math.round(loudness.value * 127))) : DEFAULT_VELOCITY,
  };
}

export function routesFor(preset, target, midi = false) {
  const osc = typeof target === "string" ? target.trim() : "";
  if (!preset || !Array.isArray(preset.voices) || (osc === "" && !midi)) return [];
  const routes = [];
  preset.voices.forEach((voice, index) => {
    for (const name of PARAM_NAMES) {
      const param = voice.params && voice.params[name];
      // A rate of change is the page's own reckoning: only values go on.
      if (!param || !param.channel || param.source !== "value") continue;
      const sends = sendsOf(param, { osc, midi });
      const toOsc = osc !== "" && sends.includes("osc");
      const toMidi = midi && sends.includes("midi");
      const mapping = { channel: param.channel, in: param.in, curve: param.curve };
      if (toOsc) routes.push({ ...mapping, osc, address: `/tonavirk/voice${index + 1}/${name}` });
      if (toMidi) routes.push({ ...mapping, midi: { channel: index + 1, cc: FIRST_CC + PARAM_NAMES.indexOf(name) } });
      if (toMidi && name === "pitch" && Array.isArray(param.out)) {
        routes.push({ ...mapping, midi: { channel: index + 1, note: noteFor(voice, param) } });
      }
    }
  });
  return routes.slice(0, MAX_ROUTES);
}

// The message itself: the routes travel as JSON text.
export function routesMessage(preset, target, midi = false) {
  return { type: "routes", routes: JSON.stringify(routesFor(preset, target, midi)) };
}
