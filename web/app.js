// SPDX-License-Identifier: GPL-3.0-or-later
// The instrument page: keeps the page contract with the app, shows the live
// board and plays the current preset.

import { ChannelBook } from "./lib/channels.js";
import { ReadingsRecorder } from "./lib/csv.js";
import { BUILT_IN, bestPreset, channelName, checkPreset, missingChannels, parsePreset, presetText, MAX_FILE_BYTES }
  from "./lib/presets.js";
import { PARAM_NAMES, PARAMS, mapValue } from "./lib/mapping.js";
import { voiceReadout } from "./lib/units.js";
import { routesMessage } from "./lib/routes.js";
import { Board } from "./ui/board.js";
import { SoundEngine, MIC_CHANNEL } from "./ui/audio.js";
import { renderVoices, showVoicesNow, SOUNDING } from "./ui/voices.js";
import { save, stamp } from "./ui/downloads.js";

const $ = (id) => document.getElementById(id);
const LIVE_WITHIN_MS = 1500;
const MOTION_IDS = ["mac.shake", "mac.rotation", "mac.pitch", "mac.roll"];

const book = new ChannelBook();
const board = new Board($("board"), $("empty"));
const readingsRecorder = new ReadingsRecorder();
let recordingReadings = false;
let sensorsRunning = false;
let startedOnce = false;
let lastReadingsAt = 0;
let micWanted = false;
let micPossible = false;
let presets = BUILT_IN.slice();
let presetIndex = -1;
let current = null;

const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tonavirk;
function post(message) {
  if (handler) handler.postMessage(message);
}

const seconds = () => performance.now() / 1000;

function say(text, isError = false) {
  $("message").textContent = text;
  $("message").classList.toggle("error", isError);
}

// Recordings speak in the header, beside the buttons that start and stop them.
function sayRecording(text, isError = false) {
  $("record-status").textContent = text;
  $("record-status").title = text;
  $("record-status").classList.toggle("error", isError);
}

// ---------------------------------------------------------------- sound

const engine = new SoundEngine({
  onMicLevel: (level) => takeReadings([[MIC_CHANNEL.id, level]]),
  onState: showSoundState,
});
engine.onRecordingFull = () => { if (recordingSound()) toggleSoundRecording(); };

function showSoundState(state) {
  $("start-sound").hidden = state === "running" || state === "unavailable" || state === "closed";
  if (state === "unavailable") say("Sound is not available here; the board still shows the sensors.", true);
}
// Without permission to play, resume() never settles and the context stays suspended.
setTimeout(() => showSoundState(engine.state()), 600);
$("start-sound").addEventListener("click", () => engine.resume());
for (const type of ["pointerdown", "keydown"]) {
  window.addEventListener(type, () => { if (engine.state() === "suspended") engine.resume(); }, { capture: true });
}

function setMuted(muted) {
  engine.setMuted(muted);
  $("mute").setAttribute("aria-pressed", String(muted));
  $("mute").textContent = muted ? "Unmute" : "Mute";
}
$("mute").addEventListener("click", () => setMuted(!engine.muted));
$("volume").addEventListener("input", () => engine.setVolume(Number($("volume").value) / 100));
function nudgeVolume(step) {
  const value = Math.min(100, Math.max(0, Number($("volume").value) + step));
  $("volume").value = String(value);
  engine.setVolume(value / 100);
}

// ---------------------------------------------------------------- presets

function availableIds() {
  const ids = new Set(book.channels.keys());
  if (micPossible) ids.add(MIC_CHANNEL.id);
  return ids;
}

function channelChoices() {
  const list = [...book.channels.values()].filter((c) => c.id !== MIC_CHANNEL.id).map((c) => ({ id: c.id, label: c.label, kind: c.kind, unit: c.unit }));
  if (micPossible) list.push({ ...MIC_CHANNEL, label: MIC_CHANNEL.label + " (asks for the microphone)" });
  return list;
}

function fillPresetList() {
  const select = $("preset");
  select.replaceChildren(...presets.map((p, i) => {
    const option = document.createElement("option");
    option.value = String(i);
    option.textContent = (i < 9 ? `${i + 1}. ` : "") + p.name + (i >= BUILT_IN.length ? " (loaded)" : "");
    return option;
  }));
  select.value = String(presetIndex);
}

function choosePreset(index) {
  if (index < 0 || index >= presets.length) return;
  presetIndex = index;
  applyPreset(structuredClone(presets[index]), true);
  fillPresetList();
}

