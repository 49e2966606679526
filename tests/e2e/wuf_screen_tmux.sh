#!/usr/bin/env bash
# wuf's status screen in a real terminal: wuf runs in a detached tmux pane of a given size, and
# the pane is read back as the user would see it, after the run too.
#   wuf_screen_tmux.sh <case> <wuf>
# Cases:
#   25      80x25: the whole panel, "WUF FINISHED!" below its shadow, the prompt on the last row
#   24      80x24: the 24-row layout (no shadow), the top border still on the first row
#   small   60x20: one line on standard error says the terminal is too small, then no screen
#   resize  the pane narrowed and widened again while wuf waits: the panel is drawn again
#   ascii   LC_ALL=C: the same panel in ASCII, not one byte of UTF-8
#   notice  WUFCOM1=stdio typed at the terminal: the one-line notice, and Ctrl-X five times ends
#           the run
# The line is a FIFO opened for reading and writing (quiet, never at its end), so wuf waits
# for a sender until a typed Ctrl-C stops it.
# Exit 0 pass, 1 fail, 77 skipped (tmux missing).
set -u
case_name=$1
wuf=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
if ! command -v tmux >/dev/null 2>&1; then
    echo "skipped: tmux is not installed"
    exit 77
fi

work=$(mktemp -d /tmp/wuf_e2e_screen.XXXXXX)
socket="wuf_e2e_screen_$$"
tmux_() { tmux -u -L "$socket" -f /dev/null "$@"; }
trap 'tmux_ kill-server >/dev/null 2>&1; rm -rf "$work"' EXIT
cd "$work"
mkfifo line
unset JEXLOG ZONE MAXBYTES DIRRX JEXOPT JEXPORT WUFWINDOW JEXFILES WUFCOM1 WUFCOM2 WUFCOM3 WUFCOM4
export LANG=C.UTF-8 LC_ALL=C.UTF-8

fail=0
check() { # what is checked, condition result
    if [[ $2 != 0 ]]; then
        echo "FAIL: $1"
        fail=1
    fi
}
contains() { [[ $1 == *"$2"* ]]; echo $?; }
lacks() { [[ $1 != *"$2"* ]]; echo $?; }
starts() { [[ $1 == "$2"* ]]; echo $?; }
row() { sed -n "${2}p" <<<"$1"; }
pane() { tmux_ capture-pane -p -t 0 2>/dev/null; }

# Starts wuf in a pane of COLUMNS x ROWS.  The prompt stand-in has no line feed, as a shell's
# prompt has none, so nothing scrolls after the run.  start COLUMNS ROWS [VAR=VALUE...]
start() {
    local columns=$1 rows=$2
    shift 2
    {
        echo "cd '$work'"
        for setting in "$@"; do echo "export $setting"; done
        echo "WUFCOM1=fd:3,4 '$wuf' 1 rz 3<>line 4>/dev/null"
        echo 'printf "exit=%s" $?'
        echo 'sleep 60'
    } >run.sh
    tmux_ new-session -d -x "$columns" -y "$rows" "bash run.sh" || {
        echo "FAIL: tmux could not start a session"
        exit 1
    }
}

wait_for() { # text: waits up to 10 s until the pane shows it
    for _ in $(seq 1 100); do
        [[ $(pane) == *"$1"* ]] && return 0
        sleep 0.1
    done
    return 1
}

# Ctrl-C typed at the terminal stops the waiting receive; returns the pane after the run.
stop_run() {
    tmux_ send-keys -t 0 C-c
    wait_for "exit=" || echo "FAIL: the run did not end after Ctrl-C"
    pane
}

show_pane() {
    echo "---- pane ----"
    cat -n <<<"$1"
}

case $case_name in
25)
    start 80 25
    wait_for "ZMODEM RECEIVE" || check "panel shown" 1
    after=$(stop_run)
    check "top border on row 1" "$(starts "$(row "$after" 1)" "   █▀▀▀▀")"
    check "title on row 2" "$(contains "$(row "$after" 2)" " W U F ")"
    check "shadow on row 23" "$(starts "$(row "$after" 23)" "    ▒▒▒▒")"
    check "finishing line on row 24, below the panel" \
        "$(starts "$(row "$after" 24)" "WUF FINISHED! exit code = 1")"
    check "prompt at the start of row 25" "$(starts "$(row "$after" 25)" "exit=1")"
    ;;
