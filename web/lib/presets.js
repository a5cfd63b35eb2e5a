// SPDX-License-Identifier: GPL-3.0-or-later
// Presets: the built-in ones, checking a preset read from a file, and binding
// a preset to the channels this machine has.

import { PARAMS, PARAM_NAMES, CURVE_NAMES, SCALE_NAMES, ROOTS, SOURCES } from "./mapping.js";
import { SENDS } from "./sends.js";
import { catalogued } from "./catalogue.js";

export const FORMAT = 1;
export const MAX_VOICES = 8;
export const MAX_FILE_BYTES = 256 * 1024;
export const WAVES = ["sine", "triangle", "sawtooth", "square"];
export const ENVELOPES = ["sustain", "pulse"];
export const FILTERS = ["lowpass", "bandpass", "highpass"];

export const VOICE_NUMBERS = {
  level: { min: 0, max: 1, fallback: 0.8 },
  decay: { min: 0.005, max: 2, fallback: 0.15 },
  spread: { min: 0, max: 100, fallback: 0 },
  scatter: { min: 0, max: 24, fallback: 0 },
};

class PresetError extends Error {}

const isObject = (x) => x !== null && typeof x === "object" && !Array.isArray(x);
const finite = (x) => typeof x === "number" && Number.isFinite(x);

function fail(path, text) {
  throw new PresetError(path ? path + ": " + text : text);
}

function oneOf(value, choices, path, fallback) {
  if (value === undefined) return fallback;
  if (typeof value !== "string" || !choices.includes(value)) {
    fail(path, JSON.stringify(value) + " is not one of " + choices.join(", "));
  }
  return value;
}

function number(value, low, high, path, fallback) {
  if (value === undefined && fallback !== undefined) return fallback;
  if (!finite(value)) fail(path, "must be a number");
  if (value < low || value > high) fail(path, value + " is outside " + low + " to " + high);
  return value;
}

function pair(value, low, high, path) {
  if (!Array.isArray(value) || value.length !== 2) fail(path, "must be a pair of numbers [low, high]");
  const result = [number(value[0], low, high, path + "[0]"), number(value[1], low, high, path + "[1]")];
  if (result[0] === result[1]) fail(path, "the two ends must differ");
  return result;
}

// A mapping's choice of where it sends, in SENDS order; undefined when it names none.
function sends(value, path) {
  if (value === undefined) return undefined;
  if (!Array.isArray(value)) fail(path, "must be a list of " + SENDS.join(", "));
  for (const to of value) {
    if (typeof to !== "string" || !SENDS.includes(to)) fail(path, JSON.stringify(to) + " is not one of " + SENDS.join(", "));
  }
  if (new Set(value).size !== value.length) fail(path, "names a place twice");
  return SENDS.filter((to) => value.includes(to));
}

// HOST:PORT or [ADDRESS]:PORT, as the "OSC to" field takes it; "" is no target.
const TARGET = /^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9._-]+):([0-9]{1,5})$/;

export function checkTarget(value, path = "osc") {
  if (typeof value !== "string") fail(path, "must be text, HOST:PORT");
  const text = value.trim();
  if (text === "") return "";
  const match = text.length <= 260 && TARGET.exec(text);
  if (!match || Number(match[2]) < 1 || Number(match[2]) > 65535) {
    fail(path, JSON.stringify(text.slice(0, 60)) + " is not HOST:PORT, such as 127.0.0.1:9000");
  }
  return text;
}

