#!/usr/bin/env bash
# wuf rz against lrzsz's sz (run only as a black box), joined by linesim.
# Usage: zmodem_receive.sh BUILD_DIR MODE [CASE]
#   batch     a batch of every size class and the bytes ZMODEM escapes: intact, times, log Z, exit 0
#   options   sz -8 (8 KiB subpackets), -o (CRC-16), -e (escape all), -w windows; a file time in
#             another zone (ZONE); a 64 MiB file unpaced
#   manage    sz -y / -p / -n against existing local files; -r into a kept partial file
#   faults    CASE: ber5 (1e-5), ber4_N (1e-4, noise pattern N), cut (line cut, then sz -r into
#             the kept partial file), silent, cancel, babble, xoff: intact files, or a clean failure
#             (failure exit code, failed log line, partial file kept with the null date)
#   sweep     (slow) ten noise patterns at 1e-4 and ten at 3e-5: every file logged Z is
#             identical, every run ends in success or a logged failure
# Exit 77 (skipped) when lrzsz is not installed.
set -u
build=$(cd "${1:?build dir}" && pwd)
mode=${2:?mode}
fault_case=${3:-}
wuf=$build/wuf
linesim=$build/tools/linesim/linesim
source "$(dirname "$0")/e2e_lib.sh"
e2e_begin zr sz

