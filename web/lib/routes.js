// SPDX-License-Identifier: GPL-3.0-or-later
// The preset's mappings as the app sends them on over OSC (a "routes" message): each voice
// parameter driven by a channel's value, scaled from its input range to 0..1 through its
// curve, goes to /tonavirk/voice<N>/<param> at the target. The app takes targets on this
// computer, or the ones its user gave with --osc.

import { PARAM_NAMES } from "./mapping.js";

export const MAX_ROUTES = 64;

export function routesFor(preset, target) {
  const osc = typeof target === "string" ? target.trim() : "";
  if (!preset || !Array.isArray(preset.voices) || osc === "") return [];
  const routes = [];
  preset.voices.forEach((voice, index) => {
    for (const name of PARAM_NAMES) {
      const param = voice.params && voice.params[name];
      // A rate of change is the page's own reckoning: only values go on.
      if (!param || !param.channel || param.source !== "value") continue;
      routes.push({
        channel: param.channel,
        in: param.in,
        curve: param.curve,
        osc,
        address: `/tonavirk/voice${index + 1}/${name}`,
      });
    }
  });
  return routes.slice(0, MAX_ROUTES);
}

// The message itself: the routes travel as JSON text.
export function routesMessage(preset, target) {
  return { type: "routes", routes: JSON.stringify(routesFor(preset, target)) };
}
