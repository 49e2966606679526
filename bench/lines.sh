#!/usr/bin/env bash
# Many lines at once: 16 YMODEM-1K transfers side by side, each pair of programs on its own
# line of 115,200 bps through linesim, as a BBS host with one program per node line would run
# them.  The figure is the CPU of all 32 wuf processes (user + system, as linesim reports it for
# each command) as a share of one core over the time the 16 transfers took; the same for 16
# lrzsz pairs (sb -k / rb) in the same run.  linesim's own CPU is not counted.
# Copied into the build's bench/ directory as bench_lines; run from anywhere:
#   bench_lines [BUILD_DIR] [PAIRS] [KIB]    (default: the directory above this script, 16, 256)
# Not part of the test run: 48 processes at once want more than the two cores of a small machine.
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/..}" && pwd)
pairs=${2:-16}
kib=${3:-256}
wuf=$build/wuf
linesim=$build/tools/linesim/linesim
[ -x "$wuf" ] && [ -x "$linesim" ] || { echo "bench_lines: build wuf and linesim first"; exit 1; }

work=$(mktemp -d /tmp/wuf_bench_lines.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
head -c $((kib * 1024)) /dev/urandom >"$work/src/file.bin"
export TZ=UTC

wuf_cmd() { # DIR ARGS...: wuf on its standard input/output as COM1
    local dir=$1
    shift
    echo "cd '$dir' && exec env WUFCOM1=stdio DIRRX= '$wuf' 1 speed 115200 $* 2>/dev/null"
}

# batch NAME SENDER RECEIVER: runs the pairs at once (each in a new session, so no program finds
# a terminal); prints "seconds cpu failures".  @DST@ in RECEIVER is the pair's own directory.
batch() {
    local name=$1 sender=$2 receiver=$3 i
    local start end
    start=$(date +%s.%N)
    for i in $(seq 1 "$pairs"); do
        mkdir -p "$work/$name/$i"
        setsid "$linesim" --bps 115200 --timeout 900 -- sh -c "$sender" --- \
            sh -c "$(echo "$receiver" | sed "s|@DST@|$work/$name/$i|g")" \
            </dev/null 2>"$work/$name/$i.json" >/dev/null &
    done
    wait
    end=$(date +%s.%N)
    local sent=0 received=0 failed=0 a b
    for i in $(seq 1 "$pairs"); do
        a=$(grep -o '"cpu_a":[0-9.]*' "$work/$name/$i.json" | cut -d: -f2)
        b=$(grep -o '"cpu_b":[0-9.]*' "$work/$name/$i.json" | cut -d: -f2)
        cmp -s "$work/src/file.bin" "$work/$name/$i/file.bin" && [ -n "$a" ] && [ -n "$b" ] ||
            failed=$((failed + 1))
        sent=$(awk -v c="$sent" -v a="${a:-0}" 'BEGIN { printf "%.6f", c + a }')
        received=$(awk -v c="$received" -v b="${b:-0}" 'BEGIN { printf "%.6f", c + b }')
    done
    echo "$start $end $sent $received $failed" |
        awk '{ printf "%.2f %.4f %.4f %d", $2 - $1, $3, $4, $5 }'
}

report() { # LABEL "seconds sender-cpu receiver-cpu failures"
    echo "$2" | awk -v n="$1" -v p="$pairs" '{
        cpu = $2 + $3
        printf "%-22s %6.1f s  CPU %6.3f s (senders %.3f, receivers %.3f) = %5.2f%% of one core%s\n",
            n, $1, cpu, $2, $3, 100 * cpu / $1, $4 ? sprintf("  %d TRANSFERS FAILED", $4) : "" }'
}

echo "$pairs YMODEM-1K transfers at once, $kib KiB each, 115,200 bps per line through linesim"
r=$(batch wuf "$(wuf_cmd "$work/src" sb -k file.bin)" "$(wuf_cmd @DST@ rb)")
report "wuf sb -k -> wuf rb" "$r"
if command -v sb >/dev/null && command -v rb >/dev/null; then
    r=$(batch lrzsz "cd '$work/src' && exec sb -q -k file.bin" "cd @DST@ && exec rb -q -b")
    report "lrzsz sb -k -> rb" "$r"
else
    echo "lrzsz not installed: its figures are skipped"
fi
echo "target: the $((2 * pairs)) wuf processes under 10% of one core"
