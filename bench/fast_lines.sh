#!/usr/bin/env bash
# Fast lines: 921,600 and 3,000,000 bps through linesim, wuf and lrzsz's own pairs side by side
# in the same run.  For each pair: the efficiency (file bytes over the whole run, as a share of
# what the line carries at 10 bits a byte) and the CPU of each process (user + system, as
# linesim reports it for each command) as a share of the run's time.  wuf's UART gets the
# crystal of a card that makes the speed (",clock=" on the line); lrzsz sees pipes and no speed.
# lrzsz's rb cannot ask for YMODEM-g, so that row has lrzsz's sb -k sending to wuf's rb -g.
# Copied into the build's bench/ directory as bench_fast_lines; run from anywhere:
#   bench_fast_lines [BUILD_DIR] [KIB_AT_921600]     (default: the directory above, 1024 KiB;
#                                                     3,000,000 bps moves three times as much)
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/..}" && pwd)
kib=${2:-1024}
wuf=$build/wuf
linesim=$build/tools/linesim/linesim
[ -x "$wuf" ] && [ -x "$linesim" ] || { echo "bench_fast_lines: build wuf and linesim first"; exit 1; }
if ! command -v sz >/dev/null || ! command -v rb >/dev/null; then
    echo "bench_fast_lines: lrzsz is not installed: nothing to compare with"
    exit 0
fi

work=$(mktemp -d /tmp/wuf_bench_fast.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
export TZ=UTC

wuf_cmd() { # BPS DIR ARGS...: wuf on its standard input/output as COM1, at BPS
    local bps=$1 dir=$2
    shift 2
    echo "cd '$dir' && exec env WUFCOM1=stdio,clock=$((bps * 16)) DIRRX= '$wuf' 1 speed $bps $* 2>/dev/null"
}

# measure NAME BPS SENDER RECEIVER: one row of the table; the receiver's @DST@ is its directory.
measure() {
    local name=$1 bps=$2 sender=$3 receiver=$4 dst=$work/dst$RANDOM
    mkdir -p "$dst"
    receiver=${receiver//@DST@/$dst}
    "$linesim" --bps "$bps" --timeout 600 -- sh -c "$sender" --- sh -c "$receiver" 2>"$work/last.json"
    local status=$?
    if [ $status != 0 ] || ! cmp -s "$work/src/file.bin" "$dst/file.bin"; then
        printf '%-40s %10s  failed (exit %d)\n' "$name" "$bps" "$status"
    else
        python3 - "$work/last.json" "$(stat -c %s "$work/src/file.bin")" "$bps" "$name" <<'PY'
import json, sys
summary = json.loads(open(sys.argv[1]).read().strip().splitlines()[-1])
size, bps, name = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
elapsed = summary["elapsed"]
efficiency = 100.0 * size / elapsed / (bps / 10)
cpu = lambda v: "%5.1f%%" % (100.0 * v / elapsed) if v is not None else "    -"
print("%-40s %10d %8.2f %7.1f%% %8s %8s" % (name, bps, elapsed, efficiency, cpu(summary["cpu_a"]),
                                            cpu(summary["cpu_b"])))
PY
    fi
    rm -rf "$dst"
}

printf '%-40s %10s %8s %8s %8s %8s\n' "sender -> receiver" bps seconds effic. "cpu A" "cpu B"
for bps in 921600 3000000; do
    size=$((kib * 1024 * bps / 921600))
    head -c "$size" /dev/urandom >"$work/src/file.bin"
    src=$work/src
    measure "lrzsz sz -> rz" $bps "cd '$src' && exec sz -q file.bin" "cd @DST@ && exec rz -q -b"
    measure "wuf sz -> lrzsz rz" $bps "$(wuf_cmd $bps "$src" sz file.bin)" "cd @DST@ && exec rz -q -b"
    measure "lrzsz sz -> wuf rz" $bps "cd '$src' && exec sz -q file.bin" "$(wuf_cmd $bps @DST@ rz)"
    measure "wuf sz -> wuf rz" $bps "$(wuf_cmd $bps "$src" sz file.bin)" "$(wuf_cmd $bps @DST@ rz)"
    measure "lrzsz sb -k -> rb (YMODEM-1K)" $bps "cd '$src' && exec sb -q -k file.bin" "cd @DST@ && exec rb -q -b"
    measure "wuf sb -k -> lrzsz rb (YMODEM-1K)" $bps "$(wuf_cmd $bps "$src" sb -k file.bin)" "cd @DST@ && exec rb -q -b"
    measure "lrzsz sb -k -> wuf rb -g (YMODEM-g)" $bps "cd '$src' && exec sb -q -k file.bin" "$(wuf_cmd $bps @DST@ rb -g)"
    measure "wuf sb -k -> wuf rb -g (YMODEM-g)" $bps "$(wuf_cmd $bps "$src" sb -k file.bin)" "$(wuf_cmd $bps @DST@ rb -g)"
done
