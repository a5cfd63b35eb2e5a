// SPDX-License-Identifier: GPL-3.0-or-later
import { test } from "node:test";
import assert from "node:assert/strict";
import { inputUnit, outputUnit, toShown, fromShown } from "../../web/lib/units.js";
import { retarget, UndoStack } from "../../web/lib/editing.js";
import { PARAMS } from "../../web/lib/mapping.js";
import { Store } from "../../web/lib/store.js";
import { BUILT_IN } from "../../web/lib/presets.js";

const MIC = { id: "page.mic", kind: "audio.level", label: "Microphone level", unit: "", range: [0, 1] };

test("the editor's fields use the card's units and give back exactly what was stored", () => {
  const cpu = { kind: "cpu.load", unit: "" };
  const lid = { kind: "lid.angle", unit: "°" };
  const cases = [
    // channel, source, stored, shown, unit
    [cpu, "value", 0.2, 20, "%"],
    [cpu, "value", 0.07, 7, "%"],
    [cpu, "value", 0.035, 3.5, "%"],
    [cpu, "change", 0.5, 50, "%/s"],
    [lid, "value", 130, 130, "°"],
    [lid, "change", 60, 60, "°/s"],
    [null, "value", 0.1, 0.1, ""],
  ];
  for (const [info, source, stored, shown, unit] of cases) {
    const u = inputUnit(info, source);
    assert.equal(u.unit, unit);
    assert.equal(toShown(stored, u), shown, `${stored} shown`);
    assert.equal(fromShown(shown, u), stored, `${shown} stored`);
  }
  // Typing 20 in a CPU field means 20 %, not 2000 %.
  assert.equal(fromShown(20, inputUnit(cpu)), 0.2);
  assert.deepEqual(outputUnit(PARAMS.loudness), { factor: 100, unit: "%" });
  assert.deepEqual(outputUnit(PARAMS.pitch), { factor: 1, unit: "Hz" });
  // Every value a field may hold comes back as itself.
  for (let i = 0; i <= 1000; i++) {
    const x = i / 1000;
    assert.equal(fromShown(toShown(x, { factor: 100 }), { factor: 100 }), x);
  }
});

test("a new driving channel keeps the mapping's other settings", () => {
  const pitch = { channel: "mac.memory", source: "value", in: [0, 1], out: [55, 110], curve: "root", smoothing: 1.5,
    scale: "minor", root: "A", fallback: 80, sends: ["sound", "osc"] };
  const moved = retarget(pitch, "pitch", "mac.cpu", [0.05, 0.4], true);
  assert.deepEqual(moved, { ...pitch, channel: "mac.cpu" }, "same kind: the input range stays too");
  const other = retarget({ ...pitch, source: "change" }, "pitch", "mac.lid", [20, 130]);
  assert.deepEqual(other, { ...pitch, channel: "mac.lid", in: [20, 130], source: "value" });
  assert.deepEqual(retarget(pitch, "pitch", "", null), { value: 80 });
  const fresh = retarget({ value: 300 }, "pitch", "mac.lid", [20, 130]);
  assert.deepEqual([fresh.in, fresh.fallback, fresh.scale, fresh.smoothing], [[20, 130], 300, "none", 0.1]);
});

test("the undo stack steps back and forth and forgets redo after a new edit", () => {
  const stack = new UndoStack(3);
  assert.equal(stack.undo("a"), null);
  stack.record("a");
  stack.record("b");
  assert.equal(stack.undo("c"), "b");
  assert.equal(stack.undo("b"), "a");
  assert.equal(stack.undo("a"), null);
  assert.equal(stack.redo("a"), "b");
  stack.record("b");
  assert.equal(stack.canRedo, false);
  for (const s of ["x", "y", "z", "w"]) stack.record(s);
  assert.equal(stack.done.length, 3, "the oldest step falls out past the limit");
});

test("undo restores the exact preset, redo the edit, and the changed mark follows", () => {
  const store = new Store({ inApp: false, mic: MIC });
  const drone = BUILT_IN.findIndex((p) => p.name === "Machine drone");
  store.choosePreset(drone);
  const before = structuredClone(store.current);
  assert.equal(store.isChanged(), false);
  const pitch = store.current.voices[0].params.pitch;
  assert.equal(store.editParam(0, "pitch", { ...pitch, in: [0.03, 0.21] }), "");
  assert.equal(store.editVoice(0, { wave: "square", spread: 20 }), "");
  assert.equal(store.addVoice(), "");
  assert.equal(store.isChanged(), true);
  const edited = structuredClone(store.current);
  assert.equal(edited.voices.length, 2);
  // A refused edit changes nothing and is not a step.
  assert.match(store.editVoice(0, { level: 3 }), /level: 3 is outside 0 to 1/);
  for (let i = 0; i < 3; i++) store.undo();
  assert.deepEqual(store.current, before);
  assert.equal(store.isChanged(), false);
  for (let i = 0; i < 3; i++) store.redo();
  assert.deepEqual(store.current, edited);
  // Choosing another preset is a step too: undo brings the edited one back.
  store.choosePreset(0);
  store.undo();
  assert.equal(store.presetIndex, drone);
  assert.deepEqual(store.current, edited);
  assert.equal(store.removeVoice(1), "");
  assert.match(store.removeVoice(0), /voices: must list at least one voice/);
});
