#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Bluetooth flood: builds bluetooth_bench and runs it; with --before REV it also builds
# the same bench of an older commit, in a temporary worktree, and measures that build's
# source beside today's against the same flood.
#
#   bench/bluetooth/run.sh [--before REV] [SECONDS]
#
# 4dab742 is the last commit whose source took one GDBus message and thread hop per
# advertisement (the batched reading came with the next one).
set -euo pipefail
cd "$(dirname "$0")/../.."
./scripts/install-deps.sh bench

before=""
args=()
while (($#)); do
  case "$1" in
    --before) before=${2:?--before takes a commit}; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done

configure() {  # source folder, build folder
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DTONAVIRK_BUILD_APP=OFF -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$2" -j "$(nproc)" --target bluetooth_bench >/dev/null
}

build=build/bench-bluetooth
configure . "$build"
if [[ -n $before ]]; then
  tree=$(mktemp -d "${TMPDIR:-/tmp}/tonavirk-before.XXXXXX")
  trap 'git worktree remove --force "$tree"' EXIT
  git worktree add --detach "$tree" "$before" >/dev/null
  configure "$tree" "$tree/build"
  args+=(--before "$tree/build/bin/bluetooth_bench")
fi
"$build/bin/bluetooth_bench" "${args[@]}"
