// SPDX-License-Identifier: GPL-3.0-or-later
// The live board: one tile per channel, its value and a plot of the last 30 s,
// drawn into a canvas. Tiles are redrawn only when they change, at most once a
// frame, by one animation loop; nothing is drawn while the page is hidden.

import { History, plotRange, rowHeight, WINDOW_SECONDS } from "../lib/plot.js";
import { displayValue, axisLabel } from "../lib/units.js";
import { cardWords, plotWords } from "../lib/describe.js";

// A card's words (its focusable value and its plot's description) follow every 2 s, quietly:
// nothing on a card is live, so a screen reader never chatters 20 times a second.
const ARIA_EVERY_MS = 2000;
// Without a GPU every frame is composited on the CPU: ten frames a second keep the
// plots moving smoothly enough and halve the cost of following 20 readings a second.
const FRAME_MS = 100;
// Cards share out the board's height, between these heights (CSS pixels).
const MIN_ROW = 140;
const MAX_ROW = 320;

function readColours() {
  const style = getComputedStyle(document.documentElement);
  const get = (name) => style.getPropertyValue(name).trim();
  return { text: get("--strong"), muted: get("--muted"), faint: get("--faint"), line: get("--line"),
    plot: get("--plot"), accent: get("--accent"), axis: get("--axis") };
}

export class Board {
  constructor(container, emptyNote) {
    this.container = container;
    this.emptyNote = emptyNote;
    this.tiles = new Map();
    this.dirty = new Set();
    this.updates = new Set();  // changes elsewhere on the page, painted with the next frame
    this.frame = 0;
    this.waiting = 0;
    this.lastFrame = -Infinity;
    this.uses = new Map();  // channel id -> text naming what it drives
    this.colours = readColours();
    // The plots follow the system's light or dark scheme, as the rest of the page does.
    matchMedia("(prefers-color-scheme: light)").addEventListener("change", () => {
      this.colours = readColours();
      this.invalidateAll();
    });
    document.addEventListener("visibilitychange", () => { if (!document.hidden) this.invalidateAll(); });
    this.resizer = new ResizeObserver((entries) => {
      for (const entry of entries) {
        if (entry.target === this.container) { this.fitRows(); continue; }
        const tile = entry.target.tile;
        if (tile && this.size(tile)) this.mark(tile.info.id);
      }
    });
  }

  has(id) { return this.tiles.has(id); }

  // Rows tall enough to fill the board, set in whole pixels from here: with flexible
  // (1fr) rows the canvases stopped being redrawn in Chromium.
  fitRows() {
    const style = getComputedStyle(this.container);
    const gap = parseFloat(style.rowGap) || 0;
    const columns = style.gridTemplateColumns.split(" ").filter(Boolean).length;
    const height = rowHeight(this.container.clientHeight, this.tiles.size, columns, gap, MIN_ROW, MAX_ROW) + "px";
    if (this.container.style.gridAutoRows !== height) this.container.style.gridAutoRows = height;
  }

  add(info) {
    const existing = this.tiles.get(info.id);
    if (existing) {
      existing.info = info;
      existing.title.textContent = info.label;
      this.mark(info.id);
      return;
    }
    const element = document.createElement("figure");
    element.className = "tile";
    element.dataset.channel = info.id;
    const caption = document.createElement("figcaption");
    const title = document.createElement("span");
    title.className = "tile-label";
    title.textContent = info.label;
    const use = document.createElement("span");
    use.className = "tile-use";
    caption.append(title, use);
    // The value as text a reader can move to (the canvas draws it for the eye), and the
    // plot's description as the canvas' name.
    const now = document.createElement("p");
    now.className = "tile-now";
    now.tabIndex = 0;
    now.textContent = cardWords(info.label, info, NaN, "");
    const canvas = document.createElement("canvas");
    canvas.setAttribute("role", "img");
    canvas.setAttribute("aria-label", plotWords(info, [], WINDOW_SECONDS));
    element.append(caption, now, canvas);
    this.container.append(element);
    const tile = { info, element, title, use, now, canvas, history: new History(1024), width: 0, height: 0, ariaAt: 0 };
    canvas.tile = tile;
    this.tiles.set(info.id, tile);
    this.resizer.observe(canvas);
    this.emptyNote.hidden = true;
    if (this.tiles.size === 1) this.resizer.observe(this.container);
    this.fitRows();
    this.setUse(info.id, this.uses.get(info.id) || "");
    this.mark(info.id);
  }

