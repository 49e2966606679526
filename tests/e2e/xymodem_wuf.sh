#!/usr/bin/env bash
# wuf to wuf over YMODEM, joined by linesim, the receiver started first (as a caller usually
# does) and the sender half a second later.  Usage: xymodem_wuf.sh BUILD_DIR
# Checks the start and the end of a batch as well as the data: the sender answers a start
# request that came before it was running (no ten-second retry), and the end-of-batch block
# leaves before the sender's run ends, so both sides exit 0, nobody prints "Wait..." and the
# receiver never cancels.
set -u
build=$(cd "${1:?build dir}" && pwd)
wuf=$build/wuf
linesim=$build/tools/linesim/linesim
[ -x "$linesim" ] || linesim=$build/linesim
[ -x "$wuf" ] || { echo "no wuf binary at $wuf"; exit 1; }
[ -x "$linesim" ] || { echo "no linesim binary"; exit 1; }

work=$(mktemp -d /tmp/wuf_e2e_wuf.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
bad() { failed=$((failed + 1)); echo "FAIL $*"; }

mkdir -p "$work/out"
head -c 300000 /dev/urandom >"$work/out/a.bin"
head -c 1000 /dev/urandom >"$work/out/b.bin"

for mode in rb rb-g; do
    flag=""
    [ $mode = rb-g ] && flag="-g"
    d=$work/$mode
    mkdir -p "$d/in"
    start=$(date +%s%N)
    "$linesim" --bps 0 --timeout 60 --capture "$d/cap.txt" -- \
        sh -c "cd '$d/in' && WUFCOM1=stdio DIRRX= JEXLOG='$d/rx.log' exec '$wuf' 1 rb $flag 2>'$d/rx.out'" --- \
        sh -c "sleep 0.5; cd '$work/out' && WUFCOM1=stdio JEXLOG='$d/tx.log' exec '$wuf' 1 sb -k a.bin b.bin 2>'$d/tx.out'" \
        >"$d/linesim.out" 2>"$d/linesim.json"
    status=$?
    ms=$((($(date +%s%N) - start) / 1000000))
    grep -q '"exit_a":0,"exit_b":0' "$d/linesim.json" || bad "$mode: exit codes: $(cat "$d/linesim.json")"
    [ $status -eq 0 ] || bad "$mode: linesim status $status"
    for f in a.bin b.bin; do
        cmp -s "$work/out/$f" "$d/in/$f" || bad "$mode: $f differs or is missing"
    done
    [ "$(grep -c '^R ' "$d/rx.log" 2>/dev/null)" = 2 ] || bad "$mode: receiver log: $(cat "$d/rx.log" 2>/dev/null)"
    [ "$(grep -c '^S ' "$d/tx.log" 2>/dev/null)" = 2 ] || bad "$mode: sender log: $(cat "$d/tx.log" 2>/dev/null)"
    if grep -l 'Wait\.\.\.' "$d/rx.out" "$d/tx.out" >/dev/null; then
        bad "$mode: \"Wait...\" printed"
    fi
    # The receiver's lane (A>B) carries only start characters and answers: no CAN.
    if awk '$2 == "A>B" && $3 == "data" { print $5 }' "$d/cap.txt" | grep -q '^\(..\)*18'; then
        bad "$mode: the receiver sent CAN"
    fi
    # The sender's last bytes are the whole end-of-batch block: block 0, empty name.
    last=$(awk '$2 == "B>A" && $3 == "data" { h = h $5 } END { print substr(h, length(h) - 265) }' "$d/cap.txt")
    case $last in
        0100ff0000*) ;;
        *) bad "$mode: the line does not end with a whole end-of-batch block: ${last:0:16}..." ;;
    esac
    # A start request lost by the sender costs the receiver's ten-second retry.
    [ $ms -lt 8000 ] || bad "$mode: took $ms ms"
    echo "$mode: $ms ms"
done
[ $failed -eq 0 ] && echo "all passed"
exit $((failed > 0))
