#!/usr/bin/env python3
"""Runs that end early and files that do not fit: the real wuf, lrzsz as the far end, linesim
as the line.

usage: interrupt_e2e.py CASE BUILD_DIR
  receive    `sb` into `wuf rb`; SIGTERM, SIGHUP, SIGINT in the middle of the file: a failure
             log line, the partial file kept with the null date (removed, U, with pR1), the
             failure exit code, and `sb` cancelled
  send       `wuf sb` into `rb`; SIGTERM and SIGHUP in the middle: a failure log line for the
             file being sent and the failure exit code
  terminal   `wuf rb` with a pty as its terminal: Ctrl-C typed and SIGINT mid-file both end the
             run as above and leave the terminal's modes as they were
  line       `wuf rb` with its port on a pty (linesim --pty): SIGTERM mid-file puts the line's
             modes back as they were
  disk_full  `wuf rb` under a file size limit (ulimit -f): "DISK FULL", the failure exit code, a
             failure log line and a kept partial file that is a true prefix of the sent one
  large      3 GiB sparse files: `sb` and `sx` refuse them at once with a message and a log
             line and go on with the batch; a file of exactly the largest size is offered with
             its true length in the YMODEM header
Exit 0 pass, 1 fail, 77 skipped (no lrzsz).
"""

import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time

SKIP = 77
NULL_DATE = 315532800  # 1980-01-01 00:00:00 UTC, the DOS null date
SIZE_LIMIT = 2**31 - 1024

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message)
    return condition


