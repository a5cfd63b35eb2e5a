// SPDX-License-Identifier: GPL-3.0-or-later
// Added to a copy of the real instrument page by the end-to-end test. It only
// reads what the page shows and reports it as a JSON download: once the board is
// live, and again at each F2.
"use strict";
(function () {
  let count = 0;

  function snapshot() {
    const text = (id) => (document.getElementById(id) || {}).textContent || "";
    const tiles = [...document.querySelectorAll(".tile")].map((tile) => ({
      id: tile.dataset.channel,
      label: tile.querySelector(".tile-label").textContent,
      aria: tile.querySelector("canvas").getAttribute("aria-label"),
    }));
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
      nativeStatus: text("native-sound-status"),
      nativeChecked: !!(document.getElementById("native-sound") || {}).checked,
      startSound: !(document.getElementById("start-sound") || { hidden: true }).hidden,
    };
  }

  function report() {
    count += 1;
    const link = document.createElement("a");
    link.href = URL.createObjectURL(new Blob([JSON.stringify(snapshot())], { type: "application/json" }));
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
