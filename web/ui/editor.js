// SPDX-License-Identifier: GPL-3.0-or-later
// The preset editor and the note about missing channels, both drawn from the store.

import { $, say } from "./dom.js";
import { renderVoices } from "./voices.js";

export function showMissing(store) {
  const note = $("preset-missing");
  const text = store.missingNote();
  note.hidden = text === "";
  if (text !== "") note.textContent = text;
}

let context = null;

// One context for every drawing: the editor's handlers read the store as it is when they run.
function editorContext(store, fit) {
  const said = (refusal) => {
    if (refusal) say(`That setting was not taken: ${refusal}.`, true);
    else say("");
  };
  return {
    get preset() { return store.current; },
    get channels() { return store.channelChoices(); },
    get target() { return store.routeTarget; },
    voice: (v) => store.current.voices[v],
    param: (v, name) => store.current.voices[v].params[name],
    editParam: (v, name, param) => said(store.editParam(v, name, param)),
    editVoice: (v, patch) => said(store.editVoice(v, patch)),
    addVoice: () => said(store.addVoice()),
    removeVoice: (v) => said(store.removeVoice(v)),
    fit,
  };
}

// fit(channelId) gives the range to fit a mapping's input to, or null.
export function showEditor(store, fit) {
  if (!context) context = editorContext(store, fit);
  renderVoices($("voices"), context);
}
