#!/usr/bin/env bash
# wuf's XMODEM and YMODEM against lrzsz (sx, rx, sb, rb), both directions, joined by linesim.
# lrzsz is only run as a black box.
# Usage: xymodem_lrzsz.sh BUILD_DIR [fast|faults [CASE]|refusals|gnoise|gsweep]
#   fast      interoperability: every file intact, times carried, exit codes 0, log letters
#   faults    bit errors, a cut line, a cancelling receiver or sender, a silent sender: intact or reported.
#             CASE runs one case (each is its own ctest entry, so they overlap): rb_1e-5, sb_1e-5
#             (wuf receiving or sending at BER 1e-5, noise patterns 1 and 2), rb_1e-4_N,
#             sb_1e-4_N (BER 1e-4, noise pattern N), cut, cancel, early_cancel, silent; without
#             CASE all of them run
#   refusals  files wuf will not take: logged, failure exit code, the sender cancelled at once
#   gnoise    sb -k into wuf rb -g with rare bit errors, three noise patterns, unpaced
#   gsweep    the same at 115,200 bps over twelve noise patterns (slow)
# Exit 77 (skipped) when lrzsz is not installed.
set -u
build=$(cd "${1:?build dir}" && pwd)
mode=${2:-fast}
fault_case=${3:-all}
wuf=$build/wuf
linesim=$build/tools/linesim/linesim
[ -x "$linesim" ] || linesim=$build/linesim
source "$(dirname "$0")/e2e_lib.sh"
e2e_begin xy sx rx sb rb

