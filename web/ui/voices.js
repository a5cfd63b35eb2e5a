// SPDX-License-Identifier: GPL-3.0-or-later
// The editor of the current preset: each voice's sound, each parameter, the channel that
// drives it and its mapping. Redrawn when the preset or the channel list changes, never per
// reading, by patching the controls in place: the one the player is in keeps its focus.

import { PARAMS, PARAM_NAMES, CURVE_NAMES, SCALE_NAMES, ROOTS, SOURCES } from "../lib/mapping.js";
import { channelName, knownChannel, WAVES, ENVELOPES, FILTERS, VOICE_NUMBERS, MAX_VOICES } from "../lib/presets.js";
import { inputRange, outputRange, inputUnit, outputUnit, toShown, fromShown } from "../lib/units.js";
import { retarget } from "../lib/editing.js";
import { SENDS, sendsOf, sendsNote } from "../lib/sends.js";

function element(tag, attributes = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) {
    if (key === "text") node.textContent = value;
    else node.setAttribute(key, value);
  }
  node.append(...children);
  return node;
}

// Every control has a key naming what it edits: a redraw keeps the control of the same key.
function numberInput(key, value, label, onChange, { min, max, step = "any" } = {}) {
  const input = element("input", { type: "number", step, "aria-label": label, "data-key": key });
  if (min !== undefined) input.min = String(min);
  if (max !== undefined) input.max = String(max);
  input.value = String(value);
  // Undo goes to the preset unless the field holds text not yet taken.
  input.dataset.shown = input.value;
  input.addEventListener("change", () => {
    const number = Number(input.value);
    if (input.value.trim() !== "" && Number.isFinite(number)) onChange(number);
  });
  return input;
}

function choice(key, options, value, label, onChange) {
  const select = element("select", { "aria-label": label, "data-key": key });
  for (const [optionValue, text] of options) select.append(element("option", { value: optionValue, text }));
  select.value = value;
  select.addEventListener("change", () => onChange(select.value));
  return select;
}

const clamp = (x, low, high) => Math.min(high, Math.max(low, x));
const SEND_LABELS = { sound: "Sound", midi: "MIDI", osc: "OSC" };
const WAVE_LABELS = { sine: "sine", triangle: "triangle", sawtooth: "sawtooth", square: "square" };
const ENVELOPE_LABELS = { sustain: "sustained", pulse: "hits" };
const FILTER_LABELS = { lowpass: "low-pass", bandpass: "band-pass", highpass: "high-pass" };

// ctx: { preset, channels: [{ id, label, kind, unit }], target: { osc, midi },
//   param(v, name) and voice(v): the live state; editParam(v, name, param), editVoice(v, patch),
//   addVoice(), removeVoice(v); fit(channelId): the plot's current range or null }.
export function renderVoices(container, ctx) {
  const next = element("div");
  ctx.preset.voices.forEach((voice, v) => next.append(voiceSet(voice, v, ctx)));
  const add = element("button", { type: "button", class: "add-voice", "data-key": "add-voice", text: "Add a voice" });
  if (ctx.preset.voices.length >= MAX_VOICES) add.disabled = true;
  add.addEventListener("click", () => ctx.addVoice());
  next.append(add);
  patchChildren(container, next);
  // A mapping's line is a button that says whether it is open; a redraw keeps what is shown.
  for (const details of container.querySelectorAll("details")) {
    details.firstElementChild.setAttribute("aria-expanded", String(details.open));
  }
}

// A summary a screen reader reads as a button with its state (a bare summary has no role in every reader).
function opener(details, text) {
  const summary = element("summary", { role: "button", "aria-expanded": "false", text });
  details.addEventListener("toggle", () => summary.setAttribute("aria-expanded", String(details.open)));
  details.append(summary);
}

function voiceSet(voice, v, ctx) {
  const fieldset = element("fieldset", { "data-key": `voice-${v}` });
  fieldset.append(element("legend", { text: `${voice.name} · ${WAVE_LABELS[voice.wave]}${voice.envelope === "pulse" ? ", hits" : ""}` }));
  fieldset.append(element("div", { class: "voice-now", "data-live": "" }, [
    element("span", { class: "voice-level", "aria-hidden": "true" }, [element("span")]),
    element("span", { class: "voice-note" })]));
  fieldset.append(shapeRow(voice, v, ctx));
  for (const name of PARAM_NAMES) {
    if (name === "rhythm" && voice.envelope !== "pulse") continue;
    fieldset.append(paramRow(voice, v, name, ctx));
  }
  return fieldset;
}

