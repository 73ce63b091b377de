# Shared steps of the benchmark and deployment scripts; sourced, not run.
# Each function states the variables it sets. Callers run with `set -euo pipefail`.

# Sets `build` and `binary` from the build directory given (default:
# <root>/build) and stops when the service is not built there.
cs_locate_binary() {  # root [build-dir]
  build=$(cd "${2:-$1/build}" && pwd)
  binary="$build/customer-service"
  [ -x "$binary" ] || { echo "build the service first (make build)" >&2; exit 1; }
}

# Sets `nginx_bin`, installing nginx-light when it is missing (for reference
# figures and the deployment example only; the service never needs it).
cs_ensure_nginx() {
  nginx_bin=$(command -v nginx || true)
  [ -n "$nginx_bin" ] || nginx_bin=/usr/sbin/nginx
  [ -x "$nginx_bin" ] && return 0
  echo "installing nginx-light" >&2
  local sudo_cmd=(); [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q >/dev/null
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends nginx-light >/dev/null
  # The package starts its own service on port 80; it is not needed here.
  "${sudo_cmd[@]}" systemctl stop nginx 2>/dev/null || "${sudo_cmd[@]}" service nginx stop 2>/dev/null || true
}

# Sets `pgbin` and stops when PostgreSQL 15's programs are missing.
cs_require_postgres() {
  pgbin=/usr/lib/postgresql/15/bin
  [ -x "$pgbin/initdb" ] || { echo "PostgreSQL 15 is missing (scripts/bootstrap installs it)" >&2; exit 1; }
}

# Makes the work directory `work` (mode 755) and sets `as_pg`, the prefix
# that runs a PostgreSQL program as an unprivileged user (nobody) when the
# script runs as root, which the server refuses to be.
cs_make_work_dir() {
  work=$(mktemp -d)
  chmod 755 "$work"
  as_pg=()
  if [ "$(id -u)" -eq 0 ]; then
    chown nobody "$work"
    as_pg=(runuser -u nobody --)
  fi
  pg_started=
}

# A throw-away PostgreSQL in "$work/pg", listening only on a Unix socket in
# "$work"; extra server settings ("-c name=value" ...) may follow. Sets
# `pg_started`; cs_stop_postgres stops it.
cs_start_postgres() {  # [server options]
  "${as_pg[@]}" "$pgbin/initdb" -D "$work/pg" -U postgres -A trust -E UTF8 --locale=C >/dev/null
  "${as_pg[@]}" "$pgbin/pg_ctl" -D "$work/pg" -l "$work/pg.log" -w -o "-k $work -c listen_addresses= $*" start >/dev/null
  pg_started=1
}

cs_stop_postgres() {
  if [ -n "${pg_started:-}" ]; then
    "${as_pg[@]}" "$pgbin/pg_ctl" -D "$work/pg" -m fast stop >/dev/null 2>&1 || true
  fi
}

# A TCP port on loopback that is free now.
cs_free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Waits until the URL answers with a success status, for at most 30 s.
cs_wait_for() {  # url
  for _ in $(seq 1 300); do
    curl -sf -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  return 1
}
