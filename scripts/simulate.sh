#!/usr/bin/env bash
# Runs the real app on a simulated laptop: umockdev fakes the battery and adapter, the
# chip temperatures, the light sensor, the lid sensor, the accelerometers and gyroscope,
# Wi-Fi and the CPU load; python3-dbusmock fakes BlueZ and polkit on a private system bus.
# The values move over time (scripts/simulate.py). With a display it opens the window;
# without one it runs under Xvfb and saves a screenshot every few seconds.
#
#   scripts/simulate.sh [--duration SECONDS] [--every SECONDS]
#
# --duration: stop after that long (default: until the window closes; 30 s headless).
# --every: seconds between screenshots when headless (default 5); they go to
# build/simulate-N.png and their paths are printed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

duration="" every=5
while [ $# -gt 0 ]; do
  case $1 in
    --duration) duration=$2; shift 2 ;;
    --every) every=$2; shift 2 ;;
    *) echo "usage: $0 [--duration SECONDS] [--every SECONDS]" >&2; exit 2 ;;
  esac
done

app=$root/build/default/bin/tonavirk
if [ ! -x "$app" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default -j4 --target tonavirk tonavirk-motion
fi

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec umockdev-wrapper /usr/bin/python3 scripts/simulate.py --app "$app" --duration "${duration:-0}"
fi

# Headless: a throw-away home, a session bus and an X server of our own.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config XDG_STATE_HOME=$tmp/state
export XDG_CACHE_HOME=$tmp/cache XDG_DATA_HOME=$tmp/data XDG_RUNTIME_DIR=$tmp/runtime
export GTK_A11Y=none
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
rm -f "$root"/build/simulate-*.png
xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  umockdev-wrapper /usr/bin/python3 scripts/simulate.py --app "$app" --duration "${duration:-30}" \
  --every "$every" --shots "$root/build/simulate"
