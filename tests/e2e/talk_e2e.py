#!/usr/bin/env python3
"""Talk mode as a person meets it: wuf in a tmux window on three kinds of line, a remote played
by this script (and by lrzsz for the downloads).

usage: talk_e2e.py CASE BUILD_DIR
  pty      a device console on a pty pair (linesim --pty): text, a CP437 ANSI screen, a lone CAN
           and CAN X as tmux shows them; typed keys reach the remote; F3 downloads with lrzsz
           `sb` behind the remote; the remote's `sz` starts a ZMODEM download by itself; talk
           goes on after each; F1 leaves with exit code 0 and the terminal's modes as they were
  telnet   a telnet BBS on the loopback address, greeting at once: the server negotiates,
           doubles 0xFF and runs `sb` (F3) and `sz` (automatic) behind it; a file full of 0xFF,
           CR and NUL bytes arrives intact both ways
  tcp      the same on a raw TCP line
  autoexit -T: the remote's ZMODEM send is received and the run ends with exit code 0
  signals  Ctrl-C typed, SIGTERM and SIGHUP while talking: the run ends with the failure exit
           code and the terminal's modes are as they were
Exit 0 pass, 1 fail, 77 skipped (no tmux or lrzsz).
"""

import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty

from e2e_util import read_until

SKIP = 77
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message)
    return condition


