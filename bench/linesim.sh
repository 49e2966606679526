#!/usr/bin/env bash
# linesim benchmarks: pacing accuracy at 115200 bps over a 10-second run, and unpaced throughput.
# Usage: bench/linesim.sh [BUILD_DIR]   (prints one result line per figure)
# The build copies it to BUILD_DIR/bench/bench_linesim, where bench/run.sh runs it without
# arguments; it then finds linesim beside itself.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -ge 1 ]; then
    build=$1
elif [ -x "$here/../tools/linesim/linesim" ]; then
    build="$here/.."
else
    build=build
fi
linesim="$build/tools/linesim/linesim"
[ -x "$linesim" ] || { echo "linesim: $linesim not built" >&2; exit 1; }
status=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ab_field() { # ab_field NAME JSON: a number of the A>B lane in the summary
    grep -o '"a_to_b":{[^}]*}' <<<"$2" | grep -o "\"$1\":[0-9.e+-]*" | cut -d: -f2
}

# 1. Pacing.  115200 bytes at 115200 bps are 10 seconds of line time.  The receiver notes when
# its first byte and its end of file arrive; between them lie 115199 byte times.
bps=115200
bytes=115200
# The sender waits until the receiver sits in its first read, so that read marks the arrival.
"$linesim" --bps $bps -- sh -c "sleep 0.5; exec head -c $bytes /dev/urandom" --- sh -c \
    "head -c 1 >/dev/null; date +%s.%N >'$work/first'; cat >/dev/null; date +%s.%N >'$work/last'" \
    2>"$work/pace.json"
json=$(cat "$work/pace.json")
first=$(cat "$work/first")
last=$(cat "$work/last")
awk -v f="$first" -v l="$last" -v n=$bytes -v bps=$bps -v own="$(ab_field bps "$json")" 'BEGIN {
    ideal = (n - 1) * 10 / bps; got = l - f; err = (got - ideal) / ideal * 100;
    if (err < 0) err = -err;
    printf "linesim pacing: %d bytes at %d bps took %.4f s at the receiver (ideal %.4f s), error %.3f%% (target < 1%%); linesim reports %.1f bps\n", n, bps, got, ideal, err, own;
    exit (err < 1.0) ? 0 : 1 }' || { echo "linesim pacing: OVER TARGET"; status=1; }

# 2. Unpaced throughput: 2 GiB of zeros from dd to dd through the relay, against the same two
# programs joined by a plain pipe.
mib=2048
start=$(date +%s.%N)
"$linesim" -- dd if=/dev/zero bs=1M count=$mib status=none --- dd of=/dev/null bs=1M status=none \
    2>"$work/fast.json"
end=$(date +%s.%N)
json=$(cat "$work/fast.json")
start2=$(date +%s.%N)
dd if=/dev/zero bs=1M count=$mib status=none | dd of=/dev/null bs=1M status=none
end2=$(date +%s.%N)
awk -v s="$start" -v e="$end" -v s2="$start2" -v e2="$end2" -v mib=$mib \
    -v moved="$(ab_field bytes "$json")" 'BEGIN {
    rate = moved / (e - s) / 1e6; direct = mib * 1048576 / (e2 - s2) / 1e6;
    printf "linesim unpaced: %.0f bytes in %.3f s = %.0f MB/s (target >= 50 MB/s); plain pipe %.0f MB/s\n", moved, e - s, rate, direct;
    exit (rate >= 50) ? 0 : 1 }' || { echo "linesim unpaced: UNDER TARGET"; status=1; }
exit $status
