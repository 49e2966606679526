#!/usr/bin/env bash
# XMODEM/YMODEM figures: line efficiency at 115,200 bps through linesim (1 MiB of random data,
# wuf to wuf and lrzsz to lrzsz), unpaced throughput, instructions per byte (callgrind) and
# peak memory.  Copied into the build's bench/ directory as bench_xymodem; run from anywhere:
#   bench_xymodem [BUILD_DIR]    (default: the directory above this script)
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/..}" && pwd)
wuf=$build/wuf
linesim=$build/tools/linesim/linesim
[ -x "$wuf" ] && [ -x "$linesim" ] || { echo "bench_xymodem: build wuf and linesim first"; exit 1; }

work=$(mktemp -d /tmp/wuf_bench_xy.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
head -c 1048576 /dev/urandom >"$work/src/big.bin"
bytes=1048576
export TZ=UTC

wuf_cmd() { # DIR ARGS...: wuf on its standard input/output as COM1
    local dir=$1
    shift
    echo "cd '$dir' && exec env WUFCOM1=stdio DIRRX= $WRAP '$wuf' 1 speed 115200 $* 2>/dev/null"
}

# transfer NAME BPS SENDER RECEIVER: seconds for the whole run; checks the copy.
transfer() {
    local name=$1 bps=$2 sender=$3 receiver=$4 dst=$work/$1
    rm -rf "$dst"
    mkdir -p "$dst"
    local start end
    start=$(date +%s.%N)
    "$linesim" --bps "$bps" --timeout 600 -- sh -c "$sender" --- sh -c "$(echo "$receiver" | sed "s|@DST@|$dst|g")" 2>"$work/$name.json"
    local status=$?
    end=$(date +%s.%N)
    if [ $status != 0 ] || ! cmp -s "$work/src/big.bin" "$dst/big.bin"; then
        echo "$name: FAILED (status $status)"
        return 1
    fi
    echo "$start $end" | awk '{ printf "%.2f", $2 - $1 }'
}

line_cps=11520 # 115,200 bps at 10 bits a byte
report_paced() { # NAME SECONDS
    awk -v n="$1" -v s="$2" -v b=$bytes -v c=$line_cps \
        'BEGIN { printf "%-34s %7.1f s  %6.0f cps  efficiency %5.1f%%\n", n, s, b / s, 100 * b / s / c }'
}

echo "XMODEM/YMODEM, 1 MiB random file, 115,200 bps through linesim (10 bits a byte: $line_cps cps)"
WRAP=
t=$(transfer wuf_ymodem_1k 115200 "$(wuf_cmd "$work/src" sb -k big.bin)" "$(wuf_cmd @DST@ rb)") &&
    report_paced "wuf sb -k -> wuf rb (YMODEM 1K)" "$t"
t=$(transfer wuf_ymodem_g 115200 "$(wuf_cmd "$work/src" sb -k big.bin)" "$(wuf_cmd @DST@ rb -g)") &&
    report_paced "wuf sb -k -> wuf rb -g (YMODEM-g)" "$t"
if command -v sb >/dev/null && command -v rb >/dev/null; then
    t=$(transfer lrzsz_ymodem_1k 115200 "cd '$work/src' && exec sb -q -k big.bin" "cd @DST@ && exec rb -q -b") &&
        report_paced "lrzsz sb -k -> rb (YMODEM 1K)" "$t"
    echo "lrzsz -> lrzsz YMODEM-g: not measured (lrzsz's rb has no way to ask for G)"
    t=$(transfer lrzsz_to_wuf_g 115200 "cd '$work/src' && exec sb -q -k big.bin" "$(wuf_cmd @DST@ rb -g)") &&
        report_paced "lrzsz sb -k -> wuf rb -g (YMODEM-g)" "$t"
else
    echo "lrzsz not installed: its figures are skipped"
fi

echo
echo "Unpaced (as fast as the two processes go)"
for mode in "rb" "rb -g"; do
    t=$(transfer unpaced 0 "$(wuf_cmd "$work/src" sb -k big.bin)" "$(wuf_cmd @DST@ $mode)") &&
        awk -v s="$t" -v b=$bytes -v m="$mode" 'BEGIN { printf "wuf sb -k -> wuf %-6s %7.2f s  %6.2f MB/s\n", m, s, b / s / 1e6 }'
done

if command -v sb >/dev/null && command -v rb >/dev/null; then
    t=$(transfer unpaced_lrzsz 0 "cd '$work/src' && exec sb -q -k big.bin" "cd @DST@ && exec rb -q -b") &&
        awk -v s="$t" -v b=$bytes 'BEGIN { printf "lrzsz sb -k -> rb -b      %7.2f s  %6.2f MB/s\n", s, b / s / 1e6 }'
fi

# The same without linesim: the two programs share one socketpair, as a terminal program and an
# external protocol would.
socketpair_transfer() { # NAME SENDER RECEIVER: seconds for the whole run; checks the copy.
    local name=$1 sender=$2 receiver=$3 dst=$work/$1
    rm -rf "$dst"
    mkdir -p "$dst"
    python3 - "$sender" "$(echo "$receiver" | sed "s|@DST@|$dst|g")" <<'PY' || return 1
import socket, subprocess, sys, time
a, b = socket.socketpair()
start = time.monotonic()
procs = [subprocess.Popen(["sh", "-c", cmd], stdin=s.fileno(), stdout=s.fileno())
         for cmd, s in ((sys.argv[1], a), (sys.argv[2], b))]
a.close()
b.close()
codes = [p.wait(timeout=600) for p in procs]
print("%.2f" % (time.monotonic() - start))
sys.exit(1 if any(codes) else 0)
PY
    cmp -s "$work/src/big.bin" "$dst/big.bin" || { echo "$name: FAILED (copy differs)"; return 1; }
}
if command -v python3 >/dev/null; then
    echo "Unpaced over a plain socketpair (no linesim)"
    for mode in "rb" "rb -g"; do
        t=$(socketpair_transfer sp_wuf "$(wuf_cmd "$work/src" sb -k big.bin)" "$(wuf_cmd @DST@ $mode)") &&
            awk -v s="$t" -v b=$bytes -v m="$mode" 'BEGIN { printf "wuf sb -k -> wuf %-6s %7.2f s  %6.2f MB/s\n", m, s, b / s / 1e6 }'
    done
    if command -v sb >/dev/null && command -v rb >/dev/null; then
        t=$(socketpair_transfer sp_lrzsz "cd '$work/src' && exec sb -q -k big.bin" "cd @DST@ && exec rb -q -b") &&
            awk -v s="$t" -v b=$bytes 'BEGIN { printf "lrzsz sb -k -> rb -b      %7.2f s  %6.2f MB/s\n", s, b / s / 1e6 }'
    fi
fi

echo
if command -v valgrind >/dev/null; then
    echo "Instructions per byte (callgrind, unpaced, whole process including start-up)"
    for side in send receive; do
        rm -f "$work"/cg.*
        if [ $side = send ]; then
            WRAP="valgrind --tool=callgrind --callgrind-out-file=$work/cg.out"
            s=$(wuf_cmd "$work/src" sb -k big.bin)
            WRAP=
            r=$(wuf_cmd @DST@ rb -g)
        else
            s=$(wuf_cmd "$work/src" sb -k big.bin)
            WRAP="valgrind --tool=callgrind --callgrind-out-file=$work/cg.out"
            r=$(wuf_cmd @DST@ rb -g)
            WRAP=
        fi
        transfer callgrind_$side 0 "$s" "$r" >/dev/null || continue
        ir=$(grep -m1 '^summary:' "$work/cg.out" | awk '{ print $2 }')
        awk -v i="$ir" -v b=$bytes -v s=$side 'BEGIN { printf "wuf %-8s %12d instructions  %6.1f per byte\n", s, i, i / b }'
    done
else
    echo "valgrind not installed: instructions per byte skipped"
fi

echo
echo "Peak resident memory (GNU time, unpaced YMODEM-g)"
if [ -x /usr/bin/time ]; then
    WRAP="/usr/bin/time -f 'peak RSS %M KiB' -o $work/rss_send"
    s=$(wuf_cmd "$work/src" sb -k big.bin)
    WRAP="/usr/bin/time -f 'peak RSS %M KiB' -o $work/rss_receive"
    r=$(wuf_cmd @DST@ rb -g)
    WRAP=
    transfer rss 0 "$s" "$r" >/dev/null &&
        echo "wuf sender:   $(cat "$work/rss_send")" && echo "wuf receiver: $(cat "$work/rss_receive")"
else
    echo "/usr/bin/time not installed: peak memory skipped"
fi
