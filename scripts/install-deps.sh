#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: does nothing (and says nothing) when all are present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  libgtk-4-dev libwebkitgtk-6.0-dev libglib2.0-dev libx11-dev libxss-dev
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  xvfb xauth dbus dbus-x11 openbox xdotool imagemagick x11-utils
  python3 python3-psutil nginx-light wrk curl
  nodejs python3-gi gir1.2-webkit-6.0
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
