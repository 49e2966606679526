#!/usr/bin/env bash
# The demonstration `make run` runs: two wuf processes joined by linesim at 115,200 bits per
# second.  One sends a few files with ZMODEM; the other receives them.  The
# receiver keeps the terminal, so its status screen is what you watch; the sender runs in a
# session of its own without a terminal (headless), its messages kept in a file.  Afterwards
# the transfer logs of both sides are shown and the received files are compared.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
wuf=$build/wuf
linesim=$build/tools/linesim/linesim
for program in "$wuf" "$linesim"; do
    [ -x "$program" ] || { echo "demo: $program is missing; build first (make build)"; exit 1; }
done

work=$(mktemp -d /tmp/wuf_demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/out" "$work/in"

# Something to send: a text, a table of numbers and two binary files.
{
    echo "wuf demonstration: files moved with ZMODEM between two wuf processes"
    date
    for i in $(seq 1 400); do echo "line $i of a short text file, a little over 20 KB in all"; done
} >"$work/out/readme.txt"
seq 1 4000 | awk '{ printf "%8d %12d %10.4f\n", $1, $1 * $1, sqrt($1) }' >"$work/out/table.txt"
head -c 150000 /dev/urandom >"$work/out/random.bin"
head -c 60000 /dev/zero | tr '\0' '\032' >"$work/out/ctrlz.bin"

echo "Sending $(ls "$work/out" | wc -l) files ($(du -cb "$work"/out/* | tail -1 | cut -f1) bytes)"
echo "at 115,200 bps through linesim; the receiver's status screen follows."
sleep 2

sender="cd '$work/out' && exec setsid -w env WUFCOM1=stdio JEXLOG='$work/send.log' '$wuf' 1 speed 115200 sz *.txt *.bin 2>'$work/sender.txt'"
receiver="cd '$work/in' && exec env WUFCOM1=stdio JEXLOG='$work/receive.log' DIRRX= '$wuf' 1 speed 115200 rz"
status=0
"$linesim" --bps 115200 --timeout 300 -- sh -c "$receiver" --- sh -c "$sender" 2>"$work/linesim.txt" ||
    status=$?

# Everything lives in a directory that goes when the demonstration ends, so the logs are shown
# by their contents, never by a path the reader would look for afterwards.
show() {
    printf '\n%s\n' "$1"
    if [ -s "$2" ]; then tr -d '\r' <"$2"; else echo "(empty)"; fi
}
printf '\n'
show "Receiver's transfer log:" "$work/receive.log"
show "Sender's transfer log:" "$work/send.log"
if [ $status != 0 ]; then
    show "Sender's messages:" "$work/sender.txt"
    show "linesim:" "$work/linesim.txt"
fi
printf '\n'
for f in "$work"/out/*; do
    if cmp -s "$f" "$work/in/$(basename "$f")"; then
        echo "$(basename "$f"): received intact"
    else
        echo "$(basename "$f"): DIFFERS"
        status=1
    fi
done
exit $status
