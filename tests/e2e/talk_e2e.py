#!/usr/bin/env python3
"""Talk mode as a person meets it: wuf in a tmux window on three kinds of line, a remote played
by this script (and by lrzsz for the downloads).

usage: talk_e2e.py CASE BUILD_DIR
  pty      a device console on a pty pair (linesim --pty): text, a CP437 ANSI screen, a lone CAN
           and CAN X as tmux shows them; typed keys reach the remote; F3 downloads with lrzsz
           `sb` behind the remote; talk goes on; F1 leaves with exit code 0 and the terminal's
           modes as they were
  telnet   a telnet BBS on the loopback address: the server negotiates, doubles 0xFF and runs
           `sb` behind it; F3 downloads a file full of 0xFF and CR bytes intact
  tcp      a raw TCP line to a loopback server that runs `sb`: F3 downloads intact
  signals  Ctrl-C typed, SIGTERM and SIGHUP while talking: the run ends with the failure exit
           code and the terminal's modes are as they were
Exit 0 pass, 1 fail, 77 skipped (no tmux or lrzsz).
"""

import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty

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


def read_for(fd, seconds):
    """What arrives on fd within the given time."""
    got = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            got += chunk
    return got


# A BBS welcome screen: colours, a box in CP437 line drawing, a shaded bar.
ANSI_SCREEN = (b"\x1b[2J\x1b[1;1H\x1b[1;33;44m\xc9\xcd\xcd\xcd\xcd\xbb\x1b[0m\r\n"
               b"\x1b[1;33;44m\xba WUF\xba\x1b[0m\r\n"
               b"\x1b[1;33;44m\xc8\xcd\xcd\xcd\xcd\xbc\x1b[0m\r\n"
               b"\x1b[31m\xb0\xb1\xb2\xdb\x1b[0m Welcome\r\n")


def wuf_command(build, env_words, words, work):
    # stty -g before and after, in the same terminal, shows whether wuf left it as it found it.
    return ("stty -g > %s/stty.before; env %s %s/wuf %s; echo \"exit=$?\" > %s/exit.code; "
            "stty -g > %s/stty.after; sleep 60" % (work, env_words, build, words, work, work))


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
    with open(target, "rb") as f:
        check(f.read() == data, "the F3 download differs from the sent file")


