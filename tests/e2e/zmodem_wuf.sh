#!/usr/bin/env bash
# wuf sz to wuf rz, joined by linesim: every data encoding and the options that change what
# the two programs say to each other.
# Usage: zmodem_wuf.sh BUILD_DIR [encodings|negotiation|options|faults|faults_more]
#   encodings  a batch in CRC-16 (-o), CRC-32, COMPRESSED (-Z), Hyperlane (-m), COMPRESSED-7 (-E),
#              PACKED-7 (-E -P), the 7-bit ones also over a line that clears bit 7 (--strip8),
#              with -k and with windows: intact, z and Z lines, exit codes 0
#   negotiation  encodings the two sides choose by themselves: a line that clears bit 7 without
#              -E (either side started first, unpaced and at 9600 bps, -P on either side);
#              Hyperlane asked for by either or both sides, refused by -M, and not used on a
#              line that eats XON; lrzsz's sz over a line that clears bit 7 fails cleanly
#   options    -rr with an equal and with a different common part, -r, -u, -Y, ONAME=/PREFIX=
#   faults     bit errors at 1e-5 (CRC-32 and Hyperlane) and 1e-4 (CRC-32), a cut followed by
#              sz -r
#   faults_more  (slow) 1e-4 in Hyperlane and COMPRESSED
set -u
build=$(cd "${1:?build dir}" && pwd)
mode=${2:-encodings}
wuf=$build/wuf
linesim=$build/tools/linesim/linesim
source "$(dirname "$0")/e2e_lib.sh"
e2e_begin zw

src=$work/src
mkdir -p "$src"
: >"$src/empty.bin"
head -c 1 /dev/urandom >"$src/one.bin"
head -c 1025 /dev/urandom >"$src/b1025.bin"
head -c 300000 /dev/urandom >"$src/random.bin"
for i in $(seq 4000); do echo "line $i of a text,        with runs of spaces ~~~ and tildes"; done >"$src/text.bin"
for _ in $(seq 300); do printf '\030\021\023\221\223\020\220@\r\r\n\377\030\030*B0\216\200~~'; done >"$src/special.bin"
head -c 20000 /dev/zero >"$src/zeros.bin"

summary() { grep -o "\"$2\":[0-9a-z-]*" "$work/$1.linesim" | cut -d: -f2; }
# wuf in DIR on its standard input and output, logging to LOG, receiving into DIR.
wuf_in() { # DIR LOG WORDS...
    local dir=$1 log=$2
    shift 2
    echo "cd '$dir' && exec env WUFCOM1=stdio DIRRX= JEXLOG='$log' '$wuf' 1 speed 115200 $* 2>>'$work/wuf.err'"
}
letters() { cut -c1 "$1" 2>/dev/null | tr -d '\n'; }

