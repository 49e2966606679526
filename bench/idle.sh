#!/usr/bin/env bash
# What waiting costs: CPU seconds of wuf and of lrzsz while they wait on a silent line, measured
# in the same run.  Each program gets one end of a socketpair as its standard input and output
# (as a BBS runs an external protocol) and no terminal; after the wait the other end is closed,
# the program sees the line drop and ends, and the kernel's figure for the whole process
# (user + system) is taken.  A second run with a wait of half a second gives start-up and end
# alone, so the difference is what the waiting itself cost.
# Copied into the build's bench/ directory as bench_idle; run from anywhere:
#   bench_idle [BUILD_DIR] [SECONDS]    (default: the directory above this script, 10 s)
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/..}" && pwd)
seconds=${2:-10}
wuf=$build/wuf
[ -x "$wuf" ] || { echo "bench_idle: build wuf first"; exit 1; }
command -v python3 >/dev/null || { echo "bench_idle: python3 is needed"; exit 1; }

work=$(mktemp -d /tmp/wuf_bench_idle.XXXXXX)
trap 'rm -rf "$work"' EXIT
head -c 4096 /dev/urandom >"$work/file.bin"
export TZ=UTC

python3 - "$work" "$wuf" "$seconds" <<'PY'
import os, shutil, socket, subprocess, sys, time

work, wuf, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
short = 0.5
wuf_env = ["env", "WUFCOM1=stdio", "DIRRX=", wuf, "1", "speed", "115200"]
have_lrzsz = shutil.which("rb") and shutil.which("sb")

def cpu_of(command, wait):
    """CPU seconds of command waiting `wait` seconds on a silent line, then losing it."""
    mine, theirs = socket.socketpair()
    proc = subprocess.Popen(command, cwd=work, stdin=theirs.fileno(), stdout=theirs.fileno(),
                            stderr=subprocess.DEVNULL, start_new_session=True)
    theirs.close()
    time.sleep(wait)
    mine.close()
    deadline = time.monotonic() + 30
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            return usage.ru_utime + usage.ru_stime
        if time.monotonic() > deadline:
            proc.kill()
        time.sleep(0.05)

rows = [("receive (rb)", wuf_env + ["rb"], ["rb", "-q", "-b"]),
        ("send (sb), no receiver", wuf_env + ["sb", "file.bin"], ["sb", "-q", "file.bin"])]
print("Idle: CPU seconds for %.0f s on a silent line (whole process; start-up and end alone in "
      "brackets, from a %.1f s wait)" % (seconds, short))
print("%-24s %28s %28s" % ("", "wuf", "lrzsz"))
for name, wuf_cmd, lrzsz_cmd in rows:
    cells = []
    for command in (wuf_cmd, lrzsz_cmd if have_lrzsz else None):
        if command is None:
            cells.append("not installed")
            continue
        long_run = cpu_of(command, seconds)
        short_run = cpu_of(command, short)
        cells.append("%.4f (%.4f) wait %.4f" % (long_run, short_run, long_run - short_run))
    print("%-24s %28s %28s" % (name, cells[0], cells[1]))
print("target: the wait itself at most 0.005 CPU s in %.0f s" % seconds)
PY
