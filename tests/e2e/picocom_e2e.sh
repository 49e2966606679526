#!/usr/bin/env bash
# wuf as picocom's send and receive command, driven in tmux as a person would: C-a C-s / C-a C-r,
# a file name at picocom's prompt, Enter.  picocom holds one end of a pty pair (linesim --pty,
# 115,200 bps), lrzsz the other; wuf runs with WUFCOM1=stdio on the descriptors picocom hands it.
#   picocom_e2e.sh <case> <build dir>
#     ymodem_upload     wuf sb -k  ->  rb
#     ymodem_download   sb         ->  wuf rb
#     zmodem_upload     wuf sz     ->  rz
#     zmodem_download   sz         ->  wuf rz
# Each case checks the files byte for byte, wuf's exit status as picocom reports it, and the
# transfer log.  Exit 0 pass, 1 fail, 77 skipped (no picocom, tmux or lrzsz).
set -u
case_name=$1
build=$(cd "$2" && pwd)
wuf=$build/wuf
linesim=$build/tools/linesim/linesim
for tool in picocom tmux sb rb sz rz; do
    command -v $tool >/dev/null || { echo "$tool not installed"; exit 77; }
done

work=$(mktemp -d)
session=wufpico$$
cleanup() {
    tmux kill-session -t $session 2>/dev/null
    [ -n "${relay:-}" ] && kill $relay 2>/dev/null
    [ -n "${peer:-}" ] && kill $peer 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    tmux capture-pane -p -t $session 2>/dev/null | tail -12 >&2
    exit 1
}
cd "$work"
mkdir up down
unset JEXOPT JEXPORT DIRRX MAXBYTES WUFTRACE
export TZ=UTC

"$linesim" --bps 115200 --pty "$work/a,$work/b" 2>linesim.err &
relay=$!
for _ in $(seq 50); do [ -e b ] && break; sleep 0.1; done
[ -e b ] || fail "no pty pair"

# The far end: an lrzsz command on pty b, run in the given directory, on pipes rather than the
# terminal itself: lrzsz flushes its terminal when it ends, and on a pty that can throw away the
# last acknowledgement it wrote (rb's ACK of the end of a YMODEM batch) before the relay has
# read it; the sender then waits for it in vain.
far_end() {
    local dir=$1
    shift
    rm -f "$work/far.in"
    mkfifo "$work/far.in"
    (
        cd "$dir" || exit 1
        exec 3<>"$work/b"
        cat <&3 >"$work/far.in" &
        reader=$!
        timeout 120 "$@" <"$work/far.in" 2>"$work/peer.err" | cat >&3
        status=${PIPESTATUS[0]}
        kill $reader 2>/dev/null
        exit "$status"
    ) &
    peer=$!
}

# picocom on pty a, in a 80x25 tmux window, with wuf as both commands (sb/rb or sz/rz).
start_picocom() {
    local send=${1:-sb -k} receive=${2:-rb}
    tmux new-session -d -s $session -x 80 -y 25 -c "$work/down" \
        "picocom -b 115200 --send-cmd 'env WUFCOM1=stdio JEXLOG=$work/wuf.log $wuf 1 $send' \
         --receive-cmd 'env WUFCOM1=stdio DIRRX=$work/down/ JEXLOG=$work/wuf.log $wuf 1 $receive' $work/a; sleep 60"
    for _ in $(seq 50); do
        tmux capture-pane -p -t $session | grep -q "Terminal ready" && return
        sleep 0.1
    done
    fail "picocom did not start"
}

# Waits for picocom's report of the command's exit status.
wait_exit_status() {
    for _ in $(seq 600); do
        local status
        status=$(tmux capture-pane -p -t $session -S -50 | grep -o '\*\*\* exit status: [0-9]*' | tail -1)
        [ -n "$status" ] && { echo "${status##* }"; return; }
        sleep 0.1
    done
    fail "no exit status from picocom within a minute"
}

# C-a C-s with two files at picocom's prompt: wuf SEND_WORDS into the far end's RECEIVER.
upload() { # BYTES "SEND_WORDS" RECEIVER LOG_LETTER
    local bytes=$1 send=$2 receiver=$3 letter=$4
    head -c "$bytes" /dev/urandom >up/board.bin
    printf 'line one\r\nline two\r\n' >up/notes.txt
    far_end down "$receiver"
    start_picocom "$send" "$receiver" # the far end's receiver is also wuf's receive word
    tmux send-keys -t $session C-a C-s
    sleep 0.3
    tmux send-keys -t $session "$work/up/board.bin $work/up/notes.txt" Enter
    status=$(wait_exit_status)
    [ "$status" = 0 ] || fail "wuf $send ended with $status"
    wait $peer || fail "$receiver ended with failure: $(cat peer.err)"
    for f in board.bin notes.txt; do
        cmp -s up/$f down/$f || fail "$f differs after the upload"
    done
    grep -c "^$letter " wuf.log | grep -qx 2 || fail "log: $(cat wuf.log)"
}

# C-a C-r and an empty prompt: the far end's "SENDER WORDS" into wuf RECEIVE_WORD.
download() { # BYTES "SENDER WORDS" RECEIVE_WORD LOG_LETTER
    local bytes=$1 sender=$2 receive=$3 letter=$4
    head -c "$bytes" /dev/urandom >up/image.bin
    far_end up $sender image.bin
    start_picocom "${receive/r/s}" "$receive"
    tmux send-keys -t $session C-a C-r
    sleep 0.3
    tmux send-keys -t $session Enter
    status=$(wait_exit_status)
    [ "$status" = 0 ] || fail "wuf $receive ended with $status"
    wait $peer || fail "$sender ended with failure: $(cat peer.err)"
    cmp -s up/image.bin down/image.bin || fail "image.bin differs after the download"
    grep -q "^$letter  *$bytes .*image.bin -1" wuf.log || fail "log: $(cat wuf.log)"
}

case $case_name in
ymodem_upload) upload 60000 "sb -k" rb S ;;
ymodem_download) download 60000 "sb -k" rb R ;;
zmodem_upload) upload 100000 sz rz z ;;
zmodem_download) download 100000 sz rz Z ;;
*) fail "unknown case $case_name" ;;
esac
exit 0
