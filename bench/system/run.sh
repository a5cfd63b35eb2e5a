#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the system reader benchmark and prints one tick against psutil, side by side.
set -euo pipefail
cd "$(dirname "$0")/../.."
./scripts/install-deps.sh bench

build=build/bench-system
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTONAVIRK_BUILD_APP=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target system_bench >/dev/null
"$build/bin/system_bench" --benchmark_min_time=1 "$@"
