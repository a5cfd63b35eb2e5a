// SPDX-License-Identifier: GPL-3.0-or-later
// What the page knows and wants: the channels, the presets and the one playing, the
// sensors, motion, the microphone, recording and the routes. It changes only through the
// methods below, which post what the app must be told and then tell the listeners what
// changed, so the page redraws what depends on it from one place.

import { ChannelBook } from "./channels.js";
import { isMotionChannel } from "./catalogue.js";
import { BUILT_IN, bestPreset, channelName, checkPreset, checkTarget, fitNote, missingChannels, parsePreset,
  presetText, knownChannel } from "./presets.js";
import { parseSession } from "./session.js";
import { PARAM_NAMES, PARAMS } from "./mapping.js";
import { routesMessage, soloMessage, SOLO_SECONDS } from "./routes.js";
import { soundPreset } from "./sends.js";
import { UndoStack } from "./editing.js";

// The note under the preset when some of its channels are missing; "" when none are.
export function missingNote(missing) {
  if (!missing.length) return "";
  const motion = missing.filter(isMotionChannel).map(channelName);
  const others = missing.filter((id) => !isMotionChannel(id)).map(channelName);
  const parts = [];
  if (others.length) parts.push(`${others.join(", ")} ${others.length === 1 ? "is" : "are"} not on this machine`);
  if (motion.length) parts.push(`${motion.join(", ")} need${motion.length === 1 ? "s" : ""} Motion on`);
  return `This preset uses channels that are missing: ${parts.join("; ")}. ` +
    "What they drive holds a fixed setting; the rest plays.";
}

// The header's line about the channels and the sensors.
export function stateText(count, sensorsRunning) {
  return `${count} channel${count === 1 ? "" : "s"}${sensorsRunning ? "" : " · sensors stopped"}`;
}

// The motion switch and its status: { text, on, error, checked }.
export function motionView(motion, wanted, available) {
  const { status, message } = motion;
  let text;
  if (!wanted && status !== "error") text = available === false ? "Off (no motion tool found)" : "Off";
  else if (status === "on") text = "On";
  else if (status === "error") text = message || "Motion could not start.";
  else text = "Starting… (asks for your password)";
  return { text, on: status === "on" && wanted, error: status === "error", checked: wanted };
}

// Channel id -> "→ pitch, loudness": what each channel drives in the preset.
export function channelUses(preset) {
  const uses = new Map();
  for (const voice of preset.voices) {
    for (const name of PARAM_NAMES) {
      const id = voice.params[name].channel;
      if (id) uses.set(id, (uses.has(id) ? uses.get(id) + ", " : "→ ") + PARAMS[name].label.toLowerCase());
    }
  }
  return uses;
}

// The file name the app gives a library preset of this name (as its presetFileStem does).
export function fileStem(name) {
  let stem = "";
  for (const c of String(name)) {
    if (/^[A-Za-z0-9_-]$/.test(c)) stem += c;
    else if ((c === " " || c === "\t") && stem !== "" && !stem.endsWith(" ")) stem += " ";
    if (stem.length >= 60) break;
  }
  return stem.trimEnd();
}

export const usesChannel = (preset, id) =>
  preset.voices.some((v) => PARAM_NAMES.some((n) => v.params[n].channel === id));

// The "OSC to" text as a preset keeps it: "" when it is no HOST:PORT (the app's answer
// then says what is wrong with it).
function savedTarget(text) {
  try {
    return checkTarget(text);
  } catch {
    return "";
  }
}

// The low-latency sound's line beside its switch: { text, on, error }.
export function nativeSoundView(sound, inApp) {
  if (!inApp) return { text: "Needs the app", on: false, error: false };
  if (!sound.available) {
    return { text: sound.reason ? `Off: ${sound.reason}; the page plays its own sound.` : "Off", on: false, error: false };
  }
  if (!sound.wanted) {
    return { text: sound.message || "Off: the page plays its own sound.", on: false, error: !!sound.message };
  }
  if (sound.state === "playing") {
    const period = sound.period > 0 && sound.rate > 0
      ? ` (${sound.period} frames, ${(1000 * sound.period / sound.rate).toFixed(1)} ms)` : "";
    return { text: (sound.refusal || `On${period}`), on: !sound.refusal, error: !!sound.refusal };
  }
  return { text: "Starting…", on: false, error: false };
}

