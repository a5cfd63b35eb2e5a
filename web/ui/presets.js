// SPDX-License-Identifier: GPL-3.0-or-later
// The preset controls: the list to choose from, its description, and the library: saving
// under a name, renaming, deleting, importing a preset file and exporting one.

import { MAX_FILE_BYTES, parsePreset, presetText, presetChannels, channelName } from "../lib/presets.js";
import { $, say } from "./dom.js";
import { save } from "./downloads.js";

export function setupPresets(store) {
  $("preset").addEventListener("change", () => store.choosePreset(Number($("preset").value)));
  $("save-preset").addEventListener("click", () => savePreset(store));
  $("rename-preset").addEventListener("click", () => renamePreset(store));
  $("delete-preset").addEventListener("click", () => deletePreset(store));
  $("load-preset").addEventListener("click", openPresetFile);
  $("export-preset").addEventListener("click", () => exportPreset(store));
  $("preset-file").addEventListener("change", () => loadPresetFile(store));
  $("name-cancel").addEventListener("click", () => $("name-dialog").close("cancel"));
  // While the dialog asks, the page's own keys (S, M, 1–7…) wait: its keys are the dialog's.
  $("name-dialog").addEventListener("keydown", (event) => event.stopPropagation());
  // Outside the app there is no library: saving is exporting a file.
  if (!store.inApp) for (const id of ["rename-preset", "delete-preset"]) $(id).hidden = true;
}

export function showPresetList(store) {
  const select = $("preset");
  select.replaceChildren(...store.presets.map((p, i) => {
    const option = document.createElement("option");
    option.value = String(i);
    const origin = store.origins[i] || {};
    const changed = i === store.presetIndex && store.isChanged();
    const fit = store.fitNote(p);
    option.textContent = (i < 9 ? `${i + 1}. ` : "") + p.name + (origin.kind === "loaded" ? " (loaded)" : "") +
      (origin.kind === "library" ? " (yours)" : "") + (changed ? " • (changed)" : "") + (fit ? ` — ${fit}` : "");
    return option;
  }));
  select.value = String(store.presetIndex);
  const origin = store.origin();
  const mine = !!origin && origin.kind === "library";
  $("rename-preset").disabled = !mine;
  $("delete-preset").disabled = !mine;
}

export function showDescription(preset) {
  const needs = presetChannels(preset).map(channelName);
  $("preset-description").textContent = preset.description + (needs.length ? ` Reads: ${needs.join(", ")}.` : "");
}

export function openPresetFile() {
  $("preset-file").click();
}

// Asks for a name (and a description, when one is given) in the page's own dialog; resolves
// to { name, description }, or null when cancelled.
function askName(title, action, name, note, description = null) {
  const dialog = $("name-dialog");
  if (dialog.open) return Promise.resolve(null);
  $("name-title").textContent = title;
  $("name-ok").textContent = action;
  $("describe-field").hidden = description === null;
  $("describe-input").value = description || "";
  const input = $("name-input");
  input.value = name;
  const explain = () => { $("name-note").textContent = note(input.value); };
  input.oninput = explain;
  explain();
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => {
      const value = input.value.trim();
      resolve(dialog.returnValue === "ok" && value ? { name: value, description: $("describe-input").value.trim() } : null);
    }, { once: true });
    dialog.returnValue = "";
    dialog.showModal();
    input.select();
  });
}

export async function savePreset(store) {
  const current = store.current;
  if (!current) return;
  if (!store.inApp) { exportPreset(store); return; }
  const answer = await askName("Save preset", "Save", current.name, (text) => {
    if (!text.trim()) return "A preset needs a name.";
    return store.wouldReplace(text) ? `A preset named "${text.trim()}" is in your library: saving replaces it.`
      : "Kept in your library: the list marks it (yours).";
  }, current.description);
  if (answer) store.saveToLibrary(answer.name, answer.description);
}

async function renamePreset(store) {
  const origin = store.origin();
  if (!origin || origin.kind !== "library") return;
  const answer = await askName("Rename preset", "Rename", store.presets[store.presetIndex].name, (text) =>
    (store.wouldReplace(text) ? `A preset named "${text.trim()}" is already in your library.` : ""));
  if (answer) store.renameInLibrary(answer.name);
}

function deletePreset(store) {
  const origin = store.origin();
  if (!origin || origin.kind !== "library") return;
  if (window.confirm(`Delete "${store.presets[store.presetIndex].name}" from your library?`)) store.deleteFromLibrary();
}

export function exportPreset(store) {
  const current = store.current;
  if (!current) return;
  const name = current.name.replace(/[^\w\- ]+/g, "").trim().replace(/\s+/g, "-").toLowerCase() || "preset";
  save(`tonavirk-${name}.json`, presetText(current), "application/json");
  say(`Exported the preset "${current.name}" to Downloads.`);
}

async function loadPresetFile(store) {
  const input = $("preset-file");
  const file = input.files && input.files[0];
  input.value = "";
  if (!file) return;
  const text = file.size > MAX_FILE_BYTES ? null : await file.text().catch(() => null);
  const result = file.size > MAX_FILE_BYTES ? { ok: false, message: "Not a Tonavirk preset: the file is too large." }
    : parsePreset(text);
  if (!result.ok) {
    say(`${file.name}: ${result.message} Nothing was changed.`, true);
    return;
  }
  store.loadPreset(result.preset, file.name);
  // In the app the library's answer says where it went.
  if (!store.inApp) say(`Loaded the preset "${result.preset.name}" from ${file.name}.`);
}
