#!/usr/bin/env bash
# wuf's ZMODEM sender against lrzsz's rz, joined by linesim.  lrzsz is only run as a black box.
# Usage: zmodem_lrzsz.sh BUILD_DIR [fast|options|faults [CASE]|soak]
#   fast      batches and single files (0 bytes .. 1 MiB; random, text, control-rich), unpaced
#             and at 115,200 bps: every file intact, exit codes 0, one z log line per file
#   options   rz's own options: -w windows, -e, -a, -r into a partial file, -p (skip), a
#             receiver that cannot create the file (refuses), rz's forced CRC errors
#   faults    bit errors (CASE ber_1e-5_N, ber_1e-4_N), a cut then sz -r (cut), a silent
#             receiver (silent), a cancelling receiver (cancel), a stuck XOFF (xoff)
#   soak      50 cuts at random points, each followed by sz -r: the final file identical
# Exit 77 (skipped) when lrzsz is not installed.
set -u
build=$(cd "${1:?build dir}" && pwd)
mode=${2:-fast}
fault_case=${3:-all}
wuf=$build/wuf
linesim=$build/tools/linesim/linesim
source "$(dirname "$0")/e2e_lib.sh"
e2e_begin zs rz

make_files() {
    local d=$1
    mkdir -p "$d"
    : >"$d/empty.bin"
    head -c 1 /dev/urandom >"$d/one.bin"
    head -c 1023 /dev/urandom >"$d/b1023.bin"
    head -c 1024 /dev/urandom >"$d/b1024.bin"
    head -c 1025 /dev/urandom >"$d/b1025.bin"
    head -c 1048576 /dev/urandom >"$d/big.bin"
    # Text, and the bytes ZMODEM escapes: ZDLE, XON/XOFF in both parities, CR after '@'.
    for i in $(seq 3000); do echo "line $i of some text, with  spaces   and tabs	here"; done >"$d/text.bin"
    for _ in $(seq 300); do printf '\030\021\023\221\223\020\220@\r\r\n\377\030\030*B0'; done >"$d/special.bin"
}

summary() { grep -o "\"$2\":[0-9a-z-]*" "$work/$1.linesim" | cut -d: -f2; }

# wuf in a directory, on COM1 = its standard input and output, logging to DIR/log.
wuf_in() {
    local dir=$1
    shift
    echo "cd '$dir' && exec env WUFCOM1=stdio JEXLOG='$dir/log' '$wuf' 1 speed 115200 $* 2>>'$work/wuf.err'"
}

same_file() { cmp -s "$1" "$2"; }
log_letters() { # LOG LETTER COUNT
    local n
    n=$(grep -c "^$2 " "$1" 2>/dev/null)
    [ "$n" = "$3" ]
}