// Listeners get one object naming what changed:
//   preset: "chosen" (voices rebuilt) or "edited" (same voices, new mappings)
//   presets: the list or the chosen index     channels: [descriptors added]
//   catalogue: the app described its channels   sensors, motion, recording, routes: their state
//   target: the OSC target or the MIDI box changed (a preset that names a target sets it)
//   editor: a change was refused, so the editor shows the preset as it is
//   sound: the low-latency sound's state or report     soundRecord: the app's answer about a recording
export class Store {
  // post(message) reaches the app; inApp says whether there is an app to reach; mic is the
  // microphone's descriptor; now() gives milliseconds.
  constructor({ post = () => {}, inApp = false, mic, now = () => 0 }) {
    this.post = post;
    this.inApp = inApp;
    this.mic = mic;
    this.now = now;
    this.listeners = [];
    this.book = new ChannelBook();
    this.presets = BUILT_IN.slice();
    this.presetIndex = -1;
    this.current = null;
    this.sensorsRunning = false;
    this.startedOnce = false;
    this.lastReadingsAt = 0;
    this.motionWanted = false;
    this.micPossible = false;
    this.micWanted = false;
    this.recordingReadings = false;
    this.routeTarget = { osc: "", midi: false };
    this.routesSent = "[]";  // an unchanged list is not sent again
    this.routesRefusal = null;  // the app's message when it refused the routes or asks its user
    this.solo = null;  // { number, until }: the mapping sent alone
    this.history = new UndoStack();  // { index, preset } before each edit or choice
    // Where each preset of the list comes from: { kind: "built-in" | "library" | "loaded", name }
    // (a library preset's name is its file's name in the app's library).
    this.origins = BUILT_IN.map((p) => ({ kind: "built-in", name: p.name }));
    this.sessionPending = false;  // asked the app for the last session; no answer yet
    this.restored = null;  // { volume, muted, engine } of the session the app gave back
    this.soundEngine = "page";
    // The app's low-latency sound: whether a sound server answers (and why not), whether the
    // user wants it, what the app last said of it, and the voices' parameters it reports.
    this.sound = {
      available: false, reason: "", wanted: true, state: "off", message: "", refusal: "",
      volume: 0.6, muted: false, voices: null, period: 0, rate: 0, xruns: 0,
    };
    this.soundSent = "";  // an unchanged sound is not sent again
    this.soundEdit = false;  // the voices were last changed by an edit, not a choice
  }

  subscribe(listener) {
    this.listeners.push(listener);
  }

  // Tells the app first (the routes of a new preset before the sensors start), then the listeners.
  changed(what) {
    // An edit keeps the app's voices where they are, as the page's own updatePreset does.
    if (what.preset) this.soundEdit = what.preset === "edited";
    if (what.preset || what.catalogue) this.sendRoutes();
    if (what.preset || what.target) this.sendClock();
    if (what.sensors) this.post({ type: this.sensorsRunning ? "start" : "stop" });
    for (const listener of this.listeners) listener(what, this);
  }

  // ------------------------------------------------------------ derived

  availableIds() {
    const ids = new Set(this.book.channels.keys());
    if (this.micPossible) ids.add(this.mic.id);
    return ids;
  }

  // What the editor offers to drive a parameter.
  channelChoices() {
    const list = [...this.book.channels.values()].filter((c) => c.id !== this.mic.id)
      .map((c) => ({ id: c.id, label: c.label, kind: c.kind, unit: c.unit }));
    if (this.micPossible) list.push({ ...this.mic, label: this.mic.label + " (asks for the microphone)" });
    return list;
  }

  // The missing-channels note; inside the app nothing is named missing before the catalogue.
  missingNote() {
    if (!this.current || (this.inApp && !this.book.described)) return "";
    return missingNote(missingChannels(this.current, this.availableIds()));
  }

  // What a preset lacks on this computer ("" when it can fully play); nothing before the
  // app has described its channels.
  fitNote(preset) {
    if (this.inApp && !this.book.described) return "";
    return fitNote(preset, this.availableIds(), this.book.motionAvailable === true);
  }

