#!/usr/bin/env bash
# Builds the fuzz preset and runs the request fuzzer for N seconds (default 60) on a
# copy of the seed corpus. Quiet on success; exits non-zero only when the fuzzer
# finds a crash (the input is kept under build/fuzz/artifacts/).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
jobs=$(nproc)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target request_fuzzer >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r tests/fuzz/corpus "$work/corpus"
mkdir -p build/fuzz/artifacts

status=0
build/fuzz/bin/request_fuzzer "$work/corpus" \
  -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix=build/fuzz/artifacts/ -print_final_stats=1 \
  >"$work/log" 2>&1 || status=$?

if [ "$status" -ne 0 ]; then
  tail -n 60 "$work/log"
  echo "fuzz: request_fuzzer failed (exit $status); inputs in build/fuzz/artifacts/" >&2
  exit "$status"
fi
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
echo "fuzz: request_fuzzer ran ${runs:-?} inputs in ${seconds}s without a crash"