// The voice's own sound: wave, envelope, filter, level, spread, and for hits their decay and scatter.
function shapeRow(voice, v, ctx) {
  const k = (field) => `${v}.shape.${field}`;
  const details = element("details", { class: "shape", "data-key": k("details") });
  const summary = `Sound: ${WAVE_LABELS[voice.wave]}, ${ENVELOPE_LABELS[voice.envelope]}, ${FILTER_LABELS[voice.filter]}` +
    `, level ${Math.round(voice.level * 100)} %`;
  opener(details, summary);
  const grid = element("div", { class: "mapping" });
  const label = (text) => element("label", { text });
  const set = (patch) => ctx.editVoice(v, patch);
  const number = (field, text, factor, step) => {
    const spec = VOICE_NUMBERS[field];
    return numberInput(k(field), toShown(voice[field], { factor }), `${voice.name}: ${text}`,
      (x) => set({ [field]: clamp(fromShown(x, { factor }), spec.min, spec.max) }),
      { min: spec.min * factor, max: spec.max * factor, step });
  };
  const name = element("input", { type: "text", "aria-label": `${voice.name}: name`, "data-key": k("name"), maxlength: "60",
    spellcheck: "false", autocomplete: "off" });
  name.value = voice.name;
  name.dataset.shown = voice.name;
  name.addEventListener("change", () => { if (name.value.trim()) set({ name: name.value.trim() }); else name.value = ctx.voice(v).name; });
  const wide = (control) => { control.classList.add("wide"); return control; };
  grid.append(label("Name"), wide(name));
  grid.append(label("Wave"), wide(choice(k("wave"), WAVES.map((w) => [w, WAVE_LABELS[w]]), voice.wave, `${voice.name}: wave`,
    (wave) => set({ wave }))));
  grid.append(label("Envelope"), wide(choice(k("envelope"), ENVELOPES.map((e) => [e, ENVELOPE_LABELS[e]]), voice.envelope,
    `${voice.name}: envelope`, (envelope) => set({ envelope }))));
  grid.append(label("Filter"), wide(choice(k("filter"), FILTERS.map((f) => [f, FILTER_LABELS[f]]), voice.filter,
    `${voice.name}: filter`, (filter) => set({ filter }))));
  grid.append(label("Level (%)"), wide(number("level", "level in percent", 100, "1")));
  grid.append(label("Spread (cents)"), wide(number("spread", "spread of its two oscillators in cents", 1, "1")));
  if (voice.envelope === "pulse") {
    grid.append(label("Decay (s)"), wide(number("decay", "decay of each hit in seconds", 1, "0.005")));
    grid.append(label("Scatter (semitones)"), wide(number("scatter", "random pitch of each hit in semitones", 1, "1")));
  }
  const remove = element("button", { type: "button", "data-key": k("remove"), text: "Remove this voice" });
  remove.disabled = ctx.preset.voices.length <= 1;
  remove.addEventListener("click", () => ctx.removeVoice(v));
  grid.append(element("span"), wide(remove));
  details.append(grid);
  return details;
}