function applyPreset(preset, rebuild) {
  current = preset;
  if (rebuild) engine.setPreset(current);
  else engine.updatePreset(current, (id) => board.latest(id));
  $("preset-description").textContent = current.description;
  showMissing();
  renderEditor();
  if (usesMic(current) && micPossible) wantMic();
  const uses = new Map();
  current.voices.forEach((voice) => {
    for (const name of PARAM_NAMES) {
      const id = voice.params[name].channel;
      if (id) uses.set(id, (uses.has(id) ? uses.get(id) + ", " : "→ ") + PARAMS[name].label.toLowerCase());
    }
  });
  board.setUses(uses);
  sendRoutes();
}

// ---------------------------------------------------------------- OSC routes

// The routes last sent: an unchanged list is not sent again.
let routesSent = "[]";
function sendRoutes() {
  if (!handler || !current) return;
  const message = routesMessage(current, $("osc-target").value, $("midi-out").checked);
  if (message.routes === routesSent) return;
  routesSent = message.routes;
  post(message);
}
$("osc-target").addEventListener("change", sendRoutes);
$("midi-out").addEventListener("change", sendRoutes);

function showRoutes(answer) {
  const refused = answer.status === "error";
  $("osc-status").hidden = !refused;
  $("osc-status").textContent = refused ? String(answer.message || "") : "";
  // A refused list is not in force: the same list may be sent again.
  if (refused) routesSent = "";
}

function usesMic(preset) {
  return preset.voices.some((v) => PARAM_NAMES.some((n) => v.params[n].channel === MIC_CHANNEL.id));
}

function showMissing() {
  const note = $("preset-missing");
  // Inside the app, wait for the catalogue before naming anything missing.
  if (!current || (handler && !book.described)) { note.hidden = true; return; }
  const missing = missingChannels(current, availableIds());
  note.hidden = missing.length === 0;
  if (!missing.length) return;
  const motion = missing.filter((id) => MOTION_IDS.includes(id)).map(channelName);
  const others = missing.filter((id) => !MOTION_IDS.includes(id)).map(channelName);
  const parts = [];
  if (others.length) parts.push(`${others.join(", ")} ${others.length === 1 ? "is" : "are"} not on this machine`);
  if (motion.length) parts.push(`${motion.join(", ")} need${motion.length === 1 ? "s" : ""} Motion on`);
  note.textContent = `This preset uses channels that are missing: ${parts.join("; ")}. ` +
    "What they drive holds a fixed setting; the rest plays.";
}

function renderEditor() {
  renderVoices($("voices"), current, channelChoices(), {
    edit(voiceIndex, name, param) {
      const next = structuredClone(current);
      next.voices[voiceIndex].params[name] = param;
      try {
        applyPreset(checkPreset(next), false);
        say("");
      } catch (error) {
        say(`That setting was not taken: ${error.message}.`, true);
        renderEditor();
      }
    },
    fit: (id) => board.shownRange(id) || (id === MIC_CHANNEL.id ? MIC_CHANNEL.range : null),
  });
}

$("preset").addEventListener("change", () => choosePreset(Number($("preset").value)));

function savePreset() {
  if (!current) return;
  const name = current.name.replace(/[^\w\- ]+/g, "").trim().replace(/\s+/g, "-").toLowerCase() || "preset";
  save(`tonavirk-${name}.json`, presetText(current), "application/json");
  say(`Saved the preset "${current.name}" to Downloads.`);
}
$("save-preset").addEventListener("click", savePreset);
$("load-preset").addEventListener("click", () => $("preset-file").click());
$("preset-file").addEventListener("change", async () => {
  const input = $("preset-file");
  const file = input.files && input.files[0];
  input.value = "";
  if (!file) return;
  const text = file.size > MAX_FILE_BYTES ? null : await file.text().catch(() => null);
  const result = file.size > MAX_FILE_BYTES ? { ok: false, message: "Not a Tonavirk preset: the file is too large." }
    : parsePreset(text);
  if (!result.ok) {
    say(`${file.name}: ${result.message} Nothing was changed.`, true);
    return;
  }
  presets.push(result.preset);
  choosePreset(presets.length - 1);
  say(`Loaded the preset "${result.preset.name}" from ${file.name}.`);
});

// ---------------------------------------------------------------- microphone

// Listed only when the machine has a microphone; asked for only once picked.
async function probeMic() {
  try {
    const devices = await navigator.mediaDevices.enumerateDevices();
    micPossible = devices.some((d) => d.kind === "audioinput");
  } catch {
    micPossible = false;
  }
  if (micPossible && current) {
    renderEditor();
    showMissing();
    if (usesMic(current)) wantMic();
  }
}

async function wantMic() {
  if (micWanted) return;
  micWanted = true;
  try {
    await engine.enableMic();
    addChannels([MIC_CHANNEL]);
  } catch (error) {
    micWanted = false;
    say(`The microphone could not be used: ${error.message || error.name}.`, true);
  }
}