  // t in seconds (the page's clock).
  reading(id, value, t) {
    const tile = this.tiles.get(id);
    if (!tile) return;
    tile.history.push(t, value);
    this.mark(id);
  }

  latest(id) {
    const tile = this.tiles.get(id);
    const last = tile && tile.history.latest();
    return last ? last.v : null;
  }

  // The range a mapping could start from: what the plot shows now.
  shownRange(id) {
    const tile = this.tiles.get(id);
    if (!tile) return null;
    const last = tile.history.latest();
    const [low, high] = last ? tile.history.extentSince(last.t - WINDOW_SECONDS) : [NaN, NaN];
    return plotRange(tile.info, low, high);
  }

  setUses(uses) {
    this.uses = uses;
    for (const id of this.tiles.keys()) this.setUse(id, uses.get(id) || "");
  }

  setUse(id, text) {
    const tile = this.tiles.get(id);
    if (!tile || tile.use.textContent === text) return;
    tile.use.textContent = text;
    tile.element.classList.toggle("in-use", text !== "");
    this.describe(tile);
  }

  // Each card's words at once, in board order: "CPU load: 42 %, drives pitch".
  allWords() {
    return [...this.tiles.values()].map((tile) => {
      const last = tile.history.latest();
      return cardWords(tile.info.label, tile.info, last ? last.v : NaN, tile.use.textContent);
    });
  }

  describe(tile) {
    const last = tile.history.latest();
    const words = cardWords(tile.info.label, tile.info, last ? last.v : NaN, tile.use.textContent);
    if (tile.now.textContent !== words) tile.now.textContent = words;
    const values = [];
    if (last) tile.history.forEachSince(last.t - WINDOW_SECONDS, (t, v) => values.push(v));
    tile.canvas.setAttribute("aria-label", plotWords(tile.info, values, WINDOW_SECONDS));
  }

  // The channels that drive a voice that sounds: their values are drawn in the accent colour.
  setDriving(ids) {
    for (const [id, tile] of this.tiles) {
      const driving = ids.has(id);
      if (tile.element.classList.contains("driving") === driving) continue;
      tile.element.classList.toggle("driving", driving);
      this.mark(id);
    }
  }

  mark(id) {
    this.dirty.add(id);
    this.schedule();
  }

  // Runs `update` at the start of the board's next frame: without a GPU each frame costs a
  // repaint and a copy of the whole window, so other changes ride on the cards' frames.
  withNextFrame(update) {
    this.updates.add(update);
    this.schedule();
  }

  schedule() {
    if (this.frame || this.waiting || document.hidden) return;
    const wait = this.lastFrame + FRAME_MS - performance.now();
    if (wait > 0) {
      this.waiting = setTimeout(() => {
        this.waiting = 0;
        if (!this.frame && !document.hidden) this.frame = requestAnimationFrame((t) => this.draw(t));
      }, wait);
    } else {
      this.frame = requestAnimationFrame((t) => this.draw(t));
    }
  }

  invalidateAll() {
    for (const id of this.tiles.keys()) this.mark(id);
  }

  size(tile) {
    const ratio = window.devicePixelRatio || 1;
    const width = Math.round(tile.canvas.clientWidth * ratio);
    const height = Math.round(tile.canvas.clientHeight * ratio);
    if (width === tile.width && height === tile.height) return false;
    tile.width = tile.canvas.width = width;
    tile.height = tile.canvas.height = height;
    return true;
  }

