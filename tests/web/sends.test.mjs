// SPDX-License-Identifier: GPL-3.0-or-later
import { test } from "node:test";
import assert from "node:assert/strict";
import { sendsOf, sendsNote, soundPreset } from "../../web/lib/sends.js";
import { BUILT_IN, checkPreset } from "../../web/lib/presets.js";

const lid = (extra) => ({ channel: "mac.lid", source: "value", in: [0, 120], out: [110, 880], fallback: 300, ...extra });

test("what a mapping sends to and the word the editor shows beside its choice", () => {
  const cases = [
    // mapping, the global { osc, midi } → sends to, note
    [lid({}), { osc: "", midi: false }, ["sound"], ""],
    [lid({}), { osc: " 127.0.0.1:9000 ", midi: true }, ["sound", "midi", "osc"], ""],
    [lid({}), { osc: "   ", midi: true }, ["sound", "midi"], ""],
    [lid({ sends: ["sound"] }), { osc: "127.0.0.1:9000", midi: true }, ["sound"], ""],
    [lid({ sends: ["midi"] }), { osc: "", midi: false }, ["midi"], "MIDI is off"],
    [lid({ sends: ["midi", "osc"] }), { osc: "", midi: false }, ["midi", "osc"], "MIDI is off, no OSC target"],
    [lid({ sends: ["osc"] }), { osc: "localhost:9000", midi: false }, ["osc"], ""],
    [lid({ sends: [] }), { osc: "localhost:9000", midi: true }, [], "sends nothing"],
    // A rate of change goes out like a value.
    [lid({ source: "change", sends: ["sound", "osc"] }), { osc: "localhost:9000", midi: false }, ["sound", "osc"], ""],
    [lid({ source: "change", sends: ["midi"] }), { osc: "", midi: false }, ["midi"], "MIDI is off"],
    [lid({ source: "change" }), { osc: "", midi: false }, ["sound"], ""],
  ];
  for (const [param, target, sends, note] of cases) {
    const name = `${JSON.stringify(param.sends)} ${param.source} ${JSON.stringify(target)}`;
    assert.deepEqual(sendsOf(param, target), sends, name);
    assert.equal(sendsNote(param, target), note, name);
  }
});

test("a mapping without sound holds its fixed value in the page's sound; the others play as mapped", () => {
  const preset = checkPreset({ tonavirkPreset: 1, name: "Quiet pitch", voices: [{ name: "V", params: {
    pitch: lid({ sends: ["midi"] }), loudness: { channel: "mac.cpu", in: [0, 1], out: [0, 1], sends: ["sound", "osc"] },
    brightness: { channel: "mac.cpu", in: [0, 1], out: [200, 4000] }, noise: { value: 0.25 } } }] });
  const played = soundPreset(preset);
  const params = played.voices[0].params;
  assert.deepEqual(params.pitch, { value: 300 });
  assert.equal(params.loudness, preset.voices[0].params.loudness);
  assert.equal(params.brightness, preset.voices[0].params.brightness);
  assert.deepEqual(params.noise, { value: 0.25 });
  assert.equal(preset.voices[0].params.pitch.channel, "mac.lid", "the preset itself keeps its mapping");
  for (const builtIn of BUILT_IN) assert.deepEqual(soundPreset(builtIn), builtIn, builtIn.name);
});
