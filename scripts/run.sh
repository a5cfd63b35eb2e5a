#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds the app and runs it. On a desktop it simply opens
# the window. Without a display it runs the app under Xvfb, waits until the page
# shows live readings, saves a screenshot of the window to build/screenshot.png and
# quits the app.
#   run.sh [--scheme light|dark] [--size WIDTHxHEIGHT] [--click X,Y]... [--press KEYS]... [--shot FILE]
# --scheme forces the window's and the page's colour scheme (also on a desktop). The
# others are for the run without a display: the window's size (default 1280x860), clicks
# (at window coordinates) and keys (xdotool's names, e.g. ctrl+question) given to the
# window in order once the page is live, and where the screenshot goes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# The page marks itself live (html[data-live="1"]) while readings arrive, and only
# then paints its 16 px live dot in this colour, which it uses for nothing else.
live_colour="#19c37d"
live_pixels=120

usage() {
  echo "usage: $0 [--scheme light|dark] [--size WIDTHxHEIGHT] [--click X,Y]... [--press KEYS]... [--shot FILE]" >&2
  exit 2
}

headless() {
  local app=$1 shot=$2
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config XDG_STATE_HOME=$tmp/state
  export XDG_CACHE_HOME=$tmp/cache XDG_DATA_HOME=$tmp/data
  export GTK_A11Y=none  # no screen reader under Xvfb
  mkdir -p "$HOME"
  if [ -n "${RUN_SIZE:-}" ]; then
    # The app opens at the size it remembers.
    mkdir -p "$XDG_STATE_HOME/tonavirk"
    printf '[Main]\nwidth=%s\nheight=%s\nmaximized=false\n' "${RUN_SIZE%x*}" "${RUN_SIZE#*x}" \
      >"$XDG_STATE_HOME/tonavirk/windows"
  fi

  "$app" >"$tmp/app.log" 2>&1 &
  local pid=$! live=0
  for _ in $(seq 60); do
    sleep 0.5
    kill -0 "$pid" 2>/dev/null || break
    import -window root "$tmp/shot.png" 2>/dev/null || continue
    local pixels
    pixels=$(convert "$tmp/shot.png" -fill black +opaque "$live_colour" -fill white -opaque "$live_colour" \
               -format '%[fx:int(mean*w*h)]' info: 2>/dev/null || echo 0)
    if [ "${pixels:-0}" -ge "$live_pixels" ]; then live=1; break; fi
  done

  local window
  window=$(xdotool search --onlyvisible --name '^Tonavirk$' 2>/dev/null | head -n 1 || true)
  if [ -n "$window" ] && [ "$live" -eq 1 ]; then
    local action xy
    while IFS= read -r action; do
      case $action in
        click:*)
          xy=${action#click:}
          xdotool mousemove --window "$window" "${xy%,*}" "${xy#*,}" click 1 ;;
        press:*)
          # shellcheck disable=SC2086  # several keys are several words
          xdotool key --window "$window" ${action#press:} ;;
        *) continue ;;
      esac
      sleep 1
    done <<<"${RUN_ACTIONS:-}"
    # The window alone (any dialog of it opens over it), not the whole screen.
    # shellcheck disable=SC2034  # eval sets all of them; the screen is not needed
    local X Y WIDTH HEIGHT SCREEN
    eval "$(xdotool getwindowgeometry --shell "$window")"
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$tmp/shot.png" 2>/dev/null || true
  fi
  [ -f "$tmp/shot.png" ] && cp "$tmp/shot.png" "$shot"

  # Quit as a user would (Ctrl+Q), so the app shuts down cleanly.
  if [ -n "$window" ]; then xdotool key --window "$window" ctrl+q 2>/dev/null || true; fi
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
  if kill -0 "$pid" 2>/dev/null; then kill "$pid"; fi
  local status=0
  wait "$pid" || status=$?

  if [ ! -f "$shot" ]; then
    echo "No screenshot could be taken; the app's output:" >&2
    cat "$tmp/app.log" >&2
    return 1
  fi
  echo "Screenshot: $shot"
  if [ "$live" -ne 1 ]; then
    echo "The page showed no live readings within 30 seconds." >&2
    return 1
  fi
  if [ "$status" -ne 0 ]; then
    echo "The app ended with status $status." >&2
    return 1
  fi
}

if [ "${1:-}" = "--under-xvfb" ]; then
  headless "$2" "$3"
  exit
fi

shot=$root/build/screenshot.png
actions=()
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --scheme)
      case $2 in light | dark) export ADW_DEBUG_COLOR_SCHEME=prefer-$2 ;; *) usage ;; esac ;;
    --size)
      [[ $2 =~ ^[1-9][0-9]{2,3}x[1-9][0-9]{2,3}$ ]] || usage
      export RUN_SIZE=$2 ;;
    --click)
      [[ $2 =~ ^[0-9]+,[0-9]+$ ]] || usage
      actions+=("click:$2") ;;
    --press)
      [[ $2 =~ ^[A-Za-z0-9_+\ ]+$ ]] || usage
      actions+=("press:$2") ;;
    --shot) shot=$(realpath -m "$2") ;;
    *) usage ;;
  esac
  shift 2
done

./scripts/install-deps.sh run
cmake --preset default -DTONAVIRK_WERROR=OFF >/dev/null
cmake --build --preset default -j "$(nproc)" --target tonavirk
app=$root/build/default/bin/tonavirk

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$app"
fi

rm -f "$shot"
mkdir -p "$(dirname "$shot")"
RUN_ACTIONS=$(printf '%s\n' "${actions[@]}")
export RUN_ACTIONS
exec xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- "$0" --under-xvfb "$app" "$shot"
