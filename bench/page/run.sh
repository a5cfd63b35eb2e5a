#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The instrument page's cost against the table page it replaced: CPU of the web
# process and of the app while every channel streams, printed side by side.
# Runs the real app under Xvfb (software rendering, as on machines without a GPU)
# and saves screenshots of the live page to build/page-live.png and build/page-small.png.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
./scripts/install-deps.sh bench

cmake --preset default >/dev/null
cmake --build --preset default -j 4 --target tonavirk >/dev/null
export PYTHONPATH=$root/tests/support/python${PYTHONPATH:+:$PYTHONPATH}
exec "$root/tests/support/with-xvfb" -s "-screen 0 1600x1000x24" dbus-run-session -- \
  python3 "$root/bench/page/page_bench.py" "$root/build/default/bin/tonavirk" "$root/build/default/bin/web" \
  "$root/bench/page/table" "$root/bench/page/feed.js" "$root/build" 2> >(grep -v -e ALSA -e "AL lib" -e dbus-daemon -e SpiRegistry >&2)
