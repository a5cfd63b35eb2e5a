// SPDX-License-Identifier: GPL-3.0-or-later
// A minimal page for the app: lists the channels the app offers and shows
// their latest readings. The instrument page replaces it.
(function () {
  "use strict";

  const rows = new Map();        // channel id -> { value cell, last update time }
  const tbody = document.querySelector("#readings tbody");
  const live = document.getElementById("live");
  const state = document.getElementById("state");
  const motionStatus = document.getElementById("motion-status");
  const motionToggle = document.getElementById("motion-toggle");
  let motionOn = false;
  let lastReadings = 0;

  function post(message) {
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tonavirk;
    if (handler) handler.postMessage(message);
    else state.textContent = "Not running inside Tonavirk.";
  }

  function format(value) {
    if (typeof value !== "number" || !isFinite(value)) return "–";
    const magnitude = Math.abs(value);
    if (magnitude >= 1000 || Number.isInteger(value)) return value.toFixed(0);
    if (magnitude >= 10) return value.toFixed(1);
    return value.toFixed(3);
  }

  function addRow(channel) {
    if (rows.has(channel.id)) return rows.get(channel.id);
    const tr = document.createElement("tr");
    const cells = [channel.label || channel.id, "–", channel.unit || "", channel.id];
    const classes = ["", "num", "", "id"];
    cells.forEach((text, i) => {
      const td = document.createElement("td");
      td.textContent = text;
      if (classes[i]) td.className = classes[i];
      tr.appendChild(td);
    });
    tbody.appendChild(tr);
    const row = { tr: tr, value: tr.children[1], updated: 0 };
    rows.set(channel.id, row);
    document.getElementById("empty").hidden = true;
    return row;
  }

  function onDescribe(payload) {
    (payload.channels || []).forEach(addRow);
    document.getElementById("empty").hidden = rows.size > 0;
    motionToggle.disabled = !payload.motion;
    if (!payload.motion) motionStatus.textContent = "Not available on this machine";
    state.textContent = rows.size + " channels";
  }

  function onReadings(payload) {
    const now = performance.now();
    lastReadings = now;
    for (const pair of payload.r || []) {
      const row = rows.get(pair[0]) || addRow({ id: pair[0] });
      row.value.textContent = format(pair[1]);
      row.updated = now;
    }
  }

  function onMotion(payload) {
    if (payload.status === "on") {
      motionOn = true;
      (payload.channels || []).forEach(addRow);
      motionStatus.textContent = "On";
    } else {
      motionOn = false;
      motionStatus.textContent = payload.message ? "Error: " + payload.message : payload.status;
    }
    motionToggle.textContent = motionOn ? "Turn motion off" : "Turn motion on";
  }

  window.tonavirkNative = {
    receive(payload) {
      if (!payload || typeof payload !== "object") return;
      if (payload.type === "describe") onDescribe(payload);
      else if (payload.type === "readings") onReadings(payload);
      else if (payload.type === "motion") onMotion(payload);
    },
  };

  motionToggle.addEventListener("click", () => {
    motionOn = !motionOn;
    post({ type: "motion", on: motionOn });
    motionToggle.textContent = motionOn ? "Turn motion off" : "Turn motion on";
    if (!motionOn) motionStatus.textContent = "Off";
  });

  // The live badge shows while readings keep coming; a row is marked while fresh.
  setInterval(() => {
    const now = performance.now();
    live.hidden = !(lastReadings && now - lastReadings < 1500);
    for (const row of rows.values()) row.tr.classList.toggle("fresh", now - row.updated < 1500);
  }, 250);

  post({ type: "describe" });
  post({ type: "start" });
})();
