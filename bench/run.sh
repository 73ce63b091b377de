#!/usr/bin/env bash
# Builds and runs every Google Benchmark program briefly, then the load
# figures against the release build (bench/load.sh).
# Usage: bench/run.sh [build-dir]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
jobs=$(nproc)

programs=()
for src in "$root"/bench/*_bench.cpp; do
  [ -e "$src" ] || continue
  programs+=("$(basename "$src" .cpp)")
done
if [ ${#programs[@]} -gt 0 ] && ! cmake --build "$build" -j "$jobs" --target "${programs[@]}" customer-service; then
  echo "bench/run.sh: the benchmark programs did not build (is libbenchmark-dev installed?)" >&2
  exit 1
fi

for p in "${programs[@]}"; do
  echo "== $p"
  "$build/bench/$p" --benchmark_min_time=0.1
done

"$root/bench/load.sh" "$build"

# Memory and speed at size, at a size that keeps this round short; run
# bench/memory_load.sh alone for the full figures.
RECORDS=${MEMORY_RECORDS:-100000} ROWS=${MEMORY_ROWS:-50000} "$root/bench/memory_load.sh" "$build"