// ---------------------------------------------------------------- readings

function addChannels(list) {
  for (const info of list) {
    book.add(info);
    board.add(book.channels.get(info.id));
  }
  if (list.length && current) { showMissing(); renderEditor(); }
}

function takeReadings(readings) {
  const t = seconds();
  for (const [id, value] of readings) {
    engine.reading(id, value, t);
    board.reading(id, value, t);
  }
  if (recordingReadings) {
    if (!readingsRecorder.add(t, readings, (id) => (book.channels.get(id) || {}).label)) toggleReadingsRecording();
  }
}

function receive(payload) {
  if (payload && payload.type === "routes") {
    showRoutes(payload);
    return;
  }
  const change = book.receive(payload);
  if (!change) return;
  for (const info of change.added) board.add(info);
  if (change.added.length || change.type === "describe") showState();
  if (change.type === "describe") {
    showMotion();
    if (presetIndex < 0) choosePreset(BUILT_IN.indexOf(bestPreset(availableIds())));
    else { showMissing(); renderEditor(); }
    if (!startedOnce) {
      startedOnce = true;
      startSensors();
    }
  } else if (change.type === "readings") {
    lastReadingsAt = performance.now();
    takeReadings(change.readings);
    if (change.added.length && current) showMissing();
  } else if (change.type === "motion") {
    // Motion can already be on, for instance after the page was reloaded.
    if (change.motion.status === "on") motionWanted = true;
    showMotion();
    if (change.added.length && current) { showMissing(); renderEditor(); }
  }
}

window.tonavirkNative = {
  receive(payload) {
    try {
      receive(payload);
    } catch (error) {
      // One bad payload must not stop the next ones.
      console.error(error);
    }
  },
};

// ---------------------------------------------------------------- sensors and motion

function showState() {
  const count = book.channels.size;
  $("state").textContent = `${count} channel${count === 1 ? "" : "s"}${sensorsRunning ? "" : " · sensors stopped"}`;
}

function startSensors() {
  post({ type: "start" });
  sensorsRunning = true;
  $("sensors").textContent = "Stop sensors";
  showState();
}

function toggleSensors() {
  if (!handler) return;
  if (sensorsRunning) {
    post({ type: "stop" });
    sensorsRunning = false;
    $("sensors").textContent = "Start sensors";
    showState();
  } else {
    startSensors();
  }
}
$("sensors").addEventListener("click", toggleSensors);

let motionWanted = false;
function showMotion() {
  const status = $("motion-status");
  const { status: state, message } = book.motion;
  status.classList.toggle("error", state === "error");
  status.classList.toggle("on", state === "on" && motionWanted);
  if (!motionWanted && state !== "error") {
    status.textContent = book.motionAvailable === false ? "Off (no motion helper found)" : "Off";
  } else if (state === "on") {
    status.textContent = "On";
  } else if (state === "error") {
    status.textContent = message || "Motion could not start.";
    status.title = status.textContent;
    motionWanted = false;
  } else {
    status.textContent = "Starting… (asks for your password)";
  }
  $("motion").checked = motionWanted;
  if (state !== "error") status.title = status.textContent;
}

function setMotion(on) {
  if (!handler) return;
  motionWanted = on;
  book.motion = { status: on ? "starting" : "off", message: "" };
  post({ type: "motion", on });
  showMotion();
}
$("motion").addEventListener("change", () => setMotion($("motion").checked));

// ---------------------------------------------------------------- recordings

function toggleReadingsRecording() {
  const button = $("record-readings");
  if (!recordingReadings) {
    readingsRecorder.clear();
    recordingReadings = true;
    button.setAttribute("aria-pressed", "true");
    button.textContent = "Stop and save readings";
    sayRecording("Recording readings…");
    return;
  }
  recordingReadings = false;
  button.setAttribute("aria-pressed", "false");
  button.textContent = "Record readings";
  if (readingsRecorder.rows.length === 0) {
    sayRecording("No readings arrived while recording; nothing was saved.", true);
    return;
  }
  save(`tonavirk-readings-${stamp()}.csv`, readingsRecorder.text(), "text/csv");
  sayRecording(`Saved ${readingsRecorder.rows.length} rows of readings to Downloads` +
    (readingsRecorder.full ? " (the recording was full)." : "."));
}
$("record-readings").addEventListener("click", toggleReadingsRecording);

