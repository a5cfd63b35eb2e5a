// SPDX-License-Identifier: GPL-3.0-or-later
// Where each mapping sends: the page's own sound, MIDI, OSC. A mapping that names no
// choice (presets saved before there was one) follows the global OSC field and MIDI box
// with its sound on, as every mapping once did.

export const SENDS = ["sound", "midi", "osc"];

// What a mapping sends to; target is the global { osc, midi }.
export function sendsOf(param, target = {}) {
  if (Array.isArray(param.sends)) return param.sends;
  const osc = typeof target.osc === "string" && target.osc.trim() !== "";
  return SENDS.filter((to) => to === "sound" || (to === "midi" && !!target.midi) || (to === "osc" && osc));
}

export const soundsIt = (param) => !Array.isArray(param.sends) || param.sends.includes("sound");

// The preset as the page's sound plays it: a mapping without sound holds its fixed value.
export function soundPreset(preset) {
  return {
    ...preset,
    voices: preset.voices.map((voice) => {
      const params = {};
      for (const [name, p] of Object.entries(voice.params)) {
        params[name] = p.channel !== undefined && !soundsIt(p) ? { value: p.fallback } : p;
      }
      return { ...voice, params };
    }),
  };
}

// A word for a choice that sends nothing as things are: "" when all of it goes out.
export function sendsNote(param, target = {}) {
  const sends = sendsOf(param, target);
  const words = [];
  if (sends.length === 0) return "sends nothing";
  if (sends.includes("midi") && !target.midi) words.push("MIDI is off");
  if (sends.includes("osc") && !(typeof target.osc === "string" && target.osc.trim() !== "")) words.push("no OSC target");
  return words.join(", ");
}
