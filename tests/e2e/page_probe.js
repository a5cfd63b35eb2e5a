// SPDX-License-Identifier: GPL-3.0-or-later
// Added to a copy of the real instrument page by the end-to-end test. It only
// reads what the page shows and reports it as a JSON download: once the board is
// live, and again at each F2. It also keeps where keyboard focus went: each control
// that took it, and "outside" whenever it left the page for the app's own controls.
"use strict";
(function () {
  let count = 0;
  let focusLog = [];

  // A control as the report names it: its id, or its accessible name.
  function describe(element) {
    if (!element || element === document.body) return "";
    const tile = element.closest(".tile");
    if (tile) return "card " + tile.dataset.channel;
    return element.id || element.getAttribute("aria-label") || element.textContent.trim().slice(0, 60);
  }

  // What Tab visits, in order (no positive tabindex on the page).
  function tabbables() {
    const all = document.querySelectorAll("button, input, select, textarea, summary, [tabindex], a[href]");
    return [...all].filter((e) => e.tabIndex >= 0 && !e.disabled && !e.closest("[hidden], [inert]") &&
      e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden" &&
      !(e.closest("details:not([open])") && e.tagName !== "SUMMARY") && e.type !== "file").map(describe);
  }

  document.addEventListener("focusin", (event) => focusLog.push(describe(event.target)));
  window.addEventListener("blur", () => { if (focusLog[focusLog.length - 1] !== "outside") focusLog.push("outside"); });

  function snapshot() {
    const text = (id) => (document.getElementById(id) || {}).textContent || "";
    const tiles = [...document.querySelectorAll(".tile")].map((tile) => ({
      id: tile.dataset.channel,
      label: tile.querySelector(".tile-label").textContent,
      aria: tile.querySelector(".tile-now").textContent,
      plot: tile.querySelector("canvas").getAttribute("aria-label"),
    }));
    const inEditor = document.getElementById("voices").contains(document.activeElement);
    const preset = document.getElementById("preset");
    return {
      href: location.href,
      live: document.documentElement.dataset.live === "1",
      state: text("state"),
      tiles,
      motionStatus: text("motion-status"),
      motionChecked: document.getElementById("motion").checked,
      message: text("message"),
      missing: document.getElementById("preset-missing").hidden ? "" : text("preset-missing"),
      preset: preset.options[preset.selectedIndex] ? preset.options[preset.selectedIndex].textContent : "",
      presetCount: preset.options.length,
      voices: [...document.querySelectorAll("#voices legend")].map((l) => l.textContent),
      muted: document.getElementById("mute").getAttribute("aria-pressed"),
      helpShown: !document.getElementById("help").hidden,
      helpExpanded: document.getElementById("help-button").getAttribute("aria-expanded"),
      active: describe(document.activeElement),
      activeInEditor: inEditor,
      tabbables: tabbables(),
    };
  }

  function report() {
    count += 1;
    const link = document.createElement("a");
    link.href = URL.createObjectURL(new Blob([JSON.stringify({ ...snapshot(), focusLog: focusLog.splice(0) })], { type: "application/json" }));
    link.download = "probe-" + count + ".json";
    document.body.appendChild(link);
    link.click();
    link.remove();
  }

  document.addEventListener("keydown", (event) => { if (event.key === "F2") report(); }, true);

  // Ready: tiles are built and at least one shows a value (its label leaves "no reading yet").
  // Not all of them: a channel such as the nearest Bluetooth device may never have a reading.
  const ready = setInterval(() => {
    const s = snapshot();
    if (s.live && s.tiles.length && s.tiles.some((t) => !t.aria.endsWith("no reading yet"))) {
      clearInterval(ready);
      report();
    }
  }, 200);
})();
