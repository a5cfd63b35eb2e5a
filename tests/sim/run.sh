#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs one simulated-laptop test script the way scripts/simulate.sh runs the app:
# a private mount namespace when root (so pkexec's motion tool sees the fake
# sensors), Xvfb, a session bus of its own and umockdev-wrapper.
#   tests/sim/run.sh SCRIPT ARGS...
# SIM_SIGMASK_GUARD names the built sigmask_guard.c (default: the default preset's).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
guard=${SIM_SIGMASK_GUARD:-$root/build/default/tests/sim/libsim_sigmask_guard.so}
[ -f "$guard" ] || { echo "run.sh: no $guard; build the target sim_sigmask_guard" >&2; exit 1; }
script=$1
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export SIMULATE_WORK=$tmp
# The scripts import the simulated laptop and the shared helpers (tonavirk_testbed).
export PYTHONPATH=$root/tests/support/python${PYTHONPATH:+:$PYTHONPATH}
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config XDG_STATE_HOME=$tmp/state
export XDG_CACHE_HOME=$tmp/cache XDG_DATA_HOME=$tmp/data XDG_RUNTIME_DIR=$tmp/runtime
export GTK_A11Y=none NO_AT_BRIDGE=1
# umockdev 0.17's preload can leave one thread with another thread's signal mask, which
# hangs the app's main thread in JavaScriptCore's collector: the guard (sigmask_guard.c)
# keeps each thread's own. Mesa's shader cache stays off: every run's home is thrown away.
export MESA_SHADER_CACHE_DISABLE=true
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

isolate=()
if [ "$(id -u)" -eq 0 ] && unshare -m --propagation private true 2>/dev/null; then
  isolate=(unshare -m --propagation private)
  export SIM_PRIVATE_MOUNTS=1
fi
"${isolate[@]}" "$root/tests/support/with-xvfb" -s "-screen 0 1600x1000x24 ${SIM_XVFB_ARGS:-}" dbus-run-session -- \
  env LD_PRELOAD="$guard" umockdev-wrapper /usr/bin/python3 "$script" "$@"
