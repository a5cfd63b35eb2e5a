// SPDX-License-Identifier: GPL-3.0-or-later
import { test } from "node:test";
import assert from "node:assert/strict";
import "./catalogue.mjs";
import { catalogued } from "../../web/lib/catalogue.js";
import { inputRange } from "../../web/lib/units.js";
import { BUILT_IN, channelName, knownChannel, parsePreset, presetText, missingChannels, bestPreset, presetChannels, MAX_FILE_BYTES }
  from "../../web/lib/presets.js";

const good = {
  tonavirkPreset: 1, name: "Mine",
  voices: [{ name: "Lead", params: { pitch: { channel: "mac.lid", in: [0, 180], out: [110, 880], scale: "major" } } }],
};
const withVoice = (voice) => JSON.stringify({ ...good, voices: [{ ...good.voices[0], ...voice }] });
const withPitch = (pitch) => withVoice({ params: { pitch } });

test("a valid preset loads with its defaults filled in", () => {
  const result = parsePreset(JSON.stringify(good));
  assert.equal(result.ok, true);
  const voice = result.preset.voices[0];
  assert.equal(voice.wave, "sine");
  assert.equal(voice.envelope, "sustain");
  assert.deepEqual(voice.params.pitch, { channel: "mac.lid", source: "value", in: [0, 180], out: [110, 880],
    curve: "linear", smoothing: 0.1, scale: "major", root: "C", fallback: 220 });
  assert.deepEqual(voice.params.loudness, { value: 0.5 });
  // What is saved loads back the same.
  assert.deepEqual(parsePreset(presetText(result.preset)).preset, result.preset);
});

test("broken files are refused with a message that says why", () => {
  const cases = [
    ["", /not JSON/],
    ["{\"tonavirkPreset\": 1,", /not JSON/],
    ["[1, 2]", /a preset is a JSON object/],
    ["null", /a preset is a JSON object/],
    [JSON.stringify({ ...good, tonavirkPreset: 2 }), /tonavirkPreset: must be 1/],
    [JSON.stringify({ name: "x", voices: [] }), /tonavirkPreset/],
    [JSON.stringify({ ...good, name: "" }), /name: must be a short text/],
    [JSON.stringify({ ...good, name: "x".repeat(81) }), /name: must be a short text/],
    [JSON.stringify({ ...good, voices: [] }), /voices: must list at least one voice/],
    [JSON.stringify({ ...good, voices: "lead" }), /voices: must list/],
    [JSON.stringify({ ...good, voices: Array(9).fill(good.voices[0]) }), /voices: at most 8 voices/],
    [JSON.stringify({ ...good, voices: [7] }), /voices\[0\]: must be an object/],
    [withVoice({ name: 5 }), /voices\[0\]\.name/],
    [withVoice({ wave: "wobble" }), /voices\[0\]\.wave: "wobble" is not one of sine, triangle, sawtooth, square/],
    [withVoice({ level: 2 }), /voices\[0\]\.level: 2 is outside 0 to 1/],
    [withVoice({ decay: "long" }), /voices\[0\]\.decay: must be a number/],
    [withVoice({ params: [] }), /voices\[0\]\.params: must be an object/],
    [withVoice({ params: { volume: { value: 1 } } }), /"volume" is not one of pitch/],
    [withPitch({ value: 1e6 }), /params\.pitch\.value: 1000000 is outside 20 to 8000/],
    [withPitch({}), /params\.pitch\.value: must be a number/],
    [withPitch({ channel: 3, in: [0, 1], out: [100, 200] }), /pitch\.channel: must be a channel id/],
    [withPitch({ channel: "mac.lid", out: [100, 200] }), /pitch\.in: must be a pair/],
    [withPitch({ channel: "mac.lid", in: [1, 1], out: [100, 200] }), /pitch\.in: the two ends must differ/],
    [withPitch({ channel: "mac.lid", in: [0, null], out: [100, 200] }), /pitch\.in\[1\]: must be a number/],
    [withPitch({ channel: "mac.lid", in: [0, 1], out: [1, 200] }), /pitch\.out\[0\]: 1 is outside 20 to 8000/],
    [withPitch({ channel: "mac.lid", in: [0, 1], out: [100, 200], curve: "cubic" }), /pitch\.curve/],
    [withPitch({ channel: "mac.lid", in: [0, 1], out: [100, 200], scale: "lydian" }), /pitch\.scale/],
    [withPitch({ channel: "mac.lid", in: [0, 1], out: [100, 200], root: "H" }), /pitch\.root/],
    [withPitch({ channel: "mac.lid", in: [0, 1], out: [100, 200], source: "speed" }), /pitch\.source/],
    [withPitch({ channel: "mac.lid", in: [0, 1], out: [100, 200], smoothing: -1 }), /pitch\.smoothing/],
    [" ".repeat(MAX_FILE_BYTES + 1), /too large/],
  ];
  for (const [text, pattern] of cases) {
    const result = parsePreset(text);
    assert.equal(result.ok, false, text.slice(0, 120));
    assert.match(result.message, /^Not a Tonavirk preset: /);
    assert.match(result.message, pattern, text.slice(0, 120));
  }
  assert.equal(parsePreset(undefined).ok, false);
});