class Window:
    """One tmux server and window running a shell command."""

    started = 0

    def __init__(self, work, command):
        # A server of its own each time: a server that is ending never races the next one.
        Window.started += 1
        self.server = "wuftalk%d_%d" % (os.getpid(), Window.started)
        self.work = work
        subprocess.run(["tmux", "-L", self.server, "-f", "/dev/null", "new-session", "-d",
                        "-x", "80", "-y", "25", "-c", work, command], check=True)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.server] + list(args),
                              capture_output=True, text=True).stdout

    def screen(self, colours=False):
        return self.tmux("capture-pane", "-p", "-t", "0", *(["-e"] if colours else []))

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "0", *keys)

    def wait_for_gone(self, text, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if text not in self.screen():
                return True
            time.sleep(0.1)
        return False

    def wait_for(self, text, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if text in self.screen():
                return True
            time.sleep(0.1)
        return False

    def close(self):
        self.tmux("kill-server")


def wait_file(path, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return True
        time.sleep(0.1)
    return False



# A BBS welcome screen: colours, a box in CP437 line drawing, a shaded bar.
ANSI_SCREEN = (b"\x1b[2J\x1b[1;1H\x1b[1;33;44m\xc9\xcd\xcd\xcd\xcd\xbb\x1b[0m\r\n"
               b"\x1b[1;33;44m\xba WUF\xba\x1b[0m\r\n"
               b"\x1b[1;33;44m\xc8\xcd\xcd\xcd\xcd\xbc\x1b[0m\r\n"
               b"\x1b[31m\xb0\xb1\xb2\xdb\x1b[0m Welcome\r\n")


def wuf_command(build, env_words, words, work):
    # stty -g before and after, in the same terminal, shows whether wuf left it as it found it.
    # wuf.pid names this run's wuf alone: other talk tests may run beside this one.
    return ("stty -g > %s/stty.before; sh -c 'echo $$ > %s/wuf.pid; exec env %s %s/wuf %s'; "
            "echo \"exit=$?\" > %s/exit.code; stty -g > %s/stty.after; sleep 60" %
            (work, work, env_words, build, words, work, work))


def start_far(command, work, remote):
    """lrzsz behind the remote end: it reads the pty, but writes into a pipe that a thread
    copies to the pty.  On a terminal, lrzsz's restoring of the modes on exit can drop the last
    bytes it wrote (a ZMODEM sender's "OO", a YMODEM sender's last EOT), and the receiver then
    waits out its own limits."""
    proc = subprocess.Popen(command, cwd=work, stdin=remote, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)

    def copy():
        while True:
            chunk = proc.stdout.read1(4096)
            if not chunk:
                break
            os.write(remote, chunk)

    thread = threading.Thread(target=copy, daemon=True)
    thread.start()
    return proc


def far_done(proc, seconds):
    """True when the far end ended by itself within the time; otherwise it is killed."""
    try:
        return proc.wait(timeout=seconds) == 0
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return False


def compare_file(path, data, what, window, work):
    """The received file against the sent data; on a difference, what helps to find out why."""
    with open(path, "rb") as f:
        got = f.read()
    if check(got == data, what):
        return
    same = next((i for i in range(min(len(got), len(data))) if got[i] != data[i]),
                min(len(got), len(data)))
    print("  received %d bytes of %d, equal up to %d" % (len(got), len(data), same))
    print("  screen:\n" + window.screen())
    try:
        with open(work + "/trace.txt") as f:
            print("  trace (tail):\n" + "".join(f.readlines()[-40:]))
    except OSError:
        pass


def download_with_f3(window, remote_start, data, target):
    """F3, then the remote side's sb; the file must arrive whole."""
    window.keys("F3")
    remote_start()
    if not check(wait_file(target, 30), "no file after F3"):
        return
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and os.path.getsize(target) < len(data):
        time.sleep(0.1)
    time.sleep(1)
    compare_file(target, data, "the F3 download differs from the sent file", window,
                 os.path.dirname(os.path.dirname(target)))


def start_pty_line(build, work, bps):
    """linesim joining two raw ptys: wuf opens work/a; returns the relay and the far end (work/b,
    raw).  bps 0: unpaced."""
    linesim = os.path.join(build, "tools", "linesim", "linesim")
    pace = ["--bps", str(bps)] if bps else []
    relay = subprocess.Popen([linesim] + pace + ["--pty", "%s/a,%s/b" % (work, work)],
                             stderr=subprocess.DEVNULL)
    for _ in range(50):
        if os.path.exists(work + "/b"):
            break
        time.sleep(0.1)
    remote = os.open(work + "/b", os.O_RDWR | os.O_NOCTTY)
    tty.setraw(remote)
    return relay, remote


def stop_pty_line(relay, remote):
    os.close(remote)
    relay.terminate()
    relay.wait()


def case_pty(build, work):
    relay, remote = start_pty_line(build, work, 115200)
    try:
        os.makedirs(work + "/dl")
        window = Window(work, wuf_command(build,
                                          "WUFCOM1=%s/a DIRRX=%s/dl/ WUFTRACE=zmodem,talk "
                                          "WUFTRACEFILE=%s/trace.txt" % (work, work, work),
                                          "1 t -8g", work))
        try:
            check(window.wait_for("Talking 8g. Type F1 to exit."), "no talk announcement")
            os.write(remote, b"login: " + b"\x18X" + b"\x18B" + b"\r\n")
            time.sleep(0.5)
            os.write(remote, ANSI_SCREEN)
            check(window.wait_for("Welcome"), "the welcome screen did not arrive")
            screen = window.screen()
            check("╔════╗" in screen and "║ WUF║" in screen and "╚════╝" in screen,
                  "the CP437 box is not drawn as line drawing:\n" + screen)
            check("░▒▓█ Welcome" in screen, "the shades are not drawn:\n" + screen)
            coloured = window.screen(colours=True)
            check("\x1b[" in coloured and ("44m" in coloured or "48;5;4m" in coloured),
                  "no blue background in the pane's colours")
            # The lone CAN and CAN B (then a pause) showed nothing; CAN X showed X.  The
            # welcome screen cleared the text since, so look at what the remote typed first
            # through a fresh line.
            os.write(remote, b"\x1b[2J\x1b[1;1H" + b"ab\x18Xcd\x18B" )
            time.sleep(0.6)
            os.write(remote, b"ef\r\n")
            check(window.wait_for("abXcdef"), "CAN look-ahead:\n" + window.screen())
            # Keys typed reach the remote.
            window.keys("hello", "Enter")
            typed = read_until(remote, [], 2)
            check(typed == b"hello\r", "typed keys on the line: %r" % typed)
            # F3: a YMODEM download from lrzsz behind the remote.
            data = os.urandom(30000)
            with open(work + "/board.bin", "wb") as f:
                f.write(data)

            far = []

            def start_sb():
                far.append(start_far(["sb", "board.bin"], work, remote))
            download_with_f3(window, start_sb, data, work + "/dl/board.bin")
            check(far_done(far[0], 30), "sb did not end after the F3 download")
            check(window.wait_for("Talking", 30), "talk mode did not come back after F3")
            time.sleep(1)
            os.write(remote, b"still here\r\n")
            check(window.wait_for("still here"), "no text after the download")
            # The remote starts a ZMODEM send: the download runs by itself, talk goes on.  The
            # screen is cleared first, so the announcement seen afterwards is the new one.
            os.write(remote, b"\x1b[2J\x1b[1;1H")
            check(window.wait_for_gone("Talking"), "the screen was not cleared")
            zdata = os.urandom(40000) + bytes(range(256)) * 20
            with open(work + "/zfile.bin", "wb") as f:
                f.write(zdata)
            sz = start_far(["sz", "zfile.bin"], work, remote)
            target = work + "/dl/zfile.bin"
            if check(wait_file(target, 30), "no automatic ZMODEM download"):
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and os.path.getsize(target) < len(zdata):
                    time.sleep(0.1)
                check(window.wait_for("Talking", 90), "talk mode did not come back after sz")
                check(far_done(sz, 30), "sz did not end after the automatic download")
                compare_file(target, zdata, "the automatic ZMODEM download differs", window, work)
            time.sleep(1)
            os.write(remote, b"after zmodem\r\n")
            check(window.wait_for("after zmodem"), "no text after the ZMODEM download")
            window.keys("F1")
            check(wait_file(work + "/exit.code", 10), "wuf did not leave talk mode on F1")
            time.sleep(0.5)
            with open(work + "/exit.code") as f:
                check(f.read().strip() == "exit=0", "exit code after F1 and a download")
            with open(work + "/stty.before") as f1, open(work + "/stty.after") as f2:
                check(f1.read() == f2.read(), "the terminal's modes changed")
        finally:
            window.close()
    finally:
        stop_pty_line(relay, remote)


def serve_bbs(listener, data_dir, name, telnet):
    """Accepts one caller and greets it; then 'd' runs sb (YMODEM) and 'z' runs sz (ZMODEM)
    behind the connection, as a telnet server (negotiation, IAC doubling both ways) or as a raw
    TCP server; 'q' hangs up."""
    conn, _ = listener.accept()
    IAC, DO, WILL = 255, 253, 251
    if telnet:
        conn.sendall(bytes([IAC, WILL, 1, IAC, WILL, 3, IAC, DO, 0, IAC, WILL, 0]))
    conn.sendall(b"Welcome to the loopback BBS\r\nPress d or z to download\r\n")
    pending = b""
    while True:
        # The caller's next command key, past telnet negotiation answers.
        while not any(k in pending for k in b"dzq"):
            chunk = conn.recv(1024)
            if not chunk:
                return
            pending += chunk
        key = next(k for k in pending if k in b"dzq")
        pending = b""
        if key == ord("q"):
            conn.close()
            return
        command = ["sb", name] if key == ord("d") else ["sz", name]
        conn.sendall(b"Start your %s download now\r\n" %
                     (b"YMODEM" if key == ord("d") else b"ZMODEM"))
        run_behind(conn, command, data_dir, telnet)
        time.sleep(1.5)  # the caller is back in its terminal by then
        conn.sendall(b"\r\nBack at the BBS prompt (%c)\r\n" % key)


def run_behind(conn, command, data_dir, telnet):
    IAC = 255
    child = subprocess.Popen(command, cwd=data_dir, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    done = threading.Event()

    def to_caller():
        while True:
            chunk = child.stdout.read1(4096)
            if not chunk:
                break
            if telnet:
                chunk = chunk.replace(b"\xff", b"\xff\xff")
            conn.sendall(chunk)

    def from_caller():
        state = 0
        conn.settimeout(0.2)
        while not done.is_set():
            try:
                chunk = conn.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                break
            if not chunk:
                break
            out = bytearray()
            for b in chunk:
                if telnet:
                    if state == 1:  # after IAC
                        state = 2 if b in (251, 252, 253, 254) else 0
                        if b == IAC:
                            out.append(b)
                        continue
                    if state == 2:  # the option byte
                        state = 0
                        continue
                    if b == IAC:
                        state = 1
                        continue
                out.append(b)
            try:
                child.stdin.write(bytes(out))
                child.stdin.flush()
            except (BrokenPipeError, ValueError):
                break
        conn.settimeout(None)
    threads = [threading.Thread(target=to_caller, daemon=True),
               threading.Thread(target=from_caller, daemon=True)]
    for t in threads:
        t.start()
    child.wait(timeout=90)
    done.set()
    threads[1].join()


def case_network(build, work, telnet):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    # Telnet's own bytes (IAC, CR NUL) all through the file.
    data = bytes([0xFF, 0xFF, 0x0D, 0x00, 0x0D, 0x0A, 0xFF, 0x18]) * 3000 + os.urandom(5000)
    with open(work + "/file.dat", "wb") as f:
        f.write(data)
    os.makedirs(work + "/dl")
    server = threading.Thread(target=serve_bbs, args=(listener, work, "file.dat", telnet),
                              daemon=True)
    server.start()
    kind = "telnet" if telnet else "tcp"
    window = Window(work, wuf_command(build, "WUFCOM2=%s:127.0.0.1:%d DIRRX=%s/dl/ WUFDRIVE_C=%s" %
                                      (kind, port, work, work), "2 t -8g -y", work))
    try:
        check(window.wait_for("Press d or z to download"), "no greeting:\n" + window.screen())
        window.keys("d")
        check(window.wait_for("Start your YMODEM download"), "no download prompt")
        download_with_f3(window, lambda: None, data, work + "/dl/file.dat")
        check(window.wait_for("Back at the BBS prompt (d)", 30), "no text after the download")
        os.remove(work + "/dl/file.dat")
        # ZMODEM: started by the BBS, the download runs by itself.
        window.keys("z")
        target = work + "/dl/file.dat"
        if check(wait_file(target, 30), "no automatic ZMODEM download"):
            check(window.wait_for("Back at the BBS prompt (z)", 60),
                  "no text after the ZMODEM download:\n" + window.screen())
            with open(target, "rb") as f:
                check(f.read() == data, "the ZMODEM download differs")
        window.keys("F1")
        check(wait_file(work + "/exit.code", 10), "wuf did not leave on F1")
    finally:
        window.close()


def case_autoexit(build, work):
    relay, remote = start_pty_line(build, work, 115200)
    try:
        os.makedirs(work + "/dl")
        data = os.urandom(20000)
        with open(work + "/fw.bin", "wb") as f:
            f.write(data)
        window = Window(work, wuf_command(build, "WUFCOM1=%s/a DIRRX=%s/dl/" % (work, work),
                                          "1 t -T", work))
        try:
            check(window.wait_for("Talking 8n"), "no talk announcement")
            start_far(["sz", "fw.bin"], work, remote)
            if check(wait_file(work + "/exit.code", 60), "-T: the run did not end"):
                time.sleep(0.3)
                with open(work + "/exit.code") as f:
                    check(f.read().strip() == "exit=0", "-T: exit code")
                with open(work + "/dl/fw.bin", "rb") as f:
                    check(f.read() == data, "-T: the file differs")
        finally:
            window.close()
    finally:
        stop_pty_line(relay, remote)


def case_signals(build, work):
    relay, remote = start_pty_line(build, work, 0)
    try:
        for how in ("ctrl-c", "SIGTERM", "SIGHUP"):
            for name in ("exit.code", "stty.before", "stty.after", "wuf.pid"):
                if os.path.exists(work + "/" + name):
                    os.remove(work + "/" + name)
            window = Window(work, wuf_command(build, "WUFCOM1=%s/a" % work, "1 t -8g", work))
            try:
                if not check(window.wait_for("Talking 8g"), how + ": no talk announcement"):
                    continue
                # Colours from the remote must not outlive the run either.
                os.write(remote, b"\x1b[1;31;44mred on blue ")
                window.wait_for("red on blue")
                if how == "ctrl-c":
                    window.keys("C-c")
                else:
                    # Only this run's wuf: a pattern would also hit the wuf of a talk test
                    # running beside this one.
                    with open(work + "/wuf.pid") as f:
                        os.kill(int(f.read()), getattr(signal, how))
                if not check(wait_file(work + "/exit.code", 20), how + ": wuf did not end"):
                    continue
                time.sleep(0.3)
                with open(work + "/exit.code") as f:
                    check(f.read().strip() == "exit=1", how + ": exit code")
                with open(work + "/stty.before") as f1, open(work + "/stty.after") as f2:
                    check(f1.read() == f2.read(), how + ": the terminal's modes changed")
            finally:
                window.close()
    finally:
        stop_pty_line(relay, remote)


def main():
    case, build = sys.argv[1], os.path.abspath(sys.argv[2])
    for tool in ("tmux", "sb"):
        if not shutil.which(tool):
            print(tool + " not installed")
            return SKIP
    work = tempfile.mkdtemp()
    try:
        if case == "pty":
            case_pty(build, work)
        elif case == "autoexit":
            case_autoexit(build, work)
        elif case == "signals":
            case_signals(build, work)
        elif case in ("telnet", "tcp"):
            case_network(build, work, case == "telnet")
        else:
            check(False, "unknown case " + case)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