  draw() {
    // Before the frame is released, so that cards these updates mark are drawn in it too.
    const updates = [...this.updates];
    this.updates.clear();
    for (const update of updates) update();
    this.frame = 0;
    this.lastFrame = performance.now();
    if (document.hidden) return;  // redrawn in full when shown again
    const now = performance.now();
    for (const id of this.dirty) {
      const tile = this.tiles.get(id);
      if (tile) this.drawTile(tile, now);
    }
    this.dirty.clear();
  }

  drawTile(tile, now) {
    if (!tile.width) this.size(tile);
    const { canvas, history, info } = tile;
    // Drawn on the CPU: with software GL an accelerated canvas costs more, not less.
    const ctx = canvas.getContext("2d", { willReadFrequently: true });
    const w = tile.width;
    const h = tile.height;
    if (!w || !h) return;
    const ratio = window.devicePixelRatio || 1;
    ctx.clearRect(0, 0, w, h);
    const last = history.latest();
    if (now - tile.ariaAt > ARIA_EVERY_MS) {
      tile.ariaAt = now;
      this.describe(tile);
    }

    const { text, unit } = displayValue(info, last ? last.v : NaN);
    const colours = this.colours;
    ctx.fillStyle = tile.element.classList.contains("driving") ? colours.accent : colours.text;
    ctx.font = `600 ${Math.round(26 * ratio)}px system-ui, "DejaVu Sans", sans-serif`;
    ctx.textBaseline = "top";
    ctx.fillText(text, 0, 0);
    if (unit) {
      const shift = ctx.measureText(text).width + 6 * ratio;
      ctx.fillStyle = colours.muted;
      ctx.font = `${Math.round(14 * ratio)}px system-ui, "DejaVu Sans", sans-serif`;
      ctx.fillText(unit, shift, 9 * ratio);
    }

    const top = 36 * ratio;
    const plotH = h - top - 2 * ratio;
    if (plotH <= 4) return;
    const end = last ? last.t : 0;
    const since = end - WINDOW_SECONDS;
    const [low, high] = history.extentSince(since);
    const [lo, hi] = plotRange(info, low, high);
    ctx.font = `${Math.round(11 * ratio)}px system-ui, "DejaVu Sans", sans-serif`;
    const y = (v) => top + plotH - ((Math.min(Math.max(v, lo), hi) - lo) / (hi - lo)) * plotH;
    // The plot leaves room on its right for the range labels.
    const hiText = axisLabel(info, hi, lo, hi);
    const loText = axisLabel(info, lo, lo, hi);
    const labels = Math.max(ctx.measureText(hiText).width, ctx.measureText(loText).width) + 6 * ratio;
    const plotW = Math.max(10, w - labels);
    const x = (t) => ((t - since) / WINDOW_SECONDS) * plotW;

    ctx.strokeStyle = colours.line;
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(0, top + 0.5);
    ctx.lineTo(plotW, top + 0.5);
    ctx.moveTo(0, top + plotH + 0.5);
    ctx.lineTo(plotW, top + plotH + 0.5);
    ctx.stroke();
    ctx.fillStyle = colours.axis;
    ctx.font = `${Math.round(11 * ratio)}px system-ui, "DejaVu Sans", sans-serif`;
    ctx.textAlign = "right";
    ctx.textBaseline = "top";
    ctx.fillText(hiText, w, top + 2 * ratio);
    ctx.textBaseline = "bottom";
    ctx.fillText(loText, w, top + plotH - 1 * ratio);
    ctx.textAlign = "left";

    if (last) {
      ctx.strokeStyle = tile.element.classList.contains("in-use") ? colours.accent : colours.plot;
      ctx.lineWidth = 1.5 * ratio;
      ctx.lineJoin = "round";
      ctx.beginPath();
      let first = true;
      history.forEachSince(since, (t, v) => {
        if (first) { ctx.moveTo(x(t), y(v)); first = false; } else ctx.lineTo(x(t), y(v));
      });
      if (history.length === 1) ctx.lineTo(plotW, y(last.v));
      ctx.stroke();
    }
  }
}
