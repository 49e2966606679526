#!/usr/bin/env python3
"""Randomized soak: wuf against wuf or lrzsz over linesim, one drawn case after another.

usage: soak.py BUILD_DIR

Each case is drawn from its case number alone: protocol and encoding, which end is wuf and
which lrzsz (at least one is wuf), files of 0 bytes to 1 MiB, line speed, line faults (bit
errors, a cut, a stall, a trickle, bytes doubled or lost) and, for ZMODEM, a receive cut part
way and then resumed.  After every run one rule is checked: each file is either identical and
logged with the success letter, or logged as failed with the failure exit code; nothing is
written outside the receive directory; no run outlives its bound.

Environment:
  WUF_SOAK_MINUTES  start cases until this many minutes have passed (default 30)
  WUF_SOAK_CASES    stop after this many cases (whichever limit comes first)
  WUF_SOAK_CASE     run only this case number (a replay); nothing else is drawn
  WUF_SOAK_FIRST    number of the first case (default: from the clock); the next ones follow
  WUF_SOAK_DIR      where case directories are made (default: a new one under /tmp)
  WUF_SOAK_WUF      the wuf program to run (default: BUILD_DIR/wuf), e.g. a broken one that
                    shows the checks at work (soak_check.sh)

Each case prints its number and drawn parameters on one line, then PASS or FAIL with the
reason; a failed case keeps its directory (files, logs, linesim's summary and capture).  The
last line is "soak: N passed, M failed"; the exit status is 1 when a case failed.
"""

import hashlib
import json
import math
import os
import random
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

FAILURE_EXIT = 1  # wuf's parameter Q, left at its default
RECEIVED = {"R", "Z"}
SENT = {"S", "z"}
FAILED = {"E", "L", "U"}
LRZSZ_TOOLS = ["sz", "rz", "sb", "rb", "sx", "rx"]
# Time wuf may take to give up on a broken line (its own limits: ten waits of 10 s for ZMODEM
# data, about 100 s for a silent XMODEM/YMODEM peer) plus the cancel and the carrier wait.
GIVE_UP_S = 150
# A trickle that lasts to the end of an XMODEM/YMODEM block transfer into wuf: each block must
# be whole within its own limit, so wuf fails the file "within a few minutes at most".
TRICKLE_TO_END_S = 240
ESCAPES = b"\x18\x11\x13\x91\x93\x10\x90@\r\r\n\xff\x18\x18*B0\x8e\x80~~"


def quote(s):
    return shlex.quote(str(s))