  stateText() {
    return stateText(this.book.channels.size, this.sensorsRunning);
  }

  motionView() {
    return motionView(this.book.motion, this.motionWanted, this.book.motionAvailable);
  }

  isLive(withinMs) {
    return this.lastReadingsAt > 0 && this.now() - this.lastReadingsAt < withinMs;
  }

  // ------------------------------------------------------------ the app's payloads

  // Takes one payload from the app; returns the channel book's change (null when nothing changed).
  receive(payload) {
    if (payload && payload.type === "clock") {
      if (payload.status === "error") {
        this.clockSent = undefined;
        this.changed({ say: { text: `The MIDI clock did not start: ${payload.message}`, error: true } });
      }
      return;
    }
    if (payload && payload.type === "routes") {
      this.routesAnswered(payload);
      return null;
    }
    if (payload && payload.type === "library") {
      this.libraryAnswered(payload);
      return null;
    }
    if (payload && payload.type === "session") {
      this.sessionAnswered(payload);
      return null;
    }
    if (payload && payload.type === "sound") {
      this.soundAnswered(payload);
      return null;
    }
    if (payload && payload.type === "soundRecord") {
      this.changed({ soundRecord: payload });
      return null;
    }
    if (payload && payload.type === "describe" && payload.sound && typeof payload.sound === "object") {
      const available = payload.sound.available === true;
      this.sound = { ...this.sound, available, reason: available ? "" : String(payload.sound.message || "") };
    }
    const change = this.book.receive(payload);
    if (!change) return null;
    // Readings come twenty times a second and change nothing else, unless they bring a new channel.
    if (change.type === "readings") this.lastReadingsAt = this.now();
    if (change.type === "readings" && !change.added.length) return change;
    const what = {};
    if (change.added.length) what.channels = change.added;
    if (change.type === "describe") {
      what.catalogue = true;
      what.sound = true;
      what.motion = true;
      if (this.presetIndex < 0 && !this.sessionPending) this.selectBest(what);
      if (!this.startedOnce) {
        this.startedOnce = true;
        this.runSensors(true, what);
      }
    } else if (change.type === "motion") {
      // Motion can already be on, for instance after the page was reloaded.
      if (change.motion.status === "on") this.motionWanted = true;
      else if (change.motion.status === "error") this.motionWanted = false;
      what.motion = true;
    }
    this.changed(what);
    return change;
  }

  // Channels of the page's own, such as the microphone's level.
  addChannels(list) {
    const added = [];
    for (const info of list) {
      this.book.add(info);
      added.push(this.book.channels.get(info.id));
    }
    if (added.length) this.changed({ channels: added });
  }

  // ------------------------------------------------------------ presets

  choosePreset(index) {
    if (!Number.isInteger(index) || index < 0 || index >= this.presets.length) return;
    const what = { byUser: true };
    this.selectPreset(index, what);
    this.changed(what);
  }

  // The previous (-1) or next (+1) preset, round the list.
  stepPreset(step) {
    const count = this.presets.length;
    this.choosePreset(((this.presetIndex + step) % count + count) % count);
  }

  // A preset read from a file joins the list and plays; in the app it joins the library,
  // under a name no other preset there has.
  loadPreset(preset, fileName = "") {
    if (this.inApp) {
      const taken = new Set(this.origins.filter((o) => o.kind === "library").map((o) => fileStem(o.name).toLowerCase()));
      let name = preset.name;
      for (let n = 2; taken.has(fileStem(name).toLowerCase()); n++) name = `${preset.name} ${n}`.slice(-80);
      this.importing = fileName || preset.name;
      this.post({ type: "library", op: "save", name, text: presetText({ ...preset, name }) });
      return;
    }
    this.presets.push(preset);
    this.origins.push({ kind: "loaded", name: preset.name });
    this.choosePreset(this.presets.length - 1);
  }

  // ------------------------------------------------------------ the library

  origin() {
    return this.origins[this.presetIndex] || null;
  }

  // The playing preset, with its edits, kept in the library under `name` (with a new description).
  saveToLibrary(name, description = undefined) {
    if (!this.current || !this.inApp) return;
    const preset = { ...structuredClone(this.current), name: name.trim().slice(0, 80) };
    if (typeof description === "string") preset.description = description.slice(0, 400);
    this.post({ type: "library", op: "save", name: preset.name, text: presetText(preset) });
  }

