#!/usr/bin/env python3
"""wuf as a BBS's external protocol: a small host on the loopback address accepts a caller over
TCP and starts wuf with the connection as an inherited descriptor (WUFCOM1=fd:N), as BBS packages
pass it; it then reads the transfer log and the exit code as a BBS does.  The caller is lrzsz on
its end of the connection.

usage: bbs_e2e.py CASE BUILD_DIR
  ymodem_upload     the caller sends two files with `sb`; wuf rb into the upload directory
  ymodem_download   wuf sb sends two files; the caller receives them with `rb`
  zmodem_upload     the caller sends two files with `sz`; wuf rz into the upload directory
  zmodem_download   wuf sz sends two files; the caller receives them with `rz`
  refused_upload    the caller offers a name that climbs out of the upload directory to a door
                    in restricted mode: wuf refuses it, the BBS sees the failure exit code and an
                    E line, nothing lands outside
Exit 0 pass, 1 fail, 77 skipped (no lrzsz).
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile

SKIP = 77


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


class Host:
    """The BBS: listens, takes one caller, runs the door on the caller's socket."""

    def __init__(self, work, upload):
        self.work = work
        self.upload = upload
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.log = os.path.join(work, "node1", "wuf.log")
        os.makedirs(os.path.dirname(self.log))

    def run_door(self, caller_command, caller_dir, door_words, door_dir):
        caller_socket = socket.create_connection(("127.0.0.1", self.port))
        connection, _ = self.listener.accept()
        caller = subprocess.Popen(caller_command, cwd=caller_dir, stdin=caller_socket,
                                  stdout=caller_socket, stderr=subprocess.DEVNULL)
        caller_socket.close()
        fd = connection.fileno()
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("WUFCOM", "WUFUART_", "JEX", "WUFDRIVE_", "WUFTRACE"))}
        # The upload directory is DIRRX, as a sysop sets it for the node.
        env.update({"WUFCOM1": "fd:%d" % fd, "JEXLOG": self.log, "TZ": "UTC",
                    "DIRRX": self.upload + "/"})
        # A BBS runs the door without a terminal: standard streams to its own node log.
        with open(os.path.join(self.work, "node1", "door.out"), "wb") as out:
            door = subprocess.run([WUF, "1"] + door_words, cwd=door_dir, env=env,
                                  pass_fds=(fd,), stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.STDOUT, timeout=120,
                                  start_new_session=True)
        connection.close()  # the BBS hangs up after the door
        try:
            caller_code = caller.wait(timeout=30)
        except subprocess.TimeoutExpired:
            caller.kill()
            caller_code = None
        lines = []
        if os.path.exists(self.log):
            with open(self.log, "rb") as f:
                lines = [l.decode("latin-1") for l in f.read().split(b"\r\n") if l]
        return door.returncode, caller_code, lines


def same(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def main():
    global WUF
    case, build = sys.argv[1], sys.argv[2]
    WUF = os.path.join(build, "wuf")
    if not shutil.which("sb") or not shutil.which("rb"):
        print("lrzsz not installed")
        return SKIP
    work = tempfile.mkdtemp()
    try:
        caller_dir = os.path.join(work, "caller")
        upload = os.path.join(work, "bbs", "upload")
        host = Host(work, upload)
        files = os.path.join(work, "bbs", "files")
        for d in (caller_dir, upload, files):
            os.makedirs(d)
        names = ["game.zip", "readme.txt"]
        data = {"game.zip": os.urandom(40000), "readme.txt": b"Welcome, caller.\r\n" * 200}

        protocol = "zmodem" if case.startswith("zmodem") else "ymodem"
        send_words = ["sz"] if protocol == "zmodem" else ["sb", "-k"]
        receive_word = "rz" if protocol == "zmodem" else "rb"
        sent_letter, received_letter = ("z ", "Z ") if protocol == "zmodem" else ("S ", "R ")
        if case.endswith("upload") and case != "refused_upload":
            for name in names:
                with open(os.path.join(caller_dir, name), "wb") as f:
                    f.write(data[name])
            code, caller_code, lines = host.run_door(send_words + names, caller_dir,
                                                     [receive_word], work)
            if code != 0:
                fail("door exit code %d, log %r" % (code, lines))
            if caller_code != 0:
                fail("caller's sb ended with %r" % caller_code)
            for name in names:
                if not same(os.path.join(caller_dir, name), os.path.join(upload, name)):
                    fail(name + " differs in the upload directory")
            received = [l for l in lines if l.startswith(received_letter)]
            if len(received) != 2 or not all(l.endswith(" -1") for l in received):
                fail("log lines %r" % lines)
            # What a BBS reads: letter, bytes, path.
            got = {l.split()[-2]: int(l.split()[1]) for l in received}
            for name in names:
                path = os.path.join(upload, name)
                if got.get(path) != len(data[name]):
                    fail("log gives %r for %s" % (got, path))
        elif case.endswith("download"):
            for name in names:
                with open(os.path.join(files, name), "wb") as f:
                    f.write(data[name])
            code, caller_code, lines = host.run_door([receive_word], caller_dir,
                                                     send_words + names, files)
            if code != 0:
                fail("door exit code %d, log %r" % (code, lines))
            if caller_code != 0:
                fail("caller's rb ended with %r" % caller_code)
            for name in names:
                if not same(os.path.join(files, name), os.path.join(caller_dir, name)):
                    fail(name + " differs at the caller")
            sent = [l for l in lines if l.startswith(sent_letter)]
            if len(sent) != 2:
                fail("log lines %r" % lines)
        elif case == "refused_upload":
            os.makedirs(os.path.join(caller_dir, "x"))
            with open(os.path.join(caller_dir, "x", "evil"), "wb") as f:
                f.write(b"not for you\n")
            # sb --full-path sends the name as given; the door (restricted, as a sysop runs
            # uploads) must refuse it rather than keep only its base name.
            code, caller_code, lines = host.run_door(["sb", "--full-path", "../x/evil"],
                                                     os.path.join(caller_dir, "x"),
                                                     ["re", "rb"], work)
            if code != 1:
                fail("door exit code %d for a refused name, log %r" % (code, lines))
            if not lines or not lines[-1].startswith("E "):
                fail("no failure line in the log: %r" % lines)
            for root, _, found in os.walk(work):
                if "evil" in found and root != os.path.join(caller_dir, "x"):
                    if not root.startswith(upload):
                        fail("a file landed outside the upload directory: " + root)
        else:
            fail("unknown case " + case)
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
