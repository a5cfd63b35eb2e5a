// SPDX-License-Identifier: GPL-3.0-or-later
// The preset's mappings as the app sends them on (a "routes" message). Each mapping driven
// by a channel has its own MIDI and OSC assignment, kept with the preset; one that names
// none has the assignment every mapping once had: voice N on MIDI channel N, controller 20 +
// the parameter's place (pitch 20, loudness 21, brightness 22, noise 23, rhythm 24), a pitch
// also playing notes, and OSC to /tonavirk/voice<N>/<param> as 0..1. Notes are quantised by
// the app with the voice's own output range, scale and root, so they are the notes the voice
// plays, at a velocity from its loudness when that is fixed. A mapping that follows how fast
// its channel moves goes on as that rate, reckoned by the app. The app takes OSC targets on
// this computer, the ones its user gave with --osc, and others once its user agreed in the
// app's own dialog. Only the mappings that chose MIDI or OSC go there (sends.js).

import { PARAM_NAMES, ROOTS, SCALE_NAMES } from "./mapping.js";
import { sendsOf } from "./sends.js";
import { inputUnit } from "./units.js";

export const MAX_ROUTES = 64;

export const FIRST_CC = 20;

export const DEFAULT_VELOCITY = 100;

// How long "Send alone" lets one mapping speak, in seconds.
export const SOLO_SECONDS = 5;

export const OSC_FORMS = ["0-1", "reading"];

// The number of a mapping in the routes and "solo" messages.
export const mappingNumber = (v, name) => v * PARAM_NAMES.length + PARAM_NAMES.indexOf(name);

// What messages call a mapping: "voice 2 pitch".
export const mappingName = (v, name) => `voice ${v + 1} ${name}`;

// The MIDI assignment a mapping has: its own, else the one it always had.
export function midiOf(param, v, name) {
  if (param.midi) return param.midi;
  return { channel: v + 1, cc: FIRST_CC + PARAM_NAMES.indexOf(name), fine: false, notes: name === "pitch" };
}

// The OSC assignment a mapping has: its own, else the one it always had.
export function oscOf(param, v, name) {
  if (param.osc) return param.osc;
  return { address: `/tonavirk/voice${v + 1}/${name}`, form: "0-1" };
}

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

// infoOf(channelId) gives the channel's { kind, unit } (or null): a reading sent in the card's
// unit is scaled as the card shows it (a fraction as percent).
export function routesFor(preset, target, midi = false, infoOf = () => null) {
  const osc = typeof target === "string" ? target.trim() : "";
  if (!preset || !Array.isArray(preset.voices) || (osc === "" && !midi)) return [];
  const routes = [];
  preset.voices.forEach((voice, v) => {
    for (const name of PARAM_NAMES) {
      const param = voice.params && voice.params[name];
      if (!param || !param.channel) continue;
      const sends = sendsOf(param, { osc, midi });
      const toOsc = osc !== "" && sends.includes("osc");
      const toMidi = midi && sends.includes("midi");
      const mapping = { name: mappingName(v, name), mapping: mappingNumber(v, name), channel: param.channel,
        in: param.in, curve: param.curve };
      if (param.source === "change") mapping.source = "change";
      if (toOsc) {
        const { address, form } = oscOf(param, v, name);
        const route = { ...mapping, osc, address };
        if (form === "reading") {
          route.form = "reading";
          route.factor = inputUnit(infoOf(param.channel), param.source).factor;
        }
        routes.push(route);
      }
      if (!toMidi) continue;
      const assigned = midiOf(param, v, name);
      if (Number.isInteger(assigned.cc)) {
        routes.push({ ...mapping, midi: { channel: assigned.channel, cc: assigned.cc, ...(assigned.fine ? { fine: true } : {}) } });
      }
      if (assigned.notes && name === "pitch" && Array.isArray(param.out)) {
        routes.push({ ...mapping, midi: { channel: assigned.channel, note: noteFor(voice, param) } });
      }
    }
  });
  return routes.slice(0, MAX_ROUTES);
}

// The message itself: the routes travel as JSON text.
export function routesMessage(preset, target, midi = false, infoOf = () => null) {
  return { type: "routes", routes: JSON.stringify(routesFor(preset, target, midi, infoOf)) };
}

// Only the mapping's own messages go out for SOLO_SECONDS; a negative number ends it.
export function soloMessage(number) {
  return { type: "solo", solo: number };
}