# A batch from FROM (default $src) with sz WOPTS to rz ROPTS: every file intact, z and Z lines,
# exit 0.  The sender's trace shows the encoding of every data subpacket: all must be ENCODING.
# FIRST "receiver" starts the sender 2 s after the receiver (whose first ZRINIT then waits on
# the line), "sender" the other way round; by default both start at once.
batch() { # NAME LINESIM_OPTS WOPTS ROPTS ENCODING [FROM] [FIRST]
    local name=$1 lopts=$2 wopts=$3 ropts=$4 encoding=$5 from=${6:-$src} first=${7:-}
    local d=$work/d$RANDOM n=0 f swait="" rwait=""
    [ "$first" = receiver ] && swait="sleep 2; "
    [ "$first" = sender ] && rwait="sleep 2; "
    mkdir -p "$d"
    # shellcheck disable=SC2086
    run "b" 300 $lopts -- sh -c "${swait}export WUFTRACE=zmodem WUFTRACEFILE='$d.trace'; $(wuf_in "$from" "$d.slog" "sz $wopts *.bin")" --- sh -c "$rwait$(wuf_in "$d" "$d.rlog" "rz $ropts")"
    local other
    other=$(grep "send data " "$d.trace" | grep -v "send data $encoding len" | grep -v "len 0 \| len [0-9]* ZCRCW$" | head -1)
    [ -z "$other" ] && grep -q "send data $encoding len" "$d.trace" && ok "$name: data in $encoding" ||
        bad "$name: not all data in $encoding: $other"
    for f in "$from"/*.bin; do
        same=1
        cmp -s "$f" "$d/$(basename "$f")" || same=0
        [ $same = 1 ] && n=$((n + 1))
    done
    local total
    total=$(ls "$from"/*.bin | wc -l)
    local zs Zs
    zs=$(letters "$d.slog")
    Zs=$(letters "$d.rlog")
    if [ "$status" = 0 ] && [ "$n" = "$total" ] && [ "$zs" = "$(printf 'z%.0s' $(seq "$total"))" ] &&
        [ "$Zs" = "$(printf 'Z%.0s' $(seq "$total"))" ]; then
        ok "$name: $n files intact, exit 0, log $zs / $Zs"
    else
        bad "$name: status $status, $n of $total intact, logs '$zs' '$Zs'"
    fi
}

if [ "$mode" = encodings ]; then
    batch "CRC-16 (-o)" "" "-o" "" CRC-16
    batch "CRC-32" "" "" "" CRC-32
    batch "COMPRESSED (-Z)" "" "-Z" "" COMPRESSED
    batch "Hyperlane (-m)" "" "-m" "" Hyperlane
    batch "COMPRESSED-7 (-E)" "" "-E" "" COMPRESSED-7
    batch "PACKED-7 (-E -P)" "" "-E -P" "" PACKED-7
    batch "COMPRESSED-7 (-E) on a line that clears bit 7" "--strip8" "-E" "" COMPRESSED-7
    batch "PACKED-7 (-E -P) on a line that clears bit 7" "--strip8" "-E -P" "" PACKED-7
    batch "CRC-32, -k -w4096, 115200 bps" "--bps 115200" "-k -w4096" "" CRC-32
    batch "COMPRESSED, 115200 bps latency 20 ms" "--bps 115200 --latency 20" "-Z" "" COMPRESSED
    batch "escape all both ways (-e)" "" "-e" "-e" CRC-32
    batch "variable receive window (-W)" "" "" "-W" CRC-32
fi

if [ "$mode" = negotiation ]; then
    # Small files, so that the paced runs stay short.
    few=$work/few
    mkdir -p "$few"
    cp "$src/one.bin" "$src/b1025.bin" "$src/special.bin" "$few"
    head -c 8000 "$src/text.bin" >"$few/text.bin"
    tiny=$work/tiny
    mkdir -p "$tiny"
    cp "$src/one.bin" "$src/b1025.bin" "$tiny"
    # A line that clears bit 7, and no -E: the hex headers' CR 0x8A arrive as CR LF, and each
    # side finds the 7-bit path by itself.  The receiver says it asks for the 7-bit encodings.
    # At 2400 bps a receiver's ZRINIT takes long enough on the line that its repeats always
    # come before a sender's wait for a quiet line would end.
    seven() { # NAME LINESIM_OPTS WOPTS ROPTS ENCODING FIRST FROM
        local before
        before=$(wc -l <"$work/wuf.err" 2>/dev/null || echo 0)
        batch "$1" "$2" "$3" "$4" "$5" "$7" "$6"
        tail -n +$((before + 1)) "$work/wuf.err" | grep -q "Requesting 7-BIT transfer." &&
            ok "$1: the receiver asked for 7 bits" || bad "$1: no \"Requesting 7-BIT transfer.\""
    }
    : >>"$work/wuf.err"
    seven "7-bit line, receiver first" "--strip8" "" "" COMPRESSED-7 receiver "$few"
    seven "7-bit line, sender first" "--strip8" "" "" COMPRESSED-7 sender "$few"
    seven "7-bit line at 2400 bps, receiver first" "--strip8 --bps 2400" "" "" COMPRESSED-7 receiver "$tiny"
    seven "7-bit line at 9600 bps, sender first, sz -P" "--strip8 --bps 9600" "-P" "" PACKED-7 sender "$few"
    seven "7-bit line at 9600 bps, receiver first, rz -P" "--strip8 --bps 9600" "" "-P" PACKED-7 receiver "$few"
    seven "7-bit line, sz -m: no Hyperlane" "--strip8" "-m" "-m" COMPRESSED-7 receiver "$few"

    # Hyperlane: asked for by the sender (ZFILE) or the receiver (ZRPOS), used only when an XON
    # of the sender's came through before its ZFILE, never against -M.  (sz -m alone and
    # neither side are the encodings batches.)
    batch "Hyperlane asked for by rz -m" "" "" "-m" Hyperlane "$few"
    batch "Hyperlane asked for by both" "" "-m" "-m" Hyperlane "$few"
    batch "sz -m, rz -M: CRC-32" "" "-m" "-M" CRC-32 "$few"
    batch "both -m on a line that eats XON: CRC-32" "--drop-xon A" "-m" "-m" CRC-32 "$few"

    # lrzsz has no 7-bit encoding: over a line that clears bit 7 its sz cannot get a file to
    # wuf, which must say so (exit 1, nothing logged as received) within its own limits.
    if command -v sz >/dev/null; then
        d=$work/lrzsz7
        mkdir -p "$d"
        start=$SECONDS
        run "lrzsz7" 200 --strip8 -- sh -c "cd '$few' && exec sz -q b1025.bin" --- sh -c "$(wuf_in "$d" "$d.rlog" "rz")"
        exit_b=$(summary lrzsz7 exit_b)
        if [ "$exit_b" = 1 ] && ! grep -q "^Z" "$d.rlog" 2>/dev/null && [ ! -s "$d/b1025.bin" ] &&
            [ $((SECONDS - start)) -lt 150 ]; then
            ok "lrzsz sz over a 7-bit line: wuf rz fails cleanly (exit 1, nothing received, $((SECONDS - start)) s)"
        else
            bad "lrzsz sz over a 7-bit line: wuf exit $exit_b, $((SECONDS - start)) s, log $(cat "$d.rlog" 2>/dev/null)"
        fi
    else
        echo "skip lrzsz over a 7-bit line: sz is not installed"
    fi
fi

if [ "$mode" = options ]; then
    big=$src/random.bin
    # -rr: the receiver compares the common part by CRC before it resumes.
    for kind in equal different; do
        d=$work/rr_$kind
        mkdir -p "$d"
        head -c 150000 "$big" >"$d/random.bin"
        [ $kind = different ] && printf 'X' | dd of="$d/random.bin" bs=1 seek=5000 conv=notrunc 2>/dev/null
        run "rr" 120 -- sh -c "export WUFTRACE=zmodem WUFTRACEFILE='$d.trace'; $(wuf_in "$src" "$d.slog" "sz -rr random.bin")" --- sh -c "$(wuf_in "$d" "$d.rlog" "rz")"
        # Equal: the sender answers the compare and resumes; different: it starts at 0.
        if [ $kind = equal ]; then start="ZDATA len [0-9]* pos 1[0-9]\{5\} "; else start="ZDATA len [0-9]* pos 0 "; fi
        if [ "$status" = 0 ] && cmp -s "$big" "$d/random.bin" && [ "$(letters "$d.slog")" = z ] &&
            grep -q "compare 0\.\." "$d.trace" && grep -q "$start" "$d.trace"; then
            ok "-rr with a $kind common part: intact"
        else
            bad "-rr with a $kind common part: status $status, logs $(cat "$d.slog" "$d.rlog" 2>/dev/null)"
        fi
    done
    # -u: the sent file is deleted once the receiver has it.
    d=$work/u
    mkdir -p "$d" "$work/usrc"
    cp "$src/b1025.bin" "$work/usrc/gone.bin"
    run "u" 60 -- sh -c "$(wuf_in "$work/usrc" "$d.slog" "sz -u gone.bin")" --- sh -c "$(wuf_in "$d" "$d.rlog" "rz")"
    if [ "$status" = 0 ] && cmp -s "$src/b1025.bin" "$d/gone.bin" && [ ! -e "$work/usrc/gone.bin" ]; then
        ok "-u: sent and deleted"
    else
        bad "-u: status $status"
    fi
    # -Y: only files the receiver already has are sent.
    d=$work/y
    mkdir -p "$d"
    echo old >"$d/one.bin"
    run "y" 60 -- sh -c "$(wuf_in "$src" "$d.slog" "sz -Y one.bin b1025.bin")" --- sh -c "$(wuf_in "$d" "$d.rlog" "rz")"
    if cmp -s "$src/one.bin" "$d/one.bin" && [ ! -e "$d/b1025.bin" ] && [ "$(letters "$d.slog")" = zs ]; then
        ok "-Y: the file there was replaced, the absent one skipped"
    else
        bad "-Y: status $status, logs $(cat "$d.slog" "$d.rlog" 2>/dev/null)"
    fi
    # ONAME= and PREFIX=.
    d=$work/names
    mkdir -p "$d/in"
    run "names" 60 -- sh -c "$(wuf_in "$src" "$d.slog" "sz PREFIX=in/ ONAME=x.dat one.bin")" --- sh -c "$(wuf_in "$d" "$d.rlog" "rz")"
    if [ "$status" != 0 ] && cmp -s "$src/one.bin" "$d/in/one.bin"; then
        ok "PREFIX=in/ ONAME=x.dat one.bin: one.bin sent as in/one.bin, ONAME= a missing file"
    else
        bad "PREFIX=/ONAME=: status $status, logs $(cat "$d.slog" "$d.rlog" 2>/dev/null)"
    fi
    run "oname" 60 -- sh -c "$(wuf_in "$src" "$d.slog2" "sz ONAME=report.txt text.bin")" --- sh -c "$(wuf_in "$d" "$d.rlog2" "rz")"
    [ "$status" = 0 ] && cmp -s "$src/text.bin" "$d/report.txt" && ok "ONAME=report.txt text.bin" || bad "ONAME=: status $status"
fi

if [ "$mode" = faults ] || [ "$mode" = faults_more ]; then
    # Under bit errors: every file intact and exit 0 at 1e-5; at 1e-4 intact or reported.  The
    # files are small ones: at 1e-4 a 1024-byte subpacket is damaged two times in three.
    small=$work/small
    mkdir -p "$small"
    cp "$src/b1025.bin" "$src/special.bin" "$src/one.bin" "$small"
    head -c 60000 "$src/random.bin" >"$small/random.bin"
    head -c 20000 "$src/text.bin" >"$small/text.bin"
    # The default run takes one pattern per rate and encoding; faults_more (the slow sweep)
    # the rest.
    if [ "$mode" = faults ]; then
        cases=("1e-5 1 " "1e-5 2 -m" "1e-4 1 ")
    else
        cases=("1e-4 2 -m" "1e-4 3 -Z")
    fi
    for case in "${cases[@]}"; do
        set -- $case
        ber=$1 r=$2 opts=${3:-}
        d=$work/ber_${ber}_$r
        mkdir -p "$d"
        run "ber" 600 --bps 115200 --ber "$ber" --rand "$r" -- sh -c "$(wuf_in "$small" "$d.slog" "sz $opts *.bin")" --- sh -c "$(wuf_in "$d" "$d.rlog" "z pp20 rz")"
        bad_files=""
        while read -r letter bytes rest; do
            [ "$letter" = Z ] || continue
            base=$(basename "$(echo "$rest" | awk '{print $(NF-1)}')")
            cmp -s "$small/$base" "$d/$base" || bad_files="$bad_files $base"
        done < <(tr -d '\r' <"$d.rlog" 2>/dev/null)
        if [ "$status" = 124 ]; then
            bad "ber $ber pattern $r $opts: timed out"
        elif [ -n "$bad_files" ]; then
            bad "ber $ber pattern $r $opts: logged Z but differ:$bad_files"
        elif [ "$status" = 0 ]; then
            ok "ber $ber pattern $r $opts: every file intact, exit 0"
        elif [ "$ber" = 1e-5 ]; then
            bad "ber $ber pattern $r $opts: status $status"
        else
            ok "ber $ber pattern $r $opts: failures reported (status $status), no damaged file logged"
        fi
    done
fi
if [ "$mode" = faults ]; then
    # A cut in the middle, then sz -r into the kept partial file.
    d=$work/cut
    mkdir -p "$d"
    run "cut" 120 --bps 115200 --drop-after A:100000 -- sh -c "$(wuf_in "$src" "$d.slog" "sz random.bin")" --- sh -c "$(wuf_in "$d" "$d.rlog" "rz")"
    first=$status
    run "resume" 120 --bps 115200 -- sh -c "$(wuf_in "$src" "$d.slog2" "sz -r random.bin")" --- sh -c "$(wuf_in "$d" "$d.rlog2" "rz")"
    if [ "$first" != 0 ] && [ "$status" = 0 ] && cmp -s "$src/random.bin" "$d/random.bin" &&
        grep -q "Crash Recovery" "$work/wuf.err"; then
        ok "cut at 100000, then sz -r: intact"
    else
        bad "cut then sz -r: first $first, then $status, logs $(cat "$d.slog" "$d.rlog" "$d.slog2" "$d.rlog2" 2>/dev/null)"
    fi
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
