// SPDX-License-Identifier: GPL-3.0-or-later
import { test } from "node:test";
import assert from "node:assert/strict";
import "./catalogue.mjs";
import { Store, missingNote, motionView, stateText, channelUses, fileStem, nativeSoundView } from "../../web/lib/store.js";
import { BUILT_IN, checkPreset, parsePreset, presetText } from "../../web/lib/presets.js";

const MIC = { id: "page.mic", kind: "audio.level", label: "Microphone level", unit: "", range: [0, 1] };
const channel = (id, label = id) => ({ id, kind: "k", label, unit: "" });
const describe = (ids, motion = true) => ({ type: "describe", channels: ids.map((id) => channel(id)), motion });
const DRONE = BUILT_IN.findIndex((p) => p.name === "Machine drone");
const THEREMIN = BUILT_IN.findIndex((p) => p.name === "Lid theremin");

// In the app a loaded preset joins the library: the app's answer, as it would give it, plays it.
function loadInApp(store, posted, preset) {
  store.loadPreset(preset, "file.json");
  const asked = posted.at(-1);
  assert.equal(asked.type, "library");
  const file = fileStem(asked.name);
  store.receive({ type: "library", presets: [{ file, text: asked.text }], refused: [], saved: file });
}

// A store with what it posted to the app and every change its listener heard.
function fixture({ inApp = true } = {}) {
  const posted = [];
  const heard = [];
  let clock = 1000;
  const store = new Store({ post: (m) => posted.push(m), inApp, mic: MIC, now: () => clock });
  store.subscribe((what) => heard.push(what));
  const types = () => posted.map((m) => m.type);
  return { store, posted, heard, types, tick: (ms) => { clock += ms; } };
}

test("the missing-channels note names what is not here and what needs Motion", () => {
  const tail = " What they drive holds a fixed setting; the rest plays.";
  const cases = [
    [[], ""],
    [["mac.lid"], "This preset uses channels that are missing: Lid angle is not on this machine." + tail],
    [["mac.lid", "mac.light"], "This preset uses channels that are missing: Lid angle, Light are not on this machine." + tail],
    [["mac.shake"], "This preset uses channels that are missing: Shake needs Motion on." + tail],
    [["mac.pitch", "mac.roll"], "This preset uses channels that are missing: Tilt forward–back, Tilt left–right need Motion on." + tail],
    [["mac.roll", "mac.cpu"], "This preset uses channels that are missing: CPU load is not on this machine; " +
      "Tilt left–right needs Motion on." + tail],
    [["vendor.thing"], "This preset uses channels that are missing: vendor.thing is not on this machine." + tail],
  ];
  for (const [missing, note] of cases) assert.equal(missingNote(missing), note, missing.join(" "));
});

test("the header line and the motion switch say the state as it is", () => {
  for (const [count, running, text] of [[0, true, "0 channels"], [1, true, "1 channel"], [1, false, "1 channel · sensors stopped"],
    [14, false, "14 channels · sensors stopped"]]) {
    assert.equal(stateText(count, running), text);
  }
  const off = { status: "off", message: "" };
  const cases = [
    // motion, wanted, helper available → text, on, error, checked
    [off, false, true, ["Off", false, false, false]],
    [off, false, null, ["Off", false, false, false]],
    [off, false, false, ["Off (no motion tool found)", false, false, false]],
    [{ status: "starting", message: "" }, true, true, ["Starting… (asks for your password)", false, false, true]],
    [{ status: "on", message: "" }, true, true, ["On", true, false, true]],
    [{ status: "on", message: "" }, false, true, ["Off", false, false, false]],
    [{ status: "error", message: "No polkit agent." }, false, true, ["No polkit agent.", false, true, false]],
    [{ status: "error", message: "" }, false, true, ["Motion could not start.", false, true, false]],
  ];
  for (const [motion, wanted, available, [text, on, error, checked]] of cases) {
    assert.deepEqual(motionView(motion, wanted, available), { text, on, error, checked }, `${motion.status} ${wanted} ${available}`);
  }
});

test("each card learns what it drives in the preset, in the order of the parameters", () => {
  const preset = checkPreset({
    tonavirkPreset: 1, name: "Two",
    voices: [
      { name: "A", params: { noise: { channel: "mac.lid", in: [0, 90], out: [0, 1] },
                             pitch: { channel: "mac.lid", in: [0, 90], out: [110, 880] } } },
      { name: "B", params: { loudness: { channel: "mac.cpu", in: [0, 1], out: [0, 1], source: "change" },
                             brightness: { value: 900 } } },
    ],
  });
  assert.deepEqual(channelUses(preset), new Map([["mac.lid", "→ pitch, noise / grain"], ["mac.cpu", "→ loudness"]]));
  assert.deepEqual(channelUses({ voices: [] }), new Map());
});