function checkParam(raw, name, path) {
  const spec = PARAMS[name];
  if (!isObject(raw)) fail(path, "must be an object");
  if (raw.channel === undefined) {
    return { value: number(raw.value, spec.min, spec.max, path + ".value") };
  }
  if (typeof raw.channel !== "string" || raw.channel === "" || raw.channel.length > 100) {
    fail(path + ".channel", "must be a channel id");
  }
  const param = {
    channel: raw.channel,
    source: oneOf(raw.source, SOURCES, path + ".source", "value"),
    in: pair(raw.in, -1e9, 1e9, path + ".in"),
    out: pair(raw.out, spec.min, spec.max, path + ".out"),
    curve: oneOf(raw.curve, CURVE_NAMES, path + ".curve", "linear"),
    smoothing: number(raw.smoothing, 0, 10, path + ".smoothing", 0.1),
    scale: oneOf(raw.scale, SCALE_NAMES, path + ".scale", "none"),
    root: oneOf(raw.root, ROOTS, path + ".root", "C"),
    fallback: number(raw.fallback, spec.min, spec.max, path + ".fallback", spec.fallback),
  };
  const to = sends(raw.sends, path + ".sends");
  if (to) param.sends = to;
  return param;
}

function checkVoice(raw, path) {
  if (!isObject(raw)) fail(path, "must be an object");
  if (typeof raw.name !== "string" || raw.name.trim() === "" || raw.name.length > 60) {
    fail(path + ".name", "must be a short text");
  }
  const voice = {
    name: raw.name.trim(),
    wave: oneOf(raw.wave, WAVES, path + ".wave", "sine"),
    envelope: oneOf(raw.envelope, ENVELOPES, path + ".envelope", "sustain"),
    filter: oneOf(raw.filter, FILTERS, path + ".filter", "lowpass"),
    params: {},
  };
  for (const [key, spec] of Object.entries(VOICE_NUMBERS)) {
    voice[key] = number(raw[key], spec.min, spec.max, path + "." + key, spec.fallback);
  }
  const params = raw.params === undefined ? {} : raw.params;
  if (!isObject(params)) fail(path + ".params", "must be an object");
  for (const key of Object.keys(params)) {
    if (!PARAMS[key]) fail(path + ".params", JSON.stringify(key) + " is not one of " + PARAM_NAMES.join(", "));
  }
  for (const name of PARAM_NAMES) {
    voice.params[name] = params[name] === undefined ? { value: PARAMS[name].fallback }
      : checkParam(params[name], name, path + ".params." + name);
  }
  return voice;
}

// Checks a preset object; returns the preset with every default filled in. Throws PresetError.
export function checkPreset(raw) {
  if (!isObject(raw)) fail("", "a preset is a JSON object");
  if (raw.tonavirkPreset !== FORMAT) fail("tonavirkPreset", "must be " + FORMAT + " (this is not a Tonavirk preset)");
  if (typeof raw.name !== "string" || raw.name.trim() === "" || raw.name.length > 80) {
    fail("name", "must be a short text");
  }
  if (raw.description !== undefined && typeof raw.description !== "string") fail("description", "must be text");
  if (!Array.isArray(raw.voices) || raw.voices.length === 0) fail("voices", "must list at least one voice");
  if (raw.voices.length > MAX_VOICES) fail("voices", "at most " + MAX_VOICES + " voices");
  const preset = {
    tonavirkPreset: FORMAT,
    name: raw.name.trim(),
    description: (raw.description || "").slice(0, 400),
    voices: raw.voices.map((v, i) => checkVoice(v, "voices[" + i + "]")),
  };
  // Where its OSC goes: kept with the preset, absent when it names none.
  const osc = raw.osc === undefined ? "" : checkTarget(raw.osc);
  if (osc !== "") preset.osc = osc;
  return preset;
}

// Reads a preset file's text: { ok: true, preset } or { ok: false, message }.
export function parsePreset(text) {
  if (typeof text !== "string") return { ok: false, message: "The file could not be read." };
  if (text.length > MAX_FILE_BYTES) return { ok: false, message: "Not a Tonavirk preset: the file is too large." };
  let raw;
  try {
    raw = JSON.parse(text);
  } catch {
    return { ok: false, message: "Not a Tonavirk preset: the file is not JSON." };
  }
  try {
    return { ok: true, preset: checkPreset(raw) };
  } catch (error) {
    if (error instanceof PresetError) return { ok: false, message: "Not a Tonavirk preset: " + error.message + "." };
    throw error;
  }
}

