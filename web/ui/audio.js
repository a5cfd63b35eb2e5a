// SPDX-License-Identifier: GPL-3.0-or-later
// The sound: a few voices driven by channels through the preset's mappings.
// Runs on the audio clock and a 50 ms timer of its own, never on drawing.

import { PARAMS, PARAM_NAMES, mapValue, smooth, SourceTracker } from "../lib/mapping.js";
import { SoundRecorder } from "../lib/wav.js";
import { scheduleHits } from "../lib/rhythm.js";

const MIN_GLIDE = 0.015;   // seconds; below this a jump in value is heard as a click
const TICK_MS = 50;
const LOOKAHEAD = 0.12;
// A hidden page's timers may be slowed to once a second: hits are scheduled further ahead then.
const HIDDEN_LOOKAHEAD = 1.5;
export const MIC_CHANNEL = {
  id: "page.mic", kind: "audio.level", label: "Microphone level", unit: "",
  adaptive: true, rateHz: 20, range: [0, 1], minSpan: 0.05,
};

function noiseBuffer(context) {
  const buffer = context.createBuffer(1, context.sampleRate * 2, context.sampleRate);
  const data = buffer.getChannelData(0);
  for (let i = 0; i < data.length; i++) data[i] = Math.random() * 2 - 1;
  return buffer;
}

class Voice {
  constructor(context, destination, spec, noise) {
    this.context = context;
    this.spec = spec;
    this.values = {};
    this.rate = 0;
    this.rateTarget = 0;
    this.rateTau = 0;
    this.nextHit = null;
    const now = context.currentTime;

    // Every node renders each block whether it changes anything or not, so a voice has only
    // those it needs: the envelope for pulses, the noise once a mapping asks for some.
    this.amp = context.createGain();
    this.amp.gain.value = 0;
    this.amp.connect(destination);
    this.filter = context.createBiquadFilter();
    this.filter.type = spec.filter;
    this.filter.Q.value = spec.filter === "bandpass" ? 2.5 : 0.8;
    if (spec.envelope === "pulse") {
      this.env = context.createGain();
      this.env.gain.value = 0;
      this.env.connect(this.amp);
      this.filter.connect(this.env);
    } else {
      this.filter.connect(this.amp);
    }

    // The oscillators share the tone's gain, which also makes room for the noise.
    const detunes = spec.spread > 0 ? [-spec.spread / 2, spec.spread / 2] : [0];
    this.tone = context.createGain();
    this.tone.gain.value = 1 / detunes.length;
    this.tone.connect(this.filter);
    this.oscillators = [];
    for (const cents of detunes) {
      const osc = context.createOscillator();
      osc.type = spec.wave;
      osc.detune.value = cents;
      osc.baseDetune = cents;
      osc.connect(this.tone);
      osc.start(now);
      this.oscillators.push(osc);
    }
    this.noiseBuffer = noise;
    this.grain = null;
    this.noise = null;

    for (const name of PARAM_NAMES) {
      const p = spec.params[name];
      this.set(name, p.channel === undefined ? p.value : p.fallback, 0.05);
    }
  }

  set(name, value, glide) {
    this.values[name] = value;
    const tau = Math.max(MIN_GLIDE, glide);
    const now = this.context.currentTime;
    switch (name) {
      case "pitch":
        for (const osc of this.oscillators) osc.frequency.setTargetAtTime(value, now, tau);
        break;
      case "loudness":
        this.amp.gain.setTargetAtTime(value * this.spec.level, now, tau);
        break;
      case "brightness":
        this.filter.frequency.setTargetAtTime(Math.min(value, this.context.sampleRate / 2 - 100), now, tau);
        break;
      case "noise":
        if (value > 0 && !this.grain) this.startNoise(now);
        if (this.grain) this.grain.gain.setTargetAtTime(value, now, tau);
        this.tone.gain.setTargetAtTime((1 - value) / this.oscillators.length, now, tau);
        break;
      case "rhythm":
        this.rateTarget = value;
        this.rateTau = glide;
        break;
    }
  }

  // Joins the filter silent and fades in with the noise's first glide.
  startNoise(now) {
    this.grain = this.context.createGain();
    this.grain.gain.value = 0;
    this.grain.connect(this.filter);
    this.noise = this.context.createBufferSource();
    this.noise.buffer = this.noiseBuffer;
    this.noise.loop = true;
    this.noise.connect(this.grain);
    this.noise.start(now, Math.random() * 1.5);
  }

  // Schedules the hits of a pulse voice a little ahead of the audio clock.
  tick(dt) {
    if (this.spec.envelope !== "pulse") return;
    this.rate = smooth(this.rate, this.rateTarget, dt, this.rateTau);
    const ahead = document.hidden ? HIDDEN_LOOKAHEAD : LOOKAHEAD;
    const { hits, next } = scheduleHits(this.rate, this.spec.scatter > 0, this.nextHit, this.context.currentTime, ahead);
    for (const t of hits) this.hit(t);
    this.nextHit = next;
  }

