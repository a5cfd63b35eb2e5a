#!/usr/bin/env bash
# Builds and runs every test from a fresh clone: sanitizer runs first, the full
# suite last so that ctest's summary closes the output.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
jobs=$(nproc)

# CI machines are thrown away: there the package is installed, run and removed for real.
if [ "${CI:-}" = "true" ]; then export TONAVIRK_PACKAGE_TEST=1; fi

# Races live in the bridge and the poller: run those under ThreadSanitizer.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -L tsan -j "$jobs"

if [ -x scripts/fuzz.sh ]; then
  ./scripts/fuzz.sh 60
fi

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"