export function presetText(preset) {
  return JSON.stringify(preset, null, 2) + "\n";
}

// The channels a preset reads.
export function presetChannels(preset) {
  const ids = new Set();
  for (const voice of preset.voices) {
    for (const name of PARAM_NAMES) if (voice.params[name].channel) ids.add(voice.params[name].channel);
  }
  return [...ids];
}

// Which of the preset's channels this machine lacks; those parameters use their fallback.
export function missingChannels(preset, available) {
  const has = available instanceof Set ? available : new Set(available);
  return presetChannels(preset).filter((id) => !has.has(id));
}

// What the page's own channels look like when they are missing; the app's come from its
// catalogue: an absent channel has no descriptor, but its name, kind and unit still show.
const KNOWN = {
  "page.mic": ["Microphone level", "audio.level", ""],
};

// { id, label, kind, unit } of a channel a built-in preset reads, or null.
export function knownChannel(id) {
  const c = catalogued(id);
  if (c) return { id, label: c.label, kind: c.kind, unit: c.unit || "" };
  const known = KNOWN[id];
  return known ? { id, label: known[0], kind: known[1], unit: known[2] } : null;
}

export function channelName(id) {
  const known = knownChannel(id);
  return known ? known.label : id;
}

const map = (channel, options) => ({ channel, ...options });