check_batch() { # NAME SRC DST
    local name=$1 src=$2 dst=$3 f all=1
    for f in "$src"/*.bin; do
        if ! same_file "$f" "$dst/$(basename "$f")"; then
            bad "$name: $(basename "$f") differs"
            all=0
        fi
    done
    [ $all = 1 ] && ok "$name: $(ls "$src"/*.bin | wc -l) files intact"
}

src=$work/src
make_files "$src"
nfiles=$(ls "$src"/*.bin | wc -l)

# The paced runs leave the MiB out: it alone takes 90 s at 115,200 bps.
paced=$work/paced
mkdir -p "$paced"
cp "$src"/*.bin "$paced"
rm "$paced/big.bin"

# One batch: wuf sz WOPTS *.bin -> rz ROPTS, every file intact, exit 0 both, z lines.
batch() { # NAME LINESIM_OPTS WOPTS ROPTS [SRC]
    local name=$1 lopts=$2 wopts=$3 ropts=$4 src=${5:-$src} d=$work/b$RANDOM
    local nfiles
    nfiles=$(ls "$src"/*.bin | wc -l)
    mkdir -p "$d"
    rm -f "$src/log"
    # shellcheck disable=SC2086
    run "$name" 300 $lopts -- sh -c "$(wuf_in "$src" "sz $wopts *.bin")" --- sh -c "cd '$d' && exec rz -q $ropts"
    [ "$status" = 0 ] && ok "$name: exit codes 0" || bad "$name: status $status $(tail -c 300 "$work/$name.linesim")"
    check_batch "$name" "$src" "$d"
    log_letters "$src/log" z "$nfiles" && ok "$name: $nfiles z lines" || bad "$name: log $(cat "$src/log" 2>/dev/null)"
}

if [ "$mode" = fast ]; then
    batch "wuf sz -> rz" "" "" "-b"
    batch "wuf sz -> rz, 115200 bps" "--bps 115200" "" "-b" "$paced"
    batch "wuf sz -k -> rz, 115200 bps latency 20 ms" "--bps 115200 --latency 20" "-k" "-b" "$paced"

    # A single file, named on the line with ONAME=.
    d=$work/single
    mkdir -p "$d"
    rm -f "$src/log"
    run single 120 -- sh -c "$(wuf_in "$src" "sz ONAME=renamed.dat big.bin")" --- sh -c "cd '$d' && exec rz -q -b"
    if [ "$status" = 0 ] && same_file "$src/big.bin" "$d/renamed.dat" && log_letters "$src/log" z 1; then
        ok "wuf sz ONAME=renamed.dat big.bin -> rz"
    else
        bad "wuf sz ONAME= -> rz: status $status, log $(cat "$src/log" 2>/dev/null)"
    fi
fi

# One file: wuf sz WOPTS FILE -> rz ROPTS in a directory prepared by PREP; then the received
# file is compared with WANT and the log's first letter with LETTER.
one() { # NAME WOPTS FILE ROPTS PREP WANT LETTER [LINESIM_OPTS]
    local name=$1 wopts=$2 file=$3 ropts=$4 prep=$5 want=$6 letter=$7 lopts=${8:-} d=$work/o$RANDOM
    mkdir -p "$d"
    (cd "$d" && eval "$prep")
    rm -f "$src/log"
    # shellcheck disable=SC2086
    run "$name" 120 $lopts -- sh -c "$(wuf_in "$src" "sz $wopts $file")" --- sh -c "cd '$d' && exec rz -q $ropts"
    local got
    got=$(head -c 1 "$src/log" 2>/dev/null)
    if [ "$status" = 0 ] && [ "$got" = "$letter" ] && { [ -z "$want" ] || same_file "$want" "$d/$file"; }; then
        ok "$name"
    else
        bad "$name: status $status, log $(cat "$src/log" 2>/dev/null)"
    fi
}

if [ "$mode" = options ]; then
    head -c 150000 "$src/big.bin" >"$src/mid.bin"
    for i in $(seq 500); do printf 'line %d of text\r\n' "$i"; done >"$src/crlf.txt"
    tr -d '\r' <"$src/crlf.txt" >"$work/lf.txt"
    one "rz -w 4096" "" mid.bin "-w 4096" "" "$src/mid.bin" z
    one "rz -w 2048, wuf -w1024" "-w1024" mid.bin "-w 2048" "" "$src/mid.bin" z
    one "rz -e (escape all)" "" special.bin "-e" "" "$src/special.bin" z
    one "wuf -e (ZSINIT)" "-e" special.bin "" "" "$src/special.bin" z
    one "rz -B 2048" "" mid.bin "-B 2048" "" "$src/mid.bin" z
    one "wuf -a: rz turns CR LF into LF" "-a" crlf.txt "" "" "$work/lf.txt" z
    one "rz --errors 20000: repositioned" "" mid.bin "--errors 20000" "" "$src/mid.bin" z
    one "rz --errors 20000 at 115200 bps" "" mid.bin "--errors 20000" "" "$src/mid.bin" z "--bps 115200"
    one "-r into a partial file" "-r" mid.bin "-r" "head -c 70000 '$src/mid.bin' >mid.bin" "$src/mid.bin" z
    grep -q "Crash Recovery at 69632" "$work/wuf.err" && ok "-r: Crash Recovery at 69632" || bad "-r: no Crash Recovery line"
    one "rz -p: the existing file is skipped" "" mid.bin "-p" "echo old >mid.bin" "" s
    one "a directory in the way: skipped" "" mid.bin "" "mkdir mid.bin" "" s
    rm -f "$src/mid.bin" "$src/crlf.txt"
fi

wanted() { [ "$fault_case" = all ] || [ "$fault_case" = "$1" ]; }

if [ "$mode" = faults ]; then
    small=$work/small
    mkdir -p "$small"
    # Small files: at 1e-4 a 1024-byte subpacket is damaged two times in three, and each
    # restart costs the sender half a second of quiet line.
    cp "$src/b1025.bin" "$small"
    head -c 2000 "$src/special.bin" >"$small/special.bin"
    head -c 20000 "$src/text.bin" >"$small/text.bin"
    head -c 40000 "$src/big.bin" >"$small/mid.bin"
    nsmall=$(ls "$small" | wc -l)

    # Under bit errors every file wuf logs z must be intact at rz; at 1e-5 all of them, exit 0.
    for ber in 1e-5 1e-4; do
        for r in 1 2 3; do
            wanted "ber_${ber}_$r" || continue
            name="wuf sz -> rz, ber $ber pattern $r"
            d=$work/ber_${ber}_$r
            mkdir -p "$d"
            rm -f "$small/log"
            run "ber" 600 --bps 115200 --ber "$ber" --rand "$r" -- sh -c "$(wuf_in "$small" "sz *.bin")" --- sh -c "cd '$d' && exec rz -q -b"
            [ "$status" = 124 ] && { bad "$name: timed out"; continue; }
            code=$(summary ber exit_a)
            intact=0
            broken=""
            while read -r letter bytes rest; do
                [ "$letter" = z ] || continue
                base=$(basename "$(echo "$rest" | awk '{print $(NF-1)}')")
                if same_file "$small/$base" "$d/$base"; then intact=$((intact + 1)); else broken="$broken $base"; fi
            done < <(tr -d '\r' <"$small/log" 2>/dev/null)
            if [ -n "$broken" ]; then
                bad "$name: logged z but differ:$broken"
            elif [ "$intact" = "$nsmall" ] && [ "$code" = 0 ]; then
                ok "$name: all $intact files intact, exit 0"
            elif [ "$ber" = 1e-5 ]; then
                bad "$name: $intact of $nsmall intact, wuf exit $code, log $(cat "$small/log" 2>/dev/null)"
            elif [ "$code" = 1 ]; then
                ok "$name: $intact of $nsmall intact, the rest reported, exit 1"
            else
                bad "$name: $intact of $nsmall intact but wuf exit $code"
            fi
        done
    done

    # A cut line, then sz -r into rz -r's partial file: identical in the end.
    if wanted cut; then
        d=$work/cut
        mkdir -p "$d"
        rm -f "$src/log"
        run cut 120 --bps 115200 --drop-after A:200000 -- sh -c "$(wuf_in "$src" "sz big.bin")" --- sh -c "cd '$d' && exec rz -q -b"
        first=$(summary cut exit_a)
        letter=$(head -c 1 "$src/log" 2>/dev/null)
        run resume 300 -- sh -c "$(wuf_in "$src" "sz -r big.bin")" --- sh -c "cd '$d' && exec rz -q -b -r"
        if [ "$first" = 1 ] && { [ "$letter" = E ] || [ "$letter" = L ]; } && [ "$status" = 0 ] &&
            same_file "$src/big.bin" "$d/big.bin"; then
            ok "cut at 200000 (logged $letter, exit 1), then sz -r: intact"
        else
            bad "cut then sz -r: first exit $first log $letter, then status $status"
        fi
    fi

    # A receiver that never answers: wuf gives up in its own time (10 waits of half of
    # parameter t), exit 1.
    if wanted silent; then
        rm -f "$src/log"
        : >"$work/wuf.err"
        # fd 3 keeps the line up (a lost carrier would end the run at once, proving nothing).
        run silent 120 -- sh -c "$(wuf_in "$src" "z pt20 sz b1025.bin")" --- sh -c "exec 3>&1; exec cat >/dev/null"
        code=$(summary silent exit_a)
        [ "$status" != 124 ] && [ "$code" = 1 ] && ! grep -q "No Carrier" "$work/wuf.err" &&
            ok "silent receiver: wuf gave up, exit 1" ||
            bad "silent receiver: status $status, wuf exit $code, $(tail -c 200 "$work/wuf.err")"
    fi

    # A receiver that takes some data and then cancels: the file is logged as failed.
    if wanted cancel; then
        rm -f "$src/log"
        run cancel 120 --bps 115200 -- sh -c "$(wuf_in "$src" "sz big.bin")" --- sh -c "cd '$work' && exec 3<&0 && { rz -q -b -D <&3 & sleep 2; kill \$!; cat <&3 >/dev/null & printf '\030\030\030\030\030\030\030\030\030\030'; sleep 3; kill \$!; }"
        code=$(summary cancel exit_a)
        letter=$(head -c 1 "$src/log" 2>/dev/null)
        [ "$status" != 124 ] && [ "$code" = 1 ] && [ "$letter" = E ] &&
            ok "cancelling receiver: logged $letter, exit 1" ||
            bad "cancelling receiver: status $status, wuf exit $code, log $(cat "$src/log" 2>/dev/null)"
    fi

    # An XOFF that is never followed by XON: after S seconds (here 3) wuf sends anyway.
    if wanted xoff; then
        d=$work/xoff
        mkdir -p "$d"
        rm -f "$src/log"
        # The XOFF comes a second into the data (one sent before would be purged at the start).
        : >"$work/wuf.err"
        run xoff 120 --bps 115200 -- sh -c "$(wuf_in "$src" "handshake sw pS3 sz b1025.bin text.bin")" --- sh -c "cd '$d' && { (sleep 1; printf '\023') & exec rz -q -b; }"
        [ "$status" = 0 ] && same_file "$src/text.bin" "$d/text.bin" && log_letters "$src/log" z 2 &&
            grep -q "Restraint RELEASED" "$work/wuf.err" &&
            ok "stuck XOFF: released after 3 s, both files intact" || bad "stuck XOFF: status $status, log $(cat "$src/log" 2>/dev/null)"
    fi
fi

# 50 cuts at random points of one file, each followed by sz -r into rz -r's partial file.
if [ "$mode" = soak ]; then
    f=$src/big.bin
    size=$(stat -c %s "$f")
    good=0
    for i in $(seq 50); do
        d=$work/soak$i
        mkdir -p "$d"
        cut=$(((RANDOM * 32768 + RANDOM) % (size - 1000) + 500))
        run soakcut 120 --drop-after A:$cut -- sh -c "$(wuf_in "$src" "sz big.bin")" --- sh -c "cd '$d' && exec rz -q -b"
        run soakresume 120 -- sh -c "$(wuf_in "$src" "sz -r big.bin")" --- sh -c "cd '$d' && exec rz -q -b -r"
        if [ "$status" = 0 ] && same_file "$f" "$d/big.bin"; then
            good=$((good + 1))
        else
            bad "soak cut $i at $cut: status $status"
        fi
        rm -rf "$d"
    done
    [ "$good" = 50 ] && ok "soak: 50 cuts, each resumed with sz -r, every time identical"
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
