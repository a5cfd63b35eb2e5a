// SPDX-License-Identifier: GPL-3.0-or-later
// The editor of the current preset: each voice parameter, the channel that drives
// it and its mapping. Rebuilt when the preset or the channel list changes, never per reading.

import { PARAMS, PARAM_NAMES, CURVE_NAMES, SCALE_NAMES, ROOTS, SOURCES } from "../lib/mapping.js";
import { channelName, knownChannel } from "../lib/presets.js";
import { inputRange, outputRange } from "../lib/units.js";
import { SENDS, sendsOf, sendsNote } from "../lib/sends.js";

let serial = 0;

function element(tag, attributes = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) {
    if (key === "text") node.textContent = value;
    else node.setAttribute(key, value);
  }
  node.append(...children);
  return node;
}

function numberInput(value, label, onChange, step = "any") {
  const input = element("input", { type: "number", step, "aria-label": label });
  input.value = String(value);
  input.addEventListener("change", () => {
    const number = Number(input.value);
    if (input.value.trim() !== "" && Number.isFinite(number)) onChange(number);
  });
  return input;
}

function choice(options, value, label, onChange) {
  const select = element("select", { "aria-label": label });
  for (const [optionValue, text] of options) select.append(element("option", { value: optionValue, text }));
  select.value = value;
  select.addEventListener("change", () => onChange(select.value));
  return select;
}

const SEND_LABELS = { sound: "Sound", midi: "MIDI", osc: "OSC" };

// channels: [{ id, label, kind, unit }]; target: the global { osc, midi }; edit(voiceIndex,
// name, param) applies a change; fit(channelId) gives the plot's current range or null.
export function renderVoices(container, preset, channels, target, { edit, fit }) {
  // A mapping left open stays open when an edit redraws the editor.
  const open = new Set([...container.querySelectorAll("details[open]")].map((d) => d.dataset.key));
  // Focus stays on the control it was on (by its place in the editor), not on the document.
  const controls = () => [...container.querySelectorAll("input, select, button, summary")];
  const focused = controls().indexOf(document.activeElement);
  container.replaceChildren();
  preset.voices.forEach((voice, v) => {
    const fieldset = element("fieldset");
    fieldset.append(element("legend", { text: `${voice.name} · ${voice.wave}${voice.envelope === "pulse" ? ", hits" : ""}` }));
    fieldset.append(element("div", { class: "voice-now" }, [
      element("span", { class: "voice-level", "aria-hidden": "true" }, [element("span")]),
      element("span", { class: "voice-note" })]));
    for (const name of PARAM_NAMES) {
      if (name === "rhythm" && voice.envelope !== "pulse") continue;
      fieldset.append(paramRow(voice, v, name, channels, target, edit, fit, open, `${preset.name}/${v}.${name}`));
    }
    container.append(fieldset);
  });
  if (focused >= 0) {
    const again = controls();
    if (again.length) again[Math.min(focused, again.length - 1)].focus();
  }
}

