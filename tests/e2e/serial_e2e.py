#!/usr/bin/env python3
"""The real wuf on real host lines: a pty pair and standard input/output.

usage: serial_e2e.py CASE WUF
  plain  `wuf port 1 speed 19200 handshake both` on a pty: start status, clean finish, nothing
         sent on the line
  pty    the port behind a pty: line settings reach the kernel, bytes reach the far end, and a
         break signal (SIGTERM acts as Ctrl-Break) ends the run cleanly
  stdio  the port is the process's own stdin/stdout, as a BBS runs a transfer program: the
         status text must go elsewhere and the run must finish cleanly

A Linux pty shows neither DTR/RTS (TIOCMGET is not supported on ptys) nor a break (TIOCSBRK is
accepted and dropped), so those are checked on the UART side by the unit tests; what the kernel
does show here -- speed, character size, stop bits -- is checked on the line.
"""

import os
import pty
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time
import tty

from e2e_util import fail, read_until, run_env

SKIP = 77






def case_pty(wuf):
    master, slave = pty.openpty()
    tty.setraw(master)
    slave_name = os.ttyname(slave)
    # Our slave descriptor stays open: with no slave open at all the master reads EIO, which a
    # modem line never does.
    with tempfile.TemporaryDirectory() as work:
        proc = subprocess.Popen(
            [wuf, "port", "1", "speed", "19201", "handshake", "both", "rx", "e2e.bin"],
            cwd=work,
            env=run_env({"WUFCOM1": slave_name + ",local"}),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
        # The XMODEM receiver asks for the first block: 'C' (CRC) or NAK.
        asked = read_until(master, [b"C", b"\x15"], 20)
        if not asked:
            proc.kill()
            fail("nothing arrived on the pty while wuf waited for a sender")
        attrs = termios.tcgetattr(master)
        cflag, ispeed, ospeed = attrs[2], attrs[4], attrs[5]
        problems = []
        if ispeed != termios.B19200 or ospeed != termios.B19200:
            problems.append("speed is not 19200")
        if cflag & termios.CSIZE != termios.CS8:
            problems.append("not 8 data bits")
        if not cflag & termios.CSTOPB:
            problems.append("19201 should give two stop bits")
        if cflag & termios.PARENB:
            problems.append("parity enabled")
        proc.send_signal(signal.SIGTERM)  # Ctrl-Break
        try:
            out, _ = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            fail("wuf did not finish after Ctrl-Break")
        os.close(master)
        os.close(slave)
    text = out.decode("latin-1")
    if "COM1 19201 bps  Carrier Detect enabled  Handshake both" not in text:
        problems.append("start status line missing")
    if "WUF FINISHED! exit code = 1" not in text:
        problems.append("finishing line missing")
    if proc.returncode != 1:
        problems.append("exit code %d, expected 1" % proc.returncode)
    if problems:
        fail("; ".join(problems) + "\n--- output ---\n" + text)
    print("ok: pty line set to 19200 8N2, receiver reached the far end, break ended the run")


def case_plain(wuf):
    master, slave = pty.openpty()
    tty.setraw(master)
    with tempfile.TemporaryDirectory() as work:
        proc = subprocess.run(
            [wuf, "port", "1", "speed", "19200", "handshake", "both"],
            cwd=work,
            env=run_env({"WUFCOM1": os.ttyname(slave) + ",local"}),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            start_new_session=True,
            timeout=30,
        )
    line = read_until(master, [], 0.3)
    os.close(master)
    os.close(slave)
    text = proc.stdout.decode("latin-1")
    problems = []
    if "COM1 19200 bps  Carrier Detect enabled  Handshake both" not in text:
        problems.append("start status line missing")
    if "WUF FINISHED! exit code = 1" not in text:
        problems.append("finishing line missing")
    if proc.returncode != 1:  # no file logged: the run counts as failed
        problems.append("exit code %d, expected 1" % proc.returncode)
    if line:
        problems.append("bytes on the line without a command: %r" % line[:40])
    if problems:
        fail("; ".join(problems) + "\n--- output ---\n" + text)
    print("ok: start status printed, run finished with exit code 1, line left quiet")


def case_stdio(wuf):
    with tempfile.TemporaryDirectory() as work:
        # stdin stays open (a silent caller), stdout is the line.
        line_in_r, line_in_w = os.pipe()
        proc = subprocess.Popen(
            [wuf, "port", "2", "speed", "19200", "handshake", "both"],
            cwd=work,
            env=run_env({"WUFCOM2": "stdio"}),
            stdin=line_in_r,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
        os.close(line_in_r)
        try:
            line_out, messages = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            fail("wuf did not finish")
        os.close(line_in_w)
    text = messages.decode("latin-1")
    problems = []
    if "COM2 19200 bps  Carrier Detect enabled  Handshake both" not in text:
        problems.append("start status line missing")
    if "WUF FINISHED! exit code = 1" not in text:
        problems.append("finishing line missing")
    if line_out:
        problems.append("the line carried text meant for the user: %r" % line_out[:80])
    if proc.returncode != 1:  # nothing was transferred, so the run counts as failed
        problems.append("exit code %d, expected 1" % proc.returncode)
    if problems:
        fail("; ".join(problems) + "\n--- messages ---\n" + text)
    print("ok: stdio line stayed clean, status and finishing line went to the user")


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        sys.exit(2)
    case, wuf = sys.argv[1], os.path.abspath(sys.argv[2])
    if not os.access(wuf, os.X_OK):
        print("skip: no wuf at " + wuf)
        sys.exit(SKIP)
    {"plain": case_plain, "pty": case_pty, "stdio": case_stdio}[case](wuf)


if __name__ == "__main__":
    main()
