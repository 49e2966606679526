#!/usr/bin/env bash
# ZMODEM receive figures, wuf rz beside lrzsz's rz, both fed by lrzsz's sz in the same run:
# line efficiency at 115,200 bps (1 MiB random), goodput under bit errors (BER 1e-5 with 1 MiB,
# 1e-4 with 256 KiB, three noise patterns each), unpaced MB/s of 64 MiB, instructions per byte
# (callgrind, 8 MiB) and peak memory.  Copied into the build's bench/ directory as bench_zmodem_rz:
#   bench_zmodem_rz [BUILD_DIR] [quick]    (quick: one noise pattern, no callgrind)
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/..}" && pwd)
quick=${2:-}
wuf=$build/wuf
linesim=$build/tools/linesim/linesim
[ -x "$wuf" ] && [ -x "$linesim" ] || { echo "bench_zmodem_rz: build wuf and linesim first"; exit 1; }
command -v sz >/dev/null && command -v rz >/dev/null || { echo "bench_zmodem_rz: lrzsz not installed"; exit 0; }

work=$(mktemp -d /tmp/wuf_bench_zr.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
export TZ=UTC
line_cps=11520 # 115,200 bps at 10 bits a byte

wuf_rz() { echo "cd '$1' && exec env WUFCOM1=stdio DIRRX= $WRAP '$wuf' 1 speed 115200 rz 2>/dev/null"; }
lrzsz_rz() { echo "cd '$1' && exec $WRAP rz -q -y"; }
WRAP=

# transfer RECEIVER FILE BPS [LINESIM_OPTIONS...]: seconds, or FAILED; checks the copy.
transfer() {
    local receiver=$1 file=$2 bps=$3
    shift 3
    local dst=$work/dst
    rm -rf "$dst"
    mkdir -p "$dst"
    local cmd
    if [ "$receiver" = wuf ]; then cmd=$(wuf_rz "$dst"); else cmd=$(lrzsz_rz "$dst"); fi
    local start end
    start=$(date +%s.%N)
    "$linesim" --bps "$bps" --timeout 1800 "$@" -- sh -c "cd '$work/src' && exec sz -q $SZ_OPTS $file" --- sh -c "$cmd" 2>"$work/linesim.json"
    local status=$?
    end=$(date +%s.%N)
    if [ $status != 0 ] || ! cmp -s "$work/src/$file" "$dst/$file"; then
        echo FAILED
        return 1
    fi
    echo "$start $end" | awk '{ printf "%.2f", $2 - $1 }'
}
SZ_OPTS=

head -c 1048576 /dev/urandom >"$work/src/m1.bin"
head -c 262144 /dev/urandom >"$work/src/k256.bin"

echo "ZMODEM receive, sz -> receiver, 1 MiB random file, 115,200 bps through linesim ($line_cps cps)"
for r in wuf lrzsz; do
    t=$(transfer $r m1.bin 115200)
    awk -v n="sz -> $r rz" -v s="$t" -v b=1048576 -v c=$line_cps \
        'BEGIN { if (s == "FAILED") printf "%-22s FAILED\n", n; else printf "%-22s %7.1f s  %6.0f cps  efficiency %5.1f%%\n", n, s, b / s, 100 * b / s / c }'
done

echo
echo "Goodput under bit errors (bytes delivered intact / line capacity over the run's time)"
patterns="1 2 3"
[ "$quick" = quick ] && patterns=1
for case in "1e-5 m1.bin 1048576" "1e-4 k256.bin 262144"; do
    set -- $case
    ber=$1 file=$2 bytes=$3
    for r in wuf lrzsz; do
        line="BER $ber sz -> $(printf '%-5s' $r) rz:"
        for pattern in $patterns; do
            t=$(transfer $r "$file" 115200 --ber "$ber" --rand "$pattern")
            line="$line $(awk -v s="$t" -v b=$bytes -v c=$line_cps 'BEGIN { if (s == "FAILED") printf "failed"; else printf "%5.1f%%", 100 * b / s / c }')"
        done
        echo "$line"
    done
done

echo
echo "Unpaced, 64 MiB (sz -8)"
head -c $((64 * 1048576)) /dev/urandom >"$work/src/m64.bin"
SZ_OPTS=-8
for r in wuf lrzsz; do
    t=$(transfer $r m64.bin 0)
    awk -v n="sz -8 -> $r rz" -v s="$t" -v b=$((64 * 1048576)) \
        'BEGIN { if (s == "FAILED") printf "%-22s FAILED\n", n; else printf "%-22s %7.2f s  %7.1f MB/s\n", n, s, b / s / 1e6 }'
done
rm -f "$work/src/m64.bin"

if [ "$quick" != quick ] && command -v valgrind >/dev/null; then
    echo
    echo "Instructions per byte of the receiver (callgrind, 8 MiB, sz -8, whole process)"
    head -c $((8 * 1048576)) /dev/urandom >"$work/src/m8.bin"
    for r in wuf lrzsz; do
        rm -f "$work"/cg.*
        WRAP="valgrind --tool=callgrind --callgrind-out-file=$work/cg.out"
        t=$(transfer $r m8.bin 0)
        WRAP=
        [ "$t" = FAILED ] && { echo "$r rz: FAILED under callgrind"; continue; }
        ir=$(grep -m1 '^summary:' "$work/cg.out" | awk '{ print $2 }')
        awk -v i="$ir" -v b=$((8 * 1048576)) -v n="$r rz" 'BEGIN { printf "%-10s %12d instructions  %6.1f per byte\n", n, i, i / b }'
    done
fi

echo
echo "Peak resident memory (GNU time, 1 MiB unpaced)"
if [ -x /usr/bin/time ]; then
    for r in wuf lrzsz; do
        WRAP="/usr/bin/time -f 'peak RSS %M KiB' -o $work/rss"
        t=$(transfer $r m1.bin 0)
        WRAP=
        [ "$t" != FAILED ] && echo "$r rz: $(cat "$work/rss")"
    done
else
    echo "/usr/bin/time not installed: peak memory skipped"
fi
