#!/usr/bin/env bash
# Runs every benchmark program of a build directory: bench/run.sh [BUILD_DIR]
set -euo pipefail
build="${1:-build}"
status=0
found=0
for program in "$build"/bench/bench_*; do
  [ -x "$program" ] || continue
  found=1
  echo "== $(basename "$program")"
  "$program" || status=1
done
if [ "$found" = 0 ]; then
  echo "no benchmark programs in $build/bench (build first)" >&2
  exit 1
fi
exit $status
