#!/usr/bin/env bash
# The service on PostgreSQL against the database's own rates, both sides from
# one run on one throw-away server (initdb into a temporary directory, a Unix
# socket there, as user nobody when run as root):
#   - lookup by identifier over HTTP (wrk) vs pgbench selecting the same
#     record by its identifier, and vs plain `pgbench -S`, with the same
#     number of clients;
#   - creation over HTTP vs a pgbench script inserting the same row;
#   - a 200,000-row CSV import vs psql's \copy of the same rows;
#   - list pages with their total at 1,000,000 records (mean latency, one
#     client): the first, the second, one 100,000 records in and the last,
#     beside stepping over the records before it with OFFSET; and at that
#     size a search (the first and again), a filter, a sort and facets;
#   - the peak memory an export of all those records adds to the service.
# Usage: bench/pg_load.sh [build-dir]   (default: build)
# Settings: DURATION (5s), CONNS (16), RECORDS (100000: records for the lookups),
# IMPORT_ROWS (200000), LIST_RECORDS (1000000); LOOKUP_ONLY=1 stops after the
# lookup rates.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/common.sh"
cs_locate_binary "$root" "${1:-}"
cs_require_postgres
for tool in wrk pgbench psql curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

duration=${DURATION:-5s}
conns=${CONNS:-16}
records=${RECORDS:-100000}
import_rows=${IMPORT_ROWS:-200000}
list_records=${LIST_RECORDS:-1000000}

cs_make_work_dir
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  cs_stop_postgres
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the database ---------------------------------------------------------------

cs_start_postgres -c max_connections=200 -c shared_buffers=256MB -c synchronous_commit=off
export PGHOST=$work PGUSER=postgres
psql -qX -d postgres -c 'CREATE DATABASE bench' >/dev/null
export PGDATABASE=bench

port=$(cs_free_port)
mkdir -p "$work/run"
(cd "$work/run" && exec "$binary" --database "host=$work dbname=bench user=postgres" --listen "127.0.0.1:$port" \
  2>"$work/server.log") &
server_pid=$!
cs_wait_for "http://127.0.0.1:$port/api/customers?pageSize=1" || { cat "$work/server.log" >&2; exit 1; }
url="http://127.0.0.1:$port"

# Records with identifiers md5(n) and creation order n, so that both sides
# can name a random one.
seed() {  # from to
  # The texts are ASCII, so they need no folded forms; the instant is the
  # creation time's, a second apart from record to record.
  psql -qX -c "INSERT INTO customers (id, created_at, customer_name, intended_product, version, description,
      solution, type, module, status_progress, reporter, created_s, created_ns)
    SELECT md5(n::text), to_char(to_timestamp(1704067200 + n) AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'),
      'Customer ' || n, 'Product ' || (n % 50), '1.0', 'd', 's', 't', 'm', 'open', 'r', 1704067200 + n, 0
    FROM generate_series($1, $2) n" >/dev/null
  psql -qX -c 'VACUUM ANALYZE customers' >/dev/null
}

wrk_rate() {  # wrk arguments...
  local out
  out=$(wrk -t1 -c"$conns" -d"$duration" "$@")
  awk '/Non-2xx|Socket errors/ { print "  (wrk: " $0 ")" > "/dev/stderr" }' <<<"$out"
  awk '/Requests\/sec/ { printf "%.0f", $2 }' <<<"$out"
}
pgbench_rate() {  # pgbench arguments...
  pgbench -n -c "$conns" -j 1 -T "${duration%s}" "$@" 2>/dev/null |
    awk '/^tps/ { printf "%.0f", $3; exit }'
}
row() {  # name ours reference reference-name target
  printf '%-34s %10s   %-30s %10s   %6s   (target %s)\n' "$1" "$2" "$4" "$3" \
    "$(awk -v a="$2" -v b="$3" 'BEGIN { if (b > 0) printf "%.0f%%", 100 * a / b; else print "-" }')" "$5"
}

