#!/usr/bin/env bash
# End-to-end checks of the wuf program itself: exit codes and printed lines with no terminal, the
# CON word, the customisation block in the program file, and the usage pause under tmux.
#   frame_e2e.sh <case> <path to wuf>
# Exit 0 pass, 1 fail, 77 skipped.
set -u
case_name=$1
wuf=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
unset JEXLOG ZONE MAXBYTES DIRRX JEXOPT JEXPORT WUFWINDOW JEXFILES

fail() { echo "FAIL: $*" >&2; exit 1; }

sign_on=$'WUF  XMODEM / YMODEM / ZMODEM file transfer   08-07-91\nEvery byte there, every byte checked.'

# Runs wuf with COM1 (also the default port) wired to a quiet pipe (carrier on) and a sink; no
# terminal anywhere.
run_wuf() {
    JEXPORT=1 WUFCOM1=fd:3,4 setsid -w "$wuf" "$@" 3< <(exec sleep 20 </dev/null 2>/dev/null) 4>/dev/null </dev/null >out 2>err
    echo $? >code
}

expect_code() { [ "$(cat code)" = "$1" ] || fail "exit code $(cat code), expected $1 ($2)"; }
expect_out() { [ "$(cat out)" = "$1" ] || fail "$2: got
$(cat -A out)
expected
$(printf '%s' "$1" | cat -A)"; }

case $case_name in
exit_codes)
    run_wuf
    expect_code 255 "usage"
    grep -q "08-07-91" out || fail "no sign-on before the usage"

    run_wuf 1 speed 9600 handshake both
    expect_code 1 "leading words only"
    expect_out "$sign_on"$'\nCOM1 9600 bps  Carrier Detect enabled  Handshake both\nCommand line = \x271 speed 9600 handshake both \x27\n\rWUF FINISHED! exit code = 1 ' "start status"

    run_wuf pQ5 speed 9600 x
    expect_code 5 "pQ5 and a bad word"
    grep -q $'^WUF Error 0: Bad Command$' out || fail "error line missing"
    grep -q '^Command = x$' out || fail "command line of the report missing"

    run_wuf pQ-1
    expect_code 255 "pQ-1"

    run_wuf d rz -j
    expect_code 1 "bad option"
    grep -q '^WUF Error 15: Bad Option: j$' out || fail "bad option report"

    run_wuf CON con
    expect_code 1 "CON then a bad word"
    [ ! -s out ] || fail "CON: standard output should be empty, got $(cat out)"
    grep -q 'Bad Command' err || fail "CON: the report should reach the console (stderr here)"
    ;;

trace)
    # A field trace: the run's words, the port and the exit code reach WUFTRACEFILE; a name
    # that is no area is said on standard error, and without WUFTRACE nothing is written.
    WUFTRACE=frame,serial,lines WUFTRACEFILE=$work/trace.txt run_wuf 1 speed 9600 handshake both
    expect_code 1 "leading words only, traced"
    grep -Eq '^ *[0-9]+ frame   run start words 1 speed 9600 handshake both ' trace.txt || fail "no run start: $(cat trace.txt)"
    grep -Eq '^ *[0-9]+ serial  speed 9600 ' trace.txt || fail "no speed line: $(cat trace.txt)"
    grep -Eq '^ *[0-9]+ serial  handshake both ' trace.txt || fail "no handshake line: $(cat trace.txt)"
    grep -Eq '^ *[0-9]+ lines   open fd:3,4 ' trace.txt || fail "no line open: $(cat trace.txt)"
    grep -Eq '^ *[0-9]+ frame   run exit code 1 ' trace.txt || fail "no exit line: $(cat trace.txt)"
    [ "$(grep -c . trace.txt)" = "$(grep -Ec '^ *[0-9]+ (frame|serial|lines) ' trace.txt)" ] || fail "a line of another area or without a time: $(cat trace.txt)"
    grep -q 'trace' out && fail "trace lines on standard output"
    rm trace.txt
    WUFTRACE=frame,nonsense WUFTRACEFILE=$work/trace.txt run_wuf 1
    grep -q 'WUFTRACE=frame,nonsense has a name' err || fail "unknown area not reported: $(cat err)"
    grep -q 'frame   run exit code 1' trace.txt || fail "the known area should still be traced"
    rm trace.txt
    WUFTRACEFILE=$work/trace.txt run_wuf 1
    [ ! -e trace.txt ] || fail "a trace file written without WUFTRACE"
    WUFTRACE=frame run_wuf 1
    grep -Eq '^ *[0-9]+ frame   run exit code 1 ' err || fail "without WUFTRACEFILE the trace goes to standard error: $(cat err)"
    ;;

