#!/usr/bin/env bash
# Load figures for the release build, each printed beside its reference from
# the same run and the ratio: wrk with one client thread and 32 connections
# (the same settings on both sides) against
#   - OPTIONS vs nginx serving a tiny file,
#   - list (page 2, size 10) and lookup at 10,000 records vs our OPTIONS rate,
#   - 20 KB and 1 MB files under /static/ vs nginx on the same files,
#   - create and update at 10,000 records (acknowledged changes per second),
# then the memory that 5,000 idle keep-alive connections add.
# nginx (nginx-light) is installed when missing and runs on loopback with its
# own temporary configuration.
# Usage: bench/load.sh [build-dir]   (default: build)
# Settings: DURATION (5s), CONNS (32), THREADS (1), IDLE (5000), RECORDS (10000),
# REPEAT (5: rounds of the read and file rows, whose medians are shown),
# CHANGE_REPEAT (3: rounds of the create and update rows).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/common.sh"
cs_locate_binary "$root" "${1:-}"
command -v wrk >/dev/null || { echo "wrk is missing (scripts/bootstrap installs it)" >&2; exit 1; }

threads=${THREADS:-1}
conns=${CONNS:-32}
duration=${DURATION:-5s}
records=${RECORDS:-10000}
repeat=${REPEAT:-5}
change_repeat=${CHANGE_REPEAT:-3}
port=8080
nginx_port=8081
# The service runs one I/O thread per core, at least two; nginx gets as many workers.
workers=$(nproc); [ "$workers" -lt 2 ] && workers=2

cs_ensure_nginx

# Port 8080 is fixed in the service: a private network namespace (as root)
# keeps other programs on this machine out of the figures and off the port.
if [ -z "${LOAD_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null; then
  if unshare -n true 2>/dev/null; then
    exec env LOAD_NETNS=1 unshare -n -- bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
  fi
fi

work=$(mktemp -d)
chmod 755 "$work"
server_pid=
nginx_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [ -n "${KEEP_LOG:-}" ] && cp "$work/server.log" "$KEEP_LOG" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# ---- data, files, scripts -------------------------------------------------------

mkdir -p "$work/run/data" "$work/run/frontend" "$work/nginx"
python3 "$root/bench/gen_data.py" "$records" "$work/run/data/customers.json"
cp "$work/run/data/customers.json" "$work/pristine.json"
printf 'ok\n' > "$work/run/frontend/tiny.txt"
head -c 20480 /dev/urandom > "$work/run/frontend/20k.bin"
head -c 1048576 /dev/urandom > "$work/run/frontend/1m.bin"

cat > "$work/options.lua" <<'LUA'
wrk.method = "OPTIONS"
LUA
cat > "$work/create.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"customerName":"Load Test Ltd","intendedProduct":"Widget"}'
wrk.headers["Content-Type"] = "application/json"
LUA
python3 - "$work/run/data/customers.json" "$work/update.lua" <<'PY'
import json, sys
ids = [r["id"] for r in json.load(open(sys.argv[1]))][:1000]
with open(sys.argv[2], "w") as f:
    f.write("local ids = {%s}\n" % ",".join('"%s"' % i for i in ids))
    f.write('''local n = 0
request = function()
  n = n + 1
  return wrk.format("PUT", "/api/customers/" .. ids[(n % #ids) + 1],
    {["Content-Type"] = "application/json"}, '{"statusProgress":"Load ' .. n .. '"}')
end
''')
PY

cat > "$work/nginx/nginx.conf" <<EOF2
worker_processes $workers;
user root;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 65;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location /static/ { alias $work/run/frontend/; }
  }
}
EOF2

# ---- helpers --------------------------------------------------------------------

wait_for() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "no answer from $1" >&2; return 1
}

