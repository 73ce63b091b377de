#!/usr/bin/env bash
# Memory and speed of the store at size (bench/memory_load.py): load rate
# against the JSON reader's, list page at RECORDS vs SMALL records, one
# creation and update, idle and peak RSS against the data file, for a
# loaded store and a ROWS-row CSV import (first and repeat). The service
# listens on a free loopback port, not 8080.
# Usage: bench/memory_load.sh [build-dir]   (default: build)
# Settings: RECORDS (1000000), SMALL (10000), ROWS (200000).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
[ -x "$build/customer-service" ] || { echo "build the service first (make build)" >&2; exit 1; }
cmake --build "$build" --target data_file_bench >/dev/null
exec python3 "$root/bench/memory_load.py" "$build"
