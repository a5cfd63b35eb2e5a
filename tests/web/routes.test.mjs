// SPDX-License-Identifier: GPL-3.0-or-later
import { test } from "node:test";
import assert from "node:assert/strict";
import { routesFor, routesMessage } from "../../web/lib/routes.js";
import { BUILT_IN, checkPreset } from "../../web/lib/presets.js";
import { ROOTS, SCALE_NAMES } from "../../web/lib/mapping.js";

const preset = checkPreset({
  tonavirkPreset: 1,
  name: "Two voices",
  voices: [
    { name: "Lid", params: { pitch: { channel: "mac.lid", in: [0, 120], out: [110, 880], curve: "root" },
                             loudness: { value: 0.4 } } },
    { name: "Load", params: { brightness: { channel: "mac.cpu", in: [0, 1], out: [200, 4000] },
                              noise: { channel: "mac.cpu", source: "change", in: [0, 1], out: [0, 1] } } },
  ],
});

test("each value-driven parameter becomes one route to the target", () => {
  assert.deepEqual(routesFor(preset, " 127.0.0.1:9000 "), [
    { channel: "mac.lid", in: [0, 120], curve: "root", osc: "127.0.0.1:9000", address: "/tonavirk/voice1/pitch" },
    { channel: "mac.cpu", in: [0, 1], curve: "linear", osc: "127.0.0.1:9000", address: "/tonavirk/voice2/brightness" },
  ]);
  const message = routesMessage(preset, "127.0.0.1:9000");
  assert.equal(message.type, "routes");
  assert.deepEqual(JSON.parse(message.routes), routesFor(preset, "127.0.0.1:9000"));
});

test("with MIDI, each one also becomes a control change: voice N on channel N, pitch to rhythm on CC 20 to 24", () => {
  assert.deepEqual(routesFor(preset, "", true), [
    { channel: "mac.lid", in: [0, 120], curve: "root", midi: { channel: 1, cc: 20 } },
    { channel: "mac.lid", in: [0, 120], curve: "root",
      midi: { channel: 1, note: { out: [110, 880], scale: "none", root: "C", velocity: 51 } } },
    { channel: "mac.cpu", in: [0, 1], curve: "linear", midi: { channel: 2, cc: 22 } },
  ]);
  assert.equal(routesFor(preset, "[::1]:9000", true).length, 5);
});

test("a pitch plays notes in the voice's range, scale and root, at a velocity from its fixed loudness", () => {
  const voice = (pitch, loudness) => checkPreset({ tonavirkPreset: 1, name: "One", voices: [
    { name: "V", params: { pitch: { channel: "mac.lid", in: [0, 120], out: [196, 784], ...pitch }, loudness } }] });
  const cases = [
    [{ scale: "pentatonic", root: "G" }, { value: 0.5 }, { out: [196, 784], scale: "pentatonic", root: "G", velocity: 64 }],
    [{ scale: "minor", root: "A" }, { value: 1 }, { out: [196, 784], scale: "minor", root: "A", velocity: 127 }],
    [{}, { value: 0 }, { out: [196, 784], scale: "none", root: "C", velocity: 1 }],  // velocity 0 would be a note off
    [{ scale: "blues", root: "F#" }, { channel: "mac.cpu", in: [0, 1], out: [0, 1] },
      { out: [196, 784], scale: "blues", root: "F#", velocity: 100 }],  // a moving loudness: the default
  ];
  for (const [pitch, loudness, note] of cases) {
    const notes = routesFor(voice(pitch, loudness), "", true).filter((r) => r.midi && r.midi.note);
    assert.deepEqual(notes, [{ channel: "mac.lid", in: [0, 120], curve: "linear", midi: { channel: 1, note } }]);
  }
  // A pitch that follows how fast a channel moves is the page's own: no notes, no CC.
  assert.deepEqual(routesFor(voice({ source: "change" }, { value: 0.5 }), "", true), []);
  // Without MIDI, no notes.
  assert.ok(routesFor(voice({}, { value: 0.5 }), "127.0.0.1:9000").every((r) => !r.midi));
});

