#!/usr/bin/env bash
# wuf as a door on the caller's own terminal, and failures that must leave a trace on standard
# error and in the exit code.
#   door_e2e.sh <case> <build dir>
# Cases:
#   door           under socat with a controlling pty that is also the line, both directions,
#                  1 MiB intact, and not one byte of screen drawing or echoed key on the line
#   wiring         every way a line can fail to be wired ends the run within 3 s with its
#                  message and the failure exit code
#   messages       headless, the status panel's message lines reach standard error
#   log            a log that cannot be opened or written is reported and fails the run; the
#                  file itself arrives intact and dated
#   send_list      a named pipe and a device in a send list are skipped with a message
#   closed_stdout  with standard output closed, console text never reaches a tcp line
# Exit 0 pass, 1 fail, 77 skipped (a tool is missing).
set -u
case_name=$1
build=$(cd "${2:?build dir}" && pwd)
wuf=$build/wuf
linesim=$build/tools/linesim/linesim
[ -x "$linesim" ] || linesim=$build/linesim
work=$(mktemp -d /tmp/wuf_e2e_door.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
unset JEXLOG ZONE MAXBYTES DIRRX JEXOPT JEXPORT WUFWINDOW JEXFILES WUFCOM1 WUFCOM2 WUFCOM3 WUFCOM4
export TZ=UTC

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
need() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null || {
            echo "SKIP: $tool is not installed"
            exit 77
        }
    done
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# 1 MiB of fixed data without ESC; its 1 KiB blocks have no CRC-16 that reads ESC '[', so any
# ESC '[' on the line came from a screen.
make_file() {
    python3 -c '
import random, sys
r = random.Random(18)
data = bytes(b for b in r.randbytes(1050000) if b != 0x1B)[:1048576]
sys.stdout.buffer.write(data)' >"$1"
    touch -d @1262304000 "$1"
}

# A YMODEM exchange through linesim: wuf in directory DIR on its standard input and output,
# lrzsz on the other side.  Leaves wuf's exit code in DIR/code and its standard error in
# DIR/err.  run_linesim DIR "WUF WORDS" "PEER COMMAND" [ENV=VALUE...]
run_linesim() {
    local dir=$1 words=$2 peer=$3
    shift 3
    "$linesim" --timeout 60 -- env WUFCOM1=stdio DIRRX= "$@" sh -c \
        "cd '$dir' && '$wuf' 1 speed 115200 $words 2>err; echo \$? >code" \
        --- sh -c "cd '$work/peer' && exec $peer" 2>"$dir/linesim.err"
}

case $case_name in
door)
    need socat sb rb python3
    mkdir src dl up
    make_file src/f.bin
    # The door script, as a BBS runs it: the line is its standard input and output, which are
    # also its controlling terminal.
    cat >door.sh <<EOF
#!/bin/sh
cd "\$1" || exit 99
shift
WUFCOM1=stdio DIRRX= '$wuf' 1 "\$@" 2>"$work/door.err"
echo \$? >"$work/door.code"
EOF
    chmod +x door.sh

    # Download: lrzsz sends, wuf receives.  -R keeps every byte wuf put on the line; -t gives
    # wuf time to finish after its peer has gone.
    timeout 60 socat -t 5 -R wuf_line_rb EXEC:"sb -q -k $work/src/f.bin" \
        EXEC:"./door.sh $work/dl rb",pty,setsid,ctty,raw,echo=0
    [ "$(cat door.code)" = 0 ] || fail "download: wuf exit code $(cat door.code): $(cat door.err)"
    cmp -s src/f.bin dl/f.bin || fail "download: file differs"
    [ "$(stat -c %Y dl/f.bin)" = 1262304000 ] || fail "download: file time $(stat -c %Y dl/f.bin)"
    # A receiver says C, ACK, NAK or CAN: anything else is screen drawing or an echoed key.
    others=$(od -An -v -tx1 wuf_line_rb | tr ' ' '\n' | grep -v -x -e '' -e 43 -e 06 -e 15 -e 18 | sort -u | tr '\n' ' ')
    [ -z "$others" ] || fail "download: wuf put other bytes on the line: $others"
    [ -s wuf_line_rb ] || fail "download: nothing captured"

    # Upload: wuf sends, lrzsz receives.
    (cd up && timeout 60 socat -t 5 -R ../wuf_line_sb EXEC:"rb -q" \
        EXEC:"$work/door.sh $work/src sb -k f.bin",pty,setsid,ctty,raw,echo=0)
    [ "$(cat door.code)" = 0 ] || fail "upload: wuf exit code $(cat door.code): $(cat door.err)"
    cmp -s src/f.bin up/f.bin || fail "upload: file differs"
    python3 -c '
