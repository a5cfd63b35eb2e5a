// SPDX-License-Identifier: GPL-3.0-or-later
// The header's two recordings: the readings as CSV and the sound as WAV, each started
// by its button and saved to Downloads by the next press.

import { ReadingsRecorder } from "../lib/csv.js";
import { $, sayRecording } from "./dom.js";
import { save, stamp } from "./downloads.js";

export class Recordings {
  constructor(store, engine) {
    this.store = store;
    this.engine = engine;
    this.readings = new ReadingsRecorder();
    // The last sound recording on the page's clock (seconds): readings recorded alongside
    // it count their time from its start, so the CSV and the WAV share one time line.
    this.sound = { start: null, end: null };
    this.native = false;  // recording the app's low-latency sound (asked or under way)
    engine.onRecordingFull = () => { if (this.recordingSound()) this.toggleSound(); };
    $("record-readings").addEventListener("click", () => this.toggleReadings());
    $("record-sound").addEventListener("click", () => this.toggleSound());
  }

  // Readings as they arrive; a full recording stops and saves itself.
  take(t, readings) {
    if (!this.store.recordingReadings) return;
    if (!this.readings.add(t, readings, (id) => this.store.book.channels.get(id))) this.toggleReadings();
  }

  toggleReadings() {
    const recorder = this.readings;
    if (!this.store.recordingReadings) {
      recorder.clear();
      this.store.setRecordingReadings(true);
      sayRecording("Recording readings…");
      return;
    }
    this.store.setRecordingReadings(false);
    if (recorder.rows.length === 0) {
      sayRecording("No readings arrived while recording; nothing was saved.", true);
      return;
    }
    const { start, end } = this.sound;
    const alongside = start !== null && (end === null || end >= recorder.startedAt);
    save(`tonavirk-readings-${stamp()}.csv`, recorder.text(alongside ? start : recorder.startedAt), "text/csv");
    sayRecording(`Saved ${recorder.rows.length} rows of readings to Downloads` +
      (recorder.full ? " (the recording was full)" : "") +
      (alongside ? "; their times are the sound recording's." : "."));
  }

  recordingSound() {
    return !!this.engine.recorder || this.native;
  }

  // While the app plays the sound, the app records it: what is heard, saved to Downloads.
  toggleNativeSound() {
    if (!this.native) {
      this.native = true;
      this.store.recordNativeSound(true, `tonavirk-sound-${stamp()}.wav`);
      this.sound = { start: performance.now() / 1000, end: null };
      showSoundRecording(true);
      sayRecording("Recording sound (up to 5 minutes)…");
      return;
    }
    this.store.recordNativeSound(false);
  }

  // The app's answers about its recording.
  nativeAnswer(answer) {
    if (answer.status === "recording") return;
    const was = this.native;
    this.native = false;
    if (this.sound.end === null) this.sound.end = performance.now() / 1000;
    showSoundRecording(false);
    if (answer.status === "error") sayRecording(String(answer.message || "The sound could not be recorded."), true);
    else if (answer.status === "empty") sayRecording("No sound was recorded; nothing was saved.", true);
    else if (answer.status === "saved" && was) {
      sayRecording(`Saved the sound to Downloads as ${answer.name}` + (answer.message ? ` (${answer.message}).` : "."));
    }
  }

  toggleSound() {
    if (this.native || (this.store.nativeSound() && !this.engine.recorder)) {
      this.toggleNativeSound();
      return;
    }
    const button = $("record-sound");
    if (!this.recordingSound()) {
      if (!this.engine.startRecording()) { sayRecording("Sound cannot be recorded here.", true); return; }
      this.sound = { start: performance.now() / 1000, end: null };
      button.setAttribute("aria-pressed", "true");
      button.textContent = "Stop and save sound";
      sayRecording("Recording sound (up to 5 minutes)…");
      return;
    }
    const wav = this.engine.stopRecording();
    this.sound.end = performance.now() / 1000;
    button.setAttribute("aria-pressed", "false");
    button.textContent = "Record sound";
    if (!wav) { sayRecording("No sound was recorded; nothing was saved.", true); return; }
    save(`tonavirk-sound-${stamp()}.wav`, new Blob([wav], { type: "audio/wav" }));
    sayRecording("Saved the sound to Downloads.");
  }
}

function showSoundRecording(recording) {
  const button = $("record-sound");
  button.setAttribute("aria-pressed", String(recording));
  button.textContent = recording ? "Stop and save sound" : "Record sound";
}

// The readings button follows the store.
export function showReadingsRecording(recording) {
  const button = $("record-readings");
  button.setAttribute("aria-pressed", String(recording));
  button.textContent = recording ? "Stop and save readings" : "Record readings";
}