# The files of a batch: sizes around the block boundaries, a random MiB, and a file full of
# the bytes the protocols and flow control treat specially.
make_files() {
    local d=$1
    mkdir -p "$d"
    : >"$d/empty.bin"
    head -c 1 /dev/urandom >"$d/one.bin"
    head -c 128 /dev/urandom >"$d/b128.bin"
    head -c 1000 /dev/urandom >"$d/b1000.bin"
    head -c 1024 /dev/urandom >"$d/b1024.bin"
    head -c 1025 /dev/urandom >"$d/b1025.bin"
    head -c 1048576 /dev/urandom >"$d/big.bin"
    for _ in $(seq 200); do printf '\030\021\023\032\377\030\030\021\023\032'; done >"$d/special.bin"
    local t=0
    for f in "$d"/*.bin; do
        touch -d "@$((1262304000 + t * 86402))" "$f" # even seconds: DOS times carry 2 s steps
        t=$((t + 1))
    done
}


# wuf in a directory, on COM1 = its standard input and output, logging to DIR/log.
wuf_in() {
    local dir=$1
    shift
    echo "cd '$dir' && exec env WUFCOM1=stdio JEXLOG='$dir/log' DIRRX= '$wuf' 1 speed 115200 $* 2>>'$work/wuf.err'"
}

same_file() { cmp -s "$1" "$2"; }
# XMODEM pads the last block: the copy is the original followed by Ctrl-Z filler only.
same_padded() {
    local size
    size=$(stat -c %s "$1")
    [ "$(stat -c %s "$2")" -ge "$size" ] || return 1
    cmp -s -n "$size" "$1" "$2" || return 1
    [ -z "$(tail -c +$((size + 1)) "$2" | tr -d '\032')" ]
}
same_time() {
    local a b
    a=$(stat -c %Y "$1")
    b=$(stat -c %Y "$2")
    [ $((a - b)) -le 1 ] && [ $((b - a)) -le 1 ]
}

check_batch() { # NAME SRC DST WITH_TIMES
    local name=$1 src=$2 dst=$3 times=$4 f all=1
    for f in "$src"/*.bin; do
        local g=$dst/$(basename "$f")
        if ! same_file "$f" "$g"; then
            bad "$name: $(basename "$f") differs"
            all=0
        elif [ "$times" = 1 ] && [ -s "$f" ] && ! same_time "$f" "$g"; then
            bad "$name: $(basename "$f") time $(stat -c %Y "$g") wanted $(stat -c %Y "$f")"
            all=0
        fi
    done
    [ $all = 1 ] && ok "$name: $(ls "$src"/*.bin | wc -l) files intact"
}

log_letters() { # LOG LETTER COUNT
    local n
    n=$(grep -c "^$2 " "$1" 2>/dev/null)
    [ "$n" = "$3" ]
}

src=$work/src
make_files "$src"
nfiles=$(ls "$src" | wc -l)

if [ "$mode" = fast ]; then
    # --- YMODEM batches, wuf sending -------------------------------------------------------
    for opts in "" "-k"; do
        d=$work/rb$opts
        mkdir -p "$d"
        run "sb$opts" 300 -- sh -c "$(wuf_in "$src" "sb $opts *.bin")" --- sh -c "cd '$d' && exec rb -q -b"
        [ $status = 0 ] && ok "wuf sb $opts -> rb: exit codes 0" || bad "wuf sb $opts -> rb: status $status"
        check_batch "wuf sb $opts -> rb" "$src" "$d" 1
        log_letters "$src/log" S $nfiles && ok "wuf sb $opts: $nfiles S lines" || bad "wuf sb $opts: log $(cat "$src/log")"
        rm -f "$src/log"
    done

    # --- YMODEM batches, wuf receiving -----------------------------------------------------
    for case in "sb:rb" "sb -k:rb" "sb -k:rb -g"; do
        sender=${case%%:*}
        receiver=${case#*:}
        d=$work/$(echo "$case" | tr -d ' :-')
        mkdir -p "$d"
        run "$sender-$receiver" 300 -- sh -c "$(wuf_in "$d" "$receiver")" --- sh -c "cd '$src' && exec $sender -q *.bin"
        [ $status = 0 ] && ok "$sender -> wuf $receiver: exit codes 0" || bad "$sender -> wuf $receiver: status $status"
        check_batch "$sender -> wuf $receiver" "$src" "$d" 1
        log_letters "$d/log" R $nfiles && ok "$sender -> wuf $receiver: $nfiles R lines" || bad "$sender -> wuf $receiver: log $(cat "$d/log" 2>/dev/null)"
    done

    # --- XMODEM, one file each way, checksum and CRC, 128 and 1024 -------------------------
    for f in b1000.bin big.bin special.bin; do
        for case in "sx:rx -b" "sx -k:rx -c -b"; do
            wopts=${case%%:*}
            lopts=${case#*:}
            d=$work/x_$(echo "$f$case" | tr -d ' :-')
            mkdir -p "$d"
            run "x" 300 -- sh -c "$(wuf_in "$src" "$wopts $f")" --- sh -c "cd '$d' && exec $lopts -q out"
            if [ $status = 0 ] && same_padded "$src/$f" "$d/out"; then
                ok "wuf $wopts $f -> $lopts"
            else
                bad "wuf $wopts $f -> $lopts: status $status"
            fi
        done
        for case in "sx:rx" "sx:rc" "sx -k:rc"; do
            lopts=${case%%:*}
            wopts=${case#*:}
            d=$work/y_$(echo "$f$case" | tr -d ' :-')
            mkdir -p "$d"
            run "x" 300 -- sh -c "$(wuf_in "$d" "$wopts out")" --- sh -c "cd '$src' && exec $lopts -q $f"
            if [ $status = 0 ] && same_padded "$src/$f" "$d/out" && log_letters "$d/log" R 1; then
                ok "$lopts $f -> wuf $wopts"
            else
                bad "$lopts $f -> wuf $wopts: status $status"
            fi
        done
    done
fi

if [ "$mode" = faults ]; then
    # Every run either delivers intact files or reports the failure: a file logged R must be
    # intact, and a run that failed must say so with its exit code.  Never a hang: linesim's
    # time limit would show as 124.  At BER 1e-5 retries always win: every file must arrive and
    # both sides exit 0.  At 1e-4 (about one damaged 1K block in two) a file may run out of
    # attempts, but a receiver that gave up at the first bad block would deliver almost nothing:
    # at least min_intact of the files must arrive.
    min_intact=2
    # wuf sending: lrzsz's rb ends the batch at the first file that runs out of attempts, so
    # what arrives is the files before it; one is the least that shows the sender retried.
    min_intact_send=1
    summary() { grep -o "\"$2\":[0-9a-z-]*" "$work/$1.linesim" | cut -d: -f2; }
    small=$work/small
    mkdir -p "$small"
    cp "$src/b1025.bin" "$src/special.bin" "$src/b1000.bin" "$small"
    head -c 60000 /dev/urandom >"$small/mid.bin"
    nsmall=$(ls "$small" | wc -l)
    wanted() { [ "$fault_case" = all ] || [ "$fault_case" = "$1" ]; }

    # wuf rb under noise: every file logged R intact; wuf's exit code 0 exactly when all were.
    ber_receive() { # BER PATTERN
        local ber=$1 r=$2 name="sb -k -> wuf rb, ber $1 pattern $2" d=$work/ber_$1_$2
        mkdir -p "$d"
        # The receiver's purge waits for half of parameter p of quiet line after every damaged
        # block; 2 seconds (z pp20) keeps a run at 1e-4 in minutes.
        run "ber_${ber}_$r" 600 --bps 115200 --ber "$ber" --rand "$r" -- sh -c "$(wuf_in "$d" "z pp20 rb")" --- sh -c "cd '$small' && exec sb -q -k *.bin"
        [ "$status" = 124 ] && { bad "$name: timed out"; return; }
        local code letter bytes rest path base intact=0 logged=0 broken=0
        code=$(summary "ber_${ber}_$r" exit_a)
        while read -r letter bytes rest; do
            logged=$((logged + 1))
            [ "$letter" = R ] || continue
            path=$(echo "$rest" | awk '{print $(NF-1)}')
            base=$(basename "$path")
            if same_file "$small/$base" "$d/$base"; then
                intact=$((intact + 1))
            else
                bad "$name: $base logged R but differs"
                broken=1
            fi
        done < <(tr -d '\r' <"$d/log" 2>/dev/null)
        [ $broken = 0 ] || return
        if [ "$intact" = "$nsmall" ]; then
            [ "$code" = 0 ] && ok "$name: all $intact files intact, exit 0" ||
                bad "$name: all files intact but wuf exit $code"
        elif [ "$ber" = 1e-5 ]; then
            bad "$name: only $intact of $nsmall files intact (exit $code, log $(tr -d '\r' <"$d/log" 2>/dev/null))"
        elif [ "$code" != 1 ]; then
            bad "$name: $intact of $nsmall files intact but wuf exit $code"
        elif [ "$intact" -lt $min_intact ]; then
            bad "$name: only $intact files intact, wanted at least $min_intact"
        else
            ok "$name: $intact of $nsmall files intact, the rest reported, exit 1"
        fi
    }

    # wuf sb under noise: rb keeps only complete files under their names; each must be intact.
    ber_send() { # BER PATTERN
        local ber=$1 r=$2 name="wuf sb -> rb, ber $1 pattern $2" d=$work/berx_$1_$2
        mkdir -p "$d"
        run "berx_${ber}_$r" 600 --bps 115200 --ber "$ber" --rand "$r" -- sh -c "$(wuf_in "$small" "sb -k *.bin")" --- sh -c "cd '$d' && exec rb -q -b"
        [ "$status" = 124 ] && { bad "$name: timed out"; return; }
        local code f intact=0 differ=""
        code=$(summary "berx_${ber}_$r" exit_a)
        for f in "$d"/*.bin; do
            [ -e "$f" ] || continue
            if same_file "$small/$(basename "$f")" "$f"; then
                intact=$((intact + 1))
            else
                differ="$differ $(basename "$f")"
            fi
        done
        # Only the file rb was writing when a failed batch ended may be short.
        if [ -n "$differ" ] && { [ "$code" = 0 ] || [ "$(echo $differ | wc -w)" -gt 1 ]; }; then
            bad "$name: wuf exit $code and$differ differ"
            return
        fi
        if [ "$code" = 0 ]; then
            [ "$intact" = "$nsmall" ] && ok "$name: all $intact files intact, exit 0" ||
                bad "$name: wuf exit 0 but $intact of $nsmall files arrived"
        elif [ "$ber" = 1e-5 ]; then
            bad "$name: wuf exit $code with $intact of $nsmall files intact"
        elif [ "$intact" -lt $min_intact_send ]; then
            bad "$name: only $intact files intact, wanted at least $min_intact_send"
        else
            ok "$name: $intact of $nsmall files intact, wuf exit $code"
        fi
    }

    for r in 1 2; do
        wanted rb_1e-5 && ber_receive 1e-5 $r
        wanted sb_1e-5 && ber_send 1e-5 $r
        wanted rb_1e-4_$r && ber_receive 1e-4 $r
        wanted sb_1e-4_$r && ber_send 1e-4 $r
    done

    if wanted cut; then
        # A line cut in the middle: both sides must end, wuf with its failure code.
        d=$work/cut
        mkdir -p "$d"
        run cut 300 --bps 115200 --drop-after 30000 -- sh -c "$(wuf_in "$d" "rb")" --- sh -c "cd '$small' && exec sb -q -k *.bin"
        [ $status != 0 ] && [ $status != 124 ] && ok "cut line: wuf rb fails with $status" || bad "cut line: status $status"
        while read -r letter bytes rest; do
            [ "$letter" = R ] || continue
            base=$(basename "$(echo "$rest" | awk '{print $(NF-1)}')")
            same_file "$small/$base" "$d/$base" || bad "cut line: $base logged R but differs"
        done < <(tr -d '\r' <"$d/log" 2>/dev/null)
        grep -q '^[EL] ' "$d/log" 2>/dev/null && ok "cut line: the partial file is logged as failed" || bad "cut line: log $(cat "$d/log" 2>/dev/null)"

        d=$work/cut2
        mkdir -p "$d"
        run cut2 300 --bps 115200 --drop-after 30000 -- sh -c "$(wuf_in "$small" "sb -k *.bin")" --- sh -c "cd '$d' && exec rb -q -b"
        [ $status != 0 ] && [ $status != 124 ] && ok "cut line: wuf sb fails with $status" || bad "cut line (send): status $status"
    fi

    if wanted cancel; then
        # A receiver that cancels: lrzsz rb killed mid-transfer sends its cancel; here the
        # receiver is a script that starts the batch and then sends CAN CAN.
        run cancel 300 -- sh -c "$(wuf_in "$small" "sb -k *.bin")" --- sh -c "printf C; sleep 1; printf '\\030\\030\\030\\030\\030'; sleep 1; cat >/dev/null"
        [ $status != 0 ] && [ $status != 124 ] && ok "cancelling receiver: wuf sb fails with $status" || bad "cancelling receiver: status $status"
    fi

    if wanted early_cancel; then
        # A sender that gives up right after the receiver's first C (lrzsz sb with nothing it
        # can send cancels at once): wuf rb ends with its failure code within seconds, not after
        # ten unanswered requests for a header.
        d=$work/early_cancel
        mkdir -p "$d"
        run early_cancel 20 -- sh -c "$(wuf_in "$d" "rb")" --- sh -c "cd '$d' && exec sb -q no_such_file.bin"
        [ $status = 1 ] && ok "sender cancelling at once: wuf rb ends with 1" || bad "sender cancelling at once: status $status"
    fi

    if wanted silent; then
        # A sender that stops answering: a script that never sends a block.
        d=$work/silent
        mkdir -p "$d"
        run silent 300 -- sh -c "$(wuf_in "$d" "z pt20 rb")" --- sh -c "cat >/dev/null"
        [ $status != 0 ] && [ $status != 124 ] && ok "silent sender: wuf rb gives up with $status" || bad "silent sender: status $status"
    fi
    [ $((passed + failed)) -gt 0 ] || bad "no fault case called $fault_case"
fi

if [ "$mode" = refusals ]; then
    small=$work/small
    mkdir -p "$small"
    head -c 1025 /dev/urandom >"$small/b1025.bin"
    head -c 1000 /dev/urandom >"$small/b1000.bin"
    head -c 60000 /dev/urandom >"$small/mid.bin"
    # A file wuf refuses (it exists and -y was not given; a name through a symbolic link planted
    # in the download directory, even with -y): the earlier file is kept and logged R, the
    # refused one is logged E, wuf ends with its failure code, and the sender is cancelled at
    # once instead of being left waiting (lrzsz's own exit status says so, long before the limit).
    summary_field() { grep -o "\"$2\":[0-9a-z]*" "$work/$1.linesim" | cut -d: -f2; }
    refused_case() { # NAME DIR WUF_WORDS SB_WORDS EXPECTED_E_PATH
        local name=$1 d=$2 words=$3 sb_words=$4 path=$5
        run refused 60 --bps 115200 -- sh -c "cd '$d' && exec env WUFCOM1=stdio JEXLOG='$d/log' DIRRX=dl '$wuf' 1 speed 115200 $words 2>>'$work/wuf.err'" --- sh -c "cd '$small' && exec sb -q -k -f $sb_words"
        local log_text
        log_text=$(tr -d '\r' <"$d/log" 2>/dev/null)
        if [ "$status" = 1 ] && [ "$(summary_field refused exit_b)" != 0 ] &&
            [ "$(summary_field refused timed_out)" = false ] &&
            echo "$log_text" | grep -q "^R   1025 .* dl/b1025.bin -1$" &&
            echo "$log_text" | grep -q "^E      0 .* $path -1$" &&
            same_file "$small/b1025.bin" "$d/dl/b1025.bin"; then
            ok "$name: logged E, wuf exits 1, the sender is cancelled"
        else
            bad "$name: status $status, $(cat "$work/refused.linesim"), log: $log_text"
        fi
    }
    for g in "" " -g"; do
        d=$work/refused_exists${g# }
        mkdir -p "$d/dl"
        echo old >"$d/dl/b1000.bin"
        refused_case "existing file, rb$g" "$d" "rb$g" "b1025.bin b1000.bin mid.bin" dl/b1000.bin
        [ "$(cat "$d/dl/b1000.bin")" = old ] || bad "existing file, rb$g: overwritten"
    done
    d=$work/refused_link
    mkdir -p "$d/dl" "$d/elsewhere" "$small/sd"
    ln -s "$d/elsewhere" "$d/dl/sd"
    cp "$small/b1000.bin" "$small/sd/evil"
    refused_case "name through a linked directory, rb -y" "$d" "rb -y" "b1025.bin sd/evil" dl/sd/evil
    [ -z "$(ls -A "$d/elsewhere")" ] || bad "linked directory: a file was written outside dl"
    rm -r "$small/sd"
fi

if [ "$mode" = gnoise ] || [ "$mode" = gsweep ]; then
    # YMODEM-g cannot ask for a block again: a bit error must fail the file, never leave a
    # short file logged R.  Which bytes get flipped depends only on the pattern (--rand) and the
    # byte count, so the patterns below give both outcomes: at 3e-7 about every second run of the
    # 256 KiB file meets an error.
    if [ "$mode" = gnoise ]; then
        patterns="1 2 6"
        pace=0
    else
        patterns=$(seq 1 12)
        pace=115200
    fi
    gsrc=$work/gsrc
    mkdir -p "$gsrc"
    head -c 262144 /dev/urandom >"$gsrc/a.bin"
    received=0
    refused=0
    for r in $patterns; do
        d=$work/g_$r
        mkdir -p "$d"
        run "g$r" 300 --bps $pace --ber 3e-7 --rand $r -- sh -c "$(wuf_in "$d" "rb -g")" --- sh -c "cd '$gsrc' && exec sb -q -k a.bin"
        name="sb -k -> wuf rb -g, pattern $r"
        code=$(grep -o '"exit_a":[0-9-]*' "$work/g$r.linesim" | cut -d: -f2)
        lines=$(tr -d '\r' <"$d/log" 2>/dev/null | grep -c .)
        letter=$(head -c 1 "$d/log" 2>/dev/null)
        bytes=$(awk '{print $2; exit}' "$d/log" 2>/dev/null)
        if [ $status = 124 ]; then
            bad "$name: timed out"
        elif [ "$letter" = R ]; then
            if same_file "$gsrc/a.bin" "$d/a.bin" && [ "$bytes" = 262144 ] && [ "$code" = 0 ] && [ "$lines" = 1 ]; then
                ok "$name: intact, logged R, exit 0"
                received=$((received + 1))
            else
                bad "$name: logged R $bytes with exit $code but $(stat -c %s "$d/a.bin" 2>/dev/null) bytes, $(cmp "$gsrc/a.bin" "$d/a.bin" 2>&1)"
            fi
        elif [ "$code" = 1 ] && { [ -z "$letter" ] || { [ "$lines" = 1 ] && case $letter in E | L | U) true ;; *) false ;; esac; }; }; then
            ok "$name: failed with exit 1, logged '${letter:-nothing}' after $bytes bytes"
            refused=$((refused + 1))
        else
            bad "$name: exit $code, log $(cat "$d/log" 2>/dev/null)"
        fi
    done
    # Both outcomes must have been seen, or the patterns no longer test what they should.
    [ $received -gt 0 ] && [ $refused -gt 0 ] && ok "both outcomes: $received received, $refused failed" ||
        bad "expected both outcomes: $received received, $refused failed"
fi

echo "$passed passed, $failed failed"
[ $failed = 0 ]
