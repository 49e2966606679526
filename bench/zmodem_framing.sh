#!/usr/bin/env bash
# ZMODEM framing, instructions per byte (callgrind): send_data plus receive_data in memory
# (bench_zmodem --loop), beside lrzsz's whole sz and rz moving a file over a socketpair.
# Copied into the build's bench/ directory as bench_zmodem_ipb; run from anywhere:
#   bench_zmodem_ipb [BUILD_DIR]    (default: the directory above this script)
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/..}" && pwd)
program=$build/bench/bench_zmodem
[ -x "$program" ] || { echo "bench_zmodem_ipb: build bench_zmodem first"; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind not installed: instructions per byte skipped"; exit 0; }

work=$(mktemp -d /tmp/wuf_bench_zm.XXXXXX)
trap 'rm -rf "$work"' EXIT
big=$((8 << 20))
small=$((64 << 10))

# Ir of one callgrind run: total, and the inclusive count of one function.
total_ir() { grep -m1 '^summary:' "$1" | awk '{ print $2 }'; }
function_ir() { # FILE NAME
    callgrind_annotate --inclusive=yes --threshold=100 "$1" 2>/dev/null |
        awk -v f="$2" '$0 ~ f"\\(" || $0 ~ f" " { gsub(",", "", $1); print $1; exit }'
}

echo "ZMODEM framing in memory, instructions per byte of data (callgrind; the count for 64 KiB"
echo "taken off that for 8 MiB, so start-up is not counted)"
printf "%-18s %8s %8s %8s %8s %13s\n" "case" "send" "receive" "line" "framing" "crc32_block"
for case in crc32 hyperlane compressed-text; do
    for n in $small $big; do
        valgrind --tool=callgrind --callgrind-out-file="$work/cg.$case.$n" \
            "$program" --loop "$case" "$n" >/dev/null 2>"$work/vg.$case.$n" ||
            { echo "$case: round trip failed"; cat "$work/vg.$case.$n"; continue 2; }
    done
    per_byte() { # FUNCTION: (inclusive Ir at 8 MiB - at 64 KiB) / bytes
        local a b
        a=$(function_ir "$work/cg.$case.$big" "$1")
        b=$(function_ir "$work/cg.$case.$small" "$1")
        awk -v a="${a:-0}" -v b="${b:-0}" -v n=$((big - small)) 'BEGIN { printf "%.2f", (a - b) / n }'
    }
    s=$(per_byte send_data)
    r=$(per_byte receive_data)
    l=$(per_byte at_yield)
    c=$(per_byte crc32_block)
    awk -v c="$case" -v s="$s" -v r="$r" -v l="$l" -v k="$c" \
        'BEGIN { printf "%-18s %8.2f %8.2f %8.2f %8.2f %13.2f\n", c, s, r, l, s + r - l, k }'
done
echo "send, receive: send_data and receive_data, inclusive (escaping or coding, ring operations,"
echo "waits, checks).  line: the benchmark's stand-in for the interrupt routine, called from their"
echo "waits.  framing = send + receive - line.  crc32_block: its share of both (COMPRESSED runs"
echo "its CRC a byte at a time inside the coder instead)."

echo
if command -v sz >/dev/null && command -v rz >/dev/null && command -v python3 >/dev/null; then
    echo "lrzsz, whole programs, 8 MiB of random data over a socketpair (callgrind on one side)"
    mkdir -p "$work/src"
    head -c $big /dev/urandom >"$work/src/file.bin"
    for side in sz rz; do
        rm -rf "$work/dst"
        mkdir -p "$work/dst"
        cg="valgrind --tool=callgrind --callgrind-out-file=$work/cg.lrzsz.$side"
        if [ $side = sz ]; then
            s="cd '$work/src' && exec $cg sz -q -b file.bin"
            r="cd '$work/dst' && exec rz -q -b"
        else
            s="cd '$work/src' && exec sz -q -b file.bin"
            r="cd '$work/dst' && exec $cg rz -q -b"
        fi
        python3 - "$s" "$r" <<'PY' 2>/dev/null
import socket, subprocess, sys
a, b = socket.socketpair()
procs = [subprocess.Popen(["sh", "-c", cmd], stdin=s.fileno(), stdout=s.fileno(),
                          stderr=subprocess.DEVNULL)
         for cmd, s in ((sys.argv[1], a), (sys.argv[2], b))]
a.close()
b.close()
sys.exit(1 if any(p.wait(timeout=900) for p in procs) else 0)
PY
        if [ $? != 0 ] || ! cmp -s "$work/src/file.bin" "$work/dst/file.bin"; then
            echo "lrzsz $side: transfer failed"
            continue
        fi
        ir=$(total_ir "$work/cg.lrzsz.$side")
        awk -v i="$ir" -v b=$big -v s=$side 'BEGIN { printf "lrzsz %-28s %9.2f per byte (%d instructions, start-up included)\n", s, i / b, i }'
    done
else
    echo "lrzsz (sz, rz) or python3 not installed: lrzsz's figures skipped (quoted elsewhere as 23-24 per byte a side)"
fi
