#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the fuzz preset and runs each fuzzer (HTTP requests, motion stream lines, HID report
# descriptors, the bus stream BlueZ signals arrive on) for N seconds (default 60) on a copy of
# its seed corpus, as many at once as there are cores. Quiet on success; exits non-zero
# only when a fuzzer finds a crash (the input is kept under build/fuzz/artifacts/).
# TONAVIRK_WERROR=ON (as test.sh runs it) makes compiler warnings errors.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh test
seconds="${1:-60}"
jobs=$(nproc)

cmake --preset fuzz -DTONAVIRK_WERROR="${TONAVIRK_WERROR:-OFF}" >/dev/null
cmake --build --preset fuzz -j "$jobs" --target request_fuzzer motion_line_fuzzer hid_descriptor_fuzzer dbus_wire_fuzzer >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p build/fuzz/artifacts

# fuzzer, seed corpus, longest input
run() {
  local fuzzer=$1 corpus=$2 max_len=$3
  cp -r "$corpus" "$work/$fuzzer-corpus"
  local status=0
  build/fuzz/bin/"$fuzzer" "$work/$fuzzer-corpus" \
    -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix=build/fuzz/artifacts/ -print_final_stats=1 \
    >"$work/$fuzzer.log" 2>&1 || status=$?
  echo "$status" >"$work/$fuzzer.status"
}

# Each fuzzer is one process on one core: as many run at once as there are cores.
fuzzers=(
  "request_fuzzer tests/fuzz/corpus 4096"
  # Long enough for lines past the stream's pending-line cap.
  "motion_line_fuzzer tests/fuzz/motion_corpus 16384"
  # Report descriptors and HID_ID text, as the lid sensor's discovery reads them.
  "hid_descriptor_fuzzer $(mktemp -d -p "$work") 4096"
  # Bus messages back to back, as the Bluetooth source's listening connection reads them.
  "dbus_wire_fuzzer tests/fuzz/dbus_corpus 65536"
)
running=0
for entry in "${fuzzers[@]}"; do
  # shellcheck disable=SC2086 # the entry is three words
  run $entry &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
for entry in "${fuzzers[@]}"; do
  fuzzer=${entry%% *}
  status=$(cat "$work/$fuzzer.status")
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$work/$fuzzer.log"
    echo "fuzz: $fuzzer failed (exit $status); inputs in build/fuzz/artifacts/" >&2
    failed=$status
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$fuzzer.log")
  echo "fuzz: $fuzzer ran ${runs:-?} inputs in ${seconds}s without a crash"
done
exit "$failed"