class Case:
    """Everything drawn for one case number."""

    def __init__(self, number, have_lrzsz):
        r = random.Random(number)
        self.number = number
        self.protocol = r.choices(["zmodem", "ymodem", "xmodem"], [5, 3, 2])[0]
        ends = ["wuf-wuf", "wuf-lrzsz", "lrzsz-wuf"] if have_lrzsz else ["wuf-wuf"]
        self.sender, self.receiver = r.choice(ends).split("-")
        weights = [10, 3 if self.protocol == "zmodem" else 0,
                   1 if self.receiver == "wuf" and self.protocol != "xmodem" else 0]
        self.kind = r.choices(["plain", "resume", "path"], weights)[0]
        self.bps = r.choice([0, 0, 0, 9600, 19200, 38400, 57600, 115200])
        self.draw_options(r)
        self.draw_files(r)
        self.faults = []
        self.resume_damage = None
        if self.kind == "resume":
            self.draw_resume(r)
        elif r.random() < 0.8:
            self.draw_faults(r)

    # --- protocol and options ----------------------------------------------------------------

    def draw_options(self, r):
        wuf_to_wuf = self.sender == "wuf" and self.receiver == "wuf"
        if self.protocol == "zmodem":
            if self.sender == "wuf":
                choices = ["", "-o", "-k", "-w4096", "-e"]
                if wuf_to_wuf:
                    choices += ["-Z", "-m", "-E", "-E -P", "-Z -k", "-m -w2048"]
                self.send_opts = r.choice(choices)
            else:
                self.send_opts = r.choice(["", "-8", "-e", "-o", "-w 4096"])
            if self.receiver == "wuf":
                self.recv_opts = r.choice(["", "", "-m", "-M", "-W", "-e"])
            else:
                self.recv_opts = r.choice(["", "-e", "-w 4096"])
        elif self.protocol == "ymodem":
            self.send_opts = r.choice(["", "-k"])
            self.recv_opts = r.choice(["", "", "-g"]) if self.receiver == "wuf" else ""
        else:
            # 1K blocks need a CRC receiver; the checksum one (wuf rx, lrzsz rx) takes 128.
            self.crc = r.random() < 0.6
            self.send_opts = r.choice(["", "-k"]) if self.crc else ""
            self.recv_opts = ""

    # --- files ---------------------------------------------------------------------------------

    def draw_files(self, r):
        count = 1 if self.protocol == "xmodem" or self.kind == "resume" else r.randint(1, 3)
        # Paced, about 15 s of line time in all; unpaced, up to 1 MiB a file.
        budget = 1 << 20 if self.bps == 0 else self.bps // 10 * 15 // count
        self.files = []
        for i in range(count):
            if self.kind == "resume":
                size = r.randint(8192, max(8192, min(budget, 1 << 20)))
            else:
                low, high = r.choices([(0, 0), (1, 300), (301, 8192), (8193, 131072),
                                       (131073, 1 << 20)], [1, 2, 3, 3, 1])[0]
                size = min(r.randint(low, high), budget)
            if self.protocol == "xmodem":
                size = max(size, 1)  # XMODEM carries no length: an empty file is no file
            content = r.choice(["random", "random", "text", "zeros", "escapes"])
            if self.kind == "resume":
                content = "random"  # compressed, zeros would pass the cut point unharmed
            self.files.append((f"f{i}_{self.number}.bin", size, content))
        if self.kind == "path":
            # Names with "..", sent as they are by the full-path option: they must land inside
            # the receive directory or be refused.
            self.files.append((f"../../esc_{self.number}.bin", r.randint(1, 5000), "text"))

    def file_bytes(self, name, size, content):
        r = random.Random(f"{self.number}/{name}")
        if content == "random":
            return r.randbytes(size)
        if content == "zeros":
            return bytes(size)
        if content == "escapes":
            return (ESCAPES * (size // len(ESCAPES) + 1))[:size]
        text = bytearray()
        while len(text) < size:
            text += f"line {len(text)} of a text,   with spaces ~~ {r.randint(0, 99999)}\r\n".encode()
        return bytes(text[:size])

    def total_bytes(self):
        return sum(size for _, size, _ in self.files)

    # --- faults --------------------------------------------------------------------------------

    def draw_faults(self, r):
        total = self.total_bytes() + 300
        # A weak 8-bit checksum lets a damaged block through now and then: that is the
        # protocol's limit, not a fault of the program, so such lines only stop and go.
        damaging = not (self.protocol == "xmodem" and not self.crc)
        kinds = ["cut", "stall", "trickle"] + (["ber", "dup", "lose"] if damaging else [])
        for kind in r.sample(kinds, r.choice([1, 1, 2])):
            side = r.choice(["A", "B"])
            if kind == "ber":
                self.faults.append(("ber", f"{10 ** r.uniform(-6, -3.5):.2g}"))
            elif kind in ("dup", "lose"):
                where = r.choice(["A:", "B:", ""])
                self.faults.append((kind, f"{where}{10 ** r.uniform(-5, -3):.2g}"))
            elif kind == "cut":
                count = r.randint(1, total + total // 10) if side == "A" else r.randint(1, 300)
                self.faults.append(("drop-after", f"{side}:{count}"))
            elif kind == "stall":
                count = r.randint(0, total) if side == "A" else r.randint(0, 200)
                self.faults.append(("hold-after", f"{side}:{count}"))
                self.faults.append(("hold-for", str(r.randint(2, 40) * 1000)))
            else:
                count = r.randint(0, total) if side == "A" else r.randint(0, 100)
                every = r.randint(5, 200)
                to_end = (side == "B" and every <= 100) or (
                    side == "A" and self.receiver == "wuf" and self.protocol != "zmodem")
                if to_end and r.random() < 0.3:
                    every = max(every, 50)
                    self.faults.append(("trickle", f"{side}:{count},{every}"))
                else:
                    self.faults.append(("trickle", f"{side}:{count},{every},{r.randint(1, 20) * 1000}"))
        if r.random() < 0.1:
            self.faults.append(("latency", str(r.randint(1, 100))))

    def draw_resume(self, r):
        size = self.files[0][1]
        self.faults = [("drop-after", f"A:{r.randint(size // 10, size * 9 // 10)}")]
        if r.random() < 0.3:
            self.faults.append(("ber", f"{10 ** r.uniform(-6, -5):.2g}"))
        # Between two wufs, -rr compares the whole common part, so a kept file damaged
        # anywhere must still end identical.  A kept file longer than the offered one is
        # received whole by wuf.  (lrzsz's rz -r then asks for the start but keeps the old
        # tail behind the new end: its own way, so it is not drawn.)
        wuf_to_wuf = self.sender == "wuf" and self.receiver == "wuf"
        self.resume_opt = "-rr" if wuf_to_wuf and r.random() < 0.5 else "-r"
        if self.resume_opt == "-rr" and r.random() < 0.5:
            self.resume_damage = "flip"
        elif self.receiver == "wuf" and r.random() < 0.3:
            self.resume_damage = "longer"

    def linesim_options(self, faults):
        opts = ["--bps", str(self.bps), "--rand", str(self.number)]
        for name, value in faults:
            opts += [f"--{name}", value]
        return opts

    # Seconds the run may take at most: the line time with room for retries, what the faults
    # hold back on purpose, and wuf's own limits when the line may break.
    def bound(self, faults):
        line = self.total_bytes() * 10 / self.bps if self.bps else self.total_bytes() / 1e6
        # Bit errors slow an honest transfer down: at 3e-4 a KiB subpacket gets through about
        # one time in ten until the sender makes them shorter.
        ber = max([float(v) for n, v in faults if n == "ber"] or [0])
        seconds = 30 + 3 * line * (1 + ber * 1e4)
        # Each damaged subpacket or answer costs a restart: the quiet wait, a round trip and,
        # when an answer is lost, a time-out.  At 3e-4 with short subpackets a restart comes
        # every hundred bytes or so (a soak case measured 98 in 14 KB, about 2 s each).
        seconds += 3 * 16 * ber * self.total_bytes()
        give_up = GIVE_UP_S if faults else 0
        # Every block or window waits for its answer, so latency costs a round trip each.
        units = self.total_bytes() / (128 if self.protocol in ("xmodem", "ymodem") else 1024)
        for name, value in faults:
            if name == "latency":
                seconds += 2 * int(value) / 1000 * (units + 20)
            if name in ("lose", "dup"):
                # A block short of a byte (or one too long) is found only by the time limit
                # within the block and the quiet purge after it: up to about 20 s each in
                # XMODEM/YMODEM.  Room for the expected count and three deviations.
                expected = float(value.split(":")[-1]) * self.total_bytes()
                seconds += 20 * (expected + 3 * math.sqrt(expected) + 1)
            if name == "hold-for":
                seconds += int(value) / 1000
            if name == "trickle":
                parts = value.split(":")[1].split(",")
                if len(parts) == 3:
                    seconds += int(parts[2]) / 1000
                elif value.startswith("A"):
                    give_up = TRICKLE_TO_END_S
                else:
                    seconds += 60  # the receiver's few answers, one byte at a time
        return math.ceil(seconds + give_up)

    # --- the words of each end -----------------------------------------------------------------

    def command_words(self, sending, extra=""):
        """The command (program or wuf words) of one end, without the file list."""
        who = self.sender if sending else self.receiver
        full_path = "-f" if sending and self.kind == "path" else ""
        opts = " ".join(o for o in [self.send_opts if sending else self.recv_opts, full_path,
                                    extra] if o)
        if self.protocol == "zmodem":
            word = "sz" if sending else "rz"
        elif self.protocol == "ymodem":
            word = "sb" if sending else "rb"
        elif sending:
            word = "sx"
        else:
            word = ("rc" if self.crc else "rx") if who == "wuf" else "rx"
            if who == "lrzsz" and self.crc:
                opts = "-c " + opts
        if who == "lrzsz":
            binary = "" if sending else "-b "
            return f"{word} -q {binary}{opts}".strip()
        return f"{word} {opts}".strip()

    def describe(self):
        sizes = ", ".join(f"{name} {size} {content}" for name, size, content in self.files)
        faults = " ".join(f"--{n} {v}" for n, v in self.faults) or "none"
        bps = f"{self.bps} bps" if self.bps else "unpaced"
        text = (f"{self.kind} {self.protocol}: {self.sender} {self.command_words(True)} -> "
                f"{self.receiver} {self.command_words(False)}; {bps}; files: {sizes}; "
                f"faults: {faults}")
        if self.kind == "resume":
            text += f"; resume with {self.resume_opt}"
            if self.resume_damage:
                text += f", the kept file made {self.resume_damage}"
        return text


class Soak:
    def __init__(self, build):
        build = os.path.abspath(build)
        self.wuf = os.environ.get("WUF_SOAK_WUF") or os.path.join(build, "wuf")
        self.linesim = os.path.join(build, "tools", "linesim", "linesim")
        for path in (self.wuf, self.linesim):
            if not os.access(path, os.X_OK):
                sys.exit(f"soak: no program at {path}")
        self.have_lrzsz = all(shutil.which(t) for t in LRZSZ_TOOLS)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("WUF", "JEX")) and k not in ("DIRRX", "MAXBYTES", "ZONE")}
        self.env["TZ"] = "UTC"
        self.root = os.environ.get("WUF_SOAK_DIR") or tempfile.mkdtemp(prefix="wuf_soak.")
        os.makedirs(self.root, exist_ok=True)

    # --- one run of linesim --------------------------------------------------------------------

    def wuf_command(self, case, directory, log, words, err):
        speed = case.bps or 115200
        return (f"cd {quote(directory)} && exec env WUFCOM1=stdio DIRRX= JEXLOG={quote(log)} "
                f"{quote(self.wuf)} 1 speed {speed} {words} 2>>{quote(err)}")

    def end_command(self, case, sending, directory, log, names, err, extra=""):
        words = case.command_words(sending, extra)
        if case.protocol == "xmodem" and not sending:
            names = [f"out_{case.number}.bin"]
        files = " ".join(quote(n) for n in names)
        who = case.sender if sending else case.receiver
        if who == "wuf":
            return self.wuf_command(case, directory, log, f"{words} {files}", err)
        return f"cd {quote(directory)} && exec {words} {files} 2>>{quote(err)}"

    def run_line(self, case, cdir, tag, faults, send_extra="", recv_extra=""):
        """Runs sender and receiver once; returns what the checks need."""
        src = self.sender_dir(case, cdir)
        recv = os.path.join(cdir, "recv")
        names = [name for name, _, _ in case.files]
        send_log = os.path.join(cdir, f"{tag}.send.log")
        recv_log = os.path.join(cdir, f"{tag}.recv.log")
        err = os.path.join(cdir, f"{tag}.stderr")
        sender = self.end_command(case, True, src, send_log, names, err, send_extra)
        receiver = self.end_command(case, False, recv, recv_log, [], err, recv_extra)
        bound = case.bound(faults)
        summary_path = os.path.join(cdir, f"{tag}.linesim")
        args = [self.linesim, "--timeout", str(bound), "--capture",
                os.path.join(cdir, f"{tag}.capture")] + case.linesim_options(faults) + [
                    "--", "sh", "-c", sender, "---", "sh", "-c", receiver]
        with open(os.path.join(cdir, f"{tag}.command"), "w") as f:
            f.write(" ".join(quote(a) for a in args) + "\n")
        start = time.monotonic()
        with open(summary_path, "w") as f:
            subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=f,
                           env=self.env)
        elapsed = time.monotonic() - start
        summary = {}
        with open(summary_path) as f:
            for line in f:
                if line.startswith('{"linesim"'):
                    summary = json.loads(line)
        letters = ["".join(line[0] for line in self.read_log(log)) or "-"
                   for log in (send_log, recv_log)]
        self.outcomes.append(f"{tag} exits {summary.get('exit_a')}/{summary.get('exit_b')} "
                             f"logs {letters[0]}/{letters[1]}")
        return {"tag": tag, "bound": bound, "elapsed": elapsed, "summary": summary,
                "send_log": send_log, "recv_log": recv_log, "recv": recv, "src": src}

    def sender_dir(self, case, cdir):
        # The path case sends from two levels down, so that "../../x" names a real file.
        return os.path.join(cdir, "src", "a", "b") if case.kind == "path" else os.path.join(
            cdir, "src")

    # --- the case ------------------------------------------------------------------------------

    def prepare(self, case, cdir):
        os.makedirs(os.path.join(cdir, "recv"))
        src = self.sender_dir(case, cdir)
        os.makedirs(src)
        self.sources = {}
        for name, size, content in case.files:
            data = case.file_bytes(name, size, content)
            path = os.path.normpath(os.path.join(src, name))
            with open(path, "wb") as f:
                f.write(data)
            self.sources[os.path.basename(name)] = data

    def snapshot(self, cdir):
        """Every path under the case directory and the root, with a digest of each file."""
        seen = {}
        for top in (cdir, self.root):
            for dirpath, dirnames, filenames in os.walk(top):
                if top == self.root and dirpath != self.root:
                    dirnames[:] = []
                    continue
                for name in filenames + dirnames:
                    path = os.path.join(dirpath, name)
                    if os.path.isfile(path) and not os.path.islink(path):
                        with open(path, "rb") as f:
                            seen[path] = hashlib.sha1(f.read()).hexdigest()
                    else:
                        seen[path] = "dir" if os.path.isdir(path) else "other"
        return seen

    def run_case(self, number):
        case = Case(number, self.have_lrzsz)
        print(f"case {number}: {case.describe()}", flush=True)
        cdir = os.path.join(self.root, f"case_{number}")
        shutil.rmtree(cdir, ignore_errors=True)
        self.prepare(case, cdir)
        problems = []
        self.outcomes = []
        start = time.monotonic()
        before = self.snapshot(cdir)
        if case.kind == "resume":
            first = self.run_line(case, cdir, "run1", case.faults)
            problems += self.check(case, first, before)
            if case.resume_damage:
                self.damage_partial(case, first["recv"])
            before = self.snapshot(cdir)
            recv_extra = "-r" if case.receiver == "lrzsz" else ""
            second = self.run_line(case, cdir, "run2", [], send_extra=case.resume_opt,
                                   recv_extra=recv_extra)
            problems += self.check(case, second, before, must_succeed=True)
        else:
            run = self.run_line(case, cdir, "run", case.faults)
            problems += self.check(case, run, before)
        elapsed = time.monotonic() - start
        if problems:
            print(f"case {number}: FAIL ({elapsed:.1f} s; {', '.join(self.outcomes)}): " +
                  "; ".join(problems) +
                  f"; kept {cdir}; replay: WUF_SOAK_CASE={number}", flush=True)
            return False
        print(f"case {number}: PASS ({elapsed:.1f} s; {', '.join(self.outcomes)})", flush=True)
        shutil.rmtree(cdir, ignore_errors=True)
        return True

    def damage_partial(self, case, recv):
        path = os.path.join(recv, case.files[0][0])
        if not os.path.isfile(path) or os.path.getsize(path) == 0:
            return
        r = random.Random(case.number + 1)
        with open(path, "r+b") as f:
            data = bytearray(f.read())
            if case.resume_damage == "flip":
                data[r.randrange(len(data))] ^= 0x5A
            else:
                data += r.randbytes(case.files[0][1] - len(data) + r.randint(1, 5000))
            f.seek(0)
            f.write(data)

    # --- the one rule --------------------------------------------------------------------------

    @staticmethod
    def read_log(path):
        """(letter, bytes, path) of each line of a transfer log."""
        lines = []
        if not os.path.exists(path):
            return lines
        with open(path, "rb") as f:
            for raw in f.read().decode("latin-1").splitlines():
                fields = raw.split()
                if len(fields) >= 3:
                    lines.append((fields[0], fields[1], fields[-2]))
        return lines

    def same_as_sent(self, case, name, path):
        """Whether the received file at `path` holds what was sent as `name`."""
        if case.protocol == "xmodem":
            want = next(iter(self.sources.values()))  # one file, under the name given to rx
        else:
            want = self.sources.get(os.path.basename(name))
        if want is None or not os.path.isfile(path):
            return False
        with open(path, "rb") as f:
            got = f.read()
        if case.protocol == "xmodem":
            # No length on the line: the last block's filler (Ctrl-Z) stays.
            return got[:len(want)] == want and set(got[len(want):]) <= {0x1A} and len(
                got) - len(want) < 1024
        return got == want

    def received_copy(self, case, recv, name):
        if case.protocol == "xmodem":
            return os.path.join(recv, f"out_{case.number}.bin")
        return os.path.join(recv, os.path.basename(name))

    def check(self, case, run, before, must_succeed=False):
        problems = []
        s = run["summary"]
        tag = run["tag"]
        if not s:
            return [f"{tag}: no linesim summary"]
        exits = {"sender": s.get("exit_a"), "receiver": s.get("exit_b")}
        who = {"sender": case.sender, "receiver": case.receiver}
        if s.get("timed_out") or run["elapsed"] > run["bound"] + 5:
            side = {"sender": "stopped_a", "receiver": "stopped_b"}
            stopped = [e for e in exits if s.get(side[e], exits[e] in (143, 137))]
            still = [f"{who[e]} {e}" for e in stopped]
            # The bound is wuf's: an lrzsz peer that waits out its own limits after wuf has
            # ended is lrzsz's business (it is killed at the bound and checked no further).
            # wuf takes the time-out's SIGTERM as a break and exits with its failure code, so
            # only linesim can tell whether it was still running.
            if not still or any(who[e] == "wuf" for e in stopped):
                problems.append(f"{tag}: outlived its bound of {run['bound']} s "
                                f"(still running: {', '.join(still) or 'none seen'})")
            else:
                self.outcomes.append(f"{', '.join(still)} outlived the bound and was ended")
        recv = run["recv"]
        recv_real = os.path.realpath(recv)
        for end in ("sender", "receiver"):
            if who[end] == "wuf" and exits[end] not in (0, FAILURE_EXIT):
                problems.append(f"{tag}: wuf {end} exit {exits[end]}")

        # The receiving wuf's log and exit code.
        if case.receiver == "wuf":
            lines = self.read_log(run["recv_log"])
            logged = set()
            for letter, count, path in lines:
                full = os.path.realpath(os.path.join(recv, path))
                if letter in RECEIVED | {"Q"}:
                    if not full.startswith(recv_real + os.sep):
                        problems.append(f"{tag}: {path} logged {letter} outside the receive "
                                        "directory")
                    elif not self.same_as_sent(case, path, full):
                        size = os.path.getsize(full) if os.path.exists(full) else "no"
                        problems.append(f"{tag}: {path} logged {letter} {count} but differs "
                                        f"({size} bytes, sent "
                                        f"{len(self.sources.get(os.path.basename(path), b''))})")
                    logged.add(full)
                elif letter in FAILED:
                    if exits["receiver"] != FAILURE_EXIT:
                        problems.append(f"{tag}: {path} logged {letter} but wuf receiver exit "
                                        f"{exits['receiver']}")
                else:
                    problems.append(f"{tag}: receiver logged {letter} for {path}")
            if exits["receiver"] == 0:
                if not lines:
                    problems.append(f"{tag}: wuf receiver exit 0 with nothing logged")
                for name, _, _ in case.files:
                    if case.kind == "path" and ".." in name:
                        continue
                    copy = os.path.realpath(self.received_copy(case, recv, name))
                    if copy not in logged:
                        problems.append(f"{tag}: wuf receiver exit 0 but {name} not logged as "
                                        "received")
                for dirpath, _, filenames in os.walk(recv):
                    for fname in filenames:
                        full = os.path.realpath(os.path.join(dirpath, fname))
                        if full not in logged:
                            problems.append(f"{tag}: wuf receiver exit 0 but "
                                            f"{os.path.relpath(full, recv_real)} not logged")
        elif exits["receiver"] == 0:
            # lrzsz keeps no log: its exit code is its word that every file arrived.
            for name, _, _ in case.files:
                copy = self.received_copy(case, recv, name)
                if not self.same_as_sent(case, name, copy):
                    problems.append(f"{tag}: lrzsz {case.command_words(False)} exit 0 but "
                                    f"{os.path.basename(copy)} differs or is missing")

        # The sending wuf's log and exit code.
        if case.sender == "wuf":
            lines = self.read_log(run["send_log"])
            for letter, count, path in lines:
                if letter in SENT:
                    copy = self.received_copy(case, recv, path)
                    if not self.same_as_sent(case, path, copy):
                        problems.append(f"{tag}: {path} logged {letter} by the sender but the "
                                        "receiver's copy differs or is missing")
                elif letter in FAILED:
                    if exits["sender"] != FAILURE_EXIT:
                        problems.append(f"{tag}: sender logged {letter} for {path} but exit "
                                        f"{exits['sender']}")
                elif letter not in ("Q", "s"):
                    problems.append(f"{tag}: sender logged {letter} for {path}")
            if exits["sender"] == 0 and len(lines) < len(case.files):
                problems.append(f"{tag}: wuf sender exit 0 but only {len(lines)} of "
                                f"{len(case.files)} files logged")

        if must_succeed:
            for end in ("sender", "receiver"):
                if exits[end] != 0:
                    problems.append(f"{tag}: clean resume, but {who[end]} {end} exit "
                                    f"{exits[end]}")
            for name, _, _ in case.files:
                if not self.same_as_sent(case, name, self.received_copy(case, recv, name)):
                    problems.append(f"{tag}: clean resume, but {name} is not identical")

        problems += self.check_nothing_outside(case, before, recv, tag)
        return problems

    def check_nothing_outside(self, case, before, recv, tag):
        """Only the receive directory and this run's own files may be new or changed."""
        problems = []
        cdir = os.path.dirname(recv)
        allowed = (os.path.realpath(recv) + os.sep, os.path.join(cdir, tag + "."))
        for path, digest in self.snapshot(cdir).items():
            if path.startswith(allowed) or before.get(path) == digest:
                continue
            what = "changed" if path in before else "written outside the receive directory"
            problems.append(f"{tag}: {os.path.relpath(path, self.root)} {what}")
        return problems


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    soak = Soak(sys.argv[1])
    if not soak.have_lrzsz:
        print("soak: lrzsz (" + " ".join(LRZSZ_TOOLS) + ") not found: wuf to wuf only")
    replay = os.environ.get("WUF_SOAK_CASE")
    if replay:
        numbers = iter([int(replay)])
    else:
        first = int(os.environ.get("WUF_SOAK_FIRST") or int(time.time()) % 1000000 * 100)
        limit = int(os.environ.get("WUF_SOAK_CASES") or 0)
        numbers = iter(range(first, first + limit) if limit else range(first, 1 << 62))
    minutes = float(os.environ.get("WUF_SOAK_MINUTES") or 30)
    print(f"soak: cases in {soak.root}, for {minutes:g} minutes", flush=True)
    deadline = time.monotonic() + minutes * 60
    passed = failed = 0
    for number in numbers:
        if not replay and time.monotonic() >= deadline:
            break
        if soak.run_case(number):
            passed += 1
        else:
            failed += 1
    if failed == 0 and not os.environ.get("WUF_SOAK_DIR"):
        shutil.rmtree(soak.root, ignore_errors=True)
    print(f"soak: {passed} passed, {failed} failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
