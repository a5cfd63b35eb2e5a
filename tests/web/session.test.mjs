// SPDX-License-Identifier: GPL-3.0-or-later
import { test } from "node:test";
import assert from "node:assert/strict";
import { parseSession, sessionText, debounce } from "../../web/lib/session.js";
import { Store, fileStem } from "../../web/lib/store.js";
import { BUILT_IN } from "../../web/lib/presets.js";

const MIC = { id: "page.mic", kind: "audio.level", label: "Microphone level", unit: "", range: [0, 1] };
const describe = (ids) => ({ type: "describe", channels: ids.map((id) => ({ id, kind: "k", label: id, unit: "" })), motion: false });
const DRONE = BUILT_IN.findIndex((p) => p.name === "Machine drone");
const ALL = ["mac.cpu", "mac.memory", "mac.thermal", "mac.idle"];

function fixture() {
  const posted = [];
  const heard = [];
  const store = new Store({ post: (m) => posted.push(m), inApp: true, mic: MIC });
  store.subscribe((what) => heard.push(what));
  return { store, posted, heard };
}

// The app's answer to a library message, from a folder held in a Map (file -> text).
function libraryAnswer(files, message) {
  if (message.op === "save") files.set(fileStem(message.name), message.text);
  if (message.op === "delete") files.delete(message.name);
  const presets = [...files].map(([file, text]) => ({ file, text }));
  return { type: "library", presets, refused: [], ...(message.op === "save" ? { saved: fileStem(message.name) } : {}) };
}

test("a session reads back as written, and what is not one is refused with a reason", () => {
  const preset = structuredClone(BUILT_IN[DRONE]);
  preset.voices[0].params.pitch.in = [0.2, 0.5];
  const session = { preset, from: { kind: "built-in", name: "Machine drone" }, osc: "127.0.0.1:9100", midi: true,
    volume: 35, muted: true, engine: "page", singleKeys: false };
  assert.deepEqual(parseSession(sessionText(session)), { ok: true, session });
  const refused = [
    ["{", /not JSON/],
    ["[]", /not a Tonavirk session/],
    [JSON.stringify({ tonavirkSession: 2, preset }), /not a Tonavirk session/],
    [JSON.stringify({ tonavirkPreset: 1, ...preset }), /not a Tonavirk session/],
    [sessionText({ ...session, preset: { ...preset, voices: [] } }), /voices: must list at least one voice/],
    [sessionText({ ...session, osc: "nowhere" }), /is not HOST:PORT/],
  ];
  for (const [text, reason] of refused) {
    const result = parseSession(text);
    assert.equal(result.ok, false, text.slice(0, 30));
    assert.match(result.message, reason);
    assert.match(result.message, /the defaults loaded/);
  }
  // What it cannot judge it takes as the default.
  const loose = parseSession(sessionText({ ...session, volume: 400, engine: "warp", from: 7, singleKeys: "no" })).session;
  assert.deepEqual([loose.volume, loose.engine, loose.from, loose.singleKeys], [60, "page", null, true]);
});

test("at start the page waits for the last session, then plays it exactly; a refused one brings the defaults", () => {
  const edited = structuredClone(BUILT_IN[DRONE]);
  edited.voices[0].wave = "square";
  const text = sessionText({ preset: edited, from: { kind: "built-in", name: "Machine drone" }, osc: "127.0.0.1:9100",
    midi: false, volume: 30, muted: false, engine: "page" });
  const cases = [
    // the app's answer → preset index, current, restored, message
    [{ type: "session", text }, DRONE, edited, { volume: 30, muted: false, engine: "page", singleKeys: true }, null],
    [{ type: "session", text: null }, DRONE, BUILT_IN[DRONE], null, null],
    [{ type: "session", text: null, message: "The saved session was not a Tonavirk session; it was kept as x." },
      DRONE, BUILT_IN[DRONE], null, /kept as x/],
    [{ type: "session", text: "{\"tonavirkSession\":1}" }, DRONE, BUILT_IN[DRONE], null, /could not be used/],
    [{ type: "session", status: "error", message: "The app's data folder /x cannot be used." }, DRONE, BUILT_IN[DRONE],
      null, /cannot be used/],
  ];
  for (const [answer, index, current, restored, message] of cases) {
    const { store, posted, heard } = fixture();
    store.askSession();
    assert.deepEqual(posted.map((m) => [m.type, m.op]), [["library", "list"], ["session", "load"]]);
    store.receive(describe(ALL));
    assert.equal(store.presetIndex, -1, "nothing plays before the answer");
    store.receive(answer);
    assert.equal(store.presetIndex, index);
    assert.deepEqual(store.current, current);
    assert.deepEqual(store.restored, restored);
    const said = heard.find((w) => w.say);
    if (message) assert.match(said.say.text, message); else assert.equal(said, undefined);
    assert.equal(store.isChanged(), current !== BUILT_IN[DRONE]);
    assert.deepEqual(store.sessionState().from, { kind: "built-in", name: "Machine drone" });
  }
});

