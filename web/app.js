// SPDX-License-Identifier: GPL-3.0-or-later
// The instrument page: keeps the page contract with the app, shows the live
// board and plays the current preset. What the page knows lives in the store;
// render() is the one place that redraws what a change of it touches.

import { Store, channelUses } from "./lib/store.js";
import { loadCatalogue } from "./lib/catalogue.js";
import { soundPreset } from "./lib/sends.js";
import { Board } from "./ui/board.js";
import { MIC_CHANNEL } from "./ui/audio.js";
import { $, say } from "./ui/dom.js";
import { createEngine, setMuted, nudgeVolume, probeMic, askForMic, setupNativeSound, showNativeSound } from "./ui/sound.js";
import { setupPresets, showPresetList, showDescription, savePreset, openPresetFile } from "./ui/presets.js";
import { showEditor, showMissing } from "./ui/editor.js";
import { setupToolbar, showState, showSensors, showMotion, toggleHelp, hideHelp } from "./ui/toolbar.js";
import { Recordings, showReadingsRecording } from "./ui/recording.js";
import { setupKeys, setupSingleKeysChoice, setSingleKeys, setupFocusExit, setupEcho, focusEdge } from "./ui/keys.js";
import { announce } from "./ui/dom.js";
import { startReadouts } from "./ui/readouts.js";
import { setupToolbarOverflow } from "./ui/layout.js";
import { setupSession } from "./ui/session.js";

const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tonavirk;

const store = new Store({
  post: (message) => { if (handler) handler.postMessage(message); },
  inApp: !!handler,
  mic: MIC_CHANNEL,
  now: () => performance.now(),
});
const board = new Board($("board"), $("empty"));
const engine = createEngine((level) => takeReadings([[MIC_CHANNEL.id, level]]));
engine.onLevel = (volume, muted) => store.setSoundLevel(volume, muted);
const recordings = new Recordings(store, engine);
const fit = (id) => board.shownRange(id) || (id === MIC_CHANNEL.id ? MIC_CHANNEL.range : null);

function render(what) {
  const current = store.current;
  for (const info of what.channels || []) board.add(info);
  if (what.preset === "chosen") engine.setPreset(soundPreset(current));
  else if (what.preset === "edited") engine.updatePreset(soundPreset(current), (id) => board.latest(id));
  if (what.preset) {
    showDescription(current);
    board.setUses(channelUses(current));
  }
  if (what.presets || what.channels || what.catalogue) showPresetList(store);
  // A preset that names its OSC target shows it in the field.
  if (what.target && $("osc-target").value !== store.routeTarget.osc) $("osc-target").value = store.routeTarget.osc;
  if (what.target) $("midi-out").checked = store.routeTarget.midi;
  if (what.restored) restoreSound(store.restored);
  if (what.say) say(what.say.text, what.say.error);
  if (current && (what.preset || what.channels || what.catalogue || what.editor || what.target || what.solo)) {
    showMissing(store);
    showEditor(store, fit);
    askForMic(store, engine);
  }
  // Before the app has described its channels the header keeps what it says.
  if (store.book.described && (what.channels || what.catalogue || what.sensors)) showState(store);
  if (what.sensors) showSensors(store);
  if (what.motion) showMotion(store);
  if (what.recording) showReadingsRecording(store.recordingReadings);
  if (what.sound) {
    // The page's own voices are silent while the app's engine plays them.
    // Until the app plays again, the page's sound does not resume by itself (see audio.js).
    if (store.sound.state === "lost") engine.serverLost = true;
    else if (store.sound.state === "playing") engine.serverLost = false;
    engine.setSilenced(store.nativeSound(), !engine.serverLost);
    engine.nativeReport = store.nativeSound() ? store.sound.voices : null;
    if (what.sound !== "report") showNativeSound(store, engine);
  }
  if (what.soundRecord) recordings.nativeAnswer(what.soundRecord);
  if (what.routes) {
    $("osc-status").hidden = store.routesRefusal === null;
    $("osc-status").textContent = store.routesRefusal || "";
  }
}
store.subscribe(render);
// Names the channels this machine lacks once the catalogue is in.
loadCatalogue().then(() => render({ catalogue: true }));

const readRouteTarget = () => store.setRouteTarget($("osc-target").value, $("midi-out").checked);
$("osc-target").addEventListener("change", readRouteTarget);
$("midi-out").addEventListener("change", readRouteTarget);

// The last session's volume, mute and single keys.
function restoreSound({ volume, muted, singleKeys }) {
  setSingleKeys(singleKeys !== false);
  showSingleKeys();
  $("volume").value = String(volume);
  $("volume").setAttribute("aria-valuetext", volume + " %");
  engine.setVolume(volume / 100);
  setMuted(engine, muted);
}

setupPresets(store);
setupToolbar(store);
// Every card's value and what each voice plays, read once.
const readValues = () => announce([...board.allWords(), ...voiceWords()].join(". ") || "No sensor values yet.");
const voiceWords = () => [...document.querySelectorAll("#voices fieldset")].map((f) =>
  `${f.querySelector("legend").textContent}: ${f.querySelector(".voice-note").textContent || "silent"}`);
$("read-values").addEventListener("click", readValues);
const showSingleKeys = setupSingleKeysChoice($("single-keys"));
if (handler) {
  setupFocusExit((forward) => handler.postMessage({ type: "leave", on: forward }));
  setupEcho((text) => handler.postMessage({ type: "echo", text }));
}
setupToolbarOverflow();
setupNativeSound(store, engine);
setupKeys({
  0: () => setMuted(engine, !engine.muted),
  v: readValues,
  ArrowUp: () => nudgeVolume(engine, 5),
  ArrowDown: () => nudgeVolume(engine, -5),
  ArrowLeft: () => store.stepPreset(-1),
  ArrowRight: () => store.stepPreset(1),
  s: () => store.toggleSensors(),
  m: () => store.setMotion(!store.motionWanted),
  r: () => recordings.toggleReadings(),
  w: () => recordings.toggleSound(),
  p: () => savePreset(store),
  o: openPresetFile,
  "?": toggleHelp,
  h: toggleHelp,
  Escape: hideHelp,
}, (index) => store.choosePreset(index));

// ---------------------------------------------------------------- readings

function takeReadings(readings) {
  const t = performance.now() / 1000;
  for (const [id, value] of readings) {
    engine.reading(id, value, t);
    board.reading(id, value, t);
  }
  recordings.take(t, readings);
}

window.tonavirkNative = {
  // The app moves focus from its header bar into the page: to the first control, or the last.
  focusEdge,
  // The window's Undo and Redo (Ctrl+Z, Ctrl+Shift+Z) ask here first: true when the page
  // took it, false to leave it to the text being typed in a field.
  edit(command) {
    const field = document.activeElement;
    const typing = field && (field.tagName === "TEXTAREA" || (field.tagName === "INPUT" &&
      !["checkbox", "radio", "range", "button", "file"].includes(field.type)));
    if (typing && (!field.closest("#voices") || field.value !== field.dataset.shown)) return false;
    if (command === "undo") return store.undo();
    if (command === "redo") return store.redo();
    return false;
  },
  receive(payload) {
    try {
      const change = store.receive(payload);
      if (change && change.type === "readings") takeReadings(change.readings);
    } catch (error) {
      // One bad payload must not stop the next ones.
      console.error(error);
    }
  },
};

startReadouts(store, engine, board);

if (handler) {
  setupSession(store, engine);
  store.post({ type: "describe" });
} else {
  // With no sensors every voice would hold one note: start quiet until the user asks.
  store.choosePreset(0);
  setMuted(engine, true);
}
probeMic(store);
