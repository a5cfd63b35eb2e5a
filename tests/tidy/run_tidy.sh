#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs clang-tidy (the checks of .clang-tidy) over the production sources of a build's
# compile_commands.json, in parallel. Prints every finding; exits non-zero when there is any.
#   run_tidy.sh SOURCE_DIR BUILD_DIR [JOBS]
set -eu
root=$1
build=$2
jobs=${3:-$(nproc)}
tool=${RUN_CLANG_TIDY:-run-clang-tidy}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "$build/compile_commands.json is missing: configure the build first" >&2
  exit 1
fi
# Tests, benchmarks and fuzzers are not checked; the build folder's generated files neither.
exec "$tool" -quiet -j "$jobs" -p "$build" \
  "^$root/(app|base|bridge|linux|motion|motion-tool|output|readers|server)/"