function paramRow(voice, v, name, ctx) {
  const spec = PARAMS[name];
  const param = voice.params[name];
  const k = (field) => `${v}.${name}.${field}`;
  const out = outputUnit(spec);
  const id = `param-${v}-${name}`;
  const row = element("div", { class: "param", "data-key": k("row") });
  const title = spec.label + (out.unit ? ` (${out.unit})` : "");
  row.append(element("label", { for: id, text: spec.label }));
  const options = [["", "Fixed value"], ...ctx.channels.map((c) => [c.id, c.label])];
  if (param.channel && !ctx.channels.some((c) => c.id === param.channel)) {
    options.push([param.channel, `${channelName(param.channel)} (not here)`]);
  }
  const infoOf = (channel) => ctx.channels.find((c) => c.id === channel) || knownChannel(channel);
  const source = choice(k("channel"), options, param.channel || "", `${voice.name}: ${title}, driven by`, (channel) => {
    const now = ctx.param(v, name);
    const before = now.channel ? infoOf(now.channel) : null;
    const after = channel ? infoOf(channel) : null;
    const sameKind = !!before && !!after && before.kind === after.kind && before.unit === after.unit;
    ctx.editParam(v, name, retarget(now, name, channel, channel ? ctx.fit(channel) : null, sameKind));
  });
  source.id = id;
  row.append(source);

  if (!param.channel) {
    row.append(element("span"));
    row.append(numberInput(k("value"), toShown(param.value, out), `${voice.name}: ${title}, fixed value`, (x) => {
      ctx.editParam(v, name, { value: clamp(fromShown(x, out), spec.min, spec.max) });
    }, { min: spec.min * out.factor, max: spec.max * out.factor }));
    return row;
  }

  const details = element("details", { "data-key": k("details") });
  const sends = sendsOf(param, ctx.target);
  const info = infoOf(param.channel);
  const input = inputUnit(info, param.source);
  const from = param.source === "change"
    ? `${inputRange(null, toShown(param.in[0], input), toShown(param.in[1], input))} ${input.unit}`
    : inputRange(info, param.in[0], param.in[1]);
  opener(details, `Mapping: ${from} → ${outputRange(spec, param.out[0], param.out[1])}` +
    (param.scale !== "none" && name === "pitch" ? `, ${param.root} ${param.scale}` : "") +
    (sends.length === 1 && sends[0] === "sound" ? "" : ` · ${sends.map((to) => SEND_LABELS[to]).join(", ") || "nowhere"}`));
  const grid = element("div", { class: "mapping" });
  // Each change starts from the mapping as it is now, not as it was drawn.
  const change = (patch) => ctx.editParam(v, name, { ...ctx.param(v, name), ...patch(ctx.param(v, name)) });
  const label = (text) => element("label", { text });
  grid.append(label("Sends to"), sendsChoice(voice, v, name, spec, param, sends, ctx, change));
  if (!sends.includes("sound")) {
    // Without sound the voice holds this value; the mapping goes on over MIDI or OSC.
    grid.append(label(`Sound holds${out.unit ? ` (${out.unit})` : ""}`),
      numberInput(k("fallback"), toShown(param.fallback, out), `${voice.name} ${spec.label}: value the sound holds`,
        (x) => change(() => ({ fallback: clamp(fromShown(x, out), spec.min, spec.max) }))), element("span"));
  }
  const unitText = (u) => (u.unit ? ` (${u.unit})` : "");
  grid.append(label(`In${unitText(input)}`),
    numberInput(k(`in0:${input.factor}`), toShown(param.in[0], input), `${voice.name} ${spec.label}: input low${unitText(input)}`,
      (x) => change((p) => ({ in: [fromShown(x, input), p.in[1]] }))),
    numberInput(k(`in1:${input.factor}`), toShown(param.in[1], input), `${voice.name} ${spec.label}: input high${unitText(input)}`,
      (x) => change((p) => ({ in: [p.in[0], fromShown(x, input)] }))));
  grid.append(label(`Out${unitText(out)}`),
    numberInput(k("out0"), toShown(param.out[0], out), `${voice.name} ${spec.label}: output low${unitText(out)}`,
      (x) => change((p) => ({ out: [fromShown(x, out), p.out[1]] }))),
    numberInput(k("out1"), toShown(param.out[1], out), `${voice.name} ${spec.label}: output high${unitText(out)}`,
      (x) => change((p) => ({ out: [p.out[0], fromShown(x, out)] }))));
  const wide = (control) => { control.classList.add("wide"); return control; };
  grid.append(label("Curve"), wide(choice(k("curve"), CURVE_NAMES.map((c) => [c, c]), param.curve,
    `${voice.name} ${spec.label}: curve`, (c) => change(() => ({ curve: c })))));
  grid.append(label("Follows"), wide(choice(k("source"), SOURCES.map((s) => [s, s === "value" ? "its value" : "how fast it moves"]),
    param.source, `${voice.name} ${spec.label}: follows`, (s) => change(() => ({ source: s })))));
  const fitButton = element("button", { type: "button", "data-key": k("fit"),
    "aria-label": `Fit to plot: ${voice.name} ${spec.label} input`, text: "Fit to plot" });
  fitButton.addEventListener("click", () => {
    const range = ctx.fit(ctx.param(v, name).channel);
    if (range) change(() => ({ in: range }));
  });
  grid.append(label("Smoothing (s)"),
    numberInput(k("smoothing"), param.smoothing, `${voice.name} ${spec.label}: smoothing in seconds`,
      (x) => change(() => ({ smoothing: clamp(x, 0, 10) })), { min: 0, max: 10 }),
    fitButton);
  if (name === "pitch") {
    grid.append(label("Scale"),
      choice(k("scale"), SCALE_NAMES.map((s) => [s, s]), param.scale, `${voice.name} pitch: musical scale`,
        (s) => change(() => ({ scale: s }))),
      choice(k("root"), ROOTS.map((r) => [r, r]), param.root, `${voice.name} pitch: root note`, (r) => change(() => ({ root: r }))));
  }
  details.append(grid);
  row.append(details);
  return row;
}

