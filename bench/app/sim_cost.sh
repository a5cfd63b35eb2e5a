#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The app's CPU and memory while streaming every channel and motion, on the
# simulated laptop (see scripts/simulate.sh). Prints figures; asserts nothing.
#   bench/app/sim_cost.sh [--seconds N] [--warmup N]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
./scripts/install-deps.sh test
cmake --preset default >/dev/null
cmake --build --preset default -j4 --target tonavirk tonavirk-motion sim_sigmask_guard >/dev/null
exec tests/sim/run.sh "$root/bench/app/sim_cost.py" "$root/build/default/bin" "$@"
