#!/usr/bin/env python3
"""wuf on lines faster than 115,200 bps.

usage: fast_lines_e2e.py CASE WUF [LINESIM]
  pty     for each speed from 230,400 to 4,000,000: a pty another program left at that speed
          opens at it (the start status and the listing's D say so, and the device gets its speed
          back at the end); and `speed N` on a ",clock=" line programs the pty with exactly N,
          read back from the device while wuf runs
  stdio   a pty at 921,600 handed to wuf as stdio, as after picocom: a YMODEM batch to lrzsz's
          rb on the other side arrives intact, and the log says 921600 bps and no more cps than
          that carries
  paced   linesim paces the line at 921,600 bps (",clock=8x" on a pipe): the log's cps is what
          the line carried, within the line's own limit

Exit 77 when ptys (or, for stdio and paced, lrzsz) are not available.
"""

import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import tty

from e2e_util import fail, read_until, run_env

SKIP = 77
SPEEDS = [230400, 460800, 921600, 1000000, 1500000, 2000000, 3000000, 4000000]
NAMES = {getattr(termios, "B%d" % s): s for s in SPEEDS + [9600, 115200]}




def open_pty():
    try:
        master, slave = pty.openpty()
    except OSError:
        print("SKIP: no ptys")
        sys.exit(SKIP)
    tty.setraw(master)
    tty.setraw(slave)
    return master, slave


def set_speed(fd, bps):
    attrs = termios.tcgetattr(fd)
    name = getattr(termios, "B%d" % bps)
    attrs[4] = attrs[5] = name
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


def device_speed(fd):
    return NAMES.get(termios.tcgetattr(fd)[5], -1)




