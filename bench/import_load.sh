#!/usr/bin/env bash
# Times one CSV upload of ROWS rows (default 10,000) through the real service
# into an empty store and into a store of 100,000 records, and reports the
# server's peak resident memory against upload size plus data file size.
# Usage: bench/import_load.sh [build-dir]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
binary="$build/customer-service"
[ -x "$binary" ] || { echo "build the service first (make build)" >&2; exit 1; }
rows=${ROWS:-10000}
port=8080
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

python3 - "$rows" "$work/upload.csv" <<'PY'
import sys
rows, out = int(sys.argv[1]), sys.argv[2]
with open(out, "w") as f:
    f.write("Customer,Product,Version,Description,Solution,Type,Module,Status,Reporter\n")
    for i in range(rows):
        f.write('Import customer %d AG,Product %d,2.%d,"Wants the nightly export split by region, with totals '
                'per quarter (row %d)",Set up the regional export and checked the totals,Support,Reporting,Open,'
                'Agent %d\n' % (i, i % 13, i % 7, i, i % 40))
PY

kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }

for records in 0 100000; do
  rm -rf "$work/run"; mkdir -p "$work/run/data"
  if [ "$records" -gt 0 ]; then
    python3 "$root/bench/gen_data.py" "$records" "$work/run/data/customers.json"
  fi
  (cd "$work/run" && exec "$binary" 2>/dev/null) &
  server_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/api/customers?pageSize=1" && break
    sleep 0.05
  done
  # One creation first, so the store has written the file in its own layout
  # (the steady state), then the peak is measured from here on.
  curl -s -o /dev/null -H 'Content-Type: application/json' -d '{"customerName":"warm-up"}' \
    "http://127.0.0.1:$port/api/customers"
  echo 5 > "/proc/$server_pid/clear_refs" 2>/dev/null || true
  rss_before=$(kib "$server_pid" VmRSS)
  hwm_before=$(kib "$server_pid" VmHWM)
  start=$(date +%s.%N)
  reply=$(curl -s -F "file=@$work/upload.csv" "http://127.0.0.1:$port/api/customers/import")
  end=$(date +%s.%N)
  peak=$(kib "$server_pid" VmHWM)
  upload_bytes=$(stat -c %s "$work/upload.csv")
  data_bytes=$(stat -c %s "$work/run/data/customers.json")
  awk -v s="$start" -v e="$end" -v r="$rows" -v n="$records" -v p="$peak" -v b="$rss_before" -v hb="$hwm_before" \
      -v u="$upload_bytes" -v d="$data_bytes" -v reply="$reply" 'BEGIN {
    t = e - s
    printf "import %d rows into %d records: %.3f s, %.0f rows/s; peak RSS %.1f MiB (before: RSS %.1f MiB, peak %.1f MiB); 5 x upload + data file = %.1f MiB\n  reply %s\n",
      r, n, t, r / t, p / 1024, b / 1024, hb / 1024, (5 * u + d) / 1048576, reply
  }'
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=
done