test("the library: save under a name, rename, delete; a bad file in it is named and left out", () => {
  const { store, posted, heard } = fixture();
  const files = new Map();
  const answer = () => store.receive(libraryAnswer(files, posted.at(-1)));
  store.receive(describe(ALL));
  store.choosePreset(DRONE);
  store.editVoice(0, { wave: "square" });
  assert.equal(store.wouldReplace("Night"), false);
  store.saveToLibrary("Night", "Square waves at night.");
  answer();
  assert.equal(store.current.description, "Square waves at night.");
  const night = store.presets.length - 1;
  assert.deepEqual([store.presetIndex, store.origin(), store.isChanged()], [night, { kind: "library", name: "Night" }, false]);
  assert.equal(store.current.voices[0].wave, "square");
  assert.match(heard.at(-1).say.text, /Saved the preset "Night" in your library/);

  // An import with a name the library has gets a name of its own; nothing is replaced.
  store.loadPreset({ ...BUILT_IN[0], name: "night" }, "night.json");
  answer();
  assert.deepEqual([...files.keys()], ["Night", "night 2"]);
  assert.match(heard.at(-1).say.text, /Loaded the preset "night 2" from night.json into your library/);

  store.choosePreset(night);
  store.editVoice(0, { spread: 30 });
  store.renameInLibrary("Dusk");
  const rename = posted.at(-1);
  assert.deepEqual([rename.op, rename.name, rename.to, JSON.parse(rename.text).voices[0].spread], ["rename", "Night", "Dusk", 9]);
  files.delete("Night");
  files.set("Dusk", rename.text);
  store.receive({ ...libraryAnswer(files, { op: "list" }), saved: "Dusk" });
  assert.equal(store.current.name, "Dusk");
  assert.equal(store.current.voices[0].spread, 30, "renaming keeps the edits playing");
  assert.equal(store.isChanged(), true);

  // Deleting the playing preset: it plays on as a preset of this run.
  store.deleteFromLibrary();
  answer();
  assert.equal(store.origin().kind, "loaded");
  assert.equal(store.current.name, "Dusk");
  assert.match(heard.at(-1).say.text, /Deleted "Dusk" from the library/);

  files.set("broken", "{\"tonavirkPreset\":1,\"name\":\"B\",\"voices\":[]}");
  store.receive(libraryAnswer(files, { op: "list" }));
  assert.match(heard.at(-1).say.text, /broken.json: Not a Tonavirk preset: voices: must list at least one voice/);
  assert.ok(!store.presets.some((p) => p.name === "B"));
  store.receive({ type: "library", status: "error", message: "The library is full (200 presets)." });
  assert.deepEqual(heard.at(-1).say, { text: "The library is full (200 presets).", error: true });
});

test("saving waits until things are still, and flushes what is pending", () => {
  let now = 0;
  const timers = [];
  const fake = {
    setTimeout: (f, ms) => { timers.push({ f, at: now + ms }); return timers.length - 1; },
    clearTimeout: (id) => { timers[id] = null; },
  };
  const run = () => { for (const t of timers) if (t && t.at <= now) { t.at = Infinity; t.f(); } };
  let saves = 0;
  const saver = debounce(() => saves++, 400, fake);
  for (let i = 0; i < 5; i++) { saver.poke(); now += 100; run(); }
  assert.equal(saves, 0);
  now += 400; run();
  assert.equal(saves, 1);
  saver.poke();
  saver.flush();
  saver.flush();
  assert.equal(saves, 2);
});