  renameInLibrary(name) {
    const origin = this.origin();
    if (!origin || origin.kind !== "library") return;
    const preset = { ...structuredClone(this.presets[this.presetIndex]), name: name.trim().slice(0, 80) };
    this.renaming = preset.name;
    this.post({ type: "library", op: "rename", name: origin.name, to: preset.name, text: presetText(preset) });
  }

  deleteFromLibrary() {
    const origin = this.origin();
    if (!origin || origin.kind !== "library") return;
    this.post({ type: "library", op: "delete", name: origin.name });
  }

  // Whether a library preset other than the playing one would be replaced by saving under `name`.
  wouldReplace(name) {
    const stem = fileStem(name).toLowerCase();
    const origin = this.origin();
    return this.origins.some((o) => o.kind === "library" && fileStem(o.name).toLowerCase() === stem && o !== origin);
  }

  // The app's library: { presets: [{ file, text }], refused: [{ file, message }], saved } or an error.
  libraryAnswered(answer) {
    if (answer.status === "error") {
      this.renaming = null;
      this.importing = null;
      this.changed({ say: { text: String(answer.message || "The library could not be changed."), error: true } });
      return;
    }
    const playing = this.origin();
    const kept = [];
    const refused = (Array.isArray(answer.refused) ? answer.refused : []).map((r) => `${r.file}.json: ${r.message}`);
    for (const entry of Array.isArray(answer.presets) ? answer.presets : []) {
      const result = parsePreset(entry.text);
      if (result.ok) kept.push({ preset: result.preset, origin: { kind: "library", name: String(entry.file) } });
      else refused.push(`${entry.file}.json: ${result.message}`);
    }
    const loaded = this.origins.map((origin, i) => ({ origin, preset: this.presets[i] })).filter((e) => e.origin.kind === "loaded");
    const list = [...BUILT_IN.map((preset, i) => ({ preset, origin: this.origins[i] })), ...kept, ...loaded];
    this.presets = list.map((e) => e.preset);
    this.origins = list.map((e) => e.origin);
    this.history.clear();
    const what = { presets: true };
    const find = (kind, name) => this.origins.findIndex((o) => o.kind === kind && o.name === name);
    if (typeof answer.saved === "string" && find("library", answer.saved) >= 0) {
      // Saved or renamed: the playing preset is now the one in the library.
      const index = find("library", answer.saved);
      const renamedOnly = this.renaming && playing && playing.kind === "library";
      if (renamedOnly) {
        this.presetIndex = index;
        this.current = { ...this.current, name: this.presets[index].name };
        what.preset = "edited";
      } else {
        // As if chosen from the list: a preset that names its OSC target brings it.
        this.selectPreset(index, what);
      }
      const name = this.presets[index].name;
      what.say = { text: renamedOnly ? `Renamed the preset to "${name}".`
        : this.importing ? `Loaded the preset "${name}" from ${this.importing} into your library.`
          : `Saved the preset "${name}" in your library.`, error: false };
    } else if (playing) {
      const index = find(playing.kind, playing.name);
      if (index >= 0) this.presetIndex = index;
      else if (this.current) {
        // The playing preset left the library: it plays on, as a preset of this run.
        this.presets.push(structuredClone(this.current));
        this.origins.push({ kind: "loaded", name: this.current.name });
        this.presetIndex = this.presets.length - 1;
        what.say = { text: `Deleted "${this.current.name}" from the library; it plays on until you choose another.`, error: false };
      }
    }
    this.renaming = null;
    this.importing = null;
    if (refused.length) what.say = { text: `Some presets in the library were not loaded: ${refused.join("; ")}`, error: true };
    this.changed(what);
  }

  // ------------------------------------------------------------ the session

  // What the session keeps of the store; the page adds its volume.
  sessionState() {
    if (!this.current) return null;
    const origin = this.origin();
    return {
      preset: this.current,
      from: origin ? { kind: origin.kind, name: origin.name } : null,
      osc: this.routeTarget.osc.trim(),
      midi: this.routeTarget.midi,
      engine: this.engineChoice(),
    };
  }

