#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages one use of the tree needs:
#   install-deps.sh run     building the app and running it (headless runs included)
#   install-deps.sh test    that, plus what the tests, the sanitizer runs and the fuzzer need
#   install-deps.sh bench   that, plus the peers the benchmarks measure against
#   install-deps.sh sim     that of run, plus the simulated laptop (scripts/simulate.sh)
#   install-deps.sh         everything
# Idempotent: does nothing (and says nothing) when all are present.
set -euo pipefail

mode="${1:-all}"

run=(
  build-essential cmake pkg-config ninja-build
  libgtk-4-dev libadwaita-1-dev libwebkitgtk-6.0-dev libglib2.0-dev libx11-dev libxss-dev
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus dbus-x11 openbox xdotool imagemagick x11-utils
  librsvg2-bin pkexec polkitd liblo-dev librtmidi-dev libjack-jackd2-dev libpipewire-0.3-dev
  libwayland-dev wayland-protocols plasma-wayland-protocols
)
test=(
  clang libclang-rt-14-dev clang-format clang-tidy
  python3 nodejs python3-gi gir1.2-webkit-6.0 at-spi2-core gir1.2-atspi-2.0
  umockdev libumockdev-dev gir1.2-umockdev-1.0 python3-dbusmock libxres1 locales udev
  desktop-file-utils appstream lintian devscripts
  jackd2 pipewire-bin pipewire-jack pipewire pipewire-pulse wireplumber pulseaudio-utils
  weston sway wtype grim xwayland
  shellcheck flake8
)
# npm installs the JavaScript linter; a Node.js from elsewhere brings its own.
if ! command -v npm >/dev/null; then test+=(npm); fi
sim=(
  python3 python3-gi umockdev gir1.2-umockdev-1.0 python3-dbusmock libxres1
)
bench=(
  python3 python3-psutil nginx-light wrk curl
  jackd2 pipewire pipewire-pulse wireplumber pulseaudio-utils
)

case "$mode" in
  run) packages=("${run[@]}") ;;
  test) packages=("${run[@]}" "${test[@]}") ;;
  bench) packages=("${run[@]}" "${bench[@]}") ;;
  sim) packages=("${run[@]}" "${sim[@]}") ;;
  all) packages=("${run[@]}" "${test[@]}" "${bench[@]}") ;;
  *) echo "usage: $0 [run|test|bench|sim]" >&2; exit 2 ;;
esac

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
# A new machine often runs its automatic updates first: wait for their lock (up to
# 15 minutes, apt says what it waits for) rather than fail at once.
lock=(-o DPkg::Lock::Timeout=900)
$sudo apt-get "${lock[@]}" update
$sudo apt-get "${lock[@]}" install -y --no-install-recommends "${missing[@]}"
