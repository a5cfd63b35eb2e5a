// SPDX-License-Identifier: GPL-3.0-or-later
// The page's view of the native side: channel descriptors, motion state and
// the handling of every payload that reaches window.tonavirkNative.receive.

const finite = (x) => typeof x === "number" && Number.isFinite(x);

// A descriptor as the page uses it; null when it has no usable id.
export function normaliseChannel(raw) {
  if (!raw || typeof raw !== "object" || typeof raw.id !== "string" || raw.id === "") return null;
  const info = {
    id: raw.id,
    kind: typeof raw.kind === "string" ? raw.kind : "",
    label: typeof raw.label === "string" && raw.label !== "" ? raw.label : raw.id,
    unit: typeof raw.unit === "string" ? raw.unit : "",
    adaptive: typeof raw.adaptive === "boolean" ? raw.adaptive : true,
    rateHz: finite(raw.rateHz) && raw.rateHz > 0 ? raw.rateHz : 1,
    range: null,
    minSpan: null,
  };
  if (Array.isArray(raw.range) && raw.range.length === 2 && finite(raw.range[0]) && finite(raw.range[1]) &&
      raw.range[0] < raw.range[1]) {
    info.range = [raw.range[0], raw.range[1]];
  }
  if (finite(raw.minSpan) && raw.minSpan > 0) info.minSpan = raw.minSpan;
  return info;
}

// Holds the catalogue and turns payloads into changes. receive() never throws;
// it returns what changed so the page can update only that.
export class ChannelBook {
  constructor() {
    this.channels = new Map();   // id -> descriptor, in order of arrival
    this.motionAvailable = null; // unknown until a describe arrives
    this.motion = { status: "off", message: "" };
    this.described = false;
  }

  add(raw) {
    const info = normaliseChannel(raw);
    if (!info) return null;
    const known = this.channels.get(info.id);
    if (known && JSON.stringify(known) === JSON.stringify(info)) return null;
    this.channels.set(info.id, info);
    return info;
  }

  // Returns { type, added: [descriptors], readings: [[id, value]], motion } or null when nothing changed.
  receive(payload) {
    if (!payload || typeof payload !== "object" || Array.isArray(payload)) return null;
    switch (payload.type) {
      case "describe": {
        const added = [];
        for (const raw of Array.isArray(payload.channels) ? payload.channels : []) {
          const info = this.add(raw);
          if (info) added.push(info);
        }
        this.described = true;
        this.motionAvailable = payload.motion === true;
        return { type: "describe", added, readings: [], motion: null };
      }
      case "readings": {
        if (!Array.isArray(payload.r)) return null;
        const added = [];
        const readings = [];
        for (const pair of payload.r) {
          if (!Array.isArray(pair) || pair.length !== 2 || typeof pair[0] !== "string" || pair[0] === "" ||
              !finite(pair[1])) continue;
          // A reading for a channel never described still gets shown, under its id.
          if (!this.channels.has(pair[0])) {
            const info = this.add({ id: pair[0] });
            if (info) added.push(info);
          }
          readings.push([pair[0], pair[1]]);
        }
        if (readings.length === 0) return null;
        return { type: "readings", added, readings, motion: null };
      }
      case "motion": {
        if (typeof payload.status !== "string") return null;
        const added = [];
        if (payload.status === "on") {
          for (const raw of Array.isArray(payload.channels) ? payload.channels : []) {
            const info = this.add(raw);
            if (info) added.push(info);
          }
        }
        this.motion = {
          status: payload.status,
          message: typeof payload.message === "string" ? payload.message : "",
        };
        return { type: "motion", added, readings: [], motion: this.motion };
      }
      default:
        return null;
    }
  }
}