// The presets that ship with the page: each makes one family of real channels musical.
export const BUILT_IN = [
  {
    name: "Lid theremin",
    description: "Open and close the lid to glide the pitch; a shadow over the light sensor swells the sound.",
    voices: [{
      name: "Theremin", wave: "sine", level: 0.8,
      params: {
        pitch: map("mac.lid", { in: [20, 130], out: [180, 1400], curve: "linear", smoothing: 0.06 }),
        loudness: map("mac.light", { in: [400, 5], out: [0.25, 0.9], curve: "root", smoothing: 0.3, fallback: 0.6 }),
        brightness: { value: 3000 },
      },
    }],
  },
  {
    name: "Creaking door",
    description: "The lid is an old door: it creaks while it moves, lower when nearly shut.",
    voices: [{
      name: "Creak", wave: "sawtooth", envelope: "pulse", filter: "bandpass", decay: 0.012, scatter: 2, level: 0.9,
      params: {
        pitch: map("mac.lid", { in: [0, 130], out: [70, 260], smoothing: 0.1 }),
        rhythm: map("mac.lid", { source: "change", in: [0, 60], out: [0, 45], curve: "root", smoothing: 0.08 }),
        loudness: map("mac.lid", { source: "change", in: [0, 40], out: [0, 0.9], curve: "root", smoothing: 0.15 }),
        brightness: map("mac.lid", { in: [0, 130], out: [500, 2500] }),
        noise: { value: 0.35 },
      },
    }],
  },
  {
    name: "Tilt melody",
    description: "Tilt forward and back to walk a pentatonic scale; tilt sideways to open the tone. Needs motion on.",
    voices: [{
      name: "Tilt", wave: "triangle", spread: 6, level: 0.8,
      params: {
        pitch: map("mac.pitch", { in: [-45, 45], out: [196, 784], smoothing: 0.05, scale: "pentatonic", root: "G" }),
        brightness: map("mac.roll", { in: [-45, 45], out: [400, 6000], smoothing: 0.1, fallback: 2500 }),
        loudness: { value: 0.6 },
      },
    }],
  },
  {
    name: "Shake drums",
    description: "Shake the machine to play: harder shaking, faster hits. Needs motion on.",
    voices: [
      {
        name: "Drum", wave: "sine", envelope: "pulse", decay: 0.18, scatter: 3, level: 1,
        params: {
          rhythm: map("mac.shake", { in: [0.3, 8], out: [0, 9], curve: "root", smoothing: 0.05 }),
          pitch: { value: 70 }, brightness: { value: 900 }, noise: { value: 0.25 }, loudness: { value: 0.9 },
        },
      },
      {
        name: "Rattle", wave: "square", envelope: "pulse", filter: "highpass", decay: 0.04, scatter: 12, level: 0.5,
        params: {
          rhythm: map("mac.rotation", { in: [10, 300], out: [0, 16], smoothing: 0.05 }),
          pitch: { value: 1200 }, brightness: { value: 5000 }, noise: { value: 0.8 }, loudness: { value: 0.5 },
        },
      },
    ],
  },
  {
    name: "Machine drone",
    description: "The machine's load as a drone: CPU opens and swells it, memory in use sets its note, heat roughens it.",
    voices: [{
      name: "Drone", wave: "sawtooth", spread: 9, level: 0.7,
      params: {
        // Ranges where a computer's load spends its time: memory in use mostly sits between a
        // few and fifty percent, CPU load under a third unless something works hard.
        pitch: map("mac.memory", { in: [0.05, 0.5], out: [55, 220], smoothing: 1.5, scale: "minor", root: "A" }),
        loudness: map("mac.cpu", { in: [0, 0.35], out: [0.35, 0.85], curve: "root", smoothing: 0.8 }),
        brightness: map("mac.cpu", { in: [0, 0.35], out: [220, 4000], curve: "root", smoothing: 0.6 }),
        noise: map("mac.thermal", { in: [0, 1], out: [0, 0.4], smoothing: 2 }),
      },
    }],
  },
  {
    name: "Network rain",
    description: "Network traffic falls as rain: more data, more drops.",
    voices: [{
      name: "Rain", wave: "sine", envelope: "pulse", filter: "highpass", decay: 0.025, scatter: 18, level: 0.8,
      params: {
        rhythm: map("mac.network", { in: [0, 400], out: [0.5, 40], curve: "root", smoothing: 0.5 }),
        pitch: { value: 1800 }, brightness: { value: 1500 }, noise: { value: 0.85 }, loudness: { value: 0.55 },
      },
    }],
  },
  {
    name: "Bluetooth crowd",
    description: "Every Bluetooth device nearby is a voice in a murmuring crowd; the nearest one brings it closer.",
    voices: [{
      name: "Crowd", wave: "triangle", envelope: "pulse", filter: "bandpass", decay: 0.22, scatter: 7, level: 0.8,
      params: {
        rhythm: map("mac.btDevices", { in: [0, 25], out: [0.3, 14], curve: "root", smoothing: 1.5 }),
        loudness: map("mac.btNearest", { in: [-95, -40], out: [0.2, 0.8], smoothing: 1, fallback: 0.45 }),
        pitch: { value: 180 }, brightness: { value: 900 }, noise: { value: 0.55 },
      },
    }],
  },
].map((p) => checkPreset({ tonavirkPreset: FORMAT, ...p }));

// What a preset lacks here, for its place in the menu: "" when it can fully play; motion
// channels the app can switch on only need Motion on.
export function fitNote(preset, available, motionPossible = false) {
  const missing = missingChannels(preset, available);
  if (!missing.length) return "";
  const motion = ["mac.shake", "mac.rotation", "mac.pitch", "mac.roll"];
  if (motionPossible && missing.every((id) => motion.includes(id))) return "needs Motion on";
  return missing.length === 1 ? `no ${channelName(missing[0])} here` : `${missing.length} channels not here`;
}

// The first built-in preset whose channels are all here, else the one missing the fewest.
export function bestPreset(available) {
  let best = BUILT_IN[0];
  let fewest = Infinity;
  for (const preset of BUILT_IN) {
    const missing = missingChannels(preset, available).length;
    if (missing < fewest) { best = preset; fewest = missing; }
  }
  return best;
}
