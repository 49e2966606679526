#!/usr/bin/env bash
# ZMODEM sender figures, side by side with lrzsz in one run: line efficiency at 115,200 bps
# through linesim (1 MiB random, 1 MiB text), goodput under bit errors (1e-5, 1e-4, three noise
# patterns), unpaced throughput of 64 MiB, and the sender's instructions per byte (callgrind).
# Copied into the build's bench/ directory as bench_zmodem_sz; run from anywhere:
#   bench_zmodem_sz [BUILD_DIR] [efficiency|noise|unpaced|all] [SIZES] [SPEEDS] [BERS]
# SIZES, SPEEDS and BERS choose the goodput grid, e.g. "64K 1M" "115200 9600" "1e-5 1e-4"
# (default "64K" "115200" "1e-5 1e-4"; 1 MiB at 9,600 bps takes about 18 minutes a run).
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/..}" && pwd)
part=${2:-all}
noise_sizes=${3:-64K}
noise_speeds=${4:-115200}
noise_bers=${5:-1e-5 1e-4}
wuf=$build/wuf
linesim=$build/tools/linesim/linesim
[ -x "$wuf" ] && [ -x "$linesim" ] || { echo "bench_zmodem_sz: build wuf and linesim first"; exit 1; }
have_lrzsz=0
command -v sz >/dev/null && command -v rz >/dev/null && have_lrzsz=1

work=$(mktemp -d /tmp/wuf_bench_zs.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
export TZ=UTC
head -c 1048576 /dev/urandom >"$work/src/random.bin"
i=0
while [ "$(stat -c %s "$work/src/text.bin" 2>/dev/null || echo 0)" -lt 1048576 ]; do
    seq $((i * 2000 + 1)) $((i * 2000 + 2000)) |
        awk '{ printf "%06d  the quick brown fox jumps over the lazy dog, line %d of the text\n", $1, $1 }'
    i=$((i + 1))
done >"$work/src/text.bin"
truncate -s 1048576 "$work/src/text.bin"
head -c 65536 "$work/src/random.bin" >"$work/src/noisy.bin"
line_cps=11520 # 115,200 bps at 10 bits a byte

wuf_cmd() { # DIR ARGS...: wuf on its standard input/output as COM1
    local dir=$1
    shift
    echo "cd '$dir' && exec env WUFCOM1=stdio DIRRX= $WRAP '$wuf' 1 speed 115200 $* 2>/dev/null"
}
WRAP=

# transfer FILE LINESIM_OPTS SENDER RECEIVER: prints the seconds of the run; fails when the copy
# differs.
transfer() {
    local file=$1 lopts=$2 sender=$3 receiver=$4 dst=$work/dst$RANDOM
    mkdir -p "$dst"
    local start end status
    start=$(date +%s.%N)
    # shellcheck disable=SC2086
    "$linesim" $lopts --timeout 1200 -- sh -c "$sender" --- sh -c "$(echo "$receiver" | sed "s|@DST@|$dst|g")" 2>"$work/last.json"
    status=$?
    end=$(date +%s.%N)
    if [ $status != 0 ] || ! cmp -s "$work/src/$file" "$dst/$file"; then
        rm -rf "$dst"
        return 1
    fi
    rm -rf "$dst"
    echo "$start $end" | awk '{ printf "%.2f", $2 - $1 }'
}
percent() { # FILE SECONDS
    awk -v b="$(stat -c %s "$work/src/$1")" -v s="$2" -v c=$line_cps 'BEGIN { printf "%5.1f%%", 100 * b / s / c }'
}

# True when the pair NAME needs lrzsz and it is not installed.
needs_lrzsz() {
    [ $have_lrzsz = 0 ] && case $1 in lrzsz* | "sz ->"* | *"-> rz") true ;; *) false ;; esac
}

pairs() { # FILE EXTRA_WUF_OPTIONS: the sender/receiver pairs measured
    local f=$1 o=$2
    echo "lrzsz sz -> rz|cd '$work/src' && exec sz -q $f|cd @DST@ && exec rz -q -b"
    echo "wuf sz $o-> rz|$(wuf_cmd "$work/src" sz $o $f)|cd @DST@ && exec rz -q -b"
    echo "wuf sz -> wuf rz (CRC-32)|$(wuf_cmd "$work/src" sz $f)|$(wuf_cmd @DST@ rz)"
}

if [ "$part" = all ] || [ "$part" = efficiency ]; then
    echo "Line efficiency, 115,200 bps through linesim, 1 MiB (bytes / line time of the whole run)"
    printf '%-36s %8s %8s\n' "" random text
    {
        pairs @FILE@ ""
        echo "wuf sz -m -> wuf rz (Hyperlane)|$(wuf_cmd "$work/src" sz -m @FILE@)|$(wuf_cmd @DST@ rz)"
        echo "wuf sz -Z -> wuf rz (COMPRESSED)|$(wuf_cmd "$work/src" sz -Z @FILE@)|$(wuf_cmd @DST@ rz)"
    } | while IFS='|' read -r name sender receiver; do
        needs_lrzsz "$name" && continue
        row=""
        for f in random.bin text.bin; do
            t=$(transfer $f "--bps 115200" "${sender//@FILE@/$f}" "${receiver//@FILE@/$f}") &&
                row="$row $(printf '%8s' "$(percent $f "$t")")" || row="$row   FAILED"
        done
        printf '%-36s%s\n' "$name" "$row"
    done
