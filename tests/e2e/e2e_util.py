"""What the Python end-to-end scripts share: reading a descriptor with a time limit."""

import os
import select
import time


def read_until(fd, wanted, seconds):
    """Bytes read from fd until one of `wanted` appears in them, the descriptor ends, or the
    time is up (then whatever came)."""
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