program_file)
    # The notice and the block behind it, found the way the customiser finds them: the first
    # "Copyright", then anything without a "v", then "ved" and 0x1A.
    perl -0777 -ne '
        my @hits;
        while (/Copyright[^v]*ved\x1A/g) { push @hits, pos($_); }
        die "marker found " . scalar(@hits) . " times\n" unless @hits == 1;
        my $b = $hits[0];
        my ($version, $check) = unpack("v v", substr($_, $b, 4));
        die sprintf("version %d check %04X\n", $version, $check)
            unless $version == 3 && $check == 0xFFFD;
        my $port = unpack("Z8", substr($_, $b + 257, 8));
        my $dir = unpack("Z32", substr($_, $b + 265, 32));
        my @colours = unpack("C16", substr($_, $b + 297, 16));
        die "port $port\n" unless $port eq "2";
        die "directory $dir\n" unless $dir eq "c:/dl/";
        die "colours @colours\n" unless "@colours" eq "14 7 8 15 9 3 13 5 15 7 8 8 9 15 14 0";
        print "$b\n";' "$wuf" >offset || fail "program file: $(cat offset)"

    # A copy whose default port is patched to 3 runs and opens COM3.
    cp "$wuf" wuf_copy
    offset=$(cat offset)
    printf '3\0\0\0\0\0\0\0' | dd of=wuf_copy bs=1 seek=$((offset + 257)) conv=notrunc status=none
    WUFCOM3=fd:3,4 setsid -w ./wuf_copy d 3< <(exec sleep 20 </dev/null 2>/dev/null) 4>/dev/null </dev/null >out 2>err
    echo $? >code
    expect_code 1 "patched copy"
    grep -q '^COM3 ' out || fail "patched copy did not use COM3: $(cat out)"
    ;;

usage_pause)
    command -v tmux >/dev/null || { echo "tmux not installed"; exit 77; }
    socket="wuf-e2e-$$"
    tmux -L "$socket" new-session -d -x 80 -y 25 "'$wuf'; echo \$? > '$work/code'; sleep 30"
    trap 'tmux -L "$socket" kill-server 2>/dev/null; rm -rf "$work"' EXIT
    for _ in $(seq 50); do
        tmux -L "$socket" capture-pane -p >screen
        grep -q "Type space to continue" screen && break
        sleep 0.1
    done
    grep -q "Type space to continue" screen || fail "no pause prompt: $(cat screen)"
    grep -q "EXAMPLES" screen && fail "text after the pause shown before a key"
    [ ! -s code ] || fail "exited before a key"
    tmux -L "$socket" send-keys " "
    for _ in $(seq 50); do
        [ -s code ] && break
        sleep 0.1
    done
    [ "$(cat code 2>/dev/null)" = 255 ] || fail "usage exit code $(cat code 2>/dev/null)"
    ;;

unix_words)
    # --help, -h, --version of both programs, and the refusals and errors a newcomer meets:
    # answered at once, no terminal, no pause.
    wufset=$(dirname "$wuf")/wufset
    timed() {
        local start=$SECONDS
        "$@"
        elapsed=$((SECONDS - start))
    }
    for word in --help -h; do
        timed run_wuf "$word"
        expect_code 0 "wuf $word"
        [ "$elapsed" -lt 3 ] || fail "wuf $word took $elapsed s"
        grep -q '^Usage:$' out || fail "wuf $word: no usage on standard output: $(cat out)"
        grep -q 'WUFCOM1' out || fail "wuf $word: no word on wiring a line"
        grep -q 'man wuf' out || fail "wuf $word: no pointer to the manual"
        grep -q 'Type space' out err && fail "wuf $word paused"
    done
    run_wuf --version
    expect_code 0 "wuf --version"
    grep -Eq '^wuf [0-9]+\.[0-9]+\.[0-9]+ \(08-07-91\)$' out || fail "version line: $(cat out)"

    echo keep >important.txt
    timed run_wuf 1 sz --quiet important.txt
    expect_code 1 "--quiet"
    [ -f important.txt ] || fail "--quiet deleted the file"
    [ "$elapsed" -lt 3 ] || fail "a numbered error paused $elapsed s without a terminal"
    grep -q '^WUF Error 15: Bad Option: -$' err || fail "the error is not on standard error: $(cat err)"
    grep -q '^Command = --quiet$' err || fail "the word is not on standard error"

    timed run_wuf 1 sz '*.nomatch'
    expect_code 1 "nothing to send"
    [ "$elapsed" -lt 3 ] || fail "nothing to send still waited $elapsed s"

    for word in --help -h --version; do
        setsid -w "$wufset" "$word" </dev/null >out 2>err
        echo $? >code
        expect_code 0 "wufset $word"
        grep -q "Can't open" out err && fail "wufset $word opened a file"
    done
    grep -q '^wufset [0-9.]* (08-07-91)$' out || fail "wufset version line: $(cat out)"
    ;;

*)
    fail "unknown case $case_name"
    ;;
esac
exit 0
