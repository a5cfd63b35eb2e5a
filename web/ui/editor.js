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

// fit(channelId) gives the range to fit a mapping's input to, or null.
export function showEditor(store, fit) {
  renderVoices($("voices"), store.current, store.channelChoices(), store.routeTarget, {
    edit(voiceIndex, name, param) {
      const refusal = store.editParam(voiceIndex, name, param);
      if (refusal) say(`That setting was not taken: ${refusal}.`, true);
      else say("");
    },
    fit,
  });
}