import sys
data = open(sys.argv[1], "rb").read()
sys.exit(1 if b"\x1b[" in data or len(data) < 1048576 else 0)' wuf_line_sb ||
        fail "upload: an escape sequence (or too little) on the line"
    # Headless, the run's messages went to standard error instead.
    grep -q "WUF FINISHED! exit code = 0" door.err || fail "upload: no finishing line on stderr"
    ;;

wiring)
    need python3
    : >regular.bin
    mkdir adir
    # The variable, its value, a text the message must hold.  Empty values and absent ones
    # (COM2's default device) are lines that cannot be wired too.
    rows=(
        "WUFCOM1|/nonexistent/ttyX|No such file"
        "WUFCOM1|$work/adir|Is a directory"
        "WUFCOM1|/dev/null|not a terminal"
        "WUFCOM1|$work/regular.bin|not a terminal"
        "WUFCOM1|tcp:127.0.0.1:1|refused"
        "WUFCOM1|tcp:127.0.0.1:99999|not in 1..65535"
        "WUFCOM1|tcp:127.0.0.1:0|not in 1..65535"
        "WUFCOM1|tcp:nonexistent.invalid:23|WUFCOM1=tcp:nonexistent.invalid:23"
        "WUFCOM1|telnet:127.0.0.1|HOST:PORT"
        "WUFCOM1|fd:99|not an open descriptor"
        "WUFCOM1|fd:abc|not an open descriptor"
        "WUFCOM1|#garbage#|No such file"
        "WUFCOM1||no line given"
    )
    # One run per row and command, all at once: each ends by itself within its 3 s.
    check_row() { # INDEX VARIABLE VALUE WHY WORDS...
        local index=$1 variable=$2 value=$3 why=$4
        shift 4
        local out=out$index err=err$index start code elapsed what="$variable=$value wuf $*"
        start=$(now_ms)
        env "$variable=$value" timeout 20 "$wuf" "$@" </dev/null >$out 2>$err
        code=$?
        elapsed=$(($(now_ms) - start))
        [ $code = 1 ] || fail "$what: exit code $code"
        [ $elapsed -le 3000 ] || fail "$what: took $elapsed ms"
        grep -qF "wuf: $variable=$value: cannot open the line" $err || fail "$what: $(cat $err)"
        grep -qF -- "$why" $err || fail "$what: no reason '$why' in $(cat $err)"
        [ "$(grep -c "cannot open the line" $err)" = 1 ] || fail "$what: said more than once"
        grep -qx "No Carrier Detect on COM1" $err || fail "$what: no carrier message: $(cat $err)"
        if grep -q "defective" $out $err; then fail "$what: the port was found defective"; fi
    }
    pids=()
    index=0
    for row in "${rows[@]}"; do
        IFS='|' read -r variable value why <<<"$row"
        check_row $index "$variable" "$value" "$why" 1 rb &
        pids+=($!)
        check_row $((index + 1)) "$variable" "$value" "$why" 1 sb regular.bin &
        pids+=($!)
        index=$((index + 2))
    done
    for pid in "${pids[@]}"; do wait "$pid" || exit 1; done
    # No port word at all: the default port, COM2, whose device this machine lacks.
    if [ ! -e /dev/ttyS1 ]; then
        start=$(now_ms)
        timeout 20 "$wuf" p </dev/null >out 2>err
        code=$?
        elapsed=$(($(now_ms) - start))
        [ $code = 1 ] || fail "wuf p: exit code $code"
        [ $elapsed -le 3000 ] || fail "wuf p: took $elapsed ms"
        grep -q "WUFCOM2=/dev/ttyS1: cannot open the line" err || fail "wuf p: $(cat err)"
    fi
    ;;

