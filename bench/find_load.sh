#!/usr/bin/env bash
# Search speed of the list route against SQLite's full-text search, both
# printed from one run over the same records (bench/find_data.py):
#   - for queries matching about 96%, 1.7%, 20 records and none: our
#     "GET /api/customers?q=<term>" (total and first page of 10) over HTTP
#     with wrk, 32 connections, against SQLite FTS5 with the trigram
#     tokenizer in-process (bench/find_sqlite.py: count and first 10 rows in
#     file order);
#   - the time of the first search (which builds the index) and the
#     service's resident memory before it, after a filter that reads every
#     record (without the index), and after the search: the last step is the
#     index's own memory, shown beside the data file's size and the size of
#     the text the index searches (the nine text fields);
#   - the times of sorted lists, lists with the four facets and a search at
#     rest (best of 5), and of the first such request right after a change
#     commits (one record created, or one in the middle updated, before each
#     of 5 requests: the median), which must carry the index over;
#   - the resident memory at the end, with the sort fields worked out.
# Usage: bench/find_load.sh [build-dir]   (default: build)
# Settings: RECORDS (100000), DURATION (5s), CONNS (32), THREADS (2), SQLITE_SECONDS (3).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/common.sh"
cs_locate_binary "$root" "${1:-}"
command -v wrk >/dev/null || { echo "wrk is missing (scripts/bootstrap installs it)" >&2; exit 1; }
python3 -c 'import sqlite3; sqlite3.connect(":memory:").execute("CREATE VIRTUAL TABLE t USING fts5(a, tokenize=\"trigram\")")' ||
  { echo "python3's sqlite3 lacks FTS5 with the trigram tokenizer" >&2; exit 1; }

records=${RECORDS:-100000}
duration=${DURATION:-5s}
conns=${CONNS:-32}
threads=${THREADS:-2}
sqlite_seconds=${SQLITE_SECONDS:-3}
terms=(export escalation quasar xylophone)

# Port 8080 is fixed in the service: a private network namespace (as root)
# keeps other programs on this machine off the port.
if [ -z "${LOAD_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null; then
  if unshare -n true 2>/dev/null; then
    exec env LOAD_NETNS=1 unshare -n -- bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
  fi
fi

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/data" "$work/frontend"
python3 "$root/bench/find_data.py" "$records" "$work/data/customers.json"
data_bytes=$(stat -c %s "$work/data/customers.json")
text_bytes=$(python3 -c '
import json, sys
fields = ["customerName", "intendedProduct", "version", "description", "solution",
          "type", "module", "statusProgress", "reporter"]
records = json.load(open(sys.argv[1], encoding="utf-8"))
print(sum(len(r[k].encode()) for r in records for k in fields))' "$work/data/customers.json")

(cd "$work" && exec "$binary" 2>/dev/null) &
server_pid=$!
for _ in $(seq 1 200); do
  curl -sf -o /dev/null "http://127.0.0.1:8080/api/customers?pageSize=1" && break
  sleep 0.1
done
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status"; }
seconds() { curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:8080/api/customers?$1"; }

rss_before=$(rss_kb)
# A filter on a value no record has reads every record without the index,
# so what the first search adds after it is the index alone.
seconds "customerName=none-has-this&pageSize=1" >/dev/null
rss_decoded=$(rss_kb)
first=$(seconds "q=${terms[1]}")
rss_after=$(rss_kb)

echo "records: $records, data file: $((data_bytes / 1000000)) MB"
echo "first search (builds the index): ${first}s; resident memory ${rss_before} kB before," \
     "${rss_decoded} kB with every record read, ${rss_after} kB after"
echo "records read: +$(( (rss_decoded - rss_before) / 1000 )) MB; index memory: +$(( (rss_after - rss_decoded) / 1000 )) MB" \
     "for $((text_bytes / 1000000)) MB of text in a $((data_bytes / 1000000)) MB data file"
echo
printf '%-12s %10s %10s %12s %8s\n' query matches sqlite_q/s ours_q/s ratio
sqlite_out=$(python3 "$root/bench/find_sqlite.py" "$work/data/customers.json" "$sqlite_seconds" "${terms[@]}")
for term in "${terms[@]}"; do
  read -r _ sqlite_rate matches <<<"$(grep "^$term " <<<"$sqlite_out")"
  total=$(curl -s "http://127.0.0.1:8080/api/customers?q=$term" | grep -o '"total":[0-9]*' | cut -d: -f2)
  ours=$(wrk -t"$threads" -c"$conns" -d"$duration" "http://127.0.0.1:8080/api/customers?q=$term" |
         awk '/Requests\/sec/ {print $2}')
  printf '%-12s %10s %10s %12s %8s\n' "$term" "$matches/$total" "$sqlite_rate" "$ours" \
         "$(awk -v a="$ours" -v b="$sqlite_rate" 'BEGIN { printf "%.2f", a / b }')"
done
echo
ms() { awk -v t="$1" 'BEGIN { printf "%.1f", t * 1000 }'; }
added=0
create_record() {
  added=$((added + 1))
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
       -d "{\"customerName\":\"Zeta added $added\",\"description\":\"export after a change\",\"type\":\"Bug\",\"reporter\":\"Agent 3\"}" \
       "http://127.0.0.1:8080/api/customers"
}
# An update of a record in the middle of the file, to a name and a reporter
# no record had.
updated=0
update_record() {
  updated=$((updated + 1))
  local id
  id=$(python3 -c 'import sys; print("%032x" % (0x4000_0000_0000_4000_8000_0000_0000_0000 + int(sys.argv[1])))' \
       $((records / 2 + updated * 7)))
  curl -s -o /dev/null -X PUT -H 'Content-Type: application/json' \
       -d "{\"customerName\":\"Midway renamed $updated\",\"reporter\":\"Agent new $updated\",\"module\":\"Export\"}" \
       "http://127.0.0.1:8080/api/customers/$id"
}
# The median of 5 requests, each right after one change.
after_changes() {
  local change=$1 query=$2 times=()
  for _ in 1 2 3 4 5; do
    "$change"
    times+=("$(seconds "$query")")
  done
  printf '%s\n' "${times[@]}" | sort -g | sed -n 3p
}
echo "times of one request: at rest (best of 5), and the first request right after one change commits (median of 5)"
printf '%-70s %10s %14s %14s\n' request "at rest" "after create" "after update"
# The first: the plain list, as the store alone answers it after a change.
for query in "pageSize=10" "sort=customerName" "sort=-createdAt,reporter" "facets=type,module,statusProgress,reporter" \
             "q=escalation" "q=export&sort=customerName&facets=type,module,statusProgress,reporter"; do
  seconds "$query" >/dev/null  # the first one works out the field's order
  best=9
  for _ in 1 2 3 4 5; do
    t=$(seconds "$query")
    best=$(awk -v a="$t" -v b="$best" 'BEGIN { print (a < b) ? a : b }')
  done
  created=$(after_changes create_record "$query")
  changed=$(after_changes update_record "$query")
  printf '%-70s %7s ms %11s ms %11s ms\n' "$query" "$(ms "$best")" "$(ms "$created")" "$(ms "$changed")"
done
rss_end=$(rss_kb)
echo
echo "resident memory at the end: ${rss_end} kB (+$(( (rss_end - rss_decoded) / 1000 )) MB over the service with every record read," \
     "with the sort fields worked out; $((text_bytes / 1000000)) MB of text in a $((data_bytes / 1000000)) MB data file)"