test("every built-in preset is valid, distinct and reads real channels", () => {
  assert.equal(new Set(BUILT_IN.map((p) => p.name)).size, BUILT_IN.length);
  for (const preset of BUILT_IN) {
    assert.equal(parsePreset(presetText(preset)).ok, true, preset.name);
    assert.ok(presetChannels(preset).length > 0, preset.name);
    for (const id of presetChannels(preset)) {
      assert.ok(catalogued(id), `${preset.name} reads ${id}`);
      assert.notEqual(channelName(id), id, `${id} has a name to show when it is missing`);
      // The user's computer is no Mac: the ids keep their prefix, the names do not say it.
      assert.doesNotMatch(channelName(id), /\bMac\b/, `${id} is named ${channelName(id)}`);
      // Its mapping reads in the channel's own terms even when it is missing.
      assert.equal(typeof knownChannel(id).kind, "string", `${id} has a kind to show its ranges in`);
    }
  }
});

test("missing channels are named and the best preset fits the machine", () => {
  const drone = BUILT_IN.find((p) => p.name === "Machine drone");
  assert.deepEqual(missingChannels(drone, ["mac.cpu", "mac.memory", "mac.thermal"]), []);
  assert.deepEqual(missingChannels(drone, ["mac.cpu"]), ["mac.memory", "mac.thermal"]);
  const cases = [
    [["mac.thermal", "mac.cpu", "mac.memory", "mac.idle", "mac.network"], "Machine drone"],
    [["mac.lid", "mac.light", "mac.cpu"], "Lid theremin"],
    [["mac.network"], "Network rain"],
    [["mac.btDevices", "mac.btNearest"], "Bluetooth crowd"],
    [["mac.shake", "mac.rotation"], "Shake drums"],
  ];
  for (const [ids, name] of cases) assert.equal(bestPreset(new Set(ids)).name, name, ids.join(" "));
});

test("a missing channel's mapping still reads in its own units", () => {
  const cases = [["mac.lid", [20, 130], "20…130 °"], ["mac.cpu", [0, 1], "0…100 %"], ["mac.light", [400, 5], "400…5 lx"],
    ["mac.thermal", [0, 1], "normal…critical"], ["someone.else", [0, 1], "0…1"]];
  for (const [id, [low, high], text] of cases) assert.equal(inputRange(knownChannel(id), low, high), text, id);
  assert.equal(channelName("someone.else"), "someone.else");
});

test("where each mapping sends and the OSC target are saved and load back; old files load as before", () => {
  const mine = {
    ...good, osc: " [::1]:9000 ",
    voices: [{ name: "Lead", params: {
      pitch: { channel: "mac.lid", in: [0, 180], out: [110, 880], sends: ["osc", "midi"] },
      loudness: { channel: "mac.light", in: [0, 400], out: [0, 1], sends: [] },
      brightness: { channel: "mac.cpu", in: [0, 1], out: [200, 4000], sends: ["sound"] },
      noise: { value: 0.2, sends: ["osc"] },  // a fixed value sends nothing: the field is dropped
    } }],
  };
  const loaded = parsePreset(JSON.stringify(mine));
  assert.equal(loaded.ok, true, loaded.message);
  const params = loaded.preset.voices[0].params;
  assert.equal(loaded.preset.osc, "[::1]:9000");
  assert.deepEqual(params.pitch.sends, ["midi", "osc"]);
  assert.deepEqual(params.loudness.sends, []);
  assert.deepEqual(params.brightness.sends, ["sound"]);
  assert.deepEqual(params.noise, { value: 0.2 });
  assert.deepEqual(parsePreset(presetText(loaded.preset)).preset, loaded.preset);
  // An old file names neither: nothing is added, so it keeps following the field and the box.
  const old = parsePreset(JSON.stringify(good)).preset;
  assert.equal("osc" in old, false);
  assert.equal("sends" in old.voices[0].params.pitch, false);
  assert.equal("osc" in parsePreset(JSON.stringify({ ...good, osc: "  " })).preset, false);
});

test("a malformed choice of where to send, or OSC target, is refused with what is wrong", () => {
  const pitch = (sends) => withPitch({ channel: "mac.lid", in: [0, 1], out: [100, 200], sends });
  const cases = [
    [pitch("midi"), /pitch\.sends: must be a list of sound, midi, osc/],
    [pitch({ midi: true }), /pitch\.sends: must be a list/],
    [pitch(["sound", "dmx"]), /pitch\.sends: "dmx" is not one of sound, midi, osc/],
    [pitch([1]), /pitch\.sends: 1 is not one of/],
    [pitch(["MIDI"]), /pitch\.sends: "MIDI" is not one of/],
    [pitch(["osc", "osc"]), /pitch\.sends: names a place twice/],
    [JSON.stringify({ ...good, osc: 9000 }), /osc: must be text, HOST:PORT/],
    [JSON.stringify({ ...good, osc: "127.0.0.1" }), /osc: "127\.0\.0\.1" is not HOST:PORT, such as 127\.0\.0\.1:9000/],
    [JSON.stringify({ ...good, osc: "127.0.0.1:0" }), /osc: .* is not HOST:PORT/],
    [JSON.stringify({ ...good, osc: "127.0.0.1:65536" }), /osc: .* is not HOST:PORT/],
    [JSON.stringify({ ...good, osc: "host name:9000" }), /osc: .* is not HOST:PORT/],
    [JSON.stringify({ ...good, osc: "::1:9000" }), /osc: .* is not HOST:PORT/],
    [JSON.stringify({ ...good, osc: "a".repeat(300) + ":9000" }), /osc: .* is not HOST:PORT/],
  ];
  for (const [text, pattern] of cases) {
    const result = parsePreset(text);
    assert.equal(result.ok, false, text.slice(0, 160));
    assert.match(result.message, /^Not a Tonavirk preset: /);
    assert.match(result.message, pattern, text.slice(0, 160));
  }
  for (const target of ["127.0.0.1:9000", "localhost:57120", "[::1]:9000", "studio.local:1"]) {
    assert.equal(parsePreset(JSON.stringify({ ...good, osc: target })).preset.osc, target);
  }
});