# Files around the subpacket sizes, a random MiB, text, and files made of the bytes the
# escaping and flow control treat specially, in both parities.
make_files() {
    local d=$1
    mkdir -p "$d"
    : >"$d/empty.bin"
    head -c 1 /dev/urandom >"$d/one.bin"
    head -c 1023 /dev/urandom >"$d/b1023.bin"
    head -c 1024 /dev/urandom >"$d/b1024.bin"
    head -c 8193 /dev/urandom >"$d/b8193.bin"
    head -c 262144 /dev/urandom >"$d/q256.bin"
    head -c 1048576 /dev/urandom >"$d/big.bin"
    for _ in $(seq 400); do printf '\030\020\021\023\176\377\230\220\221\223\376\177\015@\015'; done >"$d/special.bin"
    for i in $(seq 2000); do echo "line $i of a text file with CR LF"; done | sed 's/$/\r/' >"$d/text.bin"
    local t=0 f
    for f in "$d"/*.bin; do
        touch -d "@$((1262304000 + t * 86402))" "$f" # even seconds: DOS times have 2 s steps
        t=$((t + 1))
    done
}


# wuf rz in DIR on stdio, logging to DIR/log; extra environment first, then rz's words.
# $wuf_words go before rz (parameters).
wuf_words=
wuf_rz() {
    local dir=$1 env=$2
    shift 2
    echo "cd '$dir' && exec env $env WUFCOM1=stdio JEXLOG='$dir/log' DIRRX= '$wuf' 1 speed 115200 $wuf_words rz $* 2>>'$work/wuf.err'"
}
sz_in() { echo "cd '$1' && exec sz -q $2"; }

same_time() {
    local a b
    a=$(stat -c %Y "$1")
    b=$(stat -c %Y "$2")
    [ $((a - b)) -le 1 ] && [ $((b - a)) -le 1 ]
}
check_batch() { # NAME SRC DST
    local name=$1 src=$2 dst=$3 f all=1
    for f in "$src"/*.bin; do
        local g=$dst/$(basename "$f")
        if ! cmp -s "$f" "$g"; then
            bad "$name: $(basename "$f") differs"
            all=0
        elif [ -s "$f" ] && ! same_time "$f" "$g"; then
            bad "$name: $(basename "$f") time $(stat -c %Y "$g") wanted $(stat -c %Y "$f")"
            all=0
        fi
    done
    [ $all = 1 ] && ok "$name: $(ls "$src"/*.bin | wc -l) files intact with their times"
}
log_count() { if [ -e "$1" ]; then grep -c "^$2 " "$1"; else echo 0; fi; }
log_letters() { [ "$(log_count "$1" "$2")" = "$3" ]; }
# A file logged with letter L must be identical to its source.
no_false_success() { # LOG SRC DST
    local line name
    while read -r line; do
        case $line in Z*) ;; *) continue ;; esac
        name=$(echo "$line" | awk '{print $(NF-1)}')
        if ! cmp -s "$2/$name" "$3/$name"; then
            bad "$name logged as received but differs"
            return 1
        fi
    done <"$1"
    return 0
}
null_dated() { [ "$(TZ=UTC stat -c %y "$1" | cut -c1-10)" = "1980-01-01" ]; }

src=$work/src
make_files "$src"
nfiles=$(ls "$src"/*.bin | wc -l)

case $mode in
batch)
    d=$work/batch
    mkdir -p "$d"
    run batch 120 -- sh -c "$(wuf_rz "$d" "")" --- sh -c "$(sz_in "$src" "*.bin")"
    [ $status = 0 ] && ok "sz -> wuf rz: exit codes 0" || bad "sz -> wuf rz: status $status"
    check_batch "sz -> wuf rz" "$src" "$d"
    log_letters "$d/log" Z "$nfiles" && ok "sz -> wuf rz: $nfiles Z lines" || bad "log: $(cat "$d/log")"
    # A directory word and local names.
    d=$work/named
    mkdir -p "$d/in"
    run named 60 -- sh -c "$(wuf_rz "$d" "" in)" --- sh -c "$(sz_in "$src" "one.bin b1023.bin")"
    cmp -s "$src/one.bin" "$d/in/one.bin" && cmp -s "$src/b1023.bin" "$d/in/b1023.bin" &&
        [ $status = 0 ] && ok "rz DIR: files under the directory" || bad "rz DIR: status $status $(ls -R "$d")"
    d=$work/names
    mkdir -p "$d"
    run names 60 -- sh -c "$(wuf_rz "$d" "" x.dat y.dat)" --- sh -c "$(sz_in "$src" "one.bin b1023.bin b1024.bin")"
    if [ $status != 0 ] && cmp -s "$src/one.bin" "$d/x.dat" && cmp -s "$src/b1023.bin" "$d/y.dat" &&
        [ ! -e "$d/b1024.bin" ]; then
        ok "rz x y with three files offered: two stored under the given names, the run fails"
    else
        bad "rz x y: status $status, $(ls "$d")"
    fi
    ;;
options)
    for opts in "-8" "-o" "-e" "-w 2048" "-8 -w 16384" "-l 256"; do
        d=$work/opt$(echo "$opts" | tr -d ' -')
        mkdir -p "$d"
        run "opt$opts" 180 -- sh -c "$(wuf_rz "$d" "")" --- sh -c "$(sz_in "$src" "$opts *.bin")"
        [ $status = 0 ] || bad "sz $opts: status $status"
        check_batch "sz $opts -> wuf rz" "$src" "$d"
        log_letters "$d/log" Z "$nfiles" || bad "sz $opts: log $(cat "$d/log")"
    done
    # Another zone: ZONE corrects the sender's UTC times to local DOS times.
    d=$work/zone
    mkdir -p "$d"
    run zone 60 -- sh -c "export TZ=America/New_York; $(wuf_rz "$d" "ZONE=300")" --- sh -c "$(sz_in "$src" "big.bin one.bin")"
    if [ $status = 0 ] && same_time "$src/big.bin" "$d/big.bin" && same_time "$src/one.bin" "$d/one.bin"; then
        ok "TZ=America/New_York ZONE=300: times kept"
    else
        bad "zone: status $status $(stat -c '%Y %n' "$src/big.bin" "$d/big.bin")"
    fi
    # 64 MiB unpaced.
    big=$work/big64
    mkdir -p "$big/src" "$big/dst"
    head -c $((64 * 1048576)) /dev/urandom >"$big/src/huge.bin"
    run huge 300 -- sh -c "$(wuf_rz "$big/dst" "")" --- sh -c "$(sz_in "$big/src" "-8 huge.bin")"
    if [ $status = 0 ] && cmp -s "$big/src/huge.bin" "$big/dst/huge.bin" && log_letters "$big/dst/log" Z 1; then
        ok "64 MiB with sz -8: intact"
    else
        bad "64 MiB: status $status"
    fi
    rm -rf "$big"
    ;;
manage)
    # -p protects, -y replaces, -n takes only newer files; without an option an existing file
    # is not overwritten (the sender is told ZFERR and goes on).
    d=$work/manage
    mkdir -p "$d"
    printf 'old' >"$d/one.bin"
    touch -d "@1000000000" "$d/one.bin"
    cp "$src/b1023.bin" "$d/b1023.bin"
    touch -d "@2000000000" "$d/b1023.bin" # newer than the source
    run p 60 -- sh -c "$(wuf_rz "$d" "")" --- sh -c "$(sz_in "$src" "-p one.bin b1024.bin")"
    [ "$(cat "$d/one.bin")" = old ] && cmp -s "$src/b1024.bin" "$d/b1024.bin" && [ $status = 0 ] &&
        ok "sz -p: the existing file kept, the new one taken" || bad "sz -p: status $status"
    run plain 60 -- sh -c "$(wuf_rz "$d" "")" --- sh -c "$(sz_in "$src" "one.bin")"
    [ "$(cat "$d/one.bin")" = old ] && [ $status != 0 ] &&
        ok "no option: an existing file is refused and the run fails" || bad "plain: status $status"
    run n 60 -- sh -c "$(wuf_rz "$d" "")" --- sh -c "$(sz_in "$src" "-n one.bin b1023.bin")"
    cmp -s "$src/one.bin" "$d/one.bin" && [ "$(stat -c %Y "$d/b1023.bin")" = 2000000000 ] && [ $status = 0 ] &&
        ok "sz -n: the older local file replaced, the newer one kept" || bad "sz -n: status $status"
    printf 'old' >"$d/one.bin"
    run y 60 -- sh -c "$(wuf_rz "$d" "")" --- sh -c "$(sz_in "$src" "-y one.bin")"
    cmp -s "$src/one.bin" "$d/one.bin" && [ $status = 0 ] && ok "sz -y: replaced" || bad "sz -y: status $status"
    # -r: resume into a partial file that holds the first part of the source.
    for keep in 1500 1100 300000 1048575; do
        head -c $keep "$src/big.bin" >"$d/big.bin"
        run "r$keep" 60 -- sh -c "$(wuf_rz "$d" "")" --- sh -c "$(sz_in "$src" "-r big.bin")"
        if [ $status = 0 ] && cmp -s "$src/big.bin" "$d/big.bin"; then
            ok "sz -r into $keep bytes: intact"
        else
            bad "sz -r into $keep bytes: status $status"
        fi
    done
    # -r into a partial file whose overlap differs: the file is received again from the start.
    # Paced as a real line: unpaced, an sz that restarts at once floods a receiver that is busy
    # emptying the file (about 20 s for 256 KiB).
    head -c 100000 "$src/q256.bin" >"$d/q256.bin"
    printf 'XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX' | dd of="$d/q256.bin" bs=1 seek=99850 conv=notrunc 2>/dev/null
    run rbad 120 --bps 115200 -- sh -c "$(wuf_rz "$d" "")" --- sh -c "$(sz_in "$src" "-r q256.bin")"
    [ $status = 0 ] && cmp -s "$src/q256.bin" "$d/q256.bin" && ok "sz -r over a differing overlap: intact" ||
        bad "sz -r differing overlap: status $status $(tail -5 "$work/wuf.err")"
    ;;
faults)
    d=$work/f_$fault_case
    mkdir -p "$d"
    case $fault_case in
    ber5 | ber4_*)
        # At 1e-4 more than half of the 1 KiB subpackets are hit: smaller files keep the run
        # to about a minute.
        if [ "$fault_case" = ber5 ]; then
            ber=1e-5 pattern=11 files="q256.bin special.bin b8193.bin text.bin"
        else
            ber=1e-4 pattern=${fault_case#ber4_} files="special.bin b8193.bin text.bin b1023.bin"
        fi
        run "$fault_case" 600 --bps 115200 --ber $ber --rand "$pattern" -- sh -c "$(wuf_rz "$d" "")" --- sh -c "$(sz_in "$src" "$files")"
        no_false_success "$d/log" "$src" "$d" || true
        nz=$(log_count "$d/log" Z)
        if [ $status = 0 ] && [ "$nz" = 4 ]; then
            ok "BER $ber pattern $pattern: 4 files intact"
        elif [ $status != 0 ] && [ "$(wc -l <"$d/log")" -gt "$nz" ]; then
            ok "BER $ber pattern $pattern: $nz intact, the failure logged (status $status)"
        else
            bad "BER $ber pattern $pattern: status $status log $(cat "$d/log")"
        fi
        ;;
    cut)
        # The line is cut in mid-file: the partial file is kept (null date) and logged as failed;
        # sz -r then completes it.
        # Unpaced, with a pipe no deeper than a terminal's buffer.
        run cut 60 --pipe-size 4096 --drop-after B:400000 -- sh -c "$(wuf_rz "$d" "")" --- sh -c "$(sz_in "$src" "big.bin")"
        if [ $status != 0 ] && [ -e "$d/big.bin" ] && null_dated "$d/big.bin" && [ "$(log_count "$d/log" Z)" = 0 ] &&
            [ "$(wc -l <"$d/log")" = 1 ]; then
            ok "cut: partial file kept with the null date, failure logged"
        else
            bad "cut: status $status log $(cat "$d/log" 2>/dev/null)"
        fi
        run resume 60 --pipe-size 4096 -- sh -c "$(wuf_rz "$d" "")" --- sh -c "$(sz_in "$src" "-r big.bin")"
        [ $status = 0 ] && cmp -s "$src/big.bin" "$d/big.bin" && grep -q "^Z" "$d/log" &&
            ok "cut, then sz -r: intact" || bad "cut then -r: status $status"
        ;;
    silent)
        # sz stops sending after 200000 bytes for 40 s: wuf gives up by its time limits long
        # before (sz, blocked in its write, only sees the cancel when the hold ends).
        # With a header and byte limit of 1 s (z pt10), the data phase gives up after its ten
        # time-outs.
        wuf_words="z pt10"
        started=$(date +%s)
        run silent 200 --bps 115200 --hold-after B:200000 --hold-for 40000 -- sh -c "$(wuf_rz "$d" "")" --- sh -c "$(sz_in "$src" "big.bin")"
        took=$(($(date +%s) - started))
        if [ $took -gt 100 ]; then
            bad "silent: the run took $took s"
        elif [ $status != 0 ] && [ -e "$d/log" ] && [ "$(log_count "$d/log" Z)" = 0 ] && grep -q "big.bin" "$d/log" &&
            null_dated "$d/big.bin"; then
            ok "silent sender: failure logged, partial file kept with the null date"
        else
            bad "silent: status $status log $(cat "$d/log" 2>/dev/null)"
        fi
        ;;
    cancel)
        # A sender that cancels (CAN x5) in the middle: a clean failure.
        run cancel 60 --bps 115200 -- sh -c "$(wuf_rz "$d" "")" --- sh -c "cd '$src' && (timeout 1 sz -q big.bin; printf '\030\030\030\030\030\030\030\030\010\010\010\010\010'; sleep 2)"
        if [ $status != 0 ] && [ "$(log_count "$d/log" Z)" = 0 ] && grep -q big.bin "$d/log"; then
            ok "cancelling sender: failure exit code $status, failure logged"
        else
            bad "cancel: status $status log $(cat "$d/log" 2>/dev/null)"
        fi
        ;;
    babble)
        # A "sender" that only babbles random bytes: wuf gives up by its attempt limits, long
        # before the babble ends, and logs nothing as received.
        started=$(date +%s)
        run babble 120 --pipe-size 4096 -- sh -c "$(wuf_rz "$d" "")" --- sh -c "head -c 100000000 /dev/urandom 2>/dev/null; sleep 1"
        took=$(($(date +%s) - started))
        if [ $status != 0 ] && [ "$(log_count "$d/log" Z)" = 0 ] && [ $took -lt 60 ]; then
            ok "babbling sender: failure exit code after $took s, nothing logged as received"
        else
            bad "babble: status $status after $took s, log $(cat "$d/log" 2>/dev/null)"
        fi
        ;;
    xoff)
        # An XOFF that is never followed by XON: wuf ignores XOFF while receiving, so the file
        # still arrives.
        run xoff 60 --bps 115200 -- sh -c "$(wuf_rz "$d" "")" --- sh -c "cd '$src' && (printf '\023'; exec sz -q b8193.bin special.bin)"
        [ $status = 0 ] && cmp -s "$src/b8193.bin" "$d/b8193.bin" && cmp -s "$src/special.bin" "$d/special.bin" &&
            ok "stuck XOFF: intact" || bad "xoff: status $status"
        ;;
    *) echo "unknown fault case $fault_case"; exit 2 ;;
    esac
    ;;
sweep)
    for ber in 1e-4 3e-5; do
        for pattern in $(seq 101 110); do
            d=$work/sweep_${ber}_$pattern
            mkdir -p "$d"
            run "sweep$ber$pattern" 600 --bps 115200 --ber $ber --rand "$pattern" -- sh -c "$(wuf_rz "$d" "")" --- sh -c "$(sz_in "$src" "special.bin b8193.bin text.bin b1023.bin")"
            nz=$(log_count "$d/log" Z)
            if ! no_false_success "$d/log" "$src" "$d"; then
                :
            elif [ $status = 0 ] && [ "$nz" = 4 ]; then
                ok "sweep BER $ber pattern $pattern: 4 files intact"
            elif [ $status != 0 ] && [ "$(wc -l <"$d/log")" -gt "$nz" ]; then
                ok "sweep BER $ber pattern $pattern: $nz intact, the failure logged"
            else
                bad "sweep BER $ber pattern $pattern: status $status log $(cat "$d/log" 2>/dev/null)"
            fi
        done
    done
    ;;
*) echo "unknown mode $mode"; exit 2 ;;
esac

echo "passed $passed, failed $failed"
[ $failed = 0 ]