messages)
    need sb python3
    mkdir wuf peer
    head -c 3000 /dev/urandom >peer/new.bin
    head -c 100 /dev/urandom >peer/old.bin
    echo "already here" >wuf/old.bin
    # A download directory that cannot be made, then a file that exists and may not be
    # overwritten.
    run_linesim "$work/wuf" rb "sb -q new.bin" DIRRX=/nonexistent/dl/
    [ "$(cat wuf/code)" = 1 ] || fail "missing directory: exit code $(cat wuf/code)"
    grep -q "^/nonexistent/dl/new.bin: No such file or directory$" wuf/err ||
        fail "missing directory: no message on stderr: $(cat wuf/err)"
    run_linesim "$work/wuf" rb "sb -q old.bin"
    [ "$(cat wuf/code)" = 1 ] || fail "refused file: exit code $(cat wuf/code)"
    grep -q "^Not allowed to overwrite old.bin$" wuf/err ||
        fail "refused file: no message on stderr: $(cat wuf/err)"
    [ "$(cat wuf/old.bin)" = "already here" ] || fail "refused file: overwritten"
    # One text line each, nothing of the screen's drawing.
    grep -q $'\x1b' wuf/err && fail "escape sequences on stderr"
    ;;

log)
    need sb python3
    mkdir wuf peer logdir
    head -c 70000 /dev/urandom >peer/f.bin
    touch -d @1262304000 peer/f.bin
    # JEXLOG value, the reason standard error must give.
    rows=(
        "$work/logdir|Is a directory"
        "/nonexistent/dir/log|No such file or directory"
        "/dev/full|No space left on device"
    )
    if [ "$(id -u)" = 0 ]; then
        rows+=("/proc/version|Input/output error") # root may write anything; proc may not
    else
        echo "read only" >ro.log
        chmod 444 ro.log
        rows+=("$work/ro.log|Permission denied")
    fi
    for row in "${rows[@]}"; do
        IFS='|' read -r log why <<<"$row"
        rm -f wuf/f.bin
        run_linesim "$work/wuf" rb "sb -q f.bin" JEXLOG="$log"
        status=$?
        [ "$(cat wuf/code)" = 1 ] || fail "JEXLOG=$log: wuf exit code $(cat wuf/code)"
        [ $status = 0 ] || fail "JEXLOG=$log: the sender did not finish well ($status)"
        cmp -s peer/f.bin wuf/f.bin || fail "JEXLOG=$log: file differs"
        [ "$(stat -c %Y wuf/f.bin)" = 1262304000 ] ||
            fail "JEXLOG=$log: file time $(stat -c %Y wuf/f.bin)"
        grep -qF "$log: $why" wuf/err || fail "JEXLOG=$log: $(cat wuf/err)"
        grep -q "DISK FULL" wuf/err && fail "JEXLOG=$log: turned into DISK FULL"
    done
    ;;

send_list)
    need rb python3
    mkdir wuf peer
    mkfifo wuf/pipe
    head -c 5000 /dev/urandom >wuf/small.bin
    start=$(now_ms)
    run_linesim "$work/wuf" "sb pipe /dev/zero small.bin" "rb -q"
    elapsed=$(($(now_ms) - start))
    [ "$(cat wuf/code)" = 1 ] || fail "exit code $(cat wuf/code)"
    cmp -s wuf/small.bin peer/small.bin || fail "small.bin not sent"
    [ ! -e peer/pipe ] && [ ! -e peer/zero ] || fail "a pipe or device was sent"
    grep -q "^'pipe' NOT A FILE$" wuf/err || fail "no message for the pipe: $(cat wuf/err)"
    grep -q "^'/dev/zero' NOT A FILE$" wuf/err || fail "no message for /dev/zero"
    [ $elapsed -le 20000 ] || fail "took $elapsed ms"
    ;;

closed_stdout)
    need python3
    # A listener that keeps what it receives until wuf closes the connection at its exit,
    # after the finishing line.  wuf runs no protocol, so whatever arrives is console text.
    python3 - >port 3>received <<'EOF' &
import socket, os
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
c.settimeout(15)
data = b""
try:
    while True:
        part = c.recv(4096)
        if not part:
            break
        data += part
except socket.timeout:
    pass
os.write(3, data)
EOF
    listener=$!
    for _ in $(seq 50); do [ -s port ] && break; sleep 0.1; done
    WUFCOM1=tcp:127.0.0.1:$(cat port) timeout 20 "$wuf" 1 speed 9600 </dev/null 2>err >&-
    code=$?
    wait $listener
    [ $code = 1 ] || fail "exit code $code"
    [ ! -s received ] || fail "console text on the line: $(cat -A received)"
    ;;

*)
    fail "unknown case $case_name"
    ;;
esac
exit 0