echo "== PostgreSQL 15 on a Unix socket; $conns clients on both sides; $duration per rate"
seed 1 "$records"

# ---- lookup ------------------------------------------------------------------------

cat > "$work/lookup.lua" <<LUA
math.randomseed(os.time())
request = function()
  return wrk.format("GET", "/api/customers/" .. ids[math.random(#ids)])
end
LUA
# wrk has no md5: the identifiers of 20,000 random records go into the script.
{
  echo "ids = {"
  psql -qXAt -c "SELECT '\"' || md5(n::text) || '\",' FROM generate_series(1, $records) n ORDER BY random() LIMIT 20000"
  echo "}"
  cat "$work/lookup.lua"
} > "$work/lookup-ids.lua"
cat > "$work/select.sql" <<SQL
\set n random(1, $records)
SELECT id, created_at, customer_name, intended_product, version, description, solution, type, module,
  status_progress, reporter FROM customers WHERE id = md5(:n::text) ORDER BY seq LIMIT 1;
SQL
pgbench -i -q -s 10 >/dev/null 2>&1
ours=$(wrk_rate -s "$work/lookup-ids.lua" "$url")
same=$(pgbench_rate -f "$work/select.sql")
plain=$(pgbench_rate -S)
row "lookup by identifier (req/s)" "$ours" "$same" "pgbench, same select (tps)" ">=60%"
row "lookup by identifier (req/s)" "$ours" "$plain" "pgbench -S (tps)" ">=60%"
[ "${LOOKUP_ONLY:-}" = 1 ] && exit 0

# ---- creation ----------------------------------------------------------------------

cat > "$work/create.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"customerName":"Load Test Ltd","intendedProduct":"Widget"}'
wrk.headers["Content-Type"] = "application/json"
LUA
cat > "$work/insert.sql" <<'SQL'
INSERT INTO customers (id, created_at, customer_name, intended_product, version, description, solution, type,
  module, status_progress, reporter, created_s, created_ns)
VALUES (md5(random()::text), '2024-01-01T00:00:00.123456Z', 'Load Test Ltd', 'Widget', '', '', '', '', '', '', '',
  1704067200, 123456000);
SQL
ours=$(wrk_rate -s "$work/create.lua" "$url/api/customers")
theirs=$(pgbench_rate -f "$work/insert.sql")
row "creation (req/s)" "$ours" "$theirs" "pgbench, same insert (tps)" ">=50%"

# ---- import ------------------------------------------------------------------------

python3 - "$import_rows" "$work/rows.csv" <<'PY'
import sys
n, path = int(sys.argv[1]), sys.argv[2]
with open(path, "w", newline="") as f:
    f.write("customerName,intendedProduct,version,description,solution,type,module,statusProgress,reporter\n")
    for i in range(n):
        f.write(f"Imported {i},Product {i % 50},1.{i % 7},A description of row {i},s,t,m,open,r{i % 13}\n")
PY
start=$(date +%s.%N)
reply=$(curl -sS -F "file=@$work/rows.csv;type=text/csv" "$url/api/customers/import")
ours=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }')
grep -q "\"importedCount\":$import_rows" <<<"$reply" || echo "  (import replied: $reply)" >&2
# The same rows through COPY, into the same table with its indexes and
# triggers; identifiers and times made by the database (defaults set for
# this throw-away database only).
tail -n +2 "$work/rows.csv" | sed 's/^Imported/Copied/' > "$work/copy.csv"
psql -qX -c "ALTER TABLE customers ALTER id SET DEFAULT md5(random()::text),
  ALTER created_at SET DEFAULT '2024-01-01T00:00:00Z', ALTER created_s SET DEFAULT 1704067200,
  ALTER created_ns SET DEFAULT 0" >/dev/null
start=$(date +%s.%N)
psql -qX -c "\\copy customers (customer_name, intended_product, version, description, solution, type, module, status_progress, reporter) FROM '$work/copy.csv' WITH (FORMAT csv)" >/dev/null
theirs=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }')
printf '%-34s %9ss   %-30s %9ss   %6s   (target within 2x)\n' "import of $import_rows CSV rows" "$ours" \
  "psql \\copy of the same rows" "$theirs" "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.1fx", a / b }')"