  hit(t) {
    const { decay, scatter } = this.spec;
    if (scatter > 0) {
      const cents = (Math.random() - 0.5) * scatter * 100;
      for (const osc of this.oscillators) osc.detune.setValueAtTime(osc.baseDetune + cents, t);
    }
    const gain = this.env.gain;
    gain.cancelScheduledValues(t);
    gain.setTargetAtTime(1, t, 0.0015);
    gain.setTargetAtTime(0, t + 0.004, decay / 3);
  }

  release() {
    const now = this.context.currentTime;
    this.amp.gain.cancelScheduledValues(now);
    this.amp.gain.setTargetAtTime(0, now, 0.05);
    setTimeout(() => {
      for (const osc of this.oscillators) osc.stop();
      if (this.noise) this.noise.stop();
      this.amp.disconnect();
    }, 400);
  }
}

export class SoundEngine {
  // onMicLevel(value) receives the microphone's level 20 times a second once it is on.
  constructor({ onMicLevel, onState }) {
    this.onMicLevel = onMicLevel;
    this.onState = onState;
    this.voices = [];
    this.bindings = new Map();  // channel id -> [{ voice, name, mapping, tracker, lastT }]
    this.volume = 0.6;
    this.muted = false;
    this.recorder = null;
    this.mic = null;
    // While the app's low-latency sound plays, these voices keep their state but are not
    // heard (the context is suspended), and the readouts read the app's report.
    this.silenced = false;
    this.nativeReport = null;
    this.onLevel = null;  // (volume, muted) => ..., whenever either changes
    this.serverLost = false;  // the sound server went away while the app played
    const Context = window.AudioContext || window.webkitAudioContext;
    try {
      this.context = Context ? new Context() : null;
    } catch {
      this.context = null;  // no audio device or engine: the board still works
    }
    if (!this.context) return;
    const c = this.context;
    this.noise = noiseBuffer(c);
    this.input = c.createGain();
    this.master = c.createGain();
    this.master.gain.value = this.volume;
    this.limiter = c.createDynamicsCompressor();
    this.limiter.threshold.value = -10;
    this.limiter.ratio.value = 12;
    this.input.connect(this.master).connect(this.limiter).connect(c.destination);
    c.addEventListener("statechange", () => this.onState(this.state()));
    this.lastTick = performance.now();
    setInterval(() => this.tick(), TICK_MS);
    this.resume();
  }

  available() { return !!this.context || !!this.nativeReport; }
  state() { return this.context ? this.context.state : "unavailable"; }

  resume() {
    if (this.silenced) return;
    if (this.context && this.context.state !== "running") this.context.resume().catch(() => {});
  }

  // Silent while the app plays the voices: the master fades in 10 ms, then the context
  // suspends, which stops WebKit's audio threads. Back on, it resumes and fades in; not when
  // the sound server went away (`resume` false): WebKit's web process hangs resuming a
  // context whose server is gone, so "Click to start sound" offers it instead.
  setSilenced(silent, resume = true) {
    if (silent === this.silenced) return;
    this.silenced = silent;
    if (!silent) this.nativeReport = null;
    if (!this.context) return;
    const c = this.context;
    if (silent) {
      this.master.gain.cancelScheduledValues(c.currentTime);
      this.master.gain.setTargetAtTime(0, c.currentTime, 0.01);
      setTimeout(() => { if (this.silenced && !this.recorder) c.suspend().catch(() => {}); }, 100);
    } else {
      this.master.gain.cancelScheduledValues(c.currentTime);
      this.master.gain.setValueAtTime(0, c.currentTime);
      this.applyVolume();
      if (resume) this.resume();
    }
  }

  // Builds the voices of a preset; the old ones fade out.
  setPreset(preset) {
    if (!this.context) return;
    for (const voice of this.voices) voice.release();
    this.voices = preset.voices.map((spec) => new Voice(this.context, this.input, spec, this.noise));
    this.bind();
  }

  // Takes changed mappings without rebuilding the voices, so nothing drops out.
  updatePreset(preset, latest) {
    if (!this.context) return;
    // A voice's wave, envelope, filter or spread is built into its nodes: those build anew.
    const shape = (v) => [v.wave, v.envelope, v.filter, v.spread].join();
    if (preset.voices.length !== this.voices.length ||
        preset.voices.some((v, i) => shape(v) !== shape(this.voices[i].spec))) { this.setPreset(preset); return; }
    this.voices.forEach((voice, i) => { voice.spec = preset.voices[i]; });
    this.bind();
    for (const voice of this.voices) {
      for (const name of PARAM_NAMES) {
        const p = voice.spec.params[name];
        if (p.channel === undefined) { voice.set(name, p.value, 0.05); continue; }
        const value = latest(p.channel);
        voice.set(name, value === null || p.source === "change" ? p.fallback : mapValue(p, name, value), p.smoothing);
      }
    }
  }

