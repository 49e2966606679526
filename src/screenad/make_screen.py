#!/usr/bin/env python3
"""Builds screen_data.h, the advertisement screen of screenad, from the drawing below.

The screen is drawn in layers (background, shadows, letters, panels, text), each starting with
a row position and moving down with CR LF, so the stored text has the fixed number of lines
while every row of the 80x25 screen is written several times.  The generator checks the form
(length, line count, allowed sequences and glyphs) and pads the last layer to the exact length
by drawing the bottom border again over itself.

Run:  python3 src/screenad/make_screen.py > src/screenad/screen_data.h
"""
import sys

TEXT_LENGTH = 6441  # screen text before the Ctrl-Z
LINES = 94

ESC = b"\x1b["
CRLF = b"\r\n"

FULL, LOWER, LEFT, RIGHT, UPPER = 0xDB, 0xDC, 0xDD, 0xDE, 0xDF
LIGHT, MEDIUM, DARK = 0xB0, 0xB1, 0xB2
DOT, SQUARE = 0xFA, 0xFE

# Renditions (only 0, 1, 30, 31, 35, 37, 40, 41, 45, 47 are used).
GREY = b"0;37"
WHITE = b"1;37"
DIM = b"1;30"
RED = b"0;31"
BRED = b"1;31"
MAG = b"0;35"
BMAG = b"1;35"


def sgr(code):
    return ESC + code + b"m"


def row(n):
    return ESC + str(n).encode() + b"H"


def fwd(n):
    return ESC + str(n).encode() + b"C" if n > 0 else b""


class Line:
    """Cells of one screen row for one layer: column -> (rendition, byte)."""

    def __init__(self, fill=False):
        self.cells = {}
        self.fill = fill  # gaps written as blanks (a background layer) instead of skipped

    def put(self, column, rendition, text):
        if isinstance(text, int):
            text = bytes([text])
        for i, ch in enumerate(text):
            self.cells[column + i] = (rendition, ch)

    def encode(self, current):
        """Bytes that draw the cells from column 1, skipping gaps with cursor forward."""
        out = b""
        column = 1
        for c in sorted(self.cells):
            assert 1 <= c <= 79, c  # column 80 would wrap at once
            rendition, ch = self.cells[c]
            gap = c - column
            if gap > 0 and self.fill:
                out += b" " * gap
            elif gap > 0:
                out += fwd(gap) if gap > 3 or rendition != current[0] else b" " * gap
            if rendition != current[0]:
                out += sgr(rendition)
                current[0] = rendition
            out += bytes([ch])
            column = c + 1
        return out


def layer(first_row, lines, current, trailing=True):
    out = row(first_row)
    for i, line in enumerate(lines):
        out += line.encode(current)
        if trailing or i < len(lines) - 1:
            out += CRLF
    return out


# ---- the drawing ---------------------------------------------------------------------------

LETTERS = {
    "W": ["##      ##",
          "##      ##",
          "##  ##  ##",
          "## #### ##",
          "####  ####",
          "##      ##"],
    "U": ["##      ##",
          "##      ##",
          "##      ##",
          "##      ##",
          "###    ###",
          " ######## "],
    "F": ["##########",
          "##        ",
          "########  ",
          "##        ",
          "##        ",
          "##        "],
}
TITLE_LEFT, TITLE_TOP = 7, 2


def title_cells():
    cells = []
    for i, letter in enumerate("WUF"):
        for y, pattern in enumerate(LETTERS[letter]):
            for x, mark in enumerate(pattern):
                if mark == "#":
                    cells.append((TITLE_LEFT + i * 13 + x, TITLE_TOP + y))
    return cells


def open_sky(column, r):
    """Places where nothing is drawn over the background: the stars may show there."""
    if r <= 9 and TITLE_LEFT - 1 <= column <= TITLE_LEFT + 37:
        return False
    if r <= 9 and PANEL_LEFT - 1 <= column <= PANEL_LEFT + PANEL_WIDTH:
        return False
    if r in (10, 11) or BOX_TOP <= r <= BOX_BOTTOM + 1 and BOX_LEFT - 1 <= column <= BOX_RIGHT + 1:
        return False
    if r == 23 and 12 <= column <= 68:
        return False
    return 4 <= column <= 75


