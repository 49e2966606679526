#!/usr/bin/env bash
# Runs the ZMODEM harnesses of a clang build (-DWUF_FUZZ=ON), two at a time at the lowest
# priority, each for SECONDS, starting from the corpus in the repository and growing a work
# corpus of its own outside it.  Prints each harness's closing figures; a crash or a failed
# property leaves the input as WORK/<harness>/crash-* and the run's log beside it.
#   tests/fuzz/run_zmodem.sh BUILD_FUZZ_DIR WORK_DIR [SECONDS [HARNESS...]]
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?build directory of the clang build}
work=${2:?work directory}
seconds=${3:-1200}
shift $(($# < 3 ? $# : 3))
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(receive_header receive_data_crc16 receive_data_crc32
    receive_data_compressed receive_data_hyperlane receive_data_compressed7 receive_data_packed7)
mkdir -p "$work"

run_one() {
    local h=$1 max_len=20000
    [ "$h" = receive_header ] && max_len=4096 # a header is at most 40 bytes, plus room for noise
    mkdir -p "$work/$h"
    # -close_fd_mask=2: the program's own reports ("Bad CRC", ...) stay out of the log; the
    # fuzzer's report of a crash still comes through.
    nice -n 19 "$build/tests/fuzz/fuzz_$h" -max_total_time="$seconds" -max_len=$max_len \
        -timeout=10 -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$work/$h/" \
        "$work/$h/corpus" "$here/corpus/$h" >"$work/$h.log" 2>&1
    local status=$?
    local last
    last=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$h.log" | tail -1)
    echo "$h: exit $status; $last; $(grep -E 'stat::number_of_executed_units' "$work/$h.log")"
    ls "$work/$h"/crash-* "$work/$h"/timeout-* "$work/$h"/leak-* 2>/dev/null
}

for ((i = 0; i < ${#harnesses[@]}; i += 2)); do
    mkdir -p "$work/${harnesses[$i]}/corpus"
    run_one "${harnesses[$i]}" &
    if [ $((i + 1)) -lt ${#harnesses[@]} ]; then
        mkdir -p "$work/${harnesses[$((i + 1))]}/corpus"
        run_one "${harnesses[$((i + 1))]}" &
    fi
    wait
done
