#!/usr/bin/env bash
# screenad on a real terminal: run it in a detached 80x25 tmux pane and read the pane back
# with its colours.  What tmux shows is what a user sees, so this checks the whole path:
# standard output on the terminal -> ANSI interpreter -> cells -> mirror (UTF-8 + SGR).
# Usage: screenad_tmux.sh SCREENAD
set -u
screenad=$1
if ! command -v tmux >/dev/null 2>&1; then
    echo "skipped: tmux is not installed"
    exit 77
fi

socket="wuf_e2e_screenad_$$"
tmux_() { tmux -u -L "$socket" -f /dev/null "$@"; }
trap 'tmux_ kill-server >/dev/null 2>&1' EXIT

export LANG=C.UTF-8 LC_ALL=C.UTF-8
tmux_ new-session -d -x 80 -y 25 "$screenad; printf 'exit=%s' \$?; sleep 60" || {
    echo "FAIL: tmux could not start a session"
    exit 1
}

plain=""
for _ in $(seq 1 100); do
    plain=$(tmux_ capture-pane -p -t 0 2>/dev/null)
    [[ $plain == *"exit="* ]] && break
    sleep 0.1
done
coloured=$(tmux_ capture-pane -e -p -t 0)

fail=0
check() { # description, condition result
    if [[ $2 != 0 ]]; then
        echo "FAIL: $1"
        fail=1
    fi
}
contains() { [[ $1 == *"$2"* ]]; echo $?; }
starts() { [[ $1 == "$2"* ]]; echo $?; }

esc=$'\e'
row() { sed -n "${2}p" <<<"$1"; }

check "screenad ended with exit code 0" "$(contains "$plain" "exit=0")"
check "panel text shown" "$(contains "$plain" "Z M O D E M")"
check "feature list shown" "$(contains "$plain" "ZMODEM · streaming, crash recovery")"
check "footer shown" "$(contains "$plain" "Ask your sysop for it")"
check "top border on the first row (no scrolling)" "$(starts "$(row "$plain" 1)" " ▄▄▄▄▄▄▄▄▄▄")"
check "bottom border on row 24" "$(starts "$(row "$plain" 24)" " ▀▀▀▀▀▀▀▀▀▀")"
check "cursor left at the start of row 25" "$(starts "$(row "$plain" 25)" "exit=0")"
check "title letters in bright red" "$(contains "$coloured" "${esc}[91m█")"
check "frame in magenta" "$(contains "$coloured" "${esc}[35m▄")"
check "panel on a magenta background" "$(contains "$(row "$coloured" 4)" "${esc}[45m")"
check "tag line on a red background" "$(contains "$(row "$coloured" 10)" "${esc}[41m")"
check "bright white protocol names" "$(contains "$coloured" "${esc}[97m")"

if [[ $fail != 0 ]]; then
    echo "---- pane ----"
    echo "$plain"
    exit 1
fi

# A smaller terminal shows the part of the screen around the cursor, cut at its width, and
# nothing wraps: the last rows are the bottom border and the prompt row.
tmux_ kill-server >/dev/null 2>&1
socket="${socket}_small"
tmux_ new-session -d -x 60 -y 20 "$screenad; printf 'exit=%s' \$?; sleep 60"
for _ in $(seq 1 100); do
    plain=$(tmux_ capture-pane -p -t 0 2>/dev/null)
    [[ $plain == *"exit="* ]] && break
    sleep 0.1
done
check "small pane: program ended" "$(contains "$plain" "exit=0")"
check "small pane: bottom border on the second-last row" "$(starts "$(row "$plain" 19)" " ▀▀▀▀▀▀▀▀▀▀")"
check "small pane: prompt row last" "$(starts "$(row "$plain" 20)" "exit=0")"
check "small pane: footer above it" "$(contains "$(row "$plain" 18)" "Ask your sysop")"
if [[ $fail != 0 ]]; then
    echo "---- small pane ----"
    echo "$plain"
    exit 1
fi
echo "screenad shows correctly in tmux"
