#!/usr/bin/env bash
# Runs deploy/nginx.conf for real: a throw-away PostgreSQL (initdb into a
# temporary directory, a Unix socket there, as user nobody when run as root),
# two instances of the service on free ports, and nginx with the example
# configuration (its ports replaced) on a free port; then sends requests
# through nginx and checks that a change answered by one instance is seen by
# the next request, whichever instance answers it, and that both answered.
# nginx (nginx-light) is installed when missing. Exits 0 when every check
# passes.
# Usage: scripts/two-instances-nginx.sh [build-dir]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/common.sh"
cs_locate_binary "$root" "${1:-}"
cs_require_postgres
cs_ensure_nginx

cs_make_work_dir
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  cs_stop_postgres
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # description, then a command that must succeed
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

cs_start_postgres
psql -qX -h "$work" -U postgres -d postgres -c 'CREATE DATABASE customers' >/dev/null
database="host=$work user=postgres dbname=customers"

ports=()
for i in 1 2; do
  port=$(cs_free_port)
  ports+=("$port")
  mkdir -p "$work/instance$i"
  (cd "$work/instance$i" && exec "$binary" --database "$database" --listen "127.0.0.1:$port" 2>"$work/instance$i.log") &
  pids+=($!)
done
for port in "${ports[@]}"; do cs_wait_for "http://127.0.0.1:$port/api/customers"; done

# The example configuration with this run's ports, inside a main
# configuration of our own (no root, files in the work directory).
nginx_port=$(cs_free_port)
sed -e "s/127.0.0.1:8081/127.0.0.1:${ports[0]}/" -e "s/127.0.0.1:8082/127.0.0.1:${ports[1]}/" \
  -e "s/listen 80;/listen 127.0.0.1:$nginx_port;/" "$root/deploy/nginx.conf" > "$work/site.conf"
mkdir -p "$work/nginx"
cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    include $work/site.conf;
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx.conf" 2>>"$work/nginx-error.log" &
pids+=($!)
front="http://127.0.0.1:$nginx_port"
cs_wait_for "$front/api/customers"

# Read after write through nginx: each creation is looked up, listed and
# updated at once, by whichever instance nginx picks.
rounds=20
lost=0
declare -A answered=()
through() {  # curl arguments...: the reply's body; notes which instance answered
  curl -sS -D "$work/headers" "$@"
  local upstream
  upstream=$(awk 'tolower($1) == "x-upstream:" { print $2 }' "$work/headers" | tr -d '\r')
  [ -n "$upstream" ] && answered[$upstream]=1
  return 0
}
for i in $(seq 1 "$rounds"); do
  through -H 'Content-Type: application/json' -d "{\"customerName\":\"Through nginx $i\"}" \
    "$front/api/customers" > "$work/created"
  id=$(sed -n 's/.*"id":"\([0-9a-f]*\)".*/\1/p' "$work/created")
  [ -n "$id" ] || { echo "creation $i answered: $(cat "$work/created")" >&2; lost=$((lost + 1)); continue; }
  # (Replies go through files: a pipeline would run `through` in a subshell.)
  through "$front/api/customers/$id" > "$work/found"
  grep -q "Through nginx $i" "$work/found" || lost=$((lost + 1))
  through -X PUT -d "{\"version\":\"v$i\"}" "$front/api/customers/$id" >/dev/null
  through "$front/api/customers/$id" > "$work/found"
  grep -q "\"version\":\"v$i\"" "$work/found" || lost=$((lost + 1))
done
check "every change answered by one instance is seen by the next request ($rounds rounds)" test "$lost" -eq 0
check "both instances answered through nginx (${!answered[*]})" test "${#answered[@]}" -eq 2
for i in 1 2; do
  total=$(curl -sf "http://127.0.0.1:${ports[$((i - 1))]}/api/customers?pageSize=1" |
    sed -n 's/.*"total":\([0-9]*\).*/\1/p')
  check "instance $i, asked directly, counts all $rounds records" test "$total" = "$rounds"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; logs:" >&2
  tail -n 20 "$work"/instance*.log "$work/nginx-error.log" >&2
  exit 1
fi
echo "two instances behind nginx: all checks passed"