  // Asks the app for its library, then for the last session (which may name a library
  // preset); no preset is chosen by default until the answer.
  askSession() {
    if (!this.inApp) return;
    this.sessionPending = true;
    this.post({ type: "library", op: "list" });
    this.post({ type: "session", op: "load" });
  }

  // "native" when the app's own low-latency sound plays the voices (where the store knows of
  // that switch, `sound.wanted`), else "page".
  engineChoice() {
    if (this.sound && typeof this.sound.wanted === "boolean") return this.sound.wanted ? "native" : "page";
    return this.soundEngine;
  }

  // The app's answer to "load": the last session's text, or null (none, or refused with a message).
  sessionAnswered(answer) {
    const what = {};
    if (answer.status === "error") {
      what.say = { text: String(answer.message || "The session could not be kept."), error: true };
      // A session that cannot be read at all is no session: the defaults play.
      if (!this.sessionPending) { this.changed(what); return; }
    }
    if (!this.sessionPending) return;
    this.sessionPending = false;
    const result = typeof answer.text === "string" ? parseSession(answer.text) : null;
    if (result && result.ok) {
      const session = result.session;
      const from = session.from;
      let index = from ? this.origins.findIndex((o) => o.kind === from.kind && o.name === from.name) : -1;
      if (index < 0) {
        this.presets.push(structuredClone(session.preset));
        this.origins.push({ kind: "loaded", name: session.preset.name });
        index = this.presets.length - 1;
      }
      this.presetIndex = index;
      this.current = session.preset;
      this.routeTarget = { osc: session.osc, midi: session.midi };
      this.soundEngine = session.engine;
      if (this.sound && typeof this.sound.wanted === "boolean") this.sound = { ...this.sound, wanted: session.engine === "native" };
      this.restored = { volume: session.volume, muted: session.muted, engine: session.engine,
        singleKeys: session.singleKeys };
      Object.assign(what, { preset: "chosen", presets: true, target: true, restored: true });
    } else {
      const message = result ? result.message : answer.message;
      if (message && !what.say) what.say = { text: String(message), error: true };
      if (this.book.described && this.presetIndex < 0) this.selectBest(what);
    }
    this.changed(what);
  }

  selectBest(what) {
    this.selectPreset(BUILT_IN.indexOf(bestPreset(this.availableIds())), what);
  }

  // One parameter of the playing preset; returns "" or why it was refused.
  editParam(voiceIndex, name, param) {
    return this.edit((next) => { next.voices[voiceIndex].params[name] = param; });
  }

  // A voice's own settings (wave, envelope, filter, level, decay, spread, scatter, name).
  editVoice(voiceIndex, patch) {
    return this.edit((next) => { Object.assign(next.voices[voiceIndex], patch); });
  }

  // A new voice after the others, a copy of the last one.
  addVoice() {
    return this.edit((next) => {
      const last = next.voices[next.voices.length - 1];
      next.voices.push({ ...structuredClone(last), name: `Voice ${next.voices.length + 1}` });
    });
  }

  removeVoice(voiceIndex) {
    return this.edit((next) => { next.voices.splice(voiceIndex, 1); });
  }

  // Applies change(copy) to a copy of the playing preset; it plays only when the preset
  // loader would take it. Returns "" or why it was refused.
  edit(change) {
    if (!this.current) return "there is no preset";
    const next = structuredClone(this.current);
    let checked;
    try {
      change(next);
      checked = checkPreset(next);
    } catch (error) {
      this.changed({ editor: true });
      return error.message;
    }
    if (JSON.stringify(checked) === JSON.stringify(this.current)) return "";
    this.history.record({ index: this.presetIndex, preset: this.current });
    const rebuilt = checked.voices.length !== this.current.voices.length;
    this.current = checked;
    this.changed({ preset: rebuilt ? "chosen" : "edited", presets: true });
    return "";
  }

  // Whether the playing preset differs from the one in the list (its OSC target aside).
  isChanged() {
    if (!this.current || this.presetIndex < 0) return false;
    const plain = (preset) => JSON.stringify({ ...preset, osc: undefined });
    return plain(this.current) !== plain(this.presets[this.presetIndex]);
  }

