// SPDX-License-Identifier: GPL-3.0-or-later
// The header keeps one row at every width: toolbar items that do not fit move, last
// first, into the "More" menu, and come back when the window widens again.

import { $ } from "./dom.js";

export function setupToolbarOverflow() {
  const header = document.querySelector("header");
  const row = $("toolbar-items");
  const menu = $("more-menu");
  const button = $("more-button");
  const items = [...row.children];
  let pending = 0;

  // The row shrinks to what the header leaves it; what it cannot hold spills past its edge.
  const overflows = () => row.scrollWidth > row.clientWidth + 0.5 || header.scrollWidth > header.clientWidth + 0.5;

  function fit() {
    pending = 0;
    const focused = document.activeElement;
    // Everything back in the row, in its order; then out again from the end while it overflows.
    row.append(...items);
    button.hidden = true;
    if (overflows()) {
      button.hidden = false;
      // Measured one at a time, since each item moved frees its own width.
      for (let i = items.length - 1; i >= 0; i--) {
        if (!overflows()) break;
        menu.prepend(items[i]);
      }
    }
    if (!menu.children.length) closeMenu();
    // Moving a focused control blurs it; the user stays on it.
    if (focused && focused !== document.activeElement && document.contains(focused)) focused.focus();
    observer.takeRecords();
  }
  const schedule = () => { if (!pending) pending = requestAnimationFrame(fit); };

  function closeMenu() {
    menu.hidden = true;
    button.setAttribute("aria-expanded", "false");
  }
  button.addEventListener("click", () => {
    menu.hidden = !menu.hidden;
    button.setAttribute("aria-expanded", String(!menu.hidden));
  });
  document.addEventListener("pointerdown", (event) => {
    if (!menu.hidden && !menu.contains(event.target) && event.target !== button) closeMenu();
  });
  menu.addEventListener("keydown", (event) => {
    if (event.key === "Escape") { closeMenu(); button.focus(); event.stopPropagation(); }
  });

  // Window width, and labels that change their button's width ("Stop and save readings").
  new ResizeObserver(schedule).observe(header);
  const observer = new MutationObserver(schedule);
  for (const item of items) observer.observe(item, { characterData: true, childList: true, subtree: true });
  observer.observe(document.getElementById("state"), { characterData: true, childList: true, subtree: true });
  fit();
}
