#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Serves the same page files with tonavirk-serve, nginx (one worker, keep-alive off)
# and python3 -m http.server, all on 127.0.0.1 only, drives each with wrk sending
# "Connection: close", and prints requests/s, p99 latency and the ratios. Then large
# files (1 MB, 40 MB at 1, 16 and 128 connections), peak resident memory, and a page
# file's p99 while big downloads run, each against nginx (sendfile on).
# The servers take turns for several rounds and the median round counts, so that
# load from elsewhere on the machine hits all three alike. Asserts nothing.
# Usage: bench/server/run.sh [seconds per run, default 4] [rounds, default 3]
# TONAVIRK_SERVE may name the tonavirk-serve binary (default: build/default/bin).
# Each server's port, process and figures are read by name (${!var}, declare):
# shellcheck disable=SC2034,SC2154
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/scripts/install-deps.sh" bench
seconds="${1:-4}"
rounds="${2:-3}"
# Four client threads: with two, wrk itself was the limit (the server idled at about 80 %
# of its core), which pulls every ratio towards 1.
threads=4
connections=16

serve="${TONAVIRK_SERVE:-$root/build/default/bin/tonavirk-serve}"
if [ ! -x "$serve" ]; then
  (cd "$root" && cmake --preset default >/dev/null && cmake --build --preset default --target tonavirk-serve >/dev/null)
fi
for tool in wrk nginx python3 curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh bench installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Typical page files: a page, a 30 KB script, a 200 KB font, a sound.
site="$work/site"
mkdir -p "$site"
{ echo '<!doctype html><html><head><meta charset="utf-8"><title>bench</title>'
  echo '<script src="app.js"></script></head><body>'
  for i in $(seq 1 100); do echo "<div class=\"row\" id=\"r$i\">row $i</div>"; done
  echo '</body></html>'; } > "$site/index.html"
python3 - "$site" <<'PY'
import os, sys
site = sys.argv[1]
with open(os.path.join(site, "app.js"), "w") as f:
    line = "export function f%d(x) { return x * %d + Math.sin(x); }\n"
    i = 0
    while f.tell() < 30 * 1024:
        f.write(line % (i, i)); i += 1
with open(os.path.join(site, "font.woff2"), "wb") as f:
    f.write(os.urandom(200 * 1024))
with open(os.path.join(site, "sound.wav"), "wb") as f:
    f.write(b"RIFF" + os.urandom(96 * 1024))
for name, size in (("1m.bin", 1 << 20), ("40m.bin", 40 << 20)):
    with open(os.path.join(site, name), "wb") as f:
        f.write(os.urandom(size))
PY

# One result line per run, for every script.
cat > "$work/one.lua" <<'LUA'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %.1f %.3f %d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(99) / 1000,
    e.connect + e.read + e.write + e.timeout + e.status))
end
LUA

# The page's files in turn.
{
  cat <<'LUA'
local paths = {"/index.html", "/app.js", "/font.woff2", "/sound.wav"}
local i = 0
request = function()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end
LUA
  cat "$work/one.lua"
} > "$work/mix.lua"

free_port() {
  PYTHONPATH="$root/tests/support/python" python3 -c 'from tonavirk_testbed.session import free_port; print(free_port())'
}

wait_for() {  # port
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/index.html" && return 0
    sleep 0.05
  done
  echo "server on port $1 did not come up" >&2
  return 1
}

check_files() {  # port name
  for f in index.html app.js font.woff2 sound.wav 1m.bin 40m.bin; do
    if ! curl -s "http://127.0.0.1:$1/$f" | cmp -s - "$site/$f"; then
      echo "$2 served $f wrongly" >&2
      return 1
    fi
  done
}

measure() {  # port
  timeout $((seconds + 30)) wrk -t"$threads" -c"$connections" -d"${seconds}s" --timeout 5s \
    -H "Connection: close" -s "$work/mix.lua" "http://127.0.0.1:$1/" | sed -n 's/^RESULT //p'
}