  undo() { return this.travel(this.history.undo({ index: this.presetIndex, preset: this.current })); }
  redo() { return this.travel(this.history.redo({ index: this.presetIndex, preset: this.current })); }

  // Back (or forward) to a state the history kept, exactly as it was.
  travel(state) {
    if (!state || !this.presets[state.index]) return false;
    const rebuilt = state.index !== this.presetIndex || state.preset.voices.length !== this.current.voices.length;
    this.presetIndex = state.index;
    this.current = state.preset;
    this.changed({ preset: rebuilt ? "chosen" : "edited", presets: true });
    return true;
  }

  selectPreset(index, what) {
    if (this.current && this.presetIndex >= 0 && what.byUser) {
      this.history.record({ index: this.presetIndex, preset: this.current });
    }
    delete what.byUser;
    this.presetIndex = index;
    this.current = structuredClone(this.presets[index]);
    what.preset = "chosen";
    what.presets = true;
    // A preset that names its OSC target brings it; one that names none keeps the field's,
    // which is then saved with it.
    if (this.current.osc && this.current.osc !== this.routeTarget.osc) {
      this.routeTarget = { ...this.routeTarget, osc: this.current.osc };
      what.target = true;
    } else if (!this.current.osc) {
      const kept = savedTarget(this.routeTarget.osc);
      if (kept !== "") this.current.osc = kept;
    }
  }

  // ------------------------------------------------------------ sensors, motion, microphone

  // Outside the app there are no sensors to start or stop.
  toggleSensors() {
    if (!this.inApp) return;
    const what = {};
    this.runSensors(!this.sensorsRunning, what);
    this.changed(what);
  }

  runSensors(on, what) {
    this.sensorsRunning = on;
    what.sensors = true;
  }

  setMotion(on) {
    if (!this.inApp) return;
    this.motionWanted = on;
    this.book.motion = { status: on ? "starting" : "off", message: "" };
    this.post({ type: "motion", on });
    this.changed({ motion: true });
  }

  // Whether the machine has a microphone: then it is offered, and asked for once picked.
  setMicPossible(possible) {
    if (possible === this.micPossible) return;
    this.micPossible = possible;
    this.changed({ channels: [] });
  }

  // True once when the playing preset needs the microphone and nobody asked for it yet.
  claimMic() {
    if (this.micWanted || !this.micPossible || !this.current || !usesChannel(this.current, this.mic.id)) return false;
    this.micWanted = true;
    return true;
  }

  // The microphone was refused: a later preset that uses it asks again.
  micRefused() {
    this.micWanted = false;
  }

  setRecordingReadings(on) {
    if (on === this.recordingReadings) return;
    this.recordingReadings = on;
    this.changed({ recording: true });
  }

  // ------------------------------------------------------------ routes

  // Where the mappings go on to: the "OSC to" field and the MIDI box. The app judges the
  // target; one written as HOST:PORT is kept with the playing preset.
  setRouteTarget(osc, midi) {
    this.routeTarget = { osc: typeof osc === "string" ? osc : "", midi: !!midi };
    if (this.current) {
      const kept = savedTarget(this.routeTarget.osc);
      if (kept === "") delete this.current.osc;
      else this.current.osc = kept;
    }
    this.sendRoutes();
    this.changed({ target: true });
  }

  // The one place the routes message is made and posted; the sound goes with it, or
  // alone when only the sound changed.
  sendRoutes() {
    if (!this.inApp || !this.current) return;
    const infoOf = (id) => this.book.channels.get(id) || knownChannel(id);
    const message = routesMessage(this.current, this.routeTarget.osc, this.routeTarget.midi, infoOf);
    const sound = this.soundText();
    if (message.routes !== this.routesSent) {
      this.routesSent = message.routes;
      if (sound !== null) {
        message.sound = sound;
        this.soundSent = sound;
      }
      this.post(message);
    } else if (sound !== null && sound !== this.soundSent) {
      this.soundSent = sound;
      this.post({ type: "sound", sound });
    }
  }

  // ------------------------------------------------------------ the low-latency sound