def run_env(extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("WUFCOM", "WUFUART_", "JEX", "WUFDRIVE_", "WUFTRACE"))}
    env.pop("DIRRX", None)
    env.pop("MAXBYTES", None)
    env["TZ"] = "UTC"
    env.update(extra)
    return env


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def child_named(parent, name):
    """The pid of parent's child process called name, or None."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read()
        except OSError:
            continue
        comm = fields[fields.index("(") + 1:fields.rindex(")")]
        ppid = int(fields[fields.rindex(")") + 2:].split()[1])
        if ppid == parent and comm == name:
            return int(entry)
    return None


def log_lines(path):
    try:
        with open(path, "rb") as f:
            return [l.decode("latin-1").strip() for l in f.read().split(b"\r\n") if l.strip()]
    except FileNotFoundError:
        return []


class Run:
    """linesim between wuf (side A, COM1 on its stdio) and a peer command (side B)."""

    def __init__(self, work, wuf_dir, wuf_words, peer_dir, peer, bps=38400, limit=None,
                 terminal=None):
        self.log = os.path.join(work, "log")
        self.err = os.path.join(work, "wuf.err")
        for path in (self.log, self.err):
            if os.path.exists(path):
                os.remove(path)
        ulimit = f"ulimit -f {limit} && " if limit else ""
        wuf_cmd = (f"cd '{wuf_dir}' && {ulimit}exec '{WUF}' 1 speed 115200 {wuf_words} "
                   f"2>'{self.err}'")
        peer_cmd = f"cd '{peer_dir}' && exec {peer}"
        args = [LINESIM, "--bps", str(bps), "--timeout", "60", "--", "sh", "-c", wuf_cmd,
                "---", "sh", "-c", peer_cmd]
        env = run_env({"WUFCOM1": "stdio", "JEXLOG": self.log, "DIRRX": ""})
        self.linesim_err = open(os.path.join(work, "linesim.err"), "wb")
        if terminal is None:
            self.process = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=self.linesim_err,
                                            start_new_session=True)
        else:
            def take_terminal():
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)

            self.process = subprocess.Popen(args, env=env, stdin=terminal, stdout=terminal,
                                            stderr=self.linesim_err, start_new_session=True,
                                            preexec_fn=take_terminal)

    def wuf_pid(self):
        wait_for(lambda: child_named(self.process.pid, "wuf") is not None, 10)
        return child_named(self.process.pid, "wuf")

    def finish(self):
        try:
            self.process.wait(timeout=70)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.linesim_err.close()
        with open(self.linesim_err.name) as f:
            summary = f.read().strip().splitlines()
        self.result = json.loads(summary[-1]) if summary else {}
        with open(self.err, "rb") as f:
            self.wuf_output = f.read().decode("latin-1")
        return self.result


def make_source(work, size=400000):
    src = os.path.join(work, "src")
    os.makedirs(src, exist_ok=True)
    path = os.path.join(src, "data.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(size))
    os.utime(path, (1262304000, 1262304000))
    return src, path


def fresh_dir(work, name):
    d = os.path.join(work, name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d


def file_size(path):
    return os.path.getsize(path) if os.path.exists(path) else -1


def check_failed_receive(name, run, part, original, removed):
    """The log line, the file left behind and the exit code of a receive that ended early."""
    r = run.result
    check(r.get("exit_a") == 1, f"{name}: wuf exit {r.get('exit_a')}, wanted 1")
    lines = log_lines(run.log)
    check(len(lines) == 1, f"{name}: log {lines}")
    letter = "U" if removed else "EL"
    if lines:
        check(lines[0][0] in letter, f"{name}: log letter in {lines[0]!r}, wanted {letter}")
        check(lines[0].endswith("data.bin -1"), f"{name}: log path {lines[0]!r}")
        logged = int(lines[0].split()[1])
        check(0 < logged < os.path.getsize(original), f"{name}: logged {logged} bytes")
    if removed:
        check(not os.path.exists(part), f"{name}: the partial file was not removed")
        check("removed" in run.wuf_output, f"{name}: no 'removed' message")
        return
    if not check(os.path.exists(part), f"{name}: the partial file is gone"):
        return
    check(int(os.path.getmtime(part)) == NULL_DATE,
          f"{name}: partial file dated {os.path.getmtime(part)}, wanted the null date")
    with open(part, "rb") as f:
        got = f.read()
    with open(original, "rb") as f:
        sent = f.read()
    check(0 < len(got) < len(sent) and sent.startswith(got),
          f"{name}: the partial file ({len(got)} bytes) is not a true prefix of the sent file")


def wait_partial(path, at_least=8192):
    return wait_for(lambda: file_size(path) >= at_least, 20)


def case_receive(work):
    src, original = make_source(work)
    for sig, words in ((signal.SIGTERM, "rb"), (signal.SIGHUP, "rb"), (signal.SIGINT, "pR1 rb")):
        name = f"{sig.name} receive ({words})"
        dst = fresh_dir(work, "dst")
        run = Run(work, dst, words, src, "sb -q data.bin")
        part = os.path.join(dst, "data.bin")
        check(wait_partial(part), f"{name}: no data arrived")
        pid = run.wuf_pid()
        if check(pid is not None, f"{name}: wuf not found"):
            os.kill(pid, sig)
        result = run.finish()
        check_failed_receive(name, run, part, original, removed="pR1" in words)
        check(result.get("exit_b", 0) != 0, f"{name}: sb ended with 0 after the receiver quit")


def case_send(work):
    src, original = make_source(work)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        name = f"{sig.name} send"
        dst = fresh_dir(work, "dst")
        run = Run(work, src, "sb data.bin", dst, "rb -q")
        # rb writes its file in large pieces: give the blocks time to flow (about 5 KB).
        pid = run.wuf_pid()
        time.sleep(1.5)
        if check(pid is not None, f"{name}: wuf not found"):
            os.kill(pid, sig)
        result = run.finish()
        check(result.get("exit_a") == 1, f"{name}: wuf exit {result.get('exit_a')}, wanted 1")
        lines = log_lines(run.log)
        check(len(lines) == 1 and lines[0][0] in "EL", f"{name}: log {lines}")
        if lines:
            logged = int(lines[0].split()[1])
            check(0 < logged < os.path.getsize(original), f"{name}: logged {logged} bytes")
        check(not any(l.startswith("S ") for l in lines), f"{name}: logged as sent")


def case_terminal(work):
    src, original = make_source(work)
    for how in ("Ctrl-C typed", "SIGINT"):
        name = f"terminal, {how}"
        dst = fresh_dir(work, "dst")
        master, slave = os.openpty()
        # A cooked terminal as a shell leaves it; wuf must put exactly this back.
        before = termios.tcgetattr(slave)
        drained = []

        def drain():
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    return
                if not chunk:
                    return
                drained.append(chunk)

        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        run = Run(work, dst, "rb", src, "sb -q data.bin", terminal=slave)
        part = os.path.join(dst, "data.bin")
        check(wait_partial(part), f"{name}: no data arrived")
        during = termios.tcgetattr(slave)
        check(not during[3] & termios.ICANON, f"{name}: wuf did not take the terminal raw")
        if how == "SIGINT":
            pid = run.wuf_pid()
            if check(pid is not None, f"{name}: wuf not found"):
                os.kill(pid, signal.SIGINT)
        else:
            os.write(master, b"\x03")
        run.finish()
        after = termios.tcgetattr(slave)
        check(after == before, f"{name}: terminal modes not restored: {before} -> {after}")
        check_failed_receive(name, run, part, original, removed=False)
        os.close(slave)
        os.close(master)
        reader.join(timeout=2)


def case_line(work):
    """SIGTERM mid-file with the port on a terminal device: its modes are put back."""
    src, original = make_source(work)
    dst = fresh_dir(work, "dst")
    link_a, link_b = os.path.join(work, "lineA"), os.path.join(work, "lineB")
    relay = subprocess.Popen([LINESIM, "--bps", "38400", "--pty", f"{link_a},{link_b}"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        if not check(wait_for(lambda: os.path.exists(link_a) and os.path.exists(link_b), 10),
                     "line: no pty links"):
            return
        watch = os.open(link_a, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        before = termios.tcgetattr(watch)
        log = os.path.join(work, "log")
        wuf = subprocess.Popen([WUF, "1", "speed", "115200", "rb"], cwd=dst,
                               env=run_env({"WUFCOM1": link_a, "JEXLOG": log, "DIRRX": ""}),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
        with open(link_b, "r+b", buffering=0) as line_b:
            sender = subprocess.Popen(["sb", "-q", "data.bin"], cwd=src, stdin=line_b,
                                      stdout=line_b, stderr=subprocess.DEVNULL,
                                      start_new_session=True)
        part = os.path.join(dst, "data.bin")
        check(wait_partial(part), "line: no data arrived")
        during = termios.tcgetattr(watch)
        check(during != before, "line: wuf left the line's modes as they were")
        wuf.send_signal(signal.SIGTERM)
        try:
            code = wuf.wait(timeout=30)
        except subprocess.TimeoutExpired:
            wuf.kill()
            code = wuf.wait()
        check(code == 1, f"line: wuf exit {code}")
        after = termios.tcgetattr(watch)
        check(after == before, f"line: modes not restored: {before} -> {after}")
        lines = log_lines(log)
        check(len(lines) == 1 and lines[0][0] in "EL", f"line: log {lines}")
        check(int(os.path.getmtime(part)) == NULL_DATE, "line: partial file not null-dated")
        os.close(watch)
        sender.kill()
        sender.wait()
    finally:
        relay.terminate()
        relay.wait()


def case_disk_full(work):
    src, original = make_source(work)
    dst = fresh_dir(work, "dst")
    # sh counts ulimit -f in 512-byte blocks: at most 25,600 bytes may be written.
    run = Run(work, dst, "rb", src, "sb -q data.bin", bps=0, limit=50)
    result = run.finish()
    part = os.path.join(dst, "data.bin")
    check("DISK FULL" in run.wuf_output, f"disk full: no DISK FULL in {run.wuf_output!r}")
    check(file_size(part) == 25600, f"disk full: partial file of {file_size(part)} bytes")
    check_failed_receive("disk full", run, part, original, removed=False)
    check(result.get("exit_b", 0) != 0, "disk full: sb ended with 0")


def ymodem_header_length(work):
    """wuf sb of a sparse file of the largest size, read by a script: the length in block 0."""
    path = os.path.join(work, "edge.bin")
    with open(path, "wb") as f:
        f.truncate(SIZE_LIMIT)
    to_wuf_r, to_wuf_w = os.pipe()
    from_wuf_r, from_wuf_w = os.pipe()
    log = os.path.join(work, "edge.log")
    env = run_env({"WUFCOM1": f"fd:{to_wuf_r},{from_wuf_w}", "JEXLOG": log})
    process = subprocess.Popen([WUF, "1", "sb", "edge.bin"], cwd=work, env=env,
                               pass_fds=(to_wuf_r, from_wuf_w), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    os.close(to_wuf_r)
    os.close(from_wuf_w)
    os.write(to_wuf_w, b"C")
    got = b""
    deadline = time.monotonic() + 10
    while len(got) < 133 and time.monotonic() < deadline:
        chunk = os.read(from_wuf_r, 4096)
        if not chunk:
            break
        got += chunk
    os.write(to_wuf_w, b"\x18" * 8)  # cancel: not a byte more is wanted
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    os.close(to_wuf_w)
    os.close(from_wuf_r)
    if not check(len(got) >= 133 and got[0] == 0x01 and got[1:3] == b"\x00\xff",
                 f"largest file: no header block, got {got[:16]!r}"):
        return
    fields = got[3:131].split(b"\x00")
    check(fields[0] == b"edge.bin", f"largest file: name {fields[0]!r}")
    length = fields[1].split(b" ")[0]
    check(length == str(SIZE_LIMIT).encode(), f"largest file: header length {length!r}")
    check(process.returncode == 1, f"largest file: exit {process.returncode} after the cancel")
    lines = log_lines(log)
    check(not any(l.startswith("S ") for l in lines), f"largest file: logged as sent: {lines}")


def case_large(work):
    src, original = make_source(work, 5000)
    with open(os.path.join(src, "huge.bin"), "wb") as f:
        f.truncate(3 * 2**30)
    with open(os.path.join(src, "over.bin"), "wb") as f:
        f.truncate(SIZE_LIMIT + 1)
    for words, peer, sent in (("sb huge.bin over.bin data.bin", "rb -q", True),
                              ("sx huge.bin", "rx -q huge.bin", False)):
        name = words.split()[0] + " of files too large"
        dst = fresh_dir(work, "dst")
        started = time.monotonic()
        run = Run(work, src, words, dst, peer, bps=0)
        result = run.finish()
        elapsed = time.monotonic() - started
        check(elapsed < 15, f"{name}: took {elapsed:.1f} s")
        check(result.get("exit_a") == 1, f"{name}: wuf exit {result.get('exit_a')}")
        check("huge.bin: too large to send, over 2147482624 bytes" in run.wuf_output,
              f"{name}: no message in {run.wuf_output!r}")
        lines = log_lines(run.log)
        refused = [l for l in lines if l.split()[-2] in ("huge.bin", "over.bin")]
        check(len(refused) == len(words.split()) - 1 - (1 if sent else 0) and
              all(l.startswith("E      0 ") for l in refused), f"{name}: log {lines}")
        received = [f for f in os.listdir(dst) if os.path.getsize(os.path.join(dst, f)) > 0]
        if sent:
            check(received == ["data.bin"], f"{name}: received {received}")
            check(any(l.startswith("S ") and l.split()[-2] == "data.bin" for l in lines),
                  f"{name}: the small file after them was not sent: {lines}")
        else:
            check(received == [], f"{name}: received {received}")
    ymodem_header_length(work)


CASES = {
    "receive": case_receive,
    "send": case_send,
    "terminal": case_terminal,
    "line": case_line,
    "disk_full": case_disk_full,
    "large": case_large,
}


def main():
    global WUF, LINESIM
    if len(sys.argv) != 3 or sys.argv[1] not in CASES:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[2])
    WUF = os.path.join(build, "wuf")
    LINESIM = os.path.join(build, "tools", "linesim", "linesim")
    for tool in ("sb", "rb", "rx"):
        if shutil.which(tool) is None:
            print(f"SKIP: lrzsz ({tool}) is not installed")
            return SKIP
    with tempfile.TemporaryDirectory(prefix="wuf_e2e_int.") as work:
        CASES[sys.argv[1]](work)
    if failures:
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
