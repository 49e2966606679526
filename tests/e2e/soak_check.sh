#!/usr/bin/env bash
# The soak's checks at work: wuf wrapped so that it breaks the rule after a good transfer (a
# received file changed behind its Z line, a file left outside the receive directory, a failure
# logged with exit code 0) must fail the case with the reason; the real wuf passes it.
# Usage: soak_check.sh BUILD_DIR
set -u
build=$(cd "${1:?build dir}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/wuf_soak_check.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
# A quick case: ZMODEM, wuf to wuf, unpaced, three files, no line faults.
number=375

# A wuf that runs the real one and then does BREAK when it was the receiver.
wrap() { # NAME BREAK
    cat >"$work/$1" <<SCRIPT
#!/bin/sh
"$build/wuf" "\$@"
rc=\$?
case " \$* " in *" rz "*) $2 ;; esac
exit \$rc
SCRIPT
    chmod +x "$work/$1"
}
wrap corrupt 'f=$(ls | head -1); printf x | dd of="$f" bs=1 seek=100 conv=notrunc 2>/dev/null'
wrap escape 'echo stray >../stray.bin'
wrap liar 'printf "E      0 115200 bps    0 cps   0 errors     0 1024 lost.bin -1\r\n" >>"$JEXLOG"; rc=0'

expect() { # WUF PATTERN: the case's verdict line must match PATTERN
    local out
    out=$(WUF_SOAK_CASE=$number WUF_SOAK_DIR="$work/run_$(basename "$1")" WUF_SOAK_WUF=$1 \
        python3 "$here/soak.py" "$build" 2>&1)
    if echo "$out" | grep -q -- "$2"; then
        echo "ok   $(basename "$1"): $2"
    else
        echo "FAIL $(basename "$1"): wanted \"$2\", got:"
        echo "$out"
        failed=1
    fi
}
expect "$build/wuf" "^case $number: PASS"
expect "$work/corrupt" "^case $number: FAIL.*logged Z .* but differs"
expect "$work/escape" "^case $number: FAIL.*stray.bin written outside the receive directory"
expect "$work/liar" "^case $number: FAIL.*lost.bin logged E but wuf receiver exit 0"
expect "$build/wuf" "^soak: 1 passed, 0 failed$"
exit $failed