  // What the app's engine is asked to play, as text; null where there is no engine to ask.
  soundText() {
    if (!this.inApp || !this.current || !this.sound.available) return null;
    const { wanted, volume, muted } = this.sound;
    const edit = this.soundEdit ? { edit: true } : {};
    return JSON.stringify({ on: wanted, volume, muted, voices: soundPreset(this.current).voices, ...edit });
  }

  // True while the app's engine plays (or is asked to): the page's own voices are silent then.
  nativeSound() {
    return this.inApp && this.sound.available && this.sound.wanted;
  }

  setSoundWanted(on) {
    if (!this.inApp || !this.sound.available || on === this.sound.wanted) return;
    this.sound = { ...this.sound, wanted: on, message: "", refusal: "", state: on ? "starting" : "off", voices: null };
    this.sendRoutes();
    this.changed({ sound: true });
  }

  // Volume and mute, wherever the sound plays.
  setSoundLevel(volume, muted) {
    if (volume === this.sound.volume && muted === this.sound.muted) return;
    this.sound = { ...this.sound, volume, muted };
    this.sendRoutes();
  }

  // Record sound from the app's engine: its answers come back as a "soundRecord" change.
  recordNativeSound(on, name) {
    if (!this.inApp) return;
    this.post(on ? { type: "soundRecord", on: true, sound: name } : { type: "soundRecord", on: false });
  }

  soundAnswered(answer) {
    const sound = { ...this.sound };
    const status = String(answer.status || "");
    if (status === "error") {
      // The voices were refused: what played before plays on.
      sound.refusal = String(answer.message || "The low-latency sound refused these voices.");
    } else if (status === "unavailable" || status === "lost") {
      // The page plays its own sound from here on, and says why.
      sound.wanted = false;
      sound.state = status;
      const why = String(answer.message || "the low-latency sound is not available");
      sound.message = status === "lost" ? why : `Off: ${why}; the page plays its own sound.`;
      sound.voices = null;
      this.soundSent = "";
    } else if (status === "playing" || status === "off") {
      if (status === "playing" && answer.voices === undefined) sound.refusal = "";
      sound.state = status;
    }
    if (Array.isArray(answer.voices)) sound.voices = answer.voices;
    for (const key of ["period", "rate", "xruns"]) {
      if (Number.isFinite(answer[key])) sound[key] = answer[key];
    }
    const stateChanged = sound.state !== this.sound.state || sound.wanted !== this.sound.wanted ||
      sound.refusal !== this.sound.refusal || sound.period !== this.sound.period;
    this.sound = sound;
    this.changed({ sound: stateChanged ? true : "report" });
  }

  // MIDI clock at the preset's tempo while the MIDI box is on; told only when it changes.
  sendClock() {
    if (!this.inApp) return;
    const bpm = this.routeTarget.midi && this.current && Number.isFinite(this.current.tempo) ? this.current.tempo : null;
    if (bpm === (this.clockSent === undefined ? null : this.clockSent)) return;
    this.clockSent = bpm;
    this.post({ type: "clock", bpm });
  }

  // The playing preset's tempo in BPM, or null for none.
  editTempo(bpm) {
    return this.edit((next) => {
      if (bpm === null) delete next.tempo;
      else next.tempo = bpm;
    });
  }

  // "Send alone": for SOLO_SECONDS only the mapping `number`'s messages go out (a DAW's MIDI
  // learn, an OSC receiver learning addresses); null ends it. `now` in milliseconds.
  sendAlone(number, now = Date.now()) {
    this.solo = number === null ? null : { number, until: now + SOLO_SECONDS * 1000 };
    this.post(soloMessage(number === null ? -1 : number));
    this.changed({ solo: true });
  }

  // The seconds left of the mapping's "Send alone", 0 when it is not alone.
  soloLeft(number, now = Date.now()) {
    if (!this.solo || this.solo.number !== number) return 0;
    return Math.max(0, Math.ceil((this.solo.until - now) / 1000));
  }

  routesAnswered(answer) {
    const refused = answer.status === "error";
    // "asking": the app waits on its user's answer about a target; its message says so.
    this.routesRefusal = refused || answer.status === "asking" ? String(answer.message || "") : null;
    // A refused list is not in force: the same list may be sent again.
    if (refused) this.routesSent = "";
    this.changed({ routes: true });
  }
}