test("the first describe picks the best preset and starts the sensors once; later ones keep both", () => {
  const { store, types, heard } = fixture();
  assert.equal(store.missingNote(), "");
  store.receive(describe(["mac.cpu", "mac.memory", "mac.thermal"]));
  assert.equal(store.presetIndex, DRONE);
  assert.deepEqual(types(), ["start"]);
  assert.equal(store.sensorsRunning, true);
  assert.equal(store.stateText(), "3 channels");
  assert.equal(heard.at(-1).preset, "chosen");

  store.choosePreset(THEREMIN);
  store.receive(describe(["mac.cpu", "mac.memory", "mac.thermal", "mac.lid"]));
  assert.equal(store.presetIndex, THEREMIN);
  assert.deepEqual(types(), ["start"]);
  // The catalogue changed: what depends on it is redrawn, and the note names only Light now.
  assert.deepEqual(heard.at(-1).channels.map((c) => c.id), ["mac.lid"]);
  assert.match(store.missingNote(), /: Light is not on this machine\./);
});

test("inside the app nothing is named missing before the catalogue; outside it at once", () => {
  for (const [inApp, note] of [[true, ""], [false, "Lid angle, Light are not on this machine"]]) {
    const { store } = fixture({ inApp });
    store.choosePreset(THEREMIN);
    if (note) assert.match(store.missingNote(), new RegExp(note));
    else assert.equal(store.missingNote(), "");
  }
});

test("sensors and motion: the app is told, the switch follows the app, and outside the app nothing is posted", () => {
  const { store, posted, types, heard } = fixture();
  store.receive(describe(["mac.cpu"]));
  store.toggleSensors();
  store.toggleSensors();
  assert.deepEqual(types(), ["start", "stop", "start"]);
  assert.ok(heard.slice(-2).every((what) => what.sensors));

  const cases = [
    // step, then what the store wants and the switch shows
    [() => store.setMotion(true), true, "Starting… (asks for your password)"],
    [() => store.receive({ type: "motion", status: "error", message: "No polkit agent." }), false, "No polkit agent."],
    // A reloaded page is told motion is on, and the switch shows it.
    [() => store.receive({ type: "motion", status: "on", channels: [channel("mac.shake")] }), true, "On"],
    [() => store.setMotion(false), false, "Off"],
  ];
  for (const [step, wanted, text] of cases) {
    step();
    assert.equal(store.motionWanted, wanted, text);
    assert.equal(store.motionView().text, text);
    assert.ok(heard.at(-1).motion, text);
  }
  assert.deepEqual(posted.filter((m) => m.type === "motion"), [{ type: "motion", on: true }, { type: "motion", on: false }]);
  assert.ok(store.availableIds().has("mac.shake"));

  const outside = fixture({ inApp: false });
  outside.store.toggleSensors();
  outside.store.setMotion(true);
  assert.deepEqual(outside.posted, []);
  assert.equal(outside.store.motionWanted, false);
});

test("routes go to the app when the preset or the target changes, never the same list twice unless refused", () => {
  const { store, posted } = fixture();
  const routes = () => posted.filter((m) => m.type === "routes").map((m) => JSON.parse(m.routes));
  store.receive(describe(["mac.cpu", "mac.memory", "mac.thermal"]));
  assert.deepEqual(routes(), [], "no target: the empty list is not sent");

  const steps = [
    ["a target", () => store.setRouteTarget("127.0.0.1:9000", false), 1],
    ["the same target again", () => store.setRouteTarget("127.0.0.1:9000", false), 1],
    ["an accepted answer", () => store.receive({ type: "routes", status: "ok" }), 1],
    ["the same preset chosen again", () => store.choosePreset(DRONE), 1],
    ["another preset", () => store.choosePreset(THEREMIN), 2],
    ["a refusal", () => store.receive({ type: "routes", status: "error", message: "Not this computer." }), 2],
    ["the same list after a refusal", () => store.setRouteTarget("127.0.0.1:9000", false), 3],
    ["MIDI as well", () => store.setRouteTarget("127.0.0.1:9000", true), 4],
    ["no target, no MIDI: clears", () => store.setRouteTarget("", false), 5],
  ];
  for (const [what, step, count] of steps) {
    step();
    assert.equal(routes().length, count, what);
  }
  const sent = routes();
  assert.ok(sent[1].every((r) => r.osc === "127.0.0.1:9000" && r.address.startsWith("/tonavirk/voice")));
  assert.ok(sent[3].some((r) => r.midi));
  assert.deepEqual(sent[4], []);
  // A preset edit that changes a route's range sends the new list.
  store.setRouteTarget("localhost:9000", false);
  const before = routes().length;
  const param = store.current.voices[0].params.pitch;
  assert.equal(store.editParam(0, "pitch", { ...param, in: [0, 90] }), "");
  assert.equal(routes().length, before + 1);
  assert.deepEqual(routes().at(-1)[0].in, [0, 90]);

  const outside = fixture({ inApp: false });
  outside.store.choosePreset(DRONE);
  outside.store.setRouteTarget("127.0.0.1:9000", true);
  assert.deepEqual(outside.posted, []);
});