def case_pty(build, work):
    linesim = os.path.join(build, "tools", "linesim", "linesim")
    relay = subprocess.Popen([linesim, "--bps", "115200", "--pty",
                              "%s/a,%s/b" % (work, work)], stderr=subprocess.DEVNULL)
    try:
        for _ in range(50):
            if os.path.exists(work + "/b"):
                break
            time.sleep(0.1)
        remote = os.open(work + "/b", os.O_RDWR | os.O_NOCTTY)
        tty.setraw(remote)
        os.makedirs(work + "/dl")
        window = Window(work, wuf_command(build, "WUFCOM1=%s/a DIRRX=%s/dl/" % (work, work),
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
            typed = read_for(remote, 2)
            check(typed == b"hello\r", "typed keys on the line: %r" % typed)
            # F3: a YMODEM download from lrzsz behind the remote.
            data = os.urandom(30000)
            with open(work + "/board.bin", "wb") as f:
                f.write(data)

            def start_sb():
                subprocess.Popen(["sb", "board.bin"], cwd=work, stdin=remote, stdout=remote,
                                 stderr=subprocess.DEVNULL)
            download_with_f3(window, start_sb, data, work + "/dl/board.bin")
            check(window.wait_for("Talking", 30), "talk mode did not come back after F3")
            time.sleep(1)
            os.write(remote, b"still here\r\n")
            check(window.wait_for("still here"), "no text after the download")
            window.keys("F1")
            check(wait_file(work + "/exit.code", 10), "wuf did not leave talk mode on F1")
            time.sleep(0.5)
            with open(work + "/exit.code") as f:
                check(f.read().strip() == "exit=0", "exit code after F1 and a download")
            with open(work + "/stty.before") as f1, open(work + "/stty.after") as f2:
                check(f1.read() == f2.read(), "the terminal's modes changed")
        finally:
            window.close()
            os.close(remote)
    finally:
        relay.terminate()
        relay.wait()


def serve_sb(listener, data_dir, name, telnet):
    """Accepts one caller; greets it; on a 'download' keypress runs sb behind the connection,
    as a telnet server (negotiation, IAC doubling, CR NUL) or as a raw TCP server."""
    conn, _ = listener.accept()
    IAC, DO, WILL = 255, 253, 251
    if telnet:
        conn.sendall(bytes([IAC, WILL, 1, IAC, WILL, 3, IAC, DO, 0, IAC, WILL, 0]))
    conn.sendall(b"Welcome to the loopback BBS\r\nPress d to download\r\n")
    # Wait for the caller's 'd' (skipping telnet negotiation answers).
    buffer = b""
    while b"d" not in buffer.replace(bytes([IAC, DO, 0]), b""):
        chunk = conn.recv(1024)
        if not chunk:
            return
        buffer += chunk
    conn.sendall(b"Start your YMODEM download now\r\n")
    sb = subprocess.Popen(["sb", name], cwd=data_dir, stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def to_caller():
        while True:
            chunk = sb.stdout.read1(4096) if hasattr(sb.stdout, "read1") else sb.stdout.read(1)
            if not chunk:
                break
            if telnet:
                chunk = chunk.replace(b"\xff", b"\xff\xff")
            conn.sendall(chunk)

    def from_caller():
        state = 0
        while True:
            try:
                chunk = conn.recv(4096)
            except OSError:
                break
            if not chunk:
                break
            out = bytearray()
            for b in chunk:
                if telnet:
                    if state == 1:  # after IAC
                        state = 0 if b == IAC else (2 if b in (251, 252, 253, 254) else 0)
                        if b == IAC:
                            out.append(b)
                        continue
                    if state == 2:  # option byte
                        state = 0
                        continue
                    if b == IAC:
                        state = 1
                        continue
                out.append(b)
            try:
                sb.stdin.write(bytes(out))
                sb.stdin.flush()
            except (BrokenPipeError, ValueError):
                break
    threads = [threading.Thread(target=to_caller, daemon=True),
               threading.Thread(target=from_caller, daemon=True)]
    for t in threads:
        t.start()
    sb.wait(timeout=90)
    time.sleep(0.5)
    conn.sendall(b"\r\nBack at the BBS prompt\r\n")
    time.sleep(30)


def case_network(build, work, telnet):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    data = bytes([0xFF, 0xFF, 0x0D, 0x00, 0x0D, 0x0A, 0xFF]) * 3000 + os.urandom(5000)
    with open(work + "/file.dat", "wb") as f:
        f.write(data)
    os.makedirs(work + "/dl")
    server = threading.Thread(target=serve_sb, args=(listener, work, "file.dat", telnet),
                              daemon=True)
    server.start()
    kind = "telnet" if telnet else "tcp"
    window = Window(work, wuf_command(build, "WUFCOM2=%s:127.0.0.1:%d DIRRX=%s/dl/" %
                                      (kind, port, work), "2 t -8g", work))
    try:
        check(window.wait_for("Press d to download"), "no greeting:\n" + window.screen())
        window.keys("d")
        check(window.wait_for("Start your YMODEM download"), "no download prompt")
        download_with_f3(window, lambda: None, data, work + "/dl/file.dat")
        check(window.wait_for("Back at the BBS prompt", 30), "no text after the download")
        window.keys("F1")
        check(wait_file(work + "/exit.code", 10), "wuf did not leave on F1")
    finally:
        window.close()


def case_signals(build, work):
    linesim = os.path.join(build, "tools", "linesim", "linesim")
    relay = subprocess.Popen([linesim, "--pty", "%s/a,%s/b" % (work, work)],
                             stderr=subprocess.DEVNULL)
    try:
        for _ in range(50):
            if os.path.exists(work + "/b"):
                break
            time.sleep(0.1)
        remote = os.open(work + "/b", os.O_RDWR | os.O_NOCTTY)
        tty.setraw(remote)
        for how in ("ctrl-c", "SIGTERM", "SIGHUP"):
            for name in ("exit.code", "stty.before", "stty.after"):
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
                    subprocess.run(["pkill", "-" + how[3:], "-f", "^" + build + "/wuf 1 t"])
                if not check(wait_file(work + "/exit.code", 20), how + ": wuf did not end"):
                    continue
                time.sleep(0.3)
                with open(work + "/exit.code") as f:
                    check(f.read().strip() == "exit=1", how + ": exit code")
                with open(work + "/stty.before") as f1, open(work + "/stty.after") as f2:
                    check(f1.read() == f2.read(), how + ": the terminal's modes changed")
            finally:
                window.close()
        os.close(remote)
    finally:
        relay.terminate()
        relay.wait()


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
