// SPDX-License-Identifier: GPL-3.0-or-later
// The page's elements by id, and its two places for messages.

export const $ = (id) => document.getElementById(id);

export function say(text, isError = false) {
  $("message").textContent = text;
  $("message").classList.toggle("error", isError);
  if (text) document.dispatchEvent(new CustomEvent("announce", { detail: text }));
}

// Recordings speak in the header, beside the buttons that start and stop them.
export function sayRecording(text, isError = false) {
  $("record-status").textContent = text;
  $("record-status").title = text;
  $("record-status").classList.toggle("error", isError);
}

// Read once by a screen reader, politely, then left alone: cleared first so the same
// words twice are read twice.
export function announce(text) {
  const region = $("announce");
  region.textContent = "";
  setTimeout(() => { region.textContent = text; }, 50);
  document.dispatchEvent(new CustomEvent("announce", { detail: text }));
}
