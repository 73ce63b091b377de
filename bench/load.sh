#!/usr/bin/env bash
# Load figures for the release build: wrk against list (page 2, size 10),
# lookup, create and OPTIONS with data files of 1,000 and 10,000 records,
# then 5,000 idle keep-alive connections.
# Usage: bench/load.sh [build-dir]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
binary="$build/customer-service"
[ -x "$binary" ] || { echo "build the service first (make build)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/bootstrap installs it)" >&2; exit 1; }

threads=${THREADS:-2}
conns=${CONNS:-32}
duration=${DURATION:-10s}
port=8080
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/create.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"customerName":"Load Test Ltd","intendedProduct":"Widget"}'
wrk.headers["Content-Type"] = "application/json"
LUA
cat > "$work/options.lua" <<'LUA'
wrk.method = "OPTIONS"
LUA

start_server() {
  local records=$1
  rm -rf "$work/run"; mkdir -p "$work/run/data"
  python3 "$root/bench/gen_data.py" "$records" "$work/run/data/customers.json"
  (cd "$work/run" && exec "$binary" 2>"$work/server.log") &
  server_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/api/customers" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "server did not start" >&2; cat "$work/server.log" >&2; exit 1
}

stop_server() { kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=; }

run() {
  local name=$1; shift
  local out
  out=$(wrk -t"$threads" -c"$conns" -d"$duration" --latency "$@")
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-28s %12s req/s   p99 %s\n' "$name" "$rps" "$p99"
}

for records in 1000 10000; do
  start_server "$records"
  echo "== $records records, $conns connections, $threads wrk threads, $duration each"
  id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[-1]["id"])' "$work/run/data/customers.json")
  run "OPTIONS" -s "$work/options.lua" "http://127.0.0.1:$port/api/customers"
  run "list page=2 pageSize=10" "http://127.0.0.1:$port/api/customers?page=2&pageSize=10"
  run "lookup (last record)" "http://127.0.0.1:$port/api/customers/$id"
  run "create" -s "$work/create.lua" "http://127.0.0.1:$port/api/customers"
  stop_server
done

start_server 1000
python3 "$root/bench/idle_connections.py" "$port" "$server_pid" "${IDLE:-5000}"
stop_server