test("the OSC target is kept with the preset: saved with it, brought back when it is chosen", () => {
  const { store, posted, heard } = fixture();
  const routes = () => posted.filter((m) => m.type === "routes").map((m) => JSON.parse(m.routes));
  store.receive(describe(["mac.cpu", "mac.memory", "mac.thermal", "mac.lid", "mac.light"]));
  // The field's target goes into the playing preset, and out again when cleared or not HOST:PORT.
  const cases = [
    [" localhost:9000 ", "localhost:9000"],
    ["", undefined],
    ["nowhere", undefined],
    ["[::1]:57120", "[::1]:57120"],
  ];
  for (const [field, kept] of cases) {
    store.setRouteTarget(field, false);
    assert.equal(store.current.osc, kept, JSON.stringify(field));
    assert.deepEqual(heard.at(-1), { target: true });
  }
  assert.equal(parsePreset(presetText(store.current)).preset.osc, "[::1]:57120");

  // Where each mapping sends goes through a save and a load unchanged, and so do its routes.
  const pitch = store.current.voices[0].params.pitch;
  assert.equal(store.editParam(0, "pitch", { ...pitch, sends: ["osc"] }), "");
  const saved = presetText(store.current);
  const before = routes().at(-1);
  // The loudness names no choice: it follows the field.
  assert.deepEqual(before.map((r) => r.address), ["/tonavirk/voice1/pitch", "/tonavirk/voice1/loudness"]);
  assert.equal(store.editParam(0, "pitch", { ...pitch, sends: ["sound"] }), "");
  assert.deepEqual(routes().at(-1).map((r) => r.address), ["/tonavirk/voice1/loudness"]);

  // A built-in preset names no target: the field's stays and is kept with it.
  store.choosePreset(DRONE);
  assert.equal(store.current.osc, "[::1]:57120");
  store.setRouteTarget("127.0.0.1:9000", false);
  loadInApp(store, posted, parsePreset(saved).preset);
  assert.deepEqual(store.routeTarget, { osc: "[::1]:57120", midi: false });
  assert.ok(heard.at(-1).target, "the field shows the loaded preset's target");
  assert.deepEqual(store.current.voices[0].params.pitch.sends, ["osc"]);
  assert.deepEqual(routes().at(-1), before);
});

test("a routes answer is shown: the app's message on a refusal, nothing once accepted", () => {
  const { store, heard } = fixture();
  const cases = [
    [{ type: "routes", status: "error", message: "MIDI out is not available: no sequencer" }, "MIDI out is not available: no sequencer"],
    [{ type: "routes", status: "ok" }, null],
    [{ type: "routes", status: "error" }, ""],
  ];
  for (const [answer, refusal] of cases) {
    assert.equal(store.receive(answer), null);
    assert.equal(store.routesRefusal, refusal);
    assert.ok(heard.at(-1).routes);
  }
});

test("preset edits: a good one plays without rebuilding the voices, a bad one leaves the preset and redraws the editor", () => {
  const { store, heard } = fixture();
  store.choosePreset(DRONE);
  const kept = structuredClone(store.current);
  const cases = [
    ["an input range with equal ends", { channel: "mac.cpu", in: [1, 1], out: [110, 880] }, /the two ends must differ/],
    ["a fixed value out of range", { value: -5 }, /outside/],
    ["no object", null, /must be an object/],
  ];
  for (const [what, param, refusal] of cases) {
    assert.match(store.editParam(0, "pitch", param), refusal, what);
    assert.deepEqual(store.current, kept, what);
    assert.deepEqual(heard.at(-1), { editor: true }, what);
  }
  assert.match(store.editParam(42, "pitch", { value: 220 }), /./, "a voice that is not there");
  assert.deepEqual(store.current, kept);

  assert.equal(store.editParam(0, "pitch", { value: 330 }), "");
  assert.deepEqual(store.current.voices[0].params.pitch, { value: 330 });
  // The list redraws too: it marks the preset as changed.
  assert.deepEqual(heard.at(-1), { preset: "edited", presets: true });
  // The list keeps the preset as shipped.
  assert.deepEqual(store.presets[DRONE], BUILT_IN[DRONE]);
});

