#!/usr/bin/env python3
"""Checks by symbols that each layer library calls only itself and the libraries below it.

Usage: check_layers.py [--nm NM] NAME=ARCHIVE[:BELOW,BELOW...] ...

BELOW names the libraries NAME links directly; what they link is below NAME too.  For every
symbol a library leaves undefined and does not define itself, the check looks for the libraries
that define it: a symbol that only a library outside NAME's set below defines is an upward (or
sideways) call, and each one is printed with both library names.  Symbols no library defines
(the C and C++ libraries) are not this check's business.  Exit status 0 when there is none,
1 when there is one or more, 2 when the arguments or nm fail.

The link of a layer's own test program finds such a call only when a test reaches it; this
check reads every object of every library, so a call no test makes is found as well.
"""
import subprocess
import sys


def symbols(nm, archive):
    """(defined, undefined) global symbol names of a static library."""
    out = subprocess.run([nm, "-P", "-g", archive], check=True, capture_output=True,
                         text=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2 or line.endswith(":"):
            continue  # the header line of an object file
        name, kind = fields[0], fields[1]
        if kind in ("U", "w", "v"):
            undefined.add(name)
        else:
            defined.add(name)
    return defined, undefined - defined


def closure(direct, name, seen=None):
    """Every library below name: what it links and, in turn, what those link."""
    if seen is None:
        seen = set()
    for below in direct.get(name, []):
        if below not in seen:
            seen.add(below)
            closure(direct, below, seen)
    return seen


def demangle(names):
    try:
        out = subprocess.run(["c++filt"], input="\n".join(names), check=True,
                             capture_output=True, text=True).stdout
        return out.splitlines()
    except (OSError, subprocess.CalledProcessError):
        return list(names)


def main(argv):
    nm = "nm"
    if len(argv) >= 2 and argv[0] == "--nm":
        nm, argv = argv[1], argv[2:]
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    archives, direct = {}, {}
    for arg in argv:
        name, sep, rest = arg.partition("=")
        if not sep:
            print(f"check_layers: not NAME=ARCHIVE: {arg}", file=sys.stderr)
            return 2
        archive, _, below = rest.partition(":")
        archives[name] = archive
        direct[name] = [b for b in below.split(",") if b]
    for name, below in direct.items():
        for b in below:
            if b not in archives:
                print(f"check_layers: {name} links {b}, which is not listed", file=sys.stderr)
                return 2
    try:
        table = {name: symbols(nm, archive) for name, archive in archives.items()}
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"check_layers: {e}", file=sys.stderr)
        return 2

    wrong = []
    for name in archives:
        allowed = closure(direct, name) | {name}
        for symbol in sorted(table[name][1]):
            owners = sorted(lib for lib, (defined, _) in table.items() if symbol in defined)
            if owners and not any(lib in allowed for lib in owners):
                wrong.append((name, symbol, owners))
    if not wrong:
        print(f"check_layers: {len(archives)} libraries, every call goes down")
        return 0
    readable = demangle([symbol for _, symbol, _ in wrong])
    for (name, _, owners), text in zip(wrong, readable):
        print(f"{name} calls {text}, defined only in {', '.join(owners)}, which is not below it")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
