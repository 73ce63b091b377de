#!/usr/bin/env bash
# Memory and speed of the store at size (bench/memory_load.py): load rate
# against the JSON reader's, list page at RECORDS vs SMALL records, one
# creation and update, idle and peak RSS against the data file, for a
# loaded store and a ROWS-row CSV import (first and repeat), and the
# 100,000-row workbook import against liborcus loading the same workbook
# into its document model. The service listens on a free loopback port,
# not 8080.
# liborcus is only the anchor of that last figure: it is installed here
# (Debian's liborcus-dev) when missing and the benchmark's own small
# program is built against it; nothing else uses it. Without it (no root,
# no package) the anchor is left out.
# Usage: bench/memory_load.sh [build-dir]   (default: build)
# Settings: RECORDS (1000000), SMALL (10000), ROWS (200000); WORKBOOK=0
# leaves the workbook figures out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
[ -x "$build/customer-service" ] || { echo "build the service first (make build)" >&2; exit 1; }
cmake --build "$build" --target data_file_bench >/dev/null
if [ "${WORKBOOK:-1}" != 0 ]; then
  cmake --build "$build" --target xlsx_bench >/dev/null
  orcus_pkg() { pkg-config --list-all 2>/dev/null | awk '$1 ~ /^liborcus-[0-9.]+$/ {print $1; exit}'; }
  if [ -z "$(orcus_pkg)" ] && [ "$(id -u)" = 0 ]; then
    echo "installing liborcus-dev for the workbook anchor" >&2
    (apt-get install -y -qq liborcus-dev >/dev/null 2>&1 ||
      { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq liborcus-dev >/dev/null 2>&1; }) || true
  fi
  pkg=$(orcus_pkg)
  if [ -n "$pkg" ]; then
    model=liborcus-spreadsheet-model-${pkg#liborcus-}
    g++ -O2 -std=c++17 -o "$build/bench/orcus_load" "$root/bench/orcus_load.cpp" \
      $(pkg-config --cflags --libs "$pkg" "$model")
    export ORCUS_LOAD="$build/bench/orcus_load"
  else
    echo "liborcus not available: the workbook anchor is left out" >&2
  fi
fi
exec python3 "$root/bench/memory_load.py" "$build"
