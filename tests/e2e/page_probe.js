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
      helpShown: !document.getElementById("help").hidden,
      helpExpanded: document.getElementById("help-button").getAttribute("aria-expanded"),
      active: describe(document.activeElement),
      activeInEditor: inEditor,
      tabbables: tabbables(),
      singleKeys: document.getElementById("single-keys").checked,
      nativeStatus: text("native-sound-status"),
      nativeChecked: !!(document.getElementById("native-sound") || {}).checked,
      startSound: !(document.getElementById("start-sound") || { hidden: true }).hidden,
      width: window.innerWidth,
      volume: document.getElementById("volume").value,
      muted: document.getElementById("mute").getAttribute("aria-pressed") === "true",
      oscTarget: document.getElementById("osc-target").value,
      fields: Object.fromEntries([...document.querySelectorAll("#voices [data-key]")]
        .filter((el) => "value" in el && el.type !== "checkbox").map((el) => [el.dataset.key, el.value])),
      mappings: [...document.querySelectorAll("#voices summary")].map((el) => el.textContent),
      focused: (document.activeElement && (document.activeElement.dataset.key || document.activeElement.id)) || "",
      dialogOpen: !!document.querySelector("dialog[open]"),
      layout: layoutProblems(),
      // Each toast's words, and whether all of them show inside the window.
      toasts: [...document.querySelectorAll(".toast")].map((toast) => {
        const words = toast.querySelector("span");
        const box = toast.getBoundingClientRect();
        return { text: words.textContent, whole: words.scrollWidth <= words.clientWidth + 0.5 &&
          words.scrollHeight <= words.clientHeight + 0.5 && box.left >= 0 && box.right <= window.innerWidth &&
          box.bottom <= window.innerHeight };
      }),
    };
  }

  // What the eye would call broken, from the page's own boxes: two controls (or cards) whose
  // boxes overlap, a control outside the window or cut by an ancestor that clips it. Content
  // reachable by scrolling up and down is fine; sideways it is not.
  const CONTROLS = "button, input:not([type=hidden]), select, textarea, summary, a[href], .tile";
  function layoutProblems() {
    const problems = [];
    const name = (el) => el.id ? "#" + el.id : (el.getAttribute("aria-label") || el.textContent.trim().slice(0, 30) ||
      el.tagName.toLowerCase()) + (el.dataset.channel ? " " + el.dataset.channel : "");
    const shown = [];
    for (const el of document.querySelectorAll(CONTROLS)) {
      if (!el.getClientRects().length || getComputedStyle(el).visibility === "hidden") continue;
      let rect = el.getBoundingClientRect();
      if (rect.width < 1 || rect.height < 1) continue;
      // The part left once every clipping ancestor has had its say.
      let box = { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom };
      for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
        const style = getComputedStyle(a);
        if (style.overflowX === "visible" && style.overflowY === "visible" && style.contain.indexOf("paint") < 0 &&
            style.contain !== "strict" && style.contain !== "content") continue;
        const r = a.getBoundingClientRect();
        const scrollsY = style.overflowY === "auto" || style.overflowY === "scroll";
        if (rect.left < r.left - 0.5 || rect.right > r.right + 0.5) {
          problems.push(name(el) + " is cut sideways by " + name(a));
        } else if (!scrollsY && (rect.top < r.top - 0.5 || rect.bottom > r.bottom + 0.5)) {
          problems.push(name(el) + " is cut by " + name(a));
        }
        box = { left: Math.max(box.left, r.left), top: Math.max(box.top, r.top),
          right: Math.min(box.right, r.right), bottom: Math.min(box.bottom, r.bottom) };
      }
      if (rect.left < -0.5 || rect.right > window.innerWidth + 0.5) problems.push(name(el) + " is outside the window");
      if (box.right - box.left >= 1 && box.bottom - box.top >= 1) shown.push({ el, box });
    }
    for (let i = 0; i < shown.length; i++) {
      for (let j = i + 1; j < shown.length; j++) {
        const a = shown[i];
        const b = shown[j];
        if (a.el.contains(b.el) || b.el.contains(a.el)) continue;
        const w = Math.min(a.box.right, b.box.right) - Math.max(a.box.left, b.box.left);
        const h = Math.min(a.box.bottom, b.box.bottom) - Math.max(a.box.top, b.box.top);
        if (w > 0.5 && h > 0.5) problems.push(name(a.el) + " overlaps " + name(b.el));
      }
    }
    if (document.documentElement.scrollWidth > window.innerWidth + 0.5) problems.push("the page scrolls sideways");
    return problems;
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

  document.addEventListener("keydown", (event) => {
    if (event.key === "F2") report();
    // F3: the first voice's mappings opened, then a report, so the editor's layout is seen too.
    // F4 and F6 put the focus where a player would click: the first input field of the
    // first mapping, or the OSC field.
    if (event.key === "F4" || event.key === "F6") {
      const field = event.key === "F4" ? document.querySelector("#voices input[data-key^=\"0.pitch.in0\"]")
        : document.getElementById("osc-target");
      if (field) { field.focus(); field.select(); }
    }
    // F8 ticks or clears the keys panel's "Single-key shortcuts" box, as a click would, then reports.
    if (event.key === "F8") {
      document.getElementById("single-keys").click();
      report();
    }
    if (event.key === "F3") {
      for (const details of document.querySelectorAll("#voices fieldset:first-of-type details")) details.open = true;
      requestAnimationFrame(() => requestAnimationFrame(report));
    }
  }, true);

  // Ready: tiles are built, at least one shows a value (its words leave "no reading yet") and
  // a preset is playing (chosen once the app has answered with the last session).
  // Not all of them: a channel such as the nearest Bluetooth device may never have a reading.
  const ready = setInterval(() => {
    const s = snapshot();
    if (s.live && s.tiles.length && s.tiles.some((t) => !t.aria.endsWith("no reading yet")) && s.voices.length) {
      clearInterval(ready);
      report();
    }
  }, 200);
})();
