// SPDX-License-Identifier: GPL-3.0-or-later
// The page's key routing on a small stand-in for the DOM: which key reaches which action,
// from which focused element, with single keys on and off.
import { test } from "node:test";
import assert from "node:assert/strict";

class Element {
  constructor(tagName, { type = "", inEditor = false } = {}) {
    this.tagName = tagName;
    this.type = type;
    this.inEditor = inEditor;
    this.isContentEditable = false;
  }
  closest(selector) { return selector.split(",").map((s) => s.trim()).includes("#voices") && this.inEditor ? {} : null; }
  blur() { this.blurred = true; }
}
globalThis.Element = Element;
globalThis.document = new EventTarget();
const stored = new Map();
globalThis.localStorage = {
  getItem: (k) => (stored.has(k) ? stored.get(k) : null),
  setItem: (k, v) => stored.set(k, String(v)),
  removeItem: (k) => stored.delete(k),
};

const { setupKeys, setSingleKeys, singleKeysOn } = await import("../../web/ui/keys.js");

const ran = [];
setupKeys({
  0: () => ran.push("mute"),
  s: () => ran.push("sensors"),
  ArrowUp: () => ran.push("louder"),
  "?": () => ran.push("help"),
  Escape: () => ran.push("hide help"),
}, (index) => ran.push(`preset ${index + 1}`));

function press(key, target, mods = {}) {
  ran.length = 0;
  const event = new Event("keydown", { cancelable: true });
  Object.assign(event, { key, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods });
  Object.defineProperty(event, "target", { value: target });
  globalThis.document.dispatchEvent(event);
  return { ran: [...ran], prevented: event.defaultPrevented };
}

const body = new Element("BODY");
const button = new Element("BUTTON");
const text = new Element("INPUT", { type: "text" });
const number = new Element("INPUT", { type: "number", inEditor: true });
const slider = new Element("INPUT", { type: "range" });
const box = new Element("INPUT", { type: "checkbox" });
const editorSelect = new Element("SELECT", { inEditor: true });
const editorButton = new Element("BUTTON", { inEditor: true });

test("page keys act from the page and its buttons, never from a field, a control or the editor", () => {
  setSingleKeys(true);
  const cases = [
    // [key, focused element, what runs]
    ["0", body, ["mute"]],
    ["0", button, ["mute"]],                 // the mute key works wherever a button has focus
    [" ", button, []],                       // Space presses the button; it never mutes
    [" ", body, []],
    ["Enter", button, []],
    ["S", body, ["sensors"]],
    ["s", button, ["sensors"]],
    ["3", body, ["preset 3"]],
    ["ArrowUp", body, ["louder"]],
    ["?", body, ["help"]],
    ["3", text, []],
    ["3", number, []],                       // digits typed into a mapping pick no preset
    ["s", editorSelect, []],
    ["s", editorButton, []],                 // nor a letter on the editor's own buttons
    ["ArrowUp", slider, []],                 // the slider's own arrows
    ["s", box, ["sensors"]],                 // a box or a switch takes Space alone, as a button does
    [" ", box, []],
    ["x", body, []],                         // no such key
    ["Escape", body, ["hide help"]],
    ["Escape", editorButton, ["hide help"]],
  ];
  for (const [key, target, expected] of cases) {
    assert.deepEqual(press(key, target).ran, expected, `${key} on ${target.tagName}${target.inEditor ? " in the editor" : ""}`);
  }
  assert.equal(press("s", body, { ctrlKey: true }).ran.length, 0, "Ctrl+S belongs to the app");
  assert.ok(press("s", body).prevented, "a page key is taken");
  assert.ok(!press(" ", button).prevented, "Space is left to the button");
});

test("single keys turned off stay off and leave only Esc; a text field's Esc leaves the field", () => {
  setSingleKeys(false);
  assert.equal(singleKeysOn(), false);
  assert.equal(stored.get("tonavirk.singleKeys"), "off", "the choice is remembered");
  for (const key of ["0", "s", "3", "ArrowUp", "?"]) assert.deepEqual(press(key, body).ran, [], key);
  assert.deepEqual(press("Escape", body).ran, ["hide help"]);
  setSingleKeys(true);
  assert.equal(singleKeysOn(), true);
  assert.deepEqual(press("0", body).ran, ["mute"]);

  const field = new Element("INPUT", { type: "text" });
  assert.deepEqual(press("Escape", field).ran, []);
  assert.ok(field.blurred, "Esc in a text field leaves it");
});
