// SPDX-License-Identifier: GPL-3.0-or-later
// The page's keys. actions maps a key (lower case for letters) to what it does;
// digits 1-9 go to choose(index). Single keys can be turned off, for speech input and for
// anyone who presses keys by mistake: remembered in the page's storage and in the app's session
// (the page's storage belongs to its origin, whose port can change from one run to the next).

const SINGLE_KEYS = "tonavirk.singleKeys";

// Ctrl combinations belong to the app's menus; the page uses plain keys, and only where
// focus is on no field: in a field, on the slider, in the mapping editor or in a dialog a key
// is the control's own (digits typed into a mapping never pick a preset).
export function setupKeys(actions, choose) {
  document.addEventListener("keydown", (event) => {
    if (event.ctrlKey || event.metaKey || event.altKey || event.defaultPrevented) return;
    const target = event.target instanceof Element ? event.target : null;
    const tag = target ? target.tagName : "";
    const type = tag === "INPUT" ? target.type : "";
    const textField = tag === "TEXTAREA" || (target && target.isContentEditable) ||
      (tag === "INPUT" && !["checkbox", "radio", "range", "button", "submit", "file", "color"].includes(type));
    if (textField && event.key === "Escape") {
      target.blur();
      return;
    }
    if (event.key === "Escape") {
      if (actions.Escape) actions.Escape();
      return;
    }
    // A box or a switch is pressed with Space alone, as a button is; a slider's arrows are its own.
    const pressable = tag === "INPUT" && ["checkbox", "radio", "button", "submit"].includes(type);
    const field = (tag === "INPUT" && !pressable) || tag === "SELECT" || textField ||
      (target && target.closest("#voices, dialog"));
    if (field || !singleKeysOn()) return;
    // Space and Enter press a focused button; no page key is either of them.
    if (event.key === " " || event.key === "Enter") return;
    let action = actions[event.key.length === 1 ? event.key.toLowerCase() : event.key] || actions[event.key];
    if (/^[1-9]$/.test(event.key)) action = () => choose(Number(event.key) - 1);
    if (!action) return;
    event.preventDefault();
    action();
  });
}

export function singleKeysOn() {
  try {
    return localStorage.getItem(SINGLE_KEYS) !== "off";
  } catch {
    return true;  // no storage here: the keys stay on, as by default
  }
}

export function setSingleKeys(on) {
  try {
    if (on) localStorage.removeItem(SINGLE_KEYS);
    else localStorage.setItem(SINGLE_KEYS, "off");
  } catch {
    // Not remembered; still in force for this page.
  }
}

// The checkbox in the keys panel that turns single keys on and off, and the
// aria-keyshortcuts that say them only while they work.
export function setupSingleKeysChoice(box) {
  const show = () => {
    box.checked = singleKeysOn();
    for (const element of document.querySelectorAll("[data-keyshortcuts]")) {
      if (box.checked) element.setAttribute("aria-keyshortcuts", element.dataset.keyshortcuts);
      else element.removeAttribute("aria-keyshortcuts");
    }
  };
  box.addEventListener("change", () => {
    setSingleKeys(box.checked);
    show();
    document.dispatchEvent(new Event("tonavirk-keys"));  // the session keeps the choice too
  });
  show();
  return show;
}

// What Tab visits, in order (the page sets no positive tabindex).
function tabbables() {
  return [...document.querySelectorAll("button, input, select, textarea, summary, [tabindex]")].filter(
    (e) => e.tabIndex >= 0 && !e.disabled && e.getClientRects().length > 0 && e.type !== "file" &&
      !e.closest("[hidden], details:not([open]) > :not(summary)"));
}

// Focus that leaves the app's header bar enters the page at its first control (forward)
// or its last (backward), rather than on the document itself.
export function focusEdge(forward) {
  const all = tabbables();
  const target = forward ? all[0] : all[all.length - 1];
  if (target) target.focus();
  return !!target;
}

// Tab past the last control (Shift+Tab before the first) asks the app to take focus to its
// header bar with leave(forward); the page keeps the key, so it moves focus once only.
export function setupFocusExit(leave) {
  document.addEventListener("keydown", (event) => {
    // WebKitGTK names Shift+Tab's key (ISO_Left_Tab) "Unidentified"; its code is still Tab.
    const tab = event.key === "Tab" || event.code === "Tab";
    if (!tab || event.ctrlKey || event.metaKey || event.altKey || event.defaultPrevented) return;
    if (document.querySelector("dialog[open]")) return;  // a dialog keeps Tab within itself
    const all = tabbables();
    const at = all.indexOf(document.activeElement);
    const forward = !event.shiftKey;
    if (all.length && at !== (forward ? all.length - 1 : 0)) return;
    event.preventDefault();
    leave(forward);
  });
}

// What a reader says for a control: "Volume, slider, 60 %", "Mute, toggle button, pressed".
export function spokenName(element) {
  if (!element || element === document.body) return "";
  const tag = element.tagName;
  const type = tag === "INPUT" ? element.type : "";
  const label = element.getAttribute("aria-label") ||
    (element.labels && element.labels[0] ? element.labels[0].textContent.trim() : "") || element.textContent.trim();
  const role = element.getAttribute("role") === "switch" ? "switch" :
    tag === "BUTTON" || tag === "SUMMARY" ? (element.hasAttribute("aria-pressed") ? "toggle button" : "button") :
    tag === "SELECT" ? "combo box" : type === "checkbox" ? "check box" : type === "range" ? "slider" :
    tag === "INPUT" ? "text field" : "";
  const states = [];
  if (element.getAttribute("aria-pressed") === "true") states.push("pressed");
  if (element.hasAttribute("aria-expanded")) states.push(element.getAttribute("aria-expanded") === "true" ? "expanded" : "collapsed");
  if (type === "checkbox") states.push(element.checked ? "checked" : "not checked");
  if (type === "range") states.push(element.getAttribute("aria-valuetext") || element.value);
  if (tag === "SELECT" && element.selectedOptions[0]) states.push(element.selectedOptions[0].textContent);
  if (tag === "INPUT" && !["checkbox", "range"].includes(type) && element.value) states.push(element.value);
  if (element.disabled) states.push("unavailable");
  return [label, role, ...states].filter(Boolean).join(", ").slice(0, 300);
}

// Where the toolkit cannot attach the page's own tree to the window (GTK before 4.14), the
// app names its web view after what the page has focused or announces: a reader speaks
// the focused widget's new name. echo(text) hands the words to the app.
export function setupEcho(echo) {
  document.addEventListener("focusin", (event) => echo(spokenName(event.target)));
  document.addEventListener("change", (event) => {
    if (event.target === document.activeElement) echo(spokenName(event.target));
  });
  document.addEventListener("announce", (event) => echo(event.detail));
}
