// SPDX-License-Identifier: GPL-3.0-or-later
// The page's elements by id, and its two places for messages.

export const $ = (id) => document.getElementById(id);

export function say(text, isError = false) {
  $("message").textContent = text;
  $("message").classList.toggle("error", isError);
  if (text) document.dispatchEvent(new CustomEvent("announce", { detail: text }));
}

// Recordings speak in a toast at the foot of the window, readable at any width and gone
// once stale; a newer word on the same subject replaces the last one.
const TOAST_MS = 6000;
const ERROR_TOAST_MS = 12000;
const MAX_TOASTS = 3;

export function toast(text, { error = false, key = "" } = {}) {
  const box = $("toasts");
  if (!box) return null;
  for (const old of box.querySelectorAll(".toast")) {
    if (key && old.dataset.key === key) old.remove();
  }
  if (!text) return null;
  const item = document.createElement("div");
  item.className = "toast" + (error ? " error" : "");
  item.dataset.key = key;
  const words = document.createElement("span");
  words.textContent = text;
  const close = document.createElement("button");
  close.type = "button";
  close.textContent = "✕";
  close.setAttribute("aria-label", "Dismiss");
  close.addEventListener("click", () => item.remove());
  item.append(words, close);
  box.append(item);
  while (box.children.length > MAX_TOASTS) box.firstElementChild.remove();
  setTimeout(() => item.remove(), error ? ERROR_TOAST_MS : TOAST_MS);
  return item;
}

export function sayRecording(text, isError = false) {
  toast(text, { error: isError, key: "recording" });
}

// Read once by a screen reader, politely, then left alone: cleared first so the same
// words twice are read twice.
export function announce(text) {
  const region = $("announce");
  region.textContent = "";
  setTimeout(() => { region.textContent = text; }, 50);
  document.dispatchEvent(new CustomEvent("announce", { detail: text }));
}