function paramRow(voice, v, name, channels, target, edit, fit, open, key) {
  const spec = PARAMS[name];
  const param = voice.params[name];
  const id = `param-${++serial}`;
  const row = element("div", { class: "param" });
  const title = spec.label + (spec.unit ? ` (${spec.unit})` : "");
  row.append(element("label", { for: id, text: spec.label }));
  const options = [["", "Fixed value"], ...channels.map((c) => [c.id, c.label])];
  if (param.channel && !channels.some((c) => c.id === param.channel)) {
    options.push([param.channel, `${channelName(param.channel)} (not here)`]);
  }
  const source = choice(options, param.channel || "", `${voice.name}: ${title}, driven by`, (channel) => {
    if (!channel) {
      edit(v, name, { value: param.channel ? param.fallback : spec.fallback });
      return;
    }
    const range = fit(channel) || [0, 1];
    edit(v, name, {
      channel, source: "value", in: range, out: defaultOut(name, param), curve: "linear", smoothing: 0.1,
      scale: "none", root: "C", fallback: param.channel ? param.fallback : param.value,
      ...(param.sends ? { sends: param.sends } : {}),
    });
  });
  source.id = id;
  row.append(source);

  if (!param.channel) {
    row.append(element("span"));
    row.append(numberInput(param.value, `${voice.name}: ${title}, fixed value`, (value) => {
      edit(v, name, { value: Math.min(spec.max, Math.max(spec.min, value)) });
    }));
    return row;
  }

  const details = element("details", { "data-key": key });
  details.open = open.has(key);
  const sends = sendsOf(param, target);
  const info = channels.find((c) => c.id === param.channel) || knownChannel(param.channel);
  const moving = param.source === "change";
  const from = moving ? `${inputRange(null, param.in[0], param.in[1])}${info && info.unit ? " " + info.unit + "/s" : " /s"}`
    : inputRange(info, param.in[0], param.in[1]);
  // A button that says whether the mapping is open: a bare summary has no role in every reader.
  details.append(element("summary", { role: "button", "aria-expanded": String(details.open), text: `Mapping: ${from} → ${outputRange(spec, param.out[0], param.out[1])}` +
    (param.scale !== "none" && name === "pitch" ? `, ${param.root} ${param.scale}` : "") +
    (sends.length === 1 && sends[0] === "sound" ? "" : ` · ${sends.map((to) => SEND_LABELS[to]).join(", ") || "nowhere"}`) }));
  details.addEventListener("toggle", () => details.firstChild.setAttribute("aria-expanded", String(details.open)));
  const grid = element("div", { class: "mapping" });
  const change = (patch) => edit(v, name, { ...param, ...patch });
  const label = (text) => element("label", { text });
  grid.append(label("Sends to"), sendsChoice(voice, spec, param, sends, target, change));
  if (!sends.includes("sound")) {
    // Without sound the voice holds this value; the mapping goes on over MIDI or OSC.
    grid.append(label("Sound holds"), numberInput(param.fallback, `${voice.name} ${spec.label}: value the sound holds`,
      (x) => change({ fallback: Math.min(spec.max, Math.max(spec.min, x)) })), element("span"));
  }
  grid.append(label("In"),
    numberInput(param.in[0], `${voice.name} ${spec.label}: input low`, (x) => change({ in: [x, param.in[1]] })),
    numberInput(param.in[1], `${voice.name} ${spec.label}: input high`, (x) => change({ in: [param.in[0], x] })));
  grid.append(label("Out"),
    numberInput(param.out[0], `${voice.name} ${spec.label}: output low`, (x) => change({ out: [x, param.out[1]] })),
    numberInput(param.out[1], `${voice.name} ${spec.label}: output high`, (x) => change({ out: [param.out[0], x] })));
  const wide = (control) => { control.classList.add("wide"); return control; };
  grid.append(label("Curve"),
    wide(choice(CURVE_NAMES.map((c) => [c, c]), param.curve, `${voice.name} ${spec.label}: curve`, (c) => change({ curve: c }))));
  grid.append(label("Follows"),
    wide(choice(SOURCES.map((s) => [s, s === "value" ? "its value" : "how fast it moves"]), param.source,
      `${voice.name} ${spec.label}: follows`, (s) => change({ source: s }))));
  const fitButton = element("button", { type: "button", "aria-label": `Fit to plot: ${voice.name} ${spec.label} input`,
    text: "Fit to plot" });
  fitButton.addEventListener("click", () => {
    const range = fit(param.channel);
    if (range) change({ in: range });
  });
  grid.append(label("Smoothing (s)"),
    numberInput(param.smoothing, `${voice.name} ${spec.label}: smoothing in seconds`, (x) => change({ smoothing: x })),
    fitButton);
  if (name === "pitch") {
    grid.append(label("Scale"),
      choice(SCALE_NAMES.map((s) => [s, s]), param.scale, `${voice.name} pitch: musical scale`, (s) => change({ scale: s })),
      choice(ROOTS.map((r) => [r, r]), param.root, `${voice.name} pitch: root note`, (r) => change({ root: r })));
  }
  details.append(grid);
  row.append(details);
  return row;
}

// Sound, MIDI and OSC boxes; the first change writes the mapping's own choice.
function sendsChoice(voice, spec, param, sends, target, change) {
  const group = element("div", { class: "sends wide", role: "group", "aria-label": `${voice.name} ${spec.label}: sends to` });
  for (const to of SENDS) {
    const box = element("input", { type: "checkbox" });
    box.checked = sends.includes(to);
    box.addEventListener("change", () => {
      change({ sends: SENDS.filter((s) => (s === to ? box.checked : sends.includes(s))) });
    });
    group.append(element("label", {}, [box, " " + SEND_LABELS[to]]));
  }
  const note = sendsNote(param, target);
  if (note) group.append(element("span", { class: "sends-note", text: note }));
  return group;
}

function defaultOut(name, param) {
  if (param.out) return param.out;
  return { pitch: [110, 880], loudness: [0, 0.9], brightness: [300, 6000], noise: [0, 1], rhythm: [0, 12] }[name];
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