fi

if [ "$part" = all ] || [ "$part" = noise ]; then
    # Four pairs, so that each sender is beside lrzsz's with the same receiver.
    noise_pairs() { # FILE SPEED
        local f=$1 s=$2
        w() { echo "cd '$1' && exec env WUFCOM1=stdio DIRRX= '$wuf' 1 speed $s ${*:2} 2>/dev/null"; }
        echo "sz -> rz|cd '$work/src' && exec sz -q $f|cd @DST@ && exec rz -q -b"
        echo "wuf sz -> rz|$(w "$work/src" sz $f)|cd @DST@ && exec rz -q -b"
        echo "sz -> wuf rz|cd '$work/src' && exec sz -q $f|$(w @DST@ rz)"
        echo "wuf sz -> wuf rz|$(w "$work/src" sz $f)|$(w @DST@ rz)"
    }
    for size in $noise_sizes; do
        case $size in 64K) f=noisy.bin ;; 1M) f=random.bin ;; *) echo "size $size: 64K or 1M"; continue ;; esac
        for speed in $noise_speeds; do
            echo
            echo "Goodput under bit errors, $size random, $speed bps (noise patterns 1, 2, 3)"
            for ber in $noise_bers; do
                noise_pairs $f "$speed" | while IFS='|' read -r name sender receiver; do
                    needs_lrzsz "$name" && continue
                    row=""
                    for r in 1 2 3; do
                        t=$(transfer $f "--bps $speed --ber $ber --rand $r" "$sender" "$receiver") &&
                            row="$row $(printf '%7s' "$(line_cps=$((speed / 10)) percent $f "$t")")" ||
                            row="$row  failed"
                    done
                    printf 'BER %s %-22s%s\n' "$ber" "$name" "$row"
                done
            done
        done
    done
fi

if [ "$part" = all ] || [ "$part" = unpaced ]; then
    echo
    echo "Unpaced through linesim, 64 MiB random"
    head -c 67108864 /dev/urandom >"$work/src/huge.bin"
    if [ $have_lrzsz = 1 ]; then
        t=$(transfer huge.bin "" "cd '$work/src' && exec sz -q huge.bin" "cd @DST@ && exec rz -q -b") &&
            awk -v s="$t" 'BEGIN { printf "lrzsz sz -> rz            %7.2f s  %7.1f MB/s\n", s, 67108864 / s / 1e6 }'
    fi
    t=$(transfer huge.bin "" "$(wuf_cmd "$work/src" sz huge.bin)" "$(wuf_cmd @DST@ rz)") &&
        awk -v s="$t" 'BEGIN { printf "wuf sz -> wuf rz           %7.2f s  %7.1f MB/s\n", s, 67108864 / s / 1e6 }'
    t=$(transfer huge.bin "" "$(wuf_cmd "$work/src" sz -m huge.bin)" "$(wuf_cmd @DST@ rz)") &&
        awk -v s="$t" 'BEGIN { printf "wuf sz -m -> wuf rz       %7.2f s  %7.1f MB/s\n", s, 67108864 / s / 1e6 }'
    rm -f "$work/src/huge.bin"
    if command -v valgrind >/dev/null; then
        echo "Instructions per byte of the sender (callgrind, 4 MiB unpaced, start-up included)"
        head -c 4194304 /dev/urandom >"$work/src/four.bin"
        WRAP="valgrind --tool=callgrind --callgrind-out-file=$work/cg.wuf"
        s=$(wuf_cmd "$work/src" sz four.bin)
        WRAP=
        transfer four.bin "" "$s" "$(wuf_cmd @DST@ rz)" >/dev/null &&
            awk -v i="$(grep -m1 '^summary:' "$work/cg.wuf" | awk '{ print $2 }')" \
                'BEGIN { printf "wuf sz (to wuf rz)        %6.1f per byte\n", i / 4194304 }'
        if [ $have_lrzsz = 1 ]; then
            transfer four.bin "" "cd '$work/src' && exec valgrind --tool=callgrind --callgrind-out-file=$work/cg.sz sz -q four.bin 2>/dev/null" \
                "cd @DST@ && exec rz -q -b" >/dev/null &&
                awk -v i="$(grep -m1 '^summary:' "$work/cg.sz" | awk '{ print $2 }')" \
                    'BEGIN { printf "lrzsz sz (to rz)          %6.1f per byte\n", i / 4194304 }'
        fi
    else
        echo "valgrind not installed: instructions per byte skipped"
    fi
fi
