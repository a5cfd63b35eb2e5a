#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the real app on a simulated laptop: umockdev fakes the battery and adapter, the
# chip temperatures, the thermal zone, the light sensor, the lid sensor, the accelerometers
# and gyroscope, Wi-Fi and the CPU load; python3-dbusmock fakes BlueZ and polkit on a
# private system bus. The values move over time (the module tonavirk_testbed.laptop in
# tests/support/python, run by scripts/simulate.py). With a display it opens the window;
# without one it runs under Xvfb and saves a screenshot every few seconds.
#
#   scripts/simulate.sh [--duration SECONDS] [--every SECONDS] [--motion-at SECONDS]
#
# --duration: stop after that long (default: until the window closes; 30 s headless).
# --every: seconds between screenshots when headless (default 5), saved as
#   build/simulate-N.png; their paths are printed.
# --motion-at: headless, switch motion on (the page's M key) after that many seconds (default 3;
#   0: never). As root the run has a mount namespace of its own, so pkexec (asking the
#   mock polkit, which allows everything) can start the motion tool on the fake sensors.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

duration="" every=5 motion_at=3
while [ $# -gt 0 ]; do
  case $1 in
    --duration) duration=$2; shift 2 ;;
    --every) every=$2; shift 2 ;;
    --motion-at) motion_at=$2; shift 2 ;;
    *) echo "usage: $0 [--duration SECONDS] [--every SECONDS] [--motion-at SECONDS]" >&2; exit 2 ;;
  esac
done

./scripts/install-deps.sh sim
app=$root/build/default/bin/tonavirk
guard=$root/build/default/tests/sim/libsim_sigmask_guard.so
if [ ! -x "$app" ] || [ ! -x "$root/build/default/bin/tonavirk-motion" ] || [ ! -f "$guard" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default -j4 --target tonavirk tonavirk-motion sim_sigmask_guard
fi

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  # Removed from out here: inside the namespace, part of it is /dev bound in.
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  export SIMULATE_WORK=$tmp
  # The simulated laptop is the tests' Python package tonavirk_testbed.
  export PYTHONPATH=$root/tests/support/python${PYTHONPATH:+:$PYTHONPATH}
  export MESA_SHADER_CACHE_DISABLE=true
  # As in tests/sim/run.sh: the guard keeps umockdev 0.17's preload from handing the app's
  # main thread another thread's signal mask, which hangs it.
  driver=(env LD_PRELOAD="$guard" umockdev-wrapper /usr/bin/python3 "$root/scripts/simulate.py" --app "$app")
  isolate=()
  if [ "$(id -u)" -eq 0 ] && unshare -m --propagation private true 2>/dev/null; then
    isolate=(unshare -m --propagation private)
    driver+=(--private-mounts)
  fi
  "${isolate[@]}" "${driver[@]}" --duration "${duration:-0}"
  exit
fi

# Headless: the simulated-laptop tests' rig gives it a throw-away home, a session bus, an X
# server and, as root, a mount namespace of its own.
rm -f "$root"/build/simulate-*.png
exec "$root/tests/sim/run.sh" "$root/scripts/simulate.py" --app "$app" --duration "${duration:-30}" \
  --every "$every" --motion-at "$motion_at" --shots "$root/build/simulate"
