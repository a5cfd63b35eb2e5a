// SPDX-License-Identifier: GPL-3.0-or-later
import { test } from "node:test";
import assert from "node:assert/strict";
import { routesFor, routesMessage, soloMessage, mappingNumber } from "../../web/lib/routes.js";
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

// The mapping's name and number, as the app names it in messages and picks it for "Send alone".
const tag = (v, name) => ({ name: `voice ${v + 1} ${name}`, mapping: mappingNumber(v, name) });

test("each mapping becomes one route to the target, a rate of change too", () => {
  assert.deepEqual(routesFor(preset, " 127.0.0.1:9000 "), [
    { ...tag(0, "pitch"), channel: "mac.lid", in: [0, 120], curve: "root", osc: "127.0.0.1:9000",
      address: "/tonavirk/voice1/pitch" },
    { ...tag(1, "brightness"), channel: "mac.cpu", in: [0, 1], curve: "linear", osc: "127.0.0.1:9000",
      address: "/tonavirk/voice2/brightness" },
    { ...tag(1, "noise"), channel: "mac.cpu", in: [0, 1], curve: "linear", source: "change", osc: "127.0.0.1:9000",
      address: "/tonavirk/voice2/noise" },
  ]);
  const message = routesMessage(preset, "127.0.0.1:9000");
  assert.equal(message.type, "routes");
  assert.deepEqual(JSON.parse(message.routes), routesFor(preset, "127.0.0.1:9000"));
  assert.deepEqual(new Set(routesFor(preset, "127.0.0.1:9000").map((r) => r.mapping)).size, 3);
  assert.deepEqual(soloMessage(7), { type: "solo", solo: 7 });
});

test("with MIDI, each one also becomes a control change: voice N on channel N, pitch to rhythm on CC 20 to 24", () => {
  assert.deepEqual(routesFor(preset, "", true), [
    { ...tag(0, "pitch"), channel: "mac.lid", in: [0, 120], curve: "root", midi: { channel: 1, cc: 20 } },
    { ...tag(0, "pitch"), channel: "mac.lid", in: [0, 120], curve: "root",
      midi: { channel: 1, note: { out: [110, 880], scale: "none", root: "C", velocity: 51 } } },
    { ...tag(1, "brightness"), channel: "mac.cpu", in: [0, 1], curve: "linear", midi: { channel: 2, cc: 22 } },
    { ...tag(1, "noise"), channel: "mac.cpu", in: [0, 1], curve: "linear", source: "change", midi: { channel: 2, cc: 23 } },
  ]);
  assert.equal(routesFor(preset, "[::1]:9000", true).length, 7);
});

test("a mapping's own assignment decides its channel, controller, notes, address and value form", () => {
  const own = (pitch, brightness = {}) => checkPreset({ tonavirkPreset: 1, name: "Own", voices: [
    { name: "Lid", params: { pitch: { channel: "mac.lid", in: [0, 120], out: [110, 880], ...pitch },
                             loudness: { value: 0.5 } } },
    { name: "Load", params: { brightness: { channel: "mac.cpu", in: [0, 1], out: [200, 4000], ...brightness } } }] });
  const cpu = (id) => (id === "mac.cpu" ? { kind: "cpu.load", unit: "" } : { kind: "lid.angle", unit: "°" });
  const short = (r) => r.address ? `${r.address} ${r.form || "0-1"} ${r.factor || ""}`.trim()
    : r.midi.note ? `note ${r.midi.channel}` : `cc ${r.midi.channel}/${r.midi.cc}${r.midi.fine ? " fine" : ""}`;
  const P = "/tonavirk/voice1/pitch 0-1";
  const B = "/tonavirk/voice2/brightness 0-1";
  // pitch's and brightness's own assignments → the OSC routes, then the MIDI ones
  const cases = [
    [{ midi: { channel: 5, cc: 74 } }, {}, [P, B], ["cc 5/74", "cc 2/22"]],
    [{ midi: { channel: 5, cc: 3, fine: true, notes: true } }, {}, [P, B], ["cc 5/3 fine", "note 5", "cc 2/22"]],
    [{ midi: { channel: 9, notes: true } }, { midi: { channel: 16, cc: 119 } }, [P, B], ["note 9", "cc 16/119"]],
    [{ osc: { address: "/lid/angle", form: "reading" } }, { osc: { address: "/cpu" } },
      ["/lid/angle reading 1", "/cpu 0-1"], ["cc 1/20", "note 1", "cc 2/22"]],
    // The reading as the card shows it: a fraction in percent, and per second for a rate.
    [{}, { osc: { address: "/cpu", form: "reading" } }, [P, "/cpu reading 100"], ["cc 1/20", "note 1", "cc 2/22"]],
    [{ source: "change", osc: { address: "/lid/speed", form: "reading" } }, {}, ["/lid/speed reading 1", B],
      ["cc 1/20", "note 1", "cc 2/22"]],
  ];
  for (const [pitch, brightness, osc, midi] of cases) {
    const p = own(pitch, brightness);
    assert.deepEqual(routesFor(p, "127.0.0.1:9000", false, cpu).map(short), osc, JSON.stringify(pitch));
    assert.deepEqual(routesFor(p, "", true, cpu).map(short), midi, JSON.stringify(pitch));
  }
});

test("a bad assignment is refused naming the mapping and the field", () => {
  const with_ = (pitch) => () => checkPreset({ tonavirkPreset: 1, name: "Bad", voices: [{ name: "A" },
    { name: "B", params: { pitch: { channel: "mac.lid", in: [0, 1], out: [110, 880], ...pitch } } }] });
  const cases = [
    [{ midi: { channel: 2, cc: 140 } }, "voice 2 pitch: MIDI controller 140 is not 0-119"],
    [{ midi: { channel: 2, cc: 40, fine: true } }, "voice 2 pitch: 14-bit MIDI controller 40 is not 0-31"],
    [{ midi: { channel: 17, cc: 1 } }, "voice 2 pitch: MIDI channel 17 is not 1-16"],
    [{ midi: { channel: 1 } }, "voice 2 pitch: MIDI needs a controller or notes"],
    [{ osc: { address: "/a b" } }, "voice 2 pitch: OSC address \"/a b\" is not one OSC allows"],
    [{ osc: { address: "/a//b" } }, "voice 2 pitch: OSC address"],
    [{ osc: { address: "/a", form: "percent" } }, "voice 2 pitch: OSC value \"percent\" is not 0-1 or reading"],
  ];
  for (const [pitch, message] of cases) assert.throws(with_(pitch), (e) => e.message.startsWith(message), message);
  assert.throws(() => checkPreset({ tonavirkPreset: 1, name: "Bad", voices: [{ name: "A", params: {
    loudness: { channel: "mac.lid", in: [0, 1], out: [0, 1], midi: { channel: 1, notes: true } } } }] }),
  /voice 1 loudness: only a pitch plays notes/);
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
    assert.deepEqual(notes, [{ ...tag(0, "pitch"), channel: "mac.lid", in: [0, 120], curve: "linear",
      midi: { channel: 1, note } }]);
  }
  // A pitch that follows how fast a channel moves goes on as that rate.
  assert.deepEqual(routesFor(voice({ source: "change" }, { value: 0.5 }), "", true).map((r) => r.source),
    ["change", "change"]);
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