test("choosing presets: by number, round the list from either end, loaded ones join the list", () => {
  const { store, heard } = fixture({ inApp: false });
  const last = BUILT_IN.length - 1;
  const cases = [
    // step → index after it
    [() => store.stepPreset(-1), last - 1],  // nothing chosen yet counts as one past the end
    [() => store.stepPreset(1), last],
    [() => store.stepPreset(1), 0],
    [() => store.stepPreset(-1), last],
    [() => store.choosePreset(2), 2],
    [() => store.choosePreset(BUILT_IN.length), 2],
    [() => store.choosePreset(-1), 2],
    [() => store.choosePreset(Number("x")), 2],
  ];
  for (const [step, index] of cases) {
    step();
    assert.equal(store.presetIndex, index);
    assert.equal(store.current.name, BUILT_IN[index].name);
  }
  const told = heard.length;
  store.choosePreset(99);
  assert.equal(heard.length, told, "a number past the list changes nothing");

  const mine = { ...structuredClone(BUILT_IN[0]), name: "Mine" };
  store.loadPreset(mine);
  assert.equal(store.presetIndex, BUILT_IN.length);
  assert.equal(store.current.name, "Mine");
  assert.deepEqual(heard.at(-1), { preset: "chosen", presets: true });
  store.stepPreset(1);
  assert.equal(store.presetIndex, 0);
});

test("the microphone: offered when the machine has one, asked for once when the preset uses it, again after a refusal", () => {
  const { store, heard, posted } = fixture();
  const micPreset = structuredClone(BUILT_IN[0]);
  micPreset.name = "Mic";
  micPreset.voices[0].params.pitch.channel = MIC.id;
  store.receive(describe(["mac.lid", "mac.light"]));
  loadInApp(store, posted, micPreset);
  assert.equal(store.claimMic(), false, "no microphone on the machine");
  assert.match(store.missingNote(), /Microphone level is not on this machine/);
  assert.ok(!store.channelChoices().some((c) => c.id === MIC.id));

  store.setMicPossible(true);
  assert.deepEqual(heard.at(-1), { channels: [] }, "the note and the editor are redrawn");
  assert.equal(store.missingNote(), "");
  assert.deepEqual(store.channelChoices().at(-1).label, "Microphone level (asks for the microphone)");
  const told = heard.length;
  store.setMicPossible(true);
  assert.equal(heard.length, told, "no change, nothing redrawn");

  assert.deepEqual([store.claimMic(), store.claimMic()], [true, false]);
  store.micRefused();
  assert.equal(store.claimMic(), true);
  store.addChannels([MIC]);
  assert.deepEqual(heard.at(-1).channels.map((c) => c.id), [MIC.id]);
  assert.equal(store.channelChoices().filter((c) => c.id === MIC.id).length, 1, "listed once, with its note");

  store.micRefused();
  store.choosePreset(0);
  assert.equal(store.claimMic(), false, "a preset without the microphone does not ask");
});

test("readings: the page is live while they keep coming; a new channel in them is redrawn, readings alone are not", () => {
  const { store, heard, tick } = fixture();
  store.receive(describe(["mac.cpu"]));
  assert.equal(store.isLive(1500), false);
  const told = heard.length;
  assert.deepEqual(store.receive({ type: "readings", r: [["mac.cpu", 0.5]] }).readings, [["mac.cpu", 0.5]]);
  assert.equal(heard.length, told, "a reading redraws nothing");
  assert.equal(store.isLive(1500), true);
  tick(1499);
  assert.equal(store.isLive(1500), true);
  tick(1);
  assert.equal(store.isLive(1500), false);
  store.receive({ type: "readings", r: [["vendor.fan", 1200]] });
  assert.deepEqual(heard.at(-1).channels.map((c) => c.id), ["vendor.fan"]);
  assert.equal(store.stateText(), "2 channels");
  for (const junk of [null, "x", [], { type: "readings", r: [["mac.cpu", "1"]] }, { type: "nope" }]) {
    assert.equal(store.receive(junk), null);
  }
  assert.equal(heard.length, told + 1);
});

