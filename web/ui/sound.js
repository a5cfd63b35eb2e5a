// SPDX-License-Identifier: GPL-3.0-or-later
// The sound controls: starting sound where the page may not play at once, mute and
// volume, and the microphone, listed when the machine has one and asked for once picked.

import { $, say } from "./dom.js";
import { nativeSoundView } from "../lib/store.js";
import { SoundEngine, MIC_CHANNEL } from "./audio.js";

export function createEngine(onMicLevel) {
  const engine = new SoundEngine({ onMicLevel, onState: (state) => showSoundState(state, engine) });
  // Without permission to play, resume() never settles and the context stays suspended.
  setTimeout(() => showSoundState(engine.state(), engine), 600);
  $("start-sound").addEventListener("click", () => engine.resume());
  for (const type of ["pointerdown", "keydown"]) {
    // Not once the sound server went away while the app played: resuming then hangs WebKit's
    // web process until a server is back, so only the button does it.
    window.addEventListener(type, () => {
      if (engine.state() === "suspended" && !engine.serverLost) engine.resume();
    }, { capture: true });
  }
  $("mute").addEventListener("click", () => setMuted(engine, !engine.muted));
  $("volume").addEventListener("input", () => {
    engine.setVolume(Number($("volume").value) / 100);
    $("volume").setAttribute("aria-valuetext", $("volume").value + " %");
  });
  return engine;
}

// The "Low-latency sound" switch: the app's engine plays the voices instead of the page.
export function setupNativeSound(store, engine) {
  $("native-sound").addEventListener("change", () => store.setSoundWanted($("native-sound").checked));
  showNativeSound(store, engine);
}

export function showNativeSound(store, engine) {
  showSoundState(engine.state(), engine);
  const view = nativeSoundView(store.sound, store.inApp);
  const box = $("native-sound");
  box.checked = store.nativeSound();
  box.disabled = !store.inApp || !store.sound.available;
  const status = $("native-sound-status");
  status.textContent = view.text;
  status.title = view.text;
  status.classList.toggle("error", view.error);
  status.classList.toggle("on", view.on);
}

// The page's context is suspended on purpose while the app plays: nothing to start then.
function showSoundState(state, engine) {
  $("start-sound").hidden = engine.silenced || state === "running" || state === "unavailable" || state === "closed";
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
