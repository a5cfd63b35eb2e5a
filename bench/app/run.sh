#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Whole-app benchmarks: launch to first readings against a bare web view, emit to
# page latency, and the CPU time and memory of the app and of WebKit's processes
# while streaming, beside an idle app and a bare web view. Builds what it needs
# (default preset) and prints every figure; asserts nothing.
# Usage: bench/app/run.sh [appbench.py options], e.g.
#   bench/app/run.sh --only cost --seconds 60 --before /path/to/an/older/tonavirk
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
./scripts/install-deps.sh bench
cmake --preset default >/dev/null
cmake --build --preset default -j4 --target tonavirk tonavirk-appbench bare_view tonavirk-serve >/dev/null
export PYTHONPATH=$root/tests/support/python${PYTHONPATH:+:$PYTHONPATH}
exec python3 bench/app/appbench.py --bin-dir build/default/bin "$@"
