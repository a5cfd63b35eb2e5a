// SPDX-License-Identifier: GPL-3.0-or-later
import { test } from "node:test";
import assert from "node:assert/strict";
import { routesFor, routesMessage } from "../../web/lib/routes.js";
import { BUILT_IN, checkPreset } from "../../web/lib/presets.js";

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
    { channel: "mac.cpu", in: [0, 1], curve: "linear", midi: { channel: 2, cc: 22 } },
  ]);
  assert.equal(routesFor(preset, "[::1]:9000", true).length, 4);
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
      if (route.midi) assert.ok(route.midi.channel <= 16 && route.midi.cc <= 119, builtIn.name);
      else assert.match(route.address, /^\/tonavirk\/voice[1-8]\/[a-z]+$/, builtIn.name);
      assert.equal(route.in.length, 2, builtIn.name);
    }
  }
});
