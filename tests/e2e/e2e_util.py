"""What the Python end-to-end scripts share: failing, a clean environment for wuf, reading a
descriptor with a time limit."""

import os
import select
import sys
import time


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def run_env(extra):
    """The environment with none of wuf's own variables, then `extra`."""
    env = dict(os.environ)
    for name in list(env):
        if name.startswith(("WUFCOM", "WUFUART_", "JEX", "WUFDRIVE_")) or name in (
                "ZONE", "DIRRX", "MAXBYTES"):
            del env[name]
    env.update(extra)
    return env


def read_until(fd, wanted, seconds):
    """Bytes read from fd until one of `wanted` appears in them, the descriptor ends, or the
    time is up (then whatever came; with nothing wanted, all that comes in the time)."""
    got = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            got += chunk
            if any(w in got for w in wanted):
                return got
    return got
