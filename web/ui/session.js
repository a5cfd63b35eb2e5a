// SPDX-License-Identifier: GPL-3.0-or-later
// The session kept by the app: asked for at start, saved a moment after each change, and
// at once when the page goes away.

import { debounce, sessionText } from "../lib/session.js";
import { $ } from "./dom.js";
import { singleKeysOn } from "./keys.js";

const STILL_MS = 400;
const ANSWER_MS = 3000;

export function setupSession(store, engine) {
  if (!store.inApp) return;
  const saver = debounce(() => {
    const state = store.sessionState();
    if (!state || store.sessionPending) return;
    const text = sessionText({ ...state, volume: Number($("volume").value), muted: !!engine.muted,
      singleKeys: singleKeysOn() });
    if (text === saver.last) return;
    saver.last = text;
    store.post({ type: "session", op: "save", text });
  }, STILL_MS);
  store.subscribe((what) => { if (what.preset || what.target || what.presets || what.restored || what.sound) saver.poke(); });
  $("volume").addEventListener("input", () => saver.poke());
  // Mute and volume keys change the controls without an input event of theirs.
  document.addEventListener("tonavirk-sound", () => saver.poke());
  document.addEventListener("tonavirk-keys", () => saver.poke());
  window.addEventListener("pagehide", () => saver.flush());
  document.addEventListener("visibilitychange", () => saver.flush());
  store.askSession();
  // An app that never answers (one older than the session) leaves the defaults to play.
  setTimeout(() => { if (store.sessionPending) store.receive({ type: "session", text: null }); }, ANSWER_MS);
}
