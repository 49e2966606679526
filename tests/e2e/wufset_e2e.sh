#!/usr/bin/env bash
# wufset on copies of the real wuf.  Usage: wufset_e2e.sh CASE BUILD_DIR
#   patch  keys from standard input set port, directory and colours; only the block's bytes
#          change; the patched copy receives from lrzsz sb on its new port into its new
#          directory, and its status screen (in tmux) shows the new colours
#   tmux   the menus on a terminal: main menu, chart, the preview changing colour, the
#          directory and port entries with the editor's keys, saving, and quitting with and
#          without unsaved changes, with the file's bytes checked after each step
set -u
case_name=${1:?case}
build=$(cd "${2:?build dir}" && pwd)
wuf=$build/wuf
wufset=$build/wufset
linesim=$build/tools/linesim/linesim
[ -x "$linesim" ] || linesim=$build/linesim
[ -x "$wuf" ] || { echo "no wuf binary at $wuf"; exit 1; }
[ -x "$wufset" ] || { echo "no wufset binary at $wufset"; exit 1; }

# No ".t" anywhere in these paths: that would make wufset take a file for a script.
work=$(mktemp -d /tmp/wufsete2eXXXXXX)
# One tmux server per session started, so that a server ending never races the next one.
servers=0
tmux_() { tmux -u -L "wufset_e2e_$$_$servers" -f /dev/null "$@"; }
new_server() {
    tmux_ kill-server >/dev/null 2>&1
    servers=$((servers + 1))
}
cleanup() {
    local n
    for n in $(seq 0 "$servers"); do
        tmux -L "wufset_e2e_$$_$n" kill-server >/dev/null 2>&1
    done
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
failed=0
bad() { failed=$((failed + 1)); echo "FAIL $*"; }
ok() { echo "ok   $*"; }

# The block's offset in a program file: behind the one notice that ends in "ved" and 0x1A.
block_offset() {
    perl -0777 -ne '
        my @hits;
        while (/Copyright[^v]*ved\x1A/g) { push @hits, pos($_); }
        die "marker found " . scalar(@hits) . " times\n" unless @hits == 1;
        print "$hits[0]\n";' "$1"
}

# "port|directory|c0 c1 ... c15" of a program file's block.
block_fields() {
    perl -0777 -ne '
        /Copyright[^v]*ved\x1A/g or die "no marker\n";
        my $b = pos($_);
        my $port = unpack("Z8", substr($_, $b + 257, 8));
        my $dir = unpack("Z32", substr($_, $b + 265, 32));
        my @colours = unpack("C16", substr($_, $b + 297, 16));
        print "$port|$dir|@colours\n";' "$1"
}

# Every byte in which the copy differs lies inside the block's three fields.
only_block_changed() { # ORIGINAL COPY
    local offset first last
    offset=$(block_offset "$1") || return 1
    [ "$(stat -c %s "$1")" = "$(stat -c %s "$2")" ] || { echo "length changed"; return 1; }
    first=$((offset + 257))
    last=$((offset + 313))
    # cmp -l counts from 1.
    cmp -l "$1" "$2" | awk -v a="$first" -v b="$last" '
        { n++; if ($1 - 1 < a || $1 - 1 >= b) { print "byte " $1 - 1 " changed"; bad = 1 } }
        END { if (n == 0) { print "nothing changed"; bad = 1 } exit bad }'
}

# The screen of a tmux pane, with (-e) or without colours.
pane() { tmux_ capture-pane -p -t 0 "$@"; }

# Waits (5 s at most) until the pane shows the text.
wait_for() {
    local text=$1 i
    for i in $(seq 1 100); do
        pane | grep -qF -- "$text" && return 0
        sleep 0.05
    done
    echo "---- pane, waiting for: $text ----"
    pane
    return 1
}

esc=$'\e'
# An SGR sequence that sets background blue (44) among its parameters.
has_blue_background() { grep -qE "${esc}\[([0-9]+;)*44(;[0-9]+)*m"; }

case $case_name in
patch)
    command -v sb >/dev/null || { echo "skipped: lrzsz is not installed"; exit 77; }
    [ -x "$linesim" ] || { echo "no linesim binary"; exit 1; }
    cp "$wuf" wufprog
    # Port 3; directory d:/inbox/; colours: b on the background gives every slot blue.
    printf 'py\r3\rdy\rd:/inbox/\r c bqs q' | setsid -w "$wufset" wufprog >out 2>err
    code=$?
    [ $code = 0 ] || bad "patch: exit code $code: $(cat out)"
    grep -q '^Saved to disk\.$' out || bad "patch: no save reported: $(cat out)"
    grep -q '^Be sure to remove any old copies of wufprog$' out || bad "patch: no reminder"
    why=$(only_block_changed "$wuf" wufprog) && ok "patch: only the block changed" ||
        bad "patch: $why"
    fields=$(block_fields wufprog)
    [ "$fields" = "3|d:/inbox/|30 23 24 31 25 19 29 21 31 23 24 24 25 31 30 16" ] &&
        ok "patch: fields $fields" || bad "patch: fields $fields"

    # Keys that run out before a save: exit code 1 and not a byte written.
    cp wufprog unsaved
    printf 'py\r9\rdy\rc:/x/\r c bq' | setsid -w "$wufset" unsaved >out2 2>err2
    code=$?
    [ $code = 1 ] || bad "keys ending unsaved: exit code $code"
    cmp -s wufprog unsaved && ok "keys ending unsaved: nothing written" ||
        bad "keys ending unsaved: the file changed"
    # A file that is not a wuf program is refused and left alone.
    head -c 100000 /dev/urandom >notwuf
    cp notwuf notwuf.orig
    printf 'py\r9\rs q' | setsid -w "$wufset" notwuf >out3 2>err3
    code=$?
    [ $code = 1 ] && grep -q '^notwuf is not a valid WUF program\.$' out3 &&
        cmp -s notwuf notwuf.orig && ok "other file refused" ||
        bad "other file: exit $code, $(cat out3)"

    # The patched copy receives on COM3 into d:/inbox/ when neither JEXPORT nor DIRRX says
    # otherwise; the original would have used COM2 and c:/dl/.
    mkdir -p send ddrive
    head -c 50000 /dev/urandom >send/patched.bin
    "$linesim" --bps 0 --timeout 60 -- \
        sh -c "exec env -u JEXPORT -u DIRRX WUFCOM3=stdio WUFDRIVE_D='$work/ddrive' JEXLOG='$work/rx.log' '$work/wufprog' rb 2>'$work/rx.err'" --- \
        sh -c "sleep 0.5; cd '$work/send' && exec sb patched.bin" >linesim.out 2>linesim.json
    status=$?
    [ $status = 0 ] || bad "receive: linesim status $status: $(cat linesim.json)"
    grep -q '"exit_a":0' linesim.json || bad "receive: wuf's exit: $(cat linesim.json)"
    if cmp -s send/patched.bin ddrive/inbox/patched.bin; then
        ok "receive: file landed in the patched directory"
    else
        bad "receive: ddrive/inbox/patched.bin missing or different: $(ls -R ddrive)"
    fi
    grep -q '^R ' rx.log || bad "receive: log: $(cat rx.log 2>/dev/null)"

    # Its status screen in the new colours; the original's has no blue background anywhere.
    command -v tmux >/dev/null || { echo "skipped colours: tmux is not installed"; exit $((failed > 0)); }
    export LANG=C.UTF-8 LC_ALL=C.UTF-8
    for program in "$work/wufprog" "$wuf"; do
        new_server
        # A line that stays silent: the receiver draws its screen and waits.
        tmux_ new-session -d -x 80 -y 25 \
            "bash -c \"env -u JEXPORT -u DIRRX WUFCOM3=fd:3,4 WUFDRIVE_D='$work/ddrive' '$program' rb 3< <(exec sleep 30) 4>/dev/null; sleep 30\""
        wait_for "YMODEM RECEIVE" || bad "colours: $program shows no status screen"
        coloured=$(pane -e)
        if [ "$program" = "$work/wufprog" ]; then
            echo "$coloured" | has_blue_background && ok "colours: the patched screen is blue" ||
                bad "colours: no blue background in the patched copy's screen"
        else
            echo "$coloured" | has_blue_background &&
                bad "colours: the original shows a blue background"
        fi
    done
    ;;

