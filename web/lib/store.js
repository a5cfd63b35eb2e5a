// SPDX-License-Identifier: GPL-3.0-or-later
// What the page knows and wants: the channels, the presets and the one playing, the
// sensors, motion, the microphone, recording and the routes. It changes only through the
// methods below, which post what the app must be told and then tell the listeners what
// changed, so the page redraws what depends on it from one place.

import { ChannelBook } from "./channels.js";
import { BUILT_IN, bestPreset, channelName, checkPreset, checkTarget, missingChannels } from "./presets.js";
import { PARAM_NAMES, PARAMS } from "./mapping.js";
import { routesMessage } from "./routes.js";
import { soundPreset } from "./sends.js";

export const MOTION_IDS = ["mac.shake", "mac.rotation", "mac.pitch", "mac.roll"];

// The note under the preset when some of its channels are missing; "" when none are.
export function missingNote(missing) {
  if (!missing.length) return "";
  const motion = missing.filter((id) => MOTION_IDS.includes(id)).map(channelName);
  const others = missing.filter((id) => !MOTION_IDS.includes(id)).map(channelName);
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
  if (!wanted && status !== "error") text = available === false ? "Off (no motion helper found)" : "Off";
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
    this.routesRefusal = null;  // the app's message when it refused the routes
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
    if (what.preset) this.sendRoutes();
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
    if (payload && payload.type === "routes") {
      this.routesAnswered(payload);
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
      if (this.presetIndex < 0) this.selectPreset(BUILT_IN.indexOf(bestPreset(this.availableIds())), what);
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
    const what = {};
    this.selectPreset(index, what);
    this.changed(what);
  }

  // The previous (-1) or next (+1) preset, round the list.
  stepPreset(step) {
    const count = this.presets.length;
    this.choosePreset(((this.presetIndex + step) % count + count) % count);
  }

  // A preset read from a file joins the list and plays.
  loadPreset(preset) {
    this.presets.push(preset);
    this.choosePreset(this.presets.length - 1);
  }

  // One parameter of the playing preset; returns "" or why it was refused.
  editParam(voiceIndex, name, param) {
    if (!this.current) return "there is no preset";
    const next = structuredClone(this.current);
    try {
      next.voices[voiceIndex].params[name] = param;
      this.current = checkPreset(next);
    } catch (error) {
      this.changed({ editor: true });
      return error.message;
    }
    this.changed({ preset: "edited" });
    return "";
  }

  selectPreset(index, what) {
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
    const message = routesMessage(this.current, this.routeTarget.osc, this.routeTarget.midi);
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

  routesAnswered(answer) {
    const refused = answer.status === "error";
    this.routesRefusal = refused ? String(answer.message || "") : null;
    // A refused list is not in force: the same list may be sent again.
    if (refused) this.routesSent = "";
    this.changed({ routes: true });
  }
}
