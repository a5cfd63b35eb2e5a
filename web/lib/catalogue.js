// SPDX-License-Identifier: GPL-3.0-or-later
// Every channel the app can offer, as the build writes it beside this module
// (catalogue.json, from the app's own catalogue): how to name a channel this machine
// lacks, and which channels motion brings. Until it is loaded a channel is named by its id.

const byId = new Map();

export function useCatalogue(channels) {
  byId.clear();
  for (const c of Array.isArray(channels) ? channels : []) {
    if (c && typeof c.id === "string") byId.set(c.id, c);
  }
}

// Loads catalogue.json; a page served without it keeps naming channels by their ids.
export async function loadCatalogue(url = new URL("./catalogue.json", import.meta.url)) {
  try {
    const response = await fetch(url);
    if (response.ok) useCatalogue(await response.json());
  } catch {
    // nothing to name them with
  }
}

// The catalogue's descriptor of `id` ({ id, label, kind, unit, range, reader, ... }), or null.
export function catalogued(id) {
  return byId.get(id) || null;
}

export function isMotionChannel(id) {
  return catalogued(id)?.reader === "motion";
}