# ---- a list page at a million records ---------------------------------------------

have=$(psql -qXAt -c 'SELECT count(*) FROM customers')
[ "$have" -lt "$list_records" ] && seed $((records + 1)) $((records + list_records - have))
total=$(curl -sf "$url/api/customers?pageSize=1" | python3 -c 'import json, sys; print(json.load(sys.stdin)["total"])')
psql -qX -c 'VACUUM ANALYZE' >/dev/null
latency() {  # target
  wrk -t1 -c1 -d"$duration" --latency "$url$1" | awk '/^    Latency/ { print $2; exit }'
}
last_page=$(( (total + 99) / 100 ))
for target in "/api/customers" "/api/customers?page=2&pageSize=10" "/api/customers?page=1000&pageSize=100" \
    "/api/customers?page=$last_page&pageSize=100"; do
  printf '%-34s %10s   (total %s; target < 5 ms)\n' "list page $target" "$(latency "$target")" "$total"
done
# The same deep pages read by stepping over every record before them.
for offset in 99900 $(( (last_page - 1) * 100 )); do
  printf 'SELECT * FROM customers ORDER BY seq OFFSET %s LIMIT 100;\n' "$offset" > "$work/offset.sql"
  tps=$(pgbench -n -c 1 -j 1 -T "${duration%s}" -f "$work/offset.sql" 2>/dev/null | awk '/^tps/ { print $3; exit }')
  printf '%-34s %10s   (reference: psql, stepping over the records before)\n' "OFFSET $offset LIMIT 100" \
    "$(awk -v t="$tps" 'BEGIN { printf "%.2fms", 1000 / t }')"
done
# Searches, filters, sorts and facets at the same size, answered by the
# database: the first request after a change costs the same as the next.
for target in "/api/customers?q=customer%20999999" "/api/customers?q=ustomer%2012345" \
    "/api/customers?intendedProduct=Product%207" "/api/customers?sort=customerName" \
    "/api/customers?sort=-customerName" "/api/customers?sort=-createdAt" "/api/customers?sort=type,-createdAt" \
    "/api/customers?q=customer%2099999&facets=intendedProduct,type" "/api/customers?q=%FF"; do
  start=$(date +%s.%N)
  curl -sf -o /dev/null "$url$target"
  first=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.0fms", 1000 * (e - s) }')
  printf '%-34s %10s   (the first: %s)\n' "${target#/api/customers?}" "$(latency "$target")" "$first"
done

# ---- an export at a million records ---------------------------------------------

# The peak memory an export adds to the service: its peak is reset to its
# present size (clear_refs), then read after the export. The database walks
# the records in batches into a temporary file, a term that is not valid
# UTF-8 (%FF) too: it is compared byte by byte in the database.
export_peak() {  # target
  local before after start took
  echo 5 > "/proc/$server_pid/clear_refs"
  before=$(awk '/^VmRSS/ { print $2 }' "/proc/$server_pid/status")
  start=$(date +%s.%N)
  curl -sf -o "$work/export.out" "$url$1"
  took=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1fs", e - s }')
  after=$(awk '/^VmHWM/ { print $2 }' "/proc/$server_pid/status")
  printf '%-44s %7s MB   (%s, %s MB file; target < 32 MB)\n' "export ${1#/api/}" \
    "$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.1f", (a - b) / 1024 }')" "$took" \
    "$(stat -c %s "$work/export.out" | awk '{ printf "%.0f", $1 / 1048576 }')"
  rm -f "$work/export.out"
}
echo "peak memory an export of $total records adds to the service:"
for target in "/api/customers.csv" "/api/customers.xlsx" "/api/customers.csv?sort=-createdAt" \
    "/api/customers.csv?q=%FF"; do
  export_peak "$target"
done