  bind() {
    this.bindings = new Map();
    this.voices.forEach((voice) => {
      for (const name of PARAM_NAMES) {
        const mapping = voice.spec.params[name];
        if (mapping.channel === undefined) continue;
        if (!this.bindings.has(mapping.channel)) this.bindings.set(mapping.channel, []);
        this.bindings.get(mapping.channel).push({
          voice, name, mapping, tracker: new SourceTracker(mapping.source), lastT: null,
        });
      }
    });
  }

  // One reading of a channel, t in seconds.
  reading(id, value, t) {
    const list = this.bindings.get(id);
    if (!list) return;
    for (const b of list) {
      const x = b.tracker.feed(t, value);
      b.lastT = t;
      if (x === null) continue;
      b.voice.set(b.name, mapValue(b.mapping, b.name, x), b.mapping.smoothing);
    }
  }

  tick() {
    const now = performance.now();
    const dt = (now - this.lastTick) / 1000;
    this.lastTick = now;
    const t = now / 1000;
    // A moving source that stops reporting has stopped moving.
    for (const list of this.bindings.values()) {
      for (const b of list) {
        if (b.mapping.source === "change" && b.lastT !== null && t - b.lastT > 0.5) {
          b.lastT = null;
          b.tracker = new SourceTracker("change");
          b.voice.set(b.name, mapValue(b.mapping, b.name, 0), b.mapping.smoothing);
        }
      }
    }
    for (const voice of this.voices) voice.tick(dt);
    if (this.mic) this.onMicLevel(this.micLevel());
  }

  setVolume(volume) {
    this.volume = Math.min(1, Math.max(0, volume));
    this.applyVolume();
  }

  setMuted(muted) {
    this.muted = muted;
    this.applyVolume();
  }

  applyVolume() {
    if (this.onLevel) this.onLevel(this.volume, this.muted);
    if (!this.context || this.silenced) return;
    this.master.gain.setTargetAtTime(this.muted ? 0 : this.volume, this.context.currentTime, 0.03);
  }

  // The microphone is asked for only here, when the user picks it.
  async enableMic() {
    if (this.mic) return;
    if (!this.context) throw new Error("Sound is not available in this browser.");
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    const source = this.context.createMediaStreamSource(stream);
    const analyser = this.context.createAnalyser();
    analyser.fftSize = 1024;
    source.connect(analyser);
    this.mic = { stream, analyser, buffer: new Float32Array(analyser.fftSize) };
  }

  micLevel() {
    const { analyser, buffer } = this.mic;
    analyser.getFloatTimeDomainData(buffer);
    let sum = 0;
    for (const s of buffer) sum += s * s;
    return Math.min(1, Math.sqrt(Math.sqrt(sum / buffer.length)));  // fourth root: quiet rooms still move
  }

  // Recording taps what goes to the speakers, after the limiter.
  startRecording() {
    if (!this.context || this.recorder) return false;
    const c = this.context;
    const tap = c.createScriptProcessor(4096, 2, 2);
    const sink = c.createGain();
    sink.gain.value = 0;
    const recorder = new SoundRecorder(2, c.sampleRate);
    tap.onaudioprocess = (event) => {
      const input = event.inputBuffer;
      const blocks = [0, 1].map((i) => new Float32Array(input.getChannelData(Math.min(i, input.numberOfChannels - 1))));
      if (!recorder.add(blocks) && this.onRecordingFull) this.onRecordingFull();
    };
    this.limiter.connect(tap);
    tap.connect(sink).connect(c.destination);
    this.recorder = { recorder, tap, sink };
    return true;
  }

  // Returns the WAV bytes, or null when nothing was recorded.
  stopRecording() {
    if (!this.recorder) return null;
    const { recorder, tap, sink } = this.recorder;
    this.recorder = null;
    this.limiter.disconnect(tap);
    tap.disconnect();
    sink.disconnect();
    return recorder.frames > 0 ? recorder.wav() : null;
  }

  paramValue(voiceIndex, name) {
    const reported = this.silenced && this.nativeReport && this.nativeReport[voiceIndex];
    if (Array.isArray(reported)) {
      const value = reported[PARAM_NAMES.indexOf(name)];
      if (Number.isFinite(value)) return value;
    }
    const voice = this.voices[voiceIndex];
    return voice ? voice.values[name] : PARAMS[name].fallback;
  }
}