start_server() {
  (cd "$work/run" && exec "$binary" 2>"$work/server.log") &
  server_pid=$!
  wait_for "http://127.0.0.1:$port/api/customers?pageSize=1" || { cat "$work/server.log" >&2; exit 1; }
}
stop_server() {
  [ -n "$server_pid" ] || return 0
  if ! kill "$server_pid" 2>/dev/null; then
    local status=0
    wait "$server_pid" || status=$?
    echo "the service had stopped on its own (status $status); its log ends:" >&2
    tail -n 20 "$work/server.log" >&2
  fi
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

start_nginx() {
  "$nginx_bin" -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr.log" &
  nginx_pid=$!
  wait_for "http://127.0.0.1:$nginx_port/static/tiny.txt" || { cat "$work/nginx/stderr.log" "$work/nginx/error.log" >&2; exit 1; }
}
stop_nginx() { kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=; }

# Prints the request rate of one wrk run; notes errors and non-2xx replies on stderr.
rate() {
  local out
  out=$(wrk -t"$threads" -c"$conns" -d"$duration" "$@")
  local bad
  bad=$(awk '/Non-2xx|Socket errors/' <<<"$out")
  [ -n "$bad" ] && echo "  ($*: $bad)" >&2
  awk '/Requests\/sec/ {printf "%.0f", $2}' <<<"$out"
}

# The median of a list of numbers.
median() {
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.0f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The median over rounds of ours[i] / reference[i], as a percentage; the two
# lists are given as two strings of numbers.
median_ratio() {
  local -a a b r=()
  read -ra a <<<"$1"
  read -ra b <<<"$2"
  for i in "${!a[@]}"; do
    r+=("$(awk -v x="${a[$i]}" -v y="${b[$i]}" 'BEGIN { printf "%.1f", (y > 0 ? 100 * x / y : 0) }')")
  done
  printf '%.0f%%' "$(median "${r[@]}")"
}

row() {  # name ours reference reference-name target [ratio]
  local ratio=${6:-}
  [ -n "$ratio" ] || ratio=$(awk -v a="$2" -v b="$3" 'BEGIN { if (b > 0) printf "%.0f%%", 100 * a / b; else print "-" }')
  printf '%-30s %10s %12s  %-22s %6s  (target %s)\n' "$1" "$2" "$3" "$4" "$ratio" "$5"
}

# ---- runs -----------------------------------------------------------------------

echo "== $records records; wrk -t$threads -c$conns -d$duration (medians of $repeat rounds for reads and files, $change_repeat for changes); nginx with $workers workers"
printf '%-30s %10s %12s  %-22s %6s\n' "request" "req/s" "reference" "reference is" "ratio"
start_nginx
start_server
svc="http://127.0.0.1:$port"
ngx="http://127.0.0.1:$nginx_port"
id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[-1]["id"])' "$work/run/data/customers.json")

# The machine is shared and its speed drifts from one run to the next more
# than between two neighbouring runs. So each row is measured in REPEAT
# rounds, a request and its reference one after the other in every round,
# and shows the median rates and the median of the rounds' ratios.
opts=(); tiny=(); lists=(); lookups=()
for _ in $(seq "$repeat"); do
  tiny+=("$(rate "$ngx/static/tiny.txt")")
  opts+=("$(rate -s "$work/options.lua" "$svc/api/customers")")
  lists+=("$(rate "$svc/api/customers?page=2&pageSize=10")")
  lookups+=("$(rate "$svc/api/customers/$id")")
done
options=$(median "${opts[@]}")
row "OPTIONS" "$options" "$(median "${tiny[@]}")" "nginx, tiny file" ">= 90%" "$(median_ratio "${opts[*]}" "${tiny[*]}")"
row "list page=2 pageSize=10" "$(median "${lists[@]}")" "$options" "our OPTIONS" ">= 80%" "$(median_ratio "${lists[*]}" "${opts[*]}")"
row "lookup (last record)" "$(median "${lookups[@]}")" "$options" "our OPTIONS" ">= 80%" "$(median_ratio "${lookups[*]}" "${opts[*]}")"
for f in 20k 1m; do
  ours=(); theirs=()
  for _ in $(seq "$repeat"); do
    ours+=("$(rate "$svc/static/$f.bin")")
    theirs+=("$(rate "$ngx/static/$f.bin")")
  done
  row "static $f.bin" "$(median "${ours[@]}")" "$(median "${theirs[@]}")" "nginx, same file" ">= 90%" "$(median_ratio "${ours[*]}" "${theirs[*]}")"
done
stop_nginx
# Each change run starts from the same $records records: creations would
# otherwise leave the next run a larger file. The rate of changes rests on
# the disk's flush time, which wanders too, so each is measured in
# CHANGE_REPEAT rounds and the median shown.
fresh_server() {
  stop_server
  cp "$work/pristine.json" "$work/run/data/customers.json"
  start_server
}
# Sets change_rate to the median rate of a wrk script against a fresh service.
changes() {  # wrk-script url
  local rates=()
  for _ in $(seq "$change_repeat"); do
    fresh_server
    rates+=("$(rate -s "$1" "$2")")
  done
  stop_server
  change_rate=$(median "${rates[@]}")
}
changes "$work/create.lua" "$svc/api/customers"
row "create (acknowledged)" "$change_rate" "2000" "target changes/s" ">= 100%"
changes "$work/update.lua" "$svc"
row "update (acknowledged)" "$change_rate" "2000" "target changes/s" ">= 100%"

start_server
python3 "$root/bench/idle_connections.py" "$port" "$server_pid" "${IDLE:-5000}"
stop_server
