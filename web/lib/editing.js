// SPDX-License-Identifier: GPL-3.0-or-later
// Editing a preset: a new driving channel for a parameter, and the undo history.

import { PARAMS } from "./mapping.js";

const DEFAULT_OUT = { pitch: [110, 880], loudness: [0, 0.9], brightness: [300, 6000], noise: [0, 1], rhythm: [0, 12] };

// The parameter once `channel` drives it ("" for a fixed value). A mapping that changes
// channel keeps what the player set (output range, curve, smoothing, scale, root, where it
// sends, what it holds without a reading); the input range is the new channel's own `range`
// unless both channels read the same kind of thing.
export function retarget(param, name, channel, range, sameKind = false) {
  const spec = PARAMS[name];
  if (!channel) return { value: param.channel ? param.fallback : param.value };
  if (!param.channel) {
    return {
      channel, source: "value", in: range || [0, 1], out: DEFAULT_OUT[name].slice(), curve: "linear",
      smoothing: 0.1, scale: "none", root: "C", fallback: param.value === undefined ? spec.fallback : param.value,
    };
  }
  const next = { ...param, channel, in: sameKind ? param.in.slice() : (range || [0, 1]).slice() };
  if (!sameKind) next.source = "value";
  return next;
}

// Snapshots of the preset before each edit; undo and redo step through them.
export class UndoStack {
  constructor(limit = 100) {
    this.limit = limit;
    this.clear();
  }

  clear() {
    this.done = [];
    this.undone = [];
  }

  // `before` is the state an edit is about to replace.
  record(before) {
    this.done.push(structuredClone(before));
    if (this.done.length > this.limit) this.done.shift();
    this.undone = [];
  }

  get canUndo() { return this.done.length > 0; }
  get canRedo() { return this.undone.length > 0; }

  // Returns the state to go back to (null when there is none); `now` is kept for redo.
  undo(now) {
    if (!this.done.length) return null;
    this.undone.push(structuredClone(now));
    return this.done.pop();
  }

  redo(now) {
    if (!this.undone.length) return null;
    this.done.push(structuredClone(now));
    return this.undone.pop();
  }
}
