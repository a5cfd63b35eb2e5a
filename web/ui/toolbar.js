// SPDX-License-Identifier: GPL-3.0-or-later
// The header: the channel count, the sensors button, the motion switch and the list of keys.

import { $ } from "./dom.js";

export function setupToolbar(store) {
  $("sensors").addEventListener("click", () => store.toggleSensors());
  $("motion").addEventListener("change", () => store.setMotion($("motion").checked));
  $("help-button").addEventListener("click", toggleHelp);
  if (!store.inApp) {
    $("state").textContent = "Not inside the Tonavirk app: no sensors here. Presets, sound and the microphone still work.";
    for (const id of ["sensors", "motion"]) $(id).disabled = true;
    $("motion-status").textContent = "Needs the app";
  }
}

export function showState(store) {
  $("state").textContent = store.stateText();
}

export function showSensors(store) {
  $("sensors").textContent = store.sensorsRunning ? "Stop sensors" : "Start sensors";
}

export function showMotion(store) {
  const view = store.motionView();
  const status = $("motion-status");
  status.classList.toggle("error", view.error);
  status.classList.toggle("on", view.on);
  status.textContent = view.text;
  status.title = view.text;
  $("motion").checked = view.checked;
}

export function toggleHelp() {
  showHelp($("help").hidden);
}

export function hideHelp() {
  showHelp(false);
}

// The button's aria-expanded always says whether the panel shows, however it was hidden.
function showHelp(shown) {
  // Focus inside a panel that hides goes back to the button that shows it, not to the document.
  if (!shown && $("help").contains(document.activeElement)) $("help-button").focus();
  $("help").hidden = !shown;
  $("help-button").setAttribute("aria-expanded", String(shown));
}
