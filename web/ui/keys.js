// SPDX-License-Identifier: GPL-3.0-or-later
// The page's keys. actions maps a key (lower case for letters) to what it does;
// digits 1-9 go to choose(index).

// Ctrl combinations belong to the app's menus; the page uses plain keys.
export function setupKeys(actions, choose) {
  document.addEventListener("keydown", (event) => {
    if (event.ctrlKey || event.metaKey || event.altKey || event.defaultPrevented) return;
    const target = event.target;
    const tag = target && target.tagName;
    const type = tag === "INPUT" ? target.type : "";
    const textField = tag === "TEXTAREA" || tag === "SELECT" || (target && target.isContentEditable) ||
      (tag === "INPUT" && !["checkbox", "radio", "range", "button", "submit", "file", "color"].includes(type));
    if (textField) {
      if (event.key === "Escape") target.blur();
      return;
    }
    // Space, Enter and arrows already act on a focused button, switch or slider.
    const ownsKey = (tag === "BUTTON" || tag === "SUMMARY" || tag === "INPUT") &&
      (event.key === " " || event.key === "Enter" || (type === "range" && event.key.startsWith("Arrow")));
    let action = actions[event.key.length === 1 ? event.key.toLowerCase() : event.key] || actions[event.key];
    if (/^[1-9]$/.test(event.key)) action = () => choose(Number(event.key) - 1);
    if (!action || ownsKey) return;
    event.preventDefault();
    action();
  });
}