const recordingSound = () => !!engine.recorder;
function toggleSoundRecording() {
  const button = $("record-sound");
  if (!recordingSound()) {
    if (!engine.startRecording()) { sayRecording("Sound cannot be recorded here.", true); return; }
    button.setAttribute("aria-pressed", "true");
    button.textContent = "Stop and save sound";
    sayRecording("Recording sound (up to 5 minutes)…");
    return;
  }
  const wav = engine.stopRecording();
  button.setAttribute("aria-pressed", "false");
  button.textContent = "Record sound";
  if (!wav) { sayRecording("No sound was recorded; nothing was saved.", true); return; }
  save(`tonavirk-sound-${stamp()}.wav`, new Blob([wav], { type: "audio/wav" }));
  sayRecording("Saved the sound to Downloads.");
}
$("record-sound").addEventListener("click", toggleSoundRecording);

// ---------------------------------------------------------------- keys

function toggleHelp() {
  const help = $("help");
  help.hidden = !help.hidden;
  $("help-button").setAttribute("aria-expanded", String(!help.hidden));
}
$("help-button").addEventListener("click", toggleHelp);

// Ctrl combinations belong to the app's menus; the page uses plain keys.
document.addEventListener("keydown", (event) => {
  if (event.ctrlKey || event.metaKey || event.altKey || event.defaultPrevented) return;
  const target = event.target;
  const tag = target && target.tagName;
  const type = tag === "INPUT" ? target.type : "";
  const textField = tag === "TEXTAREA" || tag === "SELECT" || (target && target.isContentEditable) ||
    (tag === "INPUT" && !["checkbox", "radio", "range", "button", "submit", "file", "color"].includes(type));
  if (textField) {
    if (event.key === "Escape") target.blur();
    return;
  }
  // Space, Enter and arrows already act on a focused button, switch or slider.
  const ownsKey = (tag === "BUTTON" || tag === "SUMMARY" || tag === "INPUT") &&
    (event.key === " " || event.key === "Enter" || (type === "range" && event.key.startsWith("Arrow")));
  const actions = {
    " ": () => setMuted(!engine.muted),
    ArrowUp: () => nudgeVolume(5),
    ArrowDown: () => nudgeVolume(-5),
    ArrowLeft: () => choosePreset((presetIndex - 1 + presets.length) % presets.length),
    ArrowRight: () => choosePreset((presetIndex + 1) % presets.length),
    s: toggleSensors,
    m: () => setMotion(!motionWanted),
    r: toggleReadingsRecording,
    w: toggleSoundRecording,
    p: savePreset,
    o: () => $("preset-file").click(),
    "?": toggleHelp,
    h: toggleHelp,
    Escape: () => { $("help").hidden = true; },
  };
  if (/^[1-9]$/.test(event.key)) actions[event.key] = () => choosePreset(Number(event.key) - 1);
  const action = actions[event.key.length === 1 ? event.key.toLowerCase() : event.key] || actions[event.key];
  if (!action || ownsKey) return;
  event.preventDefault();
  action();
});

// ---------------------------------------------------------------- what sounds

// A voice parameter's value now: the engine's, or without sound the mapping of the latest reading.
function paramNow(voice, v, name) {
  if (engine.available()) return engine.paramValue(v, name);
  const p = voice.params[name];
  if (p.channel === undefined) return p.value;
  const latest = board.latest(p.channel);
  return latest === null || p.source === "change" ? p.fallback : mapValue(p, name, latest);
}

// Four times a second, and never while hidden: each voice's note or hits and level,
// and the cards whose channels drive a voice that sounds.
setInterval(() => {
  if (document.hidden || !current) return;
  const driving = new Set();
  const readouts = current.voices.map((voice, v) => {
    const values = {};
    for (const name of PARAM_NAMES) values[name] = paramNow(voice, v, name);
    const readout = voiceReadout(values, voice.envelope, voice.level);
    if (readout.level >= SOUNDING) {
      for (const name of PARAM_NAMES) if (voice.params[name].channel) driving.add(voice.params[name].channel);
    }
    return readout;
  });
  showVoicesNow($("voices"), readouts);
  board.setDriving(driving);
}, 250);

// ---------------------------------------------------------------- live marker and start

// html[data-live="1"] while readings keep arriving: the live dot shows, scripts look for it.
setInterval(() => {
  const live = lastReadingsAt > 0 && performance.now() - lastReadingsAt < LIVE_WITHIN_MS;
  if ((document.documentElement.dataset.live === "1") !== live) {
    if (live) document.documentElement.dataset.live = "1";
    else delete document.documentElement.dataset.live;
  }
}, 500);

if (handler) {
  post({ type: "describe" });
} else {
  $("state").textContent = "Not inside the Tonavirk app: no sensors here. Presets, sound and the microphone still work.";
  for (const id of ["sensors", "motion"]) $(id).disabled = true;
  $("motion-status").textContent = "Needs the app";
  // With no sensors every voice would hold one note: start quiet until the user asks.
  choosePreset(0);
  setMuted(true);
}
if (navigator.mediaDevices && navigator.mediaDevices.enumerateDevices) probeMic();