24)
    start 80 24
    wait_for "ZMODEM RECEIVE" || check "panel shown" 1
    after=$(stop_run)
    check "top border still on row 1" "$(starts "$(row "$after" 1)" "   █▀▀▀▀")"
    check "title on row 2" "$(contains "$(row "$after" 2)" " W U F ")"
    check "bottom border on row 22" "$(starts "$(row "$after" 22)" "   █▄▄▄▄")"
    check "no shadow in the 24-row layout" "$(lacks "$after" "▒")"
    check "finishing line on row 23" "$(starts "$(row "$after" 23)" "WUF FINISHED! exit code = 1")"
    check "prompt at the start of row 24" "$(starts "$(row "$after" 24)" "exit=1")"
    ;;
small)
    start 60 20
    wait_for "Command line" || check "start messages shown" 1
    after=$(stop_run)
    check "one line says the terminal is too small" \
        "$(starts "$(row "$after" 1)" "Terminal 60x20: too small for the status screen (80x21)")"
    check "said once" "$([[ $(grep -c "too small" <<<"$after") == 1 ]]; echo $?)"
    check "no panel drawn" "$(lacks "$after" "█")"
    check "finishing line shown" "$(contains "$after" "WUF FINISHED! exit code = 1")"
    check "prompt on a line of its own" "$(grep -q "^exit=1" <<<"$after"; echo $?)"
    ;;
resize)
    start 80 25
    wait_for "ZMODEM RECEIVE" || check "panel shown" 1
    sleep 0.3
    tmux_ resize-window -t 0 -x 70 -y 25
    sleep 0.5
    narrow=$(pane)
    tmux_ resize-window -t 0 -x 80 -y 25
    sleep 0.5
    wide=$(pane)
    check "narrowed: the right border is out of sight" "$(lacks "$(row "$narrow" 12)" "█▒▒")"
    check "widened: right border and shadow drawn again" \
        "$(contains "$(row "$wide" 12)" "                 █▒▒")"
    check "widened: top border whole" "$(starts "$(row "$wide" 1)" "   █▀▀▀▀")"
    check "widened: shadow row whole" "$(starts "$(row "$wide" 23)" "    $(printf '▒%.0s' $(seq 72))")"
    after=$(stop_run)
    [[ $fail != 0 ]] && show_pane "$wide"
    ;;
ascii)
    start 80 25 LC_ALL=C LANG=C
    wait_for "ZMODEM RECEIVE" || check "panel shown" 1
    after=$(stop_run)
    check "top border in ASCII" "$(starts "$(row "$after" 1)" "   #-----")"
    check "sides and shadow in ASCII" "$(contains "$(row "$after" 12)" "#::")"
    check "scale line drawn" "$(contains "$after" "State  START FILENAME")"
    check "shadow row in ASCII" "$(starts "$(row "$after" 23)" "    ::::")"
    check "not one byte above 0x7E" "$(LC_ALL=C grep -q -P '[\x80-\xFF]' <<<"$after"; [[ $? == 1 ]]; echo $?)"
    check "finishing line below the panel" "$(starts "$(row "$after" 24)" "WUF FINISHED! exit code = 1")"
    ;;
notice)
    {
        echo "cd '$work'"
        echo "WUFCOM1=stdio '$wuf' 1 rz"
        echo 'printf "exit=%s" $?'
        echo 'sleep 60'
    } >run.sh
    tmux_ new-session -d -x 80 -y 24 "bash run.sh"
    wait_for "ctrl-X" || check "notice shown" 1
    sleep 0.5
    before=$(pane)
    check "the notice says what goes on and how to stop it" \
        "$(starts "$(row "$before" 1)" "wuf is waiting to receive over this terminal; type ctrl-X five times to stop.")"
    # In a door the same line reaches the sender: it must not start an XMODEM or YMODEM
    # sender early (C, G) or look like a ZMODEM header (*).
    check "no start character of a sender in it" "$(grep -q '[CG*]' <<<"$(row "$before" 1)"; [[ $? == 1 ]]; echo $?)"
    check "the receiver's start bytes follow it" "$(starts "$(row "$before" 2)" "**")"
    tmux_ send-keys -t 0 C-x C-x C-x C-x C-x
    wait_for "exit=1" || check "Ctrl-X five times ends the run with the failure code" 1
    after=$(pane)
    check "the notice is given once" "$([[ $(grep -c "ctrl-X" <<<"$after") == 1 ]]; echo $?)"
    ;;
*)
    echo "unknown case $case_name"
    exit 1
    ;;
esac

if [[ $fail != 0 ]]; then
    show_pane "${after:-$(pane)}"
    exit 1
fi
echo "wuf screen case $case_name: ok"