PILLAR_BANDS = [RED, BRED, MAG, BMAG]  # shaded columns inside the frame
STAR_SPACING = 9


def background():
    lines = []
    for r in range(1, 25):
        line = Line(fill=True)
        if r == 1:
            line.put(2, MAG, bytes([LOWER] * 78))
        elif r == 24:
            line.put(2, MAG, bytes([UPPER] * 78))
        else:
            line.put(2, MAG, FULL)
            line.put(79, MAG, FULL)
            for c in range(4 + (r * 3) % 7, 76, 7):
                if open_sky(c, r):
                    line.put(c, DIM, DOT)
            band = (r // 3) % 4
            near, far = PILLAR_BANDS[band], PILLAR_BANDS[(band + 1) % 4]
            line.put(3, near, DARK)
            line.put(4, far, MEDIUM)
            line.put(5, DIM, LIGHT)
            line.put(76, DIM, LIGHT)
            line.put(77, far, MEDIUM)
            line.put(78, near, DARK)
        lines.append(line)
    return lines


def stars():
    lines = []
    for r in range(1, 25):
        line = Line()
        if 1 < r < 24:
            for k, c in enumerate(range(7 + (r * 11) % 17, 76, STAR_SPACING)):
                if open_sky(c, r):
                    line.put(c, WHITE if (r + k) % 3 else GREY, SQUARE if (r + k) % 2 else DOT)
        lines.append(line)
    return lines


def title_shadow():
    letter = set(title_cells())
    lines = []
    for r in range(TITLE_TOP + 1, TITLE_TOP + 7):
        line = Line()
        for (c, y) in letter:
            if y == r - 1 and (c + 1, r) not in letter:
                line.put(c + 1, DIM, MEDIUM)
        lines.append(line)
    return lines


def title_letters():
    lines = []
    cells = set(title_cells())
    for r in range(TITLE_TOP, TITLE_TOP + 6):
        line = Line()
        for (c, y) in sorted(cells):
            if y == r:
                # The lit edge of each stroke is solid, its far side shaded: a bevel.
                lit = (c - 1, y) not in cells
                if r < TITLE_TOP + 3:
                    line.put(c, BRED, FULL if lit else DARK)
                else:
                    line.put(c, RED, FULL if lit else DARK)
        lines.append(line)
    return lines


PANEL_LEFT = 46
PANEL_WIDTH = 27


def panel():
    texts = [b"", b"X M O D E M", b"Y M O D E M", b"Z M O D E M", b""]
    lines = []
    top = Line()
    top.put(PANEL_LEFT, MAG, bytes([LOWER] * PANEL_WIDTH))
    lines.append(top)
    for t in texts:
        line = Line()
        line.put(PANEL_LEFT, MAG, FULL)
        line.put(PANEL_LEFT + 1, b"1;35;45", bytes([LIGHT, MEDIUM] * PANEL_WIDTH)[: PANEL_WIDTH - 2])
        if t:
            t = b" " + t + b" "
            line.put(PANEL_LEFT + (PANEL_WIDTH - len(t)) // 2, b"1;37;45", t)
        line.put(PANEL_LEFT + PANEL_WIDTH - 1, MAG, FULL)
        lines.append(line)
    bottom = Line()
    bottom.put(PANEL_LEFT, MAG, bytes([UPPER] * PANEL_WIDTH))
    lines.append(bottom)
    return lines


def panel_shadow():
    lines = []
    for r in range(3, 10):
        line = Line()
        if r < 9:
            line.put(PANEL_LEFT + PANEL_WIDTH, DIM, LIGHT)
        else:
            line.put(PANEL_LEFT + 1, DIM, bytes([LIGHT] * PANEL_WIDTH))
        lines.append(line)
    return lines


def separator():
    line = Line()
    ramp = [LIGHT, MEDIUM, DARK, FULL]
    for i in range(74):
        c = 4 + i
        d = min(i, 73 - i)
        line.put(c, RED if d < 12 else BRED, ramp[min(d // 3, 3)])
    return [line]


def tagline():
    line = Line()
    text = b" files over the wire, the fast way "
    line.put(40 - len(text) // 2, b"1;37;41", text)
    return line


BOX_LEFT, BOX_RIGHT, BOX_TOP, BOX_BOTTOM = 6, 74, 12, 21


def feature_box():
    lines = []
    for r in range(BOX_TOP, BOX_BOTTOM + 1):
        line = Line()
        if r == BOX_TOP:
            line.put(BOX_LEFT, BMAG, bytes([LOWER] * (BOX_RIGHT - BOX_LEFT + 1)))
        elif r == BOX_BOTTOM:
            line.put(BOX_LEFT, MAG, bytes([UPPER] * (BOX_RIGHT - BOX_LEFT + 1)))
        else:
            line.put(BOX_LEFT, BMAG, RIGHT)  # lit from the top left
            line.put(BOX_LEFT + 1, GREY, b" " * (BOX_RIGHT - BOX_LEFT - 1))
            line.put(BOX_RIGHT, MAG, LEFT)
        lines.append(line)
    return lines


def box_shadow():
    lines = []
    for r in range(BOX_TOP + 1, BOX_BOTTOM + 2):
        line = Line()
        if r <= BOX_BOTTOM:
            line.put(BOX_RIGHT + 1, DIM, MEDIUM)
        else:
            line.put(BOX_LEFT + 1, DIM, bytes([LIGHT] * (BOX_RIGHT - BOX_LEFT + 1)))
        lines.append(line)
    return lines


FEATURES = [
    (b"ZMODEM", b"streaming, crash recovery, 32-bit CRC, auto start"),
    (b"YMODEM", b"batches with names, sizes and dates; -g streaming"),
    (b"XMODEM", b"checksum, CRC-16 and 1K blocks for any old host"),
    (b"Talk  ", b"a little terminal that catches downloads by itself"),
    (b"Screen", b"one full status panel: bars, rates, time to go"),
    (b"Log   ", b"a line per file for your BBS to read back"),
    (b"Ports ", b"COM1-COM4 or any address, 300 to 115200 bps"),
    (b"Setup ", b"colours, port and download directory: wufset"),
]


KEYWORDS = [b"crash recovery", b"32-bit CRC", b"auto start", b"batches", b"-g", b"1K blocks",
            b"CRC-16", b"catches downloads", b"bars", b"time to go", b"a line per file",
            b"115200", b"COM1-COM4", b"wufset"]


def features():
    lines = []
    for name, text in FEATURES:
        line = Line()
        line.put(BOX_LEFT + 3, BMAG, SQUARE)
        line.put(BOX_LEFT + 5, WHITE, name)
        line.put(BOX_LEFT + 12, RED, DOT)
        line.put(BOX_LEFT + 14, GREY, text)
        for word in KEYWORDS:
            at = text.find(word)
            if at >= 0:
                line.put(BOX_LEFT + 14 + at, BMAG, word)
        lines.append(line)
    return lines


FOOTER = b"Ask your sysop for it, or type  wuf  at the prompt."


def footer():
    line = Line()
    line.put(40 - len(FOOTER) // 2, GREY, FOOTER)
    return line


def footer_highlight():
    line = Line()
    column = 40 - len(FOOTER) // 2 + FOOTER.index(b"wuf")
    line.put(column, BRED, b"wuf")
    return line


def speed_bar():
    line = Line()
    line.put(8, DIM, b"0")
    cells = 50
    for i in range(cells):
        glyph = FULL if i < 36 else [DARK, MEDIUM, LIGHT][i - 36] if i < 39 else DOT
        line.put(10 + i, (BRED if i < 24 else RED) if i < 39 else DIM, glyph)
    line.put(61, WHITE, b"115200")
    line.put(68, DIM, b"bps")
    return line


def subtitle():
    line = Line()
    column = TITLE_LEFT
    for k, word in enumerate([b"for callers", b"for sysops", b"for scripts"]):
        if k:
            line.put(column + 1, BRED, SQUARE)
            column += 4
        line.put(column, WHITE, word[:3])
        line.put(column + 4, GREY, word[4:])
        column += len(word)
    return line


def build():
    current = [None]
    out = sgr(b"40") + ESC + b"2J"
    out += layer(1, background(), current, False)
    out += layer(2, stars()[1:23], current, False)
    out += layer(TITLE_TOP + 1, title_shadow(), current, False)
    out += layer(TITLE_TOP, title_letters(), current, False)
    out += layer(2, panel(), current, False)
    out += layer(3, panel_shadow(), current, False)
    out += row(9) + subtitle().encode(current)
    # The tag line sits on the separator: draw the ramp, go back to the row's start, then the
    # words over its middle.
    out += row(10) + ESC + b"s" + separator()[0].encode(current)
    out += ESC + b"u" + tagline().encode(current)
    out += row(11) + speed_bar().encode(current)
    out += layer(BOX_TOP, feature_box(), current, False)
    out += layer(BOX_TOP + 1, box_shadow(), current, False)
    out += layer(BOX_TOP + 1, features(), current, False)
    # The footer, then back up to light its command word.
    out += row(23) + footer().encode(current) + CRLF
    out += ESC + b"1A" + footer_highlight().encode(current) + CRLF
    return out, current


def finish(body, current):
    # Pad to the exact length by drawing cells of the bottom and top borders over themselves:
    # invisible on the screen, and it keeps the drawing free to change.
    ending = ESC + b"25H" + sgr(b"0") + CRLF
    pad = TEXT_LENGTH - len(body) - len(ending)
    assert pad >= 0, f"screen is {-pad} bytes too long"
    first = row(24) + fwd(1) + (sgr(MAG) if current[0] != MAG else b"")
    second = row(1) + fwd(1)
    if pad == 0:
        pass
    elif pad <= len(first) + 78:
        assert pad > len(first), f"cannot pad {pad} bytes"
        body += first + bytes([UPPER] * (pad - len(first)))
    else:
        rest = pad - len(first) - len(second)
        count = min(78, rest - 1)
        assert 0 < rest - count <= 78, f"cannot pad {pad} bytes"
        body += first + bytes([UPPER] * count) + second + bytes([LOWER] * (rest - count))
    return body + ending


def check(text):
    assert len(text) == TEXT_LENGTH, len(text)
    assert text.count(CRLF) == LINES, text.count(CRLF)
    assert text.startswith(sgr(b"40") + ESC + b"2J")
    assert text.endswith(sgr(b"0") + CRLF)
    allowed_glyphs = {LIGHT, MEDIUM, DARK, FULL, LOWER, LEFT, RIGHT, UPPER, DOT, SQUARE}
    allowed_sgr = {0, 1, 30, 31, 35, 37, 40, 41, 45, 47}
    i = 0
    while i < len(text):
        b = text[i]
        if b == 0x1B:
            j = i + 2
            assert text[i + 1] == ord("[")
            while chr(text[j]) in "0123456789;":
                j += 1
            params = text[i + 2:j].decode()
            final = chr(text[j])
            if final == "m":
                assert all(int(p) in allowed_sgr for p in params.split(";")), params
            elif final in "CA":
                assert params.isdigit()
            elif final == "H":
                assert params.isdigit()
            elif final in "su":
                assert params == ""
            elif final == "J":
                assert params == "2" and i == 5
            else:
                raise AssertionError(final)
            i = j + 1
            continue
        if b in (13, 10):
            if b == 10:
                assert text[i - 1] == 13
            i += 1
            continue
        assert b >= 32, b
        assert b < 127 or b in allowed_glyphs, hex(b)
        i += 1


def emit(text):
    data = text + b"\x1a"
    print("// screen_data.h - the advertisement screen: CP437 text with ANSI colour and cursor")
    print("// sequences, CR LF line ends, closed by Ctrl-Z.  Generated by make_screen.py; change the")
    print("// drawing there and generate again.")
    print("#pragma once")
    print()
    print("#include <cstdint>")
    print()
    print(f"inline constexpr uint8_t advert_screen[{len(data)}] = {{")
    for k in range(0, len(data), 16):
        chunk = data[k:k + 16]
        print("    " + ", ".join(f"0x{b:02X}" for b in chunk) + ",")
    print("};")


if __name__ == "__main__":
    body, current = build()
    lines = body.count(CRLF) + 1
    if lines != LINES:
        raise SystemExit(f"{lines} lines instead of {LINES} ({len(body)} bytes)")
    text = finish(body, current)
    check(text)
    if len(sys.argv) > 1 and sys.argv[1] == "--raw":
        sys.stdout.buffer.write(text)
    else:
        emit(text)