test("recording readings changes the buttons only when it changes", () => {
  const { store, heard } = fixture();
  for (const [on, told] of [[true, 1], [true, 1], [false, 2], [false, 2]]) {
    store.setRecordingReadings(on);
    assert.equal(store.recordingReadings, on);
    assert.equal(heard.length, told);
  }
});

test("the low-latency sound: asked for with the routes where a server answers, alone when only it changes", () => {
  const withSound = (available) => ({ ...describe(["mac.lid", "mac.cpu"]), sound: available ? { available: true }
    : { available: false, message: "no PipeWire sound server answers (Connection refused)" } });
  const sounds = (posted) => posted.filter((m) => m.sound !== undefined && m.type !== "soundRecord")
    .map((m) => ({ type: m.type, ...JSON.parse(m.sound) }));

  // An app without the engine (or without a server) is never asked: the page plays as before.
  for (const payload of [describe(["mac.lid"]), withSound(false)]) {
    const { store, posted } = fixture();
    store.receive(payload);
    assert.deepEqual(sounds(posted), []);
    assert.equal(store.nativeSound(), false);
  }
  const { store: without } = fixture();
  without.receive(withSound(false));
  assert.match(nativeSoundView(without.sound, true).text, /^Off: no PipeWire .*; the page plays its own sound\.$/);

  const { store, posted } = fixture();
  store.receive(withSound(true));
  assert.equal(store.nativeSound(), true, "on by default where a server answers");
  let sent = sounds(posted);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].type, "sound", "no routes to send: the sound goes alone");
  assert.equal(sent[0].on, true);
  assert.equal(sent[0].voices.length, store.current.voices.length);
  // Routes that change carry the sound with them.
  store.setRouteTarget("127.0.0.1:9000", false);
  sent = sounds(posted);
  assert.equal(sent.length, 2);
  assert.equal(sent[1].type, "routes");
  assert.deepEqual(sent[1].voices, sent[0].voices);

  // Volume and mute go alone, never the same twice; the routes are not sent again for them.
  const routesBefore = posted.filter((m) => m.type === "routes").length;
  store.setSoundLevel(0.3, false);
  store.setSoundLevel(0.3, false);
  store.setSoundLevel(0.3, true);
  sent = sounds(posted);
  assert.deepEqual(sent.slice(2).map((m) => [m.type, m.volume, m.muted]), [["sound", 0.3, false], ["sound", 0.3, true]]);
  assert.equal(posted.filter((m) => m.type === "routes").length, routesBefore);

  // A refusal is shown and the page stays silent: the sound in force plays on.
  store.receive({ type: "sound", status: "playing", state: "playing", period: 128, rate: 48000 });
  assert.match(nativeSoundView(store.sound, true).text, /^On \(128 frames, 2\.7 ms\)$/);
  store.receive({ type: "sound", status: "error", state: "playing", message: "The native sound cannot play these voices: voice 1: pitch.in: must differ" });
  assert.equal(store.nativeSound(), true);
  assert.match(nativeSoundView(store.sound, true).text, /voice 1: pitch\.in/);
  // Reports carry each voice's parameters for the readouts.
  store.receive({ type: "sound", status: "playing", state: "playing", voices: [[440, 0.5, 2000, 0, 0]] });
  assert.deepEqual(store.sound.voices, [[440, 0.5, 2000, 0, 0]]);

  // An edit of a mapping says so (the app's voices go on where they are); a preset chosen does not.
  const edited = structuredClone(store.current.voices[0].params.loudness);
  store.editParam(0, "loudness", edited.channel ? { ...edited, smoothing: 0.3 } : { value: 0.4 });
  assert.equal(sounds(posted).at(-1).edit, true);
  store.stepPreset(1);
  assert.equal(sounds(posted).at(-1).edit, undefined);

  // Switched off, the app is told; on again, it is asked again.
  store.setSoundWanted(false);
  assert.equal(sounds(posted).at(-1).on, false);
  assert.equal(store.nativeSound(), false);
  store.setSoundWanted(true);
  assert.equal(sounds(posted).at(-1).on, true);

  // The server gone: the page plays its own sound from here on and says why.
  store.receive({ type: "sound", status: "lost", message: "Low-latency sound stopped: the sound server went away; the page plays its own sound." });
  assert.equal(store.nativeSound(), false);
  assert.equal(store.sound.wanted, false);
  assert.match(nativeSoundView(store.sound, true).text, /went away/);
});