tmux)
    command -v tmux >/dev/null || { echo "skipped: tmux is not installed"; exit 77; }
    export LANG=C.UTF-8 LC_ALL=C.UTF-8
    cp "$wuf" wufprog
    cp "$wuf" original
    start() {
        new_server
        tmux_ new-session -d -x 80 -y 25 "'$wufset' $*; echo \"exit=\$?\"; sleep 30"
    }
    keys() { tmux_ send-keys -t 0 "$@"; }

    start wufprog
    wait_for "WUF Customization.  Choices are:" && ok "menu shown" || bad "no main menu"
    wait_for "set download Directory" || bad "menu lacks its directory line"

    keys c
    wait_for "Press any key to continue..." && ok "chart shown" || bad "no chart"
    pane | grep -qF "240 241 242 243" || bad "chart lacks its last row"
    # Attribute 31 is white on blue: the chart shows the number in it.
    pane -e | has_blue_background || bad "chart shows no blue background"
    keys Space
    wait_for "Changing Full Screen DISPLAY BACKGROUND Color (14)" && ok "preview shown" ||
        bad "no preview"
    wait_for "Hyperlane" || bad "preview lacks the protocol tag"
    pane -e | has_blue_background && bad "preview blue before any change"
    keys b
    wait_for "Changing Full Screen DISPLAY BACKGROUND Color (30)" || bad "b did not change it"
    pane -e | has_blue_background && ok "preview turned blue" || bad "preview not blue after b"
    keys n
    wait_for "Changing FRAME Color (23)" || bad "n did not move to the frame"
    keys q
    wait_for "WUF Customization." || bad "q did not return to the menu"
    cmp -s wufprog original && ok "nothing written before a save" || bad "written before a save"

    # Directory: typed with a stray X that the editor's keys remove, backslashes turned round.
    keys d
    wait_for "Current download directory is c:/dl/" || bad "directory entry"
    keys -l y
    keys Enter
    wait_for "Enter New Pathname (example: c:/downloads/)" || bad "no pathname prompt"
    keys -l 'c:\dlX'
    keys C-b C-d C-e
    keys -l '\in\'
    keys Enter
    wait_for "Specified download directory 'c:/dl/in' not found." || bad "no not-found warning"
    keys -l x
    keys Space
    # Port: eight characters are refused, then 4.
    keys p
    wait_for "Current default port is 2" || bad "port entry"
    keys -l yes
    keys Enter
    wait_for "Enter default port (example: 2)" || bad "no port prompt"
    keys -l 12345678
    keys Enter
    wait_for "Port text must be fewer than 8 characters" || bad "long port accepted"
    keys -l 4
    keys Enter
    keys s
    wait_for "Saved to disk." && ok "saved" || bad "no save"
    fields=$(block_fields wufprog)
    [ "$fields" = "4|c:/dl/in/|30 23 24 31 25 19 29 21 31 23 24 24 25 31 30 16" ] &&
        ok "saved fields $fields" || bad "saved fields $fields"
    why=$(only_block_changed original wufprog) || bad "save: $why"
    keys Space
    keys q
    wait_for "exit=0" && ok "quit after saving" || bad "no exit 0 after saving"
    pane | grep -qF "Be sure to remove any old copies of wufprog" || bad "no reminder"
    cp wufprog saved

    # Unsaved changes: "no" stays in the menu, "yes" leaves without writing.
    start wufprog
    wait_for "WUF Customization." || bad "menu (second run)"
    keys p
    wait_for "Current default port is 4" || bad "saved port not read back"
    keys -l y
    keys Enter
    keys -l 5
    keys Enter
    keys q
    wait_for "Your changes have not been saved!" && ok "unsaved changes noticed" ||
        bad "quit did not ask"
    wait_for "Quit anyway? (yes/no)" || bad "no question"
    keys -l no
    keys Enter
    wait_for "WUF Customization." || bad "no did not return to the menu"
    pane | grep -qF "exit=" && bad "no ended the run"
    keys q
    wait_for "Quit anyway? (yes/no)" || bad "second quit did not ask"
    keys -l yes
    keys Enter
    wait_for "exit=0" && ok "quit without saving" || bad "no exit 0 after yes"
    pane | grep -qF "Be sure to remove" && bad "reminder without a save"
    cmp -s wufprog saved && ok "nothing written without a save" || bad "written without a save"
    ;;

*)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
[ $failed = 0 ] && echo "all passed"
exit $((failed > 0))