def case_pty(wuf):
    for bps in SPEEDS:
        master, slave = open_pty()
        name = os.ttyname(slave)
        set_speed(slave, bps)
        # Found at open: the start status (the finishing line repeats it) and the D in force.
        with tempfile.TemporaryDirectory() as work:
            done = subprocess.run([wuf, "port", "1", "p"], cwd=work, timeout=30,
                                  env=run_env({"WUFCOM1": name + ",local"}),
                                  stdin=subprocess.DEVNULL, capture_output=True)
        out = done.stdout.decode("latin-1")
        if "COM1 %d bps" % bps not in out:
            fail("%d: the run did not show its speed:\n%s" % (bps, out))
        if not re.search(r"D = +%d\b" % (bps // 20), out):
            fail("%d: the listing does not show D %d:\n%s" % (bps, bps // 20, out))
        if device_speed(slave) != bps:
            fail("%d: the device was left at %d" % (bps, device_speed(slave)))

        # Programmed: a pty at 9600 with the crystal of a card that makes the speed.
        set_speed(slave, 9600)
        with tempfile.TemporaryDirectory() as work:
            proc = subprocess.Popen(
                [wuf, "port", "1", "speed", str(bps), "rx", "e2e.bin"], cwd=work,
                env=run_env({"WUFCOM1": "%s,local,clock=%d" % (name, bps * 16)}),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                start_new_session=True)
            asked = read_until(master, [b"C", b"\x15"], 20)
            running_at = device_speed(slave)
            proc.send_signal(signal.SIGTERM)
            try:
                out, _ = proc.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                fail("%d: wuf did not end after SIGTERM" % bps)
        if not asked:
            fail("%d: the receiver never asked for a block:\n%s" % (bps, out.decode("latin-1")))
        if running_at != bps:
            fail("%d: the device ran at %d while wuf had it" % (bps, running_at))
        if device_speed(slave) != 9600:
            fail("%d: the device was not given back at 9600" % bps)
        os.close(master)
        os.close(slave)
        print("ok: %d bps found at open and programmed" % bps)


def log_speeds(log_path):
    with open(log_path, "rb") as log:
        text = log.read().decode("latin-1")
    found = re.findall(r"(\d+) bps +(\d+) cps", text)
    if not found:
        fail("no log line:\n" + text)
    return [(int(b), int(c)) for b, c in found], text


def make_files(directory, sizes):
    for i, size in enumerate(sizes):
        with open(os.path.join(directory, "f%d.bin" % i), "wb") as f:
            f.write(os.urandom(size))


def same_files(a, b, names):
    for n in names:
        with open(os.path.join(a, n), "rb") as x, open(os.path.join(b, n), "rb") as y:
            if x.read() != y.read():
                return False
    return True


def case_stdio(wuf):
    if not shutil.which("rb"):
        print("SKIP: lrzsz (rb) is not installed")
        sys.exit(SKIP)
    master, slave = open_pty()
    set_speed(slave, 921600)
    with tempfile.TemporaryDirectory() as work:
        src = os.path.join(work, "src")
        dst = os.path.join(work, "dst")
        os.mkdir(src)
        os.mkdir(dst)
        make_files(src, [300000, 70000])
        log = os.path.join(work, "log")
        receiver = subprocess.Popen(["rb", "-q", "-b"], cwd=dst, stdin=master, stdout=master,
                                    stderr=None, start_new_session=True)
        sender = subprocess.Popen([wuf, "port", "1", "sb", "-k", "f0.bin", "f1.bin"], cwd=src,
                                  env=run_env({"WUFCOM1": "stdio", "JEXLOG": log}),
                                  stdin=slave, stdout=slave, stderr=subprocess.PIPE,
                                  start_new_session=True)
        try:
            sender.wait(timeout=120)
            receiver.wait(timeout=30)
        except subprocess.TimeoutExpired:
            sender.kill()
            receiver.kill()
            fail("the transfer did not end: %s" % sender.stderr.read().decode("latin-1")[-2000:])
        if sender.returncode != 0:
            fail("wuf ended with %d: %s" % (sender.returncode, sender.stderr.read()))
        if not same_files(src, dst, ["f0.bin", "f1.bin"]):
            fail("the files did not arrive intact")
        speeds, text = log_speeds(log)
        for bps, cps in speeds:
            if bps != 921600 or cps > 92160 or cps <= 0:
                fail("the log says %d bps %d cps:\n%s" % (bps, cps, text))
    if device_speed(slave) != 921600:
        fail("the device was left at %d" % device_speed(slave))
    print("ok: stdio at 921600: files intact, log %s" % speeds)


def case_paced(wuf, linesim):
    if not shutil.which("rb"):
        print("SKIP: lrzsz (rb) is not installed")
        sys.exit(SKIP)
    with tempfile.TemporaryDirectory() as work:
        src = os.path.join(work, "src")
        dst = os.path.join(work, "dst")
        os.mkdir(src)
        os.mkdir(dst)
        make_files(src, [460800])
        log = os.path.join(work, "log")
        wuf_side = "cd '%s' && exec env WUFCOM1=stdio,clock=8x JEXLOG='%s' '%s' port 1 sb -k f0.bin" % (
            src, log, wuf)
        done = subprocess.run(
            [linesim, "--bps", "921600", "--timeout", "120", "--", "sh", "-c", wuf_side, "---",
             "sh", "-c", "cd '%s' && exec rb -q -b" % dst],
            env=run_env({}), stdin=subprocess.DEVNULL, capture_output=True, timeout=180)
        if done.returncode != 0:
            fail("linesim ended with %d: %s" % (done.returncode, done.stderr.decode("latin-1")))
        if not same_files(src, dst, ["f0.bin"]):
            fail("the file did not arrive intact")
        speeds, text = log_speeds(log)
        bps, cps = speeds[0]
        # 1K blocks of 1,029 bytes and an answer for each: the line cannot give more than its
        # 92,160 cps, and a paced line gives most of it.
        if bps != 921600 or cps > 92160 or cps < 60000:
            fail("the log says %d bps %d cps:\n%s" % (bps, cps, text))
    print("ok: paced at 921600: %d cps logged" % cps)


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        sys.exit(2)
    case, wuf = sys.argv[1], os.path.abspath(sys.argv[2])
    if case == "pty":
        case_pty(wuf)
    elif case == "stdio":
        case_stdio(wuf)
    elif case == "paced":
        case_paced(wuf, sys.argv[3])
    else:
        fail("unknown case " + case)


if __name__ == "__main__":
    main()
