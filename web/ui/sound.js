// SPDX-License-Identifier: GPL-3.0-or-later
// The sound controls: starting sound where the page may not play at once, mute and
// volume, and the microphone, listed when the machine has one and asked for once picked.

import { $, say } from "./dom.js";
import { SoundEngine, MIC_CHANNEL } from "./audio.js";

export function createEngine(onMicLevel) {
  const engine = new SoundEngine({ onMicLevel, onState: (state) => showSoundState(state) });
  // Without permission to play, resume() never settles and the context stays suspended.
  setTimeout(() => showSoundState(engine.state()), 600);
  $("start-sound").addEventListener("click", () => engine.resume());
  for (const type of ["pointerdown", "keydown"]) {
    window.addEventListener(type, () => { if (engine.state() === "suspended") engine.resume(); }, { capture: true });
  }
  $("mute").addEventListener("click", () => setMuted(engine, !engine.muted));
  $("volume").addEventListener("input", () => {
    engine.setVolume(Number($("volume").value) / 100);
    $("volume").setAttribute("aria-valuetext", $("volume").value + " %");
  });
  return engine;
}

function showSoundState(state) {
  $("start-sound").hidden = state === "running" || state === "unavailable" || state === "closed";
  if (state === "unavailable") say("Sound is not available here; the board still shows the sensors.", true);
}

export function setMuted(engine, muted) {
  engine.setMuted(muted);
  // A toggle keeps its name: "Mute, pressed" while muted (never "Unmute, pressed").
  $("mute").setAttribute("aria-pressed", String(muted));
  document.dispatchEvent(new Event("tonavirk-sound"));
}

export function nudgeVolume(engine, step) {
  const value = Math.min(100, Math.max(0, Number($("volume").value) + step));
  $("volume").value = String(value);
  $("volume").setAttribute("aria-valuetext", value + " %");
  engine.setVolume(value / 100);
  document.dispatchEvent(new Event("tonavirk-sound"));
}

export async function probeMic(store) {
  if (!(navigator.mediaDevices && navigator.mediaDevices.enumerateDevices)) return;
  let possible;
  try {
    const devices = await navigator.mediaDevices.enumerateDevices();
    possible = devices.some((d) => d.kind === "audioinput");
  } catch {
    possible = false;
  }
  store.setMicPossible(possible);
}

// Called whenever the preset or the channels change: asks for the microphone when it is wanted.
export async function askForMic(store, engine) {
  if (!store.claimMic()) return;
  try {
    await engine.enableMic();
    store.addChannels([MIC_CHANNEL]);
  } catch (error) {
    store.micRefused();
    say(`The microphone could not be used: ${error.message || error.name}.`, true);
  }
}
