// SPDX-License-Identifier: GPL-3.0-or-later
// The session: what the player had when the app last ran (the preset with its edits and
// where it came from, the OSC target, the MIDI box, the volume, the sound engine), as the
// text the app keeps in the user's data folder.

import { checkPreset, checkTarget } from "./presets.js";

export const SESSION_FORMAT = 1;
export const ENGINES = ["page", "native"];

// { preset, from: { kind: "built-in" | "library" | "loaded", name }, osc, midi, volume, muted, engine,
//   singleKeys (false: the page's single-key shortcuts are off) }
export function sessionText(session) {
  return JSON.stringify({ tonavirkSession: SESSION_FORMAT, ...session });
}

const isObject = (x) => x !== null && typeof x === "object" && !Array.isArray(x);

// { ok: true, session } or { ok: false, message } for text the app kept.
export function parseSession(text) {
  let raw;
  try {
    raw = JSON.parse(text);
  } catch {
    return { ok: false, message: "The saved session is not JSON; the defaults loaded." };
  }
  try {
    if (!isObject(raw) || raw.tonavirkSession !== SESSION_FORMAT) throw new Error("it is not a Tonavirk session");
    const from = isObject(raw.from) && ["built-in", "library", "loaded"].includes(raw.from.kind) &&
      typeof raw.from.name === "string" ? { kind: raw.from.kind, name: raw.from.name.slice(0, 200) } : null;
    const volume = typeof raw.volume === "number" && raw.volume >= 0 && raw.volume <= 100 ? raw.volume : 60;
    return {
      ok: true,
      session: {
        preset: checkPreset(raw.preset),
        from,
        osc: raw.osc === undefined ? "" : checkTarget(raw.osc),
        midi: raw.midi === true,
        volume,
        muted: raw.muted === true,
        engine: ENGINES.includes(raw.engine) ? raw.engine : "page",
        singleKeys: raw.singleKeys !== false,
      },
    };
  } catch (error) {
    return { ok: false, message: `The saved session could not be used (${error.message}); the defaults loaded.` };
  }
}

// Calls save() once things have been still for `ms`; flush() saves at once what is pending.
export function debounce(save, ms, timers = globalThis) {
  let timer = null;
  const run = () => { timer = null; save(); };
  return {
    poke() {
      if (timer !== null) timers.clearTimeout(timer);
      timer = timers.setTimeout(run, ms);
    },
    flush() {
      if (timer === null) return;
      timers.clearTimeout(timer);
      run();
    },
  };
}