// Sound, MIDI and OSC boxes; the first change writes the mapping's own choice.
function sendsChoice(voice, v, name, spec, param, sends, ctx, change) {
  const group = element("div", { class: "sends wide", role: "group", "aria-label": `${voice.name} ${spec.label}: sends to` });
  for (const to of SENDS) {
    const box = element("input", { type: "checkbox", "data-key": `${v}.${name}.sends.${to}` });
    box.checked = sends.includes(to);
    box.addEventListener("change", () => {
      const now = sendsOf(ctx.param(v, name), ctx.target);
      change(() => ({ sends: SENDS.filter((s) => (s === to ? box.checked : now.includes(s))) }));
    });
    group.append(element("label", {}, [box, " " + SEND_LABELS[to]]));
  }
  const note = sendsNote(param, ctx.target);
  if (note) group.append(element("span", { class: "sends-note", text: note }));
  return group;
}

// ------------------------------------------------------------ patching in place

const keyOf = (node) => (node.nodeType === Node.ELEMENT_NODE ? node.getAttribute("data-key") : null);

// Makes `old`'s children look like `next`'s, keeping every node that stays the same kind
// under the same key, so focus, selection, open mappings and live readouts survive.
function patchChildren(old, next) {
  const fresh = [...next.childNodes];
  let i = 0;
  for (; i < fresh.length; i++) {
    const have = old.childNodes[i];
    if (!have) { old.append(fresh[i]); continue; }
    patch(have, fresh[i]);
  }
  while (old.childNodes.length > fresh.length) old.lastChild.remove();
}

function patch(old, next) {
  if (old.nodeType !== next.nodeType || old.nodeName !== next.nodeName || keyOf(old) !== keyOf(next) ||
      (old.nodeName === "INPUT" && old.type !== next.type)) {
    old.replaceWith(next);
    return;
  }
  if (old.nodeType !== Node.ELEMENT_NODE) {
    if (old.nodeValue !== next.nodeValue) old.nodeValue = next.nodeValue;
    return;
  }
  for (const { name } of [...old.attributes]) {
    if (!next.hasAttribute(name) && !(name === "open" && old.nodeName === "DETAILS") && name !== "style") old.removeAttribute(name);
  }
  for (const { name, value } of [...next.attributes]) {
    if (old.getAttribute(name) !== value) old.setAttribute(name, value);
  }
  // What changes with time (a voice's note and level) is the readouts' to draw.
  if (old.hasAttribute("data-live")) return;
  // Read before the children move: a select's value goes with the option that holds it.
  const { value, checked } = next;
  patchChildren(old, next);
  if (old.nodeName === "INPUT" || old.nodeName === "SELECT") {
    if (old.disabled !== next.disabled) old.disabled = next.disabled;
    if (old.type === "checkbox") { if (old.checked !== checked) old.checked = checked; return; }
    // The field being typed in keeps its text when it already means the same number.
    const same = old === document.activeElement && old.type === "number" && Number(old.value) === Number(value);
    if (old.value !== value && !same) old.value = value;
  } else if (old.nodeName === "BUTTON" && old.disabled !== next.disabled) {
    old.disabled = next.disabled;
  }
}

// What each voice plays now, [{ text, level }] in the preset's order; only what changed is touched.
export function showVoicesNow(container, readouts) {
  const rows = container.querySelectorAll(".voice-now");
  readouts.forEach(({ text, level }, i) => {
    const row = rows[i];
    if (!row) return;
    const note = row.querySelector(".voice-note");
    if (note.textContent !== text) note.textContent = text;
    const width = Math.round(level * 100) + "%";
    const bar = row.querySelector(".voice-level > span");
    if (bar.style.width !== width) bar.style.width = width;
    row.parentElement.classList.toggle("sounding", level >= SOUNDING);
  });
}

// A voice at least this loud is marked as sounding, and so are the cards that drive it.
export const SOUNDING = 0.05;
