// SPDX-License-Identifier: GPL-3.0-or-later
// The preset controls: the list to choose from, its description, and saving and
// loading preset files.

import { BUILT_IN, MAX_FILE_BYTES, parsePreset, presetText } from "../lib/presets.js";
import { $, say } from "./dom.js";
import { save } from "./downloads.js";

export function setupPresets(store) {
  $("preset").addEventListener("change", () => store.choosePreset(Number($("preset").value)));
  $("save-preset").addEventListener("click", () => savePreset(store));
  $("load-preset").addEventListener("click", openPresetFile);
  $("preset-file").addEventListener("change", () => loadPresetFile(store));
}

export function showPresetList(store) {
  const select = $("preset");
  select.replaceChildren(...store.presets.map((p, i) => {
    const option = document.createElement("option");
    option.value = String(i);
    option.textContent = (i < 9 ? `${i + 1}. ` : "") + p.name + (i >= BUILT_IN.length ? " (loaded)" : "");
    return option;
  }));
  select.value = String(store.presetIndex);
}

export function showDescription(preset) {
  $("preset-description").textContent = preset.description;
}

export function openPresetFile() {
  $("preset-file").click();
}

export function savePreset(store) {
  const current = store.current;
  if (!current) return;
  const name = current.name.replace(/[^\w\- ]+/g, "").trim().replace(/\s+/g, "-").toLowerCase() || "preset";
  save(`tonavirk-${name}.json`, presetText(current), "application/json");
  say(`Saved the preset "${current.name}" to Downloads.`);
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
  store.loadPreset(result.preset);
  say(`Loaded the preset "${result.preset.name}" from ${file.name}.`);
}