# one path: port path connections [wrk threads]
measure_one() {
  local threads=${4:-4}
  [ "$3" -lt "$threads" ] && threads=$3
  timeout $((seconds + 60)) wrk -t"$threads" -c"$3" -d"${seconds}s" --timeout 20s \
    -H "Connection: close" -s "$work/one.lua" "http://127.0.0.1:$1$2" | sed -n 's/^RESULT //p'
}

limit=$((4 * rounds * (seconds + 5) + 12 * rounds * (seconds + 5) + 4 * rounds * (seconds + 8) + 300))  # every server dies on its own even if this script is killed

# Ours.
port=$(free_port)
timeout "$limit" "$serve" "$site" "$port" >/dev/null &
pids+=($!)
ours_timeout=$!
wait_for "$port"; check_files "$port" tonavirk
ours_port=$port
ours_pid=$(pgrep -P "$ours_timeout" | head -1)  # the server runs under timeout

# nginx: one worker, no keep-alive, no logging. Debian's shipped configuration turns
# sendfile on (zero copy from the page cache); nginx's built-in default is off, which
# copies through user space as we do. Both are measured; the first is the peer.
start_nginx() {  # name sendfile
  local dir="$work/$1" port
  port=$(free_port)
  mkdir -p "$dir/tmp"
  cat > "$dir/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  sendfile $2;
  tcp_nopush on;
  types { text/html html; text/javascript js; font/woff2 woff2; audio/wav wav; }
  default_type application/octet-stream;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $site;
  }
}
CONF
  timeout "$limit" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  pids+=($!)
  wait_for "$port"; check_files "$port" "$1"
  declare -g "${1}_port=$port" "${1}_master=$!"
}
start_nginx nginx on
start_nginx nginxcopy off

# python3 -m http.server (threading), its request log discarded.
port=$(free_port)
timeout "$limit" python3 -m http.server --bind 127.0.0.1 --directory "$site" "$port" >/dev/null 2>&1 &
pids+=($!)
wait_for "$port"; check_files "$port" python
python_port=$port
python_pid=$(pgrep -P "${pids[-1]}" | head -1)
nginx_pid=$(pgrep -P "$(pgrep -P "$nginx_master" | head -1)" | head -1)  # timeout > master > worker
nginxcopy_pid=$(pgrep -P "$(pgrep -P "$nginxcopy_master" | head -1)" | head -1)

# CPU time (utime + stime) of a process, in clock ticks.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
hz=$(getconf CLK_TCK)

for round in $(seq 1 "$rounds"); do
  for name in ours nginx nginxcopy python; do
    port_var="${name}_port"; pid_var="${name}_pid"
    before=$(ticks "${!pid_var}")
    result=$(measure "${!port_var}")
    # The serving process's share of one core over the run: near 100 % means the server
    # is the limit, well below it means the client is.
    core=$(awk -v a="$before" -v b="$(ticks "${!pid_var}")" -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.0f", (b - a) * 100 / hz / s }')
    echo "$name $result $core" >> "$work/results"
  done
done

# median over the rounds of one column (2: requests/s, 3: p99 ms, 4: errors, 5: core %) for a server
median() {
  awk -v n="$1" -v c="$2" '$1 == n { print $c }' "$work/results" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
for name in ours nginx nginxcopy python; do
  declare "${name}_rps=$(median "$name" 2)" "${name}_p99=$(median "$name" 3)" "${name}_core=$(median "$name" 5)"
  declare "${name}_err=$(awk -v n="$name" '$1 == n { s += $4 } END { print s + 0 }' "$work/results")"
done

echo "wrk: ${threads} threads, ${connections} connections, Connection: close; ${rounds} rounds of ${seconds}s per server, medians"
echo "files: index.html $(stat -c %s "$site/index.html") B, app.js 30 KB, font.woff2 200 KB, sound.wav 96 KB, in turn"
printf '%-18s %14s %12s %8s %7s   %s\n' server requests/s "p99 ms" errors "core %" "requests/s per round"
for name in ours nginx nginxcopy python; do
  case $name in
    ours) label=tonavirk ;; nginx) label="nginx (1 worker)" ;;
    nginxcopy) label="  sendfile off" ;; python) label="python http.server" ;;
  esac
  rps_var="${name}_rps"; p99_var="${name}_p99"; err_var="${name}_err"; core_var="${name}_core"
  printf '%-18s %14.1f %12.3f %8s %7s   %s\n' "$label" "${!rps_var}" "${!p99_var}" "${!err_var}" "${!core_var}" \
    "$(awk -v n="$name" '$1 == n { printf "%.0f ", $2 }' "$work/results")"
