# e2e_lib.sh - what the transfer scripts of tests/e2e share.  Source it after setting $wuf and
# $linesim, then call e2e_begin.
#
#   e2e_begin TAG [TOOL...]   skip (exit 77) when a named lrzsz tool is missing; fail when wuf or
#                             linesim is; a clean environment (TZ=UTC, no wuf variables), a work
#                             directory $work removed at exit (kept when KEEP is set), the counts
#                             $passed and $failed
#   ok TEXT / bad TEXT        count and print one result
#   run NAME TIMEOUT LINESIM_OPTIONS... -- A... --- B...
#                             runs linesim, its summary in $work/NAME.linesim, its exit status in
#                             $status
e2e_begin() {
    local tag=$1 tool
    shift
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "SKIP: lrzsz ($tool) is not installed"; exit 77; }
    done
    [ -x "$wuf" ] || { echo "no wuf binary at $wuf"; exit 1; }
    [ -x "$linesim" ] || { echo "no linesim binary"; exit 1; }
    unset JEXLOG ZONE MAXBYTES DIRRX JEXOPT JEXPORT WUFWINDOW JEXFILES
    export TZ=UTC
    work=$(mktemp -d "/tmp/wuf_e2e_$tag.XXXXXX")
    [ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
    passed=0
    failed=0
}

ok() { passed=$((passed + 1)); echo "ok   $*"; }
bad() { failed=$((failed + 1)); echo "FAIL $*"; }

run() {
    local name=$1 timeout=$2
    shift 2
    "$linesim" --timeout "$timeout" "$@" 2>"$work/$name.linesim" &
    wait $!
    status=$?
}
