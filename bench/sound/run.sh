#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Gesture to sound with the native engine beside OSC, MIDI and the page's tick, and the
# engine's processor time per built-in preset, on a PipeWire of its own (null sink).
#   bench/sound/run.sh [GESTURES] [SECONDS_PER_PRESET]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
./scripts/install-deps.sh bench
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target native_sound_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The built-in presets' voices, as the page has them.
node --input-type=module -e "
import { BUILT_IN } from '$root/web/lib/presets.js';
import { soundPreset } from '$root/web/lib/sends.js';
console.log(JSON.stringify(BUILT_IN.map((p) => ({ name: p.name, voices: soundPreset(p).voices }))));
" >"$work/presets.json"
exec tests/support/with-pipewire build/default/bin/native_sound_bench "${1:-200}" "$work/presets.json" "${2:-10}"