done
awk -v o="$ours_rps" -v n="$nginx_rps" -v c="$nginxcopy_rps" -v p="$python_rps" -v op="$ours_p99" -v np="$nginx_p99" -v pp="$python_p99" 'BEGIN {
  printf "requests/s  tonavirk / nginx:  %.2fx   (target >= 1.0x; against nginx with sendfile off: %.2fx)\n", o / n, o / c
  printf "requests/s  tonavirk / python: %.2fx   (target >= 15x)\n", o / p
  printf "p99 latency tonavirk / nginx:  %.2fx   tonavirk / python: %.3fx   (lower is better)\n", op / np, op / pp
}'

# Large files, one path at a time, tonavirk against nginx (sendfile on).
for round in $(seq 1 "$rounds"); do
  for file in 1m 40m; do
    for conns in 1 16 128; do
      for name in ours nginx; do
        port_var="${name}_port"; pid_var="${name}_pid"
        before=$(ticks "${!pid_var}")
        result=$(measure_one "${!port_var}" "/$file.bin" "$conns")
        core=$(awk -v a="$before" -v b="$(ticks "${!pid_var}")" -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.0f", (b - a) * 100 / hz / s }')
        echo "$name-$file-$conns $result $core" >> "$work/results"
      done
    done
  done
  # A page file's latency while four clients download the 40 MB file.
  for name in ours nginx; do
    port_var="${name}_port"
    timeout $((seconds + 30)) wrk -t1 -c4 -d"$((seconds + 2))s" --timeout 20s -H "Connection: close" \
      "http://127.0.0.1:${!port_var}/40m.bin" >/dev/null &
    background=$!
    sleep 1
    echo "$name-busy $(measure_one "${!port_var}" /index.html 4 1)" >> "$work/results"
    wait "$background" || true
  done
done

# Peak resident memory of the serving process (nginx: its worker) over the whole run.
peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
ours_peak=$(peak_kib "$ours_pid")
nginx_peak=$(peak_kib "$nginx_pid")

echo
echo "large files: wrk up to 4 threads, Connection: close; medians of ${rounds} rounds of ${seconds}s"
printf '%-8s %6s %14s %14s %8s   %s\n' file conns "tonavirk r/s" "nginx r/s" ratio "(target >= 1.0x)   core % tonavirk / nginx"
for file in 1m 40m; do
  for conns in 1 16 128; do
    o=$(median "ours-$file-$conns" 2); n=$(median "nginx-$file-$conns" 2)
    printf '%-8s %6s %14.1f %14.1f %7.2fx   %18s / %s\n' "${file/m/ MB}" "$conns" "$o" "$n" \
      "$(awk -v o="$o" -v n="$n" 'BEGIN { print (n > 0) ? o / n : 0 }')" \
      "$(median "ours-$file-$conns" 5)" "$(median "nginx-$file-$conns" 5)"
  done
done
errors=$(awk '$1 ~ /-(1m|40m|busy)/ { s += $4 } END { print s + 0 }' "$work/results")
echo "errors in the large-file runs: $errors"
awk -v o="$ours_peak" -v n="$nginx_peak" 'BEGIN {
  printf "peak resident: tonavirk %.1f MiB, nginx worker %.1f MiB   (target: tonavirk < 64 MiB with 128 connections on 40 MB)\n", o / 1024, n / 1024
}'
ob=$(median ours-busy 3); nb=$(median nginx-busy 3)
awk -v o="$ob" -v n="$nb" -v r="$ours_rps" -v nr="$nginx_rps" 'BEGIN {
  printf "page file p99 during four 40 MB downloads: tonavirk %.2f ms, nginx %.2f ms: %.2fx   (target <= 2.0x)\n", o, n, (n > 0) ? o / n : 0
  printf "page files requests/s tonavirk / nginx: %.2fx   (target >= 1.2x)\n", r / nr
}'
