#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The one-hour soak: the app on the simulated laptop for 60 minutes, motion switched on
# and off every 6 seconds, the page reloaded every 2 minutes, resources sampled every
# minute; prints the table and each series' slope per hour. Builds what it needs (default
# preset). Runs as root for the motion tool (a private mount namespace; see tests/sim).
# Usage: bench/soak/run.sh [soak.py options], e.g. --duration 600 --interval 30
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
./scripts/install-deps.sh test
cmake --preset default >/dev/null
cmake --build --preset default -j4 --target tonavirk tonavirk-motion sim_sigmask_guard >/dev/null
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
tests/sim/run.sh tests/sim/soak.py build/default/bin --duration 3600 --interval 60 \
  --motion-period 6 --reload-period 120 --warmup 120 "$@" || status=$?
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
