#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds and runs every test from a fresh clone: sanitizer runs first, the full
# suite last so that ctest's summary closes the output.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh test
# The npm packages the tests use, as their lock file pins them (from the local cache when it
# has them). npm comes with the machine's Node.js; Debian's own npm would replace that Node.js.
if command -v npm >/dev/null; then
  npm ci --prefix tests/a11y --prefer-offline --no-audit --no-fund >/dev/null
fi
jobs=$(nproc)
# Warnings are errors here (and so in CI), never in the builds of run.sh and package.sh.

# CI machines are thrown away: there the package is installed, run and removed for real.
if [ "${CI:-}" = "true" ]; then export TONAVIRK_PACKAGE_TEST=1; fi

# Line tables are all a sanitizer's report needs, and full debug info made these builds a
# seventh slower.
lines_only=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)

# Races live in the threaded code: the tests labelled tsan run under ThreadSanitizer.
cmake --preset tsan -DTONAVIRK_WERROR=ON "${lines_only[@]}" >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -L tsan -j "$jobs"

TONAVIRK_WERROR=ON ./scripts/fuzz.sh 30

# Memory errors and undefined behaviour: the unit and integration suite under
# AddressSanitizer + UBSan. The end-to-end runs stay in the default build.
cmake --preset asan -DTONAVIRK_WERROR=ON "${lines_only[@]}" >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -LE e2e -j "$jobs"

cmake --preset default -DTONAVIRK_WERROR=ON >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"