test("no target, no preset: no routes, which clears the app's", () => {
  for (const [p, target] of [[preset, ""], [preset, "   "], [preset, undefined], [null, "127.0.0.1:9000"]]) {
    assert.deepEqual(routesFor(p, target), []);
  }
  assert.equal(routesMessage(preset, "").routes, "[]");
});

test("every built-in preset makes routes the app takes: addresses OSC allows, within the limit", () => {
  for (const builtIn of BUILT_IN) {
    const routes = routesFor(builtIn, "localhost:9000", true);
    assert.ok(routes.length <= 64, builtIn.name);
    for (const route of routes) {
      if (route.midi && route.midi.note) {
        assert.ok(SCALE_NAMES.includes(route.midi.note.scale) && ROOTS.includes(route.midi.note.root), builtIn.name);
        assert.ok(route.midi.note.velocity >= 1 && route.midi.note.velocity <= 127, builtIn.name);
        assert.ok(route.midi.note.out.every(Number.isFinite), builtIn.name);
      } else if (route.midi) assert.ok(route.midi.channel <= 16 && route.midi.cc <= 119, builtIn.name);
      else assert.match(route.address, /^\/tonavirk\/voice[1-8]\/[a-z]+$/, builtIn.name);
      assert.equal(route.in.length, 2, builtIn.name);
    }
  }
});

test("each mapping's own choice decides where its routes go; one without a choice follows the field and the box", () => {
  const withSends = (pitch, brightness) => checkPreset({ tonavirkPreset: 1, name: "Chosen", voices: [
    { name: "Lid", params: { pitch: { channel: "mac.lid", in: [0, 120], out: [110, 880], sends: pitch },
                             loudness: { value: 0.5 } } },
    { name: "Load", params: { brightness: { channel: "mac.cpu", in: [0, 1], out: [200, 4000], sends: brightness } } }] });
  const where = (route) => route.address || (route.midi.note ? `note ${route.midi.channel}` : `cc ${route.midi.channel}/${route.midi.cc}`);
  const T = "127.0.0.1:9000";
  const cases = [
    // pitch's choice, brightness's choice, OSC field, MIDI box → where the routes go
    [["sound"], ["sound"], T, true, []],
    [["sound", "osc"], ["sound"], T, true, ["/tonavirk/voice1/pitch"]],
    [["midi"], ["osc"], T, true, ["cc 1/20", "note 1", "/tonavirk/voice2/brightness"]],
    [["midi", "osc"], ["sound", "midi"], T, true, ["/tonavirk/voice1/pitch", "cc 1/20", "note 1", "cc 2/22"]],
    [[], [], T, true, []],
    // MIDI chosen with the box off, OSC chosen with no target: nothing goes there.
    [["midi"], ["osc"], T, false, ["/tonavirk/voice2/brightness"]],
    [["midi", "osc"], ["osc"], "", true, ["cc 1/20", "note 1"]],
    [["midi", "osc"], ["midi", "osc"], " ", false, []],
    // A mapping without a choice goes everywhere the field and the box say, beside one with a choice.
    [undefined, ["sound"], T, true, ["/tonavirk/voice1/pitch", "cc 1/20", "note 1"]],
    [undefined, ["midi"], T, false, ["/tonavirk/voice1/pitch"]],
    [["sound"], undefined, "", true, ["cc 2/22"]],
  ];
  for (const [pitch, brightness, osc, midi, expected] of cases) {
    const routes = routesFor(withSends(pitch, brightness), osc, midi);
    assert.deepEqual(routes.map(where), expected, `${pitch} ${brightness} ${JSON.stringify(osc)} ${midi}`);
    for (const route of routes) if (route.osc) assert.equal(route.osc, T);
  }
});

test("a built-in preset, which names no choices, routes every value mapping as before", () => {
  const drone = BUILT_IN.find((p) => p.name === "Machine drone");
  const addresses = routesFor(drone, "localhost:9000").map((r) => r.address);
  assert.deepEqual(addresses, ["/tonavirk/voice1/pitch", "/tonavirk/voice1/loudness", "/tonavirk/voice1/brightness",
    "/tonavirk/voice1/noise"]);
  assert.deepEqual(routesFor(drone, "", true).filter((r) => r.midi.cc).map((r) => r.midi.cc), [20, 21, 22, 23]);
});
