// render.cpp - the mirror of the screen on the controlling terminal.
//
// The mirror keeps a copy of what it last put on the terminal and, at each refresh, sends only
// the cells that differ: a cursor position where a run of changed cells starts, an SGR where
// the attribute changes, and the UTF-8 form of each CP437 glyph.  Every refresh starts its first
// run with a full SGR, because other writers (a line's error on standard error) may have left
// the terminal in another rendition.  Refreshes are limited to one per 40 ms except when asked
// for outright (con_flush, before waiting for a key, at exit).
//
// A terminal smaller than 80x25 shows the top-left part of the screen; when the cursor's row is
// below the terminal's last row, the view moves down just enough to show it (the status
// display parks the cursor near the bottom, where messages are typed).
#include "platform/console_internal.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

namespace {

// clang-format off
// Code page 437 as Unicode.  0x00 and 0xFF show as blanks; the control range as the PC's glyphs.
const char16_t CP437[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
// clang-format on

struct Utf8Table {
    char text[256][4];
    Utf8Table() {
        for (int i = 0; i < 256; i++) {
            char16_t u = CP437[i];
            char* p = text[i];
            if (u < 0x80) {
                *p++ = static_cast<char>(u);
            } else if (u < 0x800) {
                *p++ = static_cast<char>(0xC0 | u >> 6);
                *p++ = static_cast<char>(0x80 | (u & 0x3F));
            } else {
                *p++ = static_cast<char>(0xE0 | u >> 12);
                *p++ = static_cast<char>(0x80 | (u >> 6 & 0x3F));
                *p++ = static_cast<char>(0x80 | (u & 0x3F));
            }
            *p = 0;
        }
    }
};

const Utf8Table utf8_table;

// clang-format off
// The nearest ASCII character of each CP437 glyph, for a terminal whose locale is not UTF-8:
// lines and corners as - | = +, blocks as # and the shades as . : #, letters without their
// accents.  Printable ASCII stands for itself.
const char ASCII_CONTROLS[] = " oo*****oo******><|!PS-|^v><L-^v";
const char ASCII_HIGH[] =
    "CueaaaaceeeiiiAA" "EaAooouuyOUcLYPf" "aiounNao?--?" "?!<>" ".:#|++++++|+++++"
    "++++-++++++++=++" "+++++++++++#-||-" "asGpSsutFOOd8fen" "=+><()/~o..vn2# ";
// clang-format on
static_assert(sizeof ASCII_CONTROLS == 33 && sizeof ASCII_HIGH == 129);

struct AsciiTable {
    char text[256][2];
    AsciiTable() {
        for (int i = 0; i < 256; i++) {
            char c = i < 0x20    ? ASCII_CONTROLS[i]
                     : i == 0x7F ? '^'
                     : i < 0x80  ? static_cast<char>(i)
                                 : ASCII_HIGH[i - 0x80];
            text[i][0] = c;
            text[i][1] = 0;
        }
    }
};

const AsciiTable ascii_table;

// Decided once at start from the locale; the terminal shows one or the other throughout.
bool ascii_only = false;

// PC colour number (blue = 1, green = 2, cyan = 3, red = 4, ...) to ANSI colour number.
const uint8_t PC_TO_ANSI[8] = {0, 4, 2, 6, 1, 5, 3, 7};

const int64_t REFRESH_INTERVAL_NS = 40'000'000; // at most 25 refreshes a second

// What the terminal shows, as far as the mirror knows.  A cell the mirror has not drawn since
// attaching (or since a resize) holds this impossible value so it is always drawn.
const ConCell UNKNOWN = {0, 0xFF};

struct Mirror {
    int fd; // -1: headless
    int rows, columns;
    bool cleared; // the terminal has been cleared since attaching
    // The terminal is left alone until the program first writes to the screen, so a program
    // whose output all goes elsewhere (screenad > file) never clears the user's terminal.
    bool in_use;
    uint32_t writes_at_attach;
    int column_at_attach, row_at_attach;
    ConCell shown[SCREEN_ROWS][SCREEN_COLUMNS];
    int view_top;                // screen row (0-based) shown on the terminal's first row
    int shown_column, shown_row; // cursor as last placed (screen, 1-based); 0 = never
    int64_t last_refresh_ns;
    std::string unsent; // output the terminal has not taken yet
    // The screen as of the last refresh, so an idle program need not wake to compare it
    uint32_t writes_at_refresh;
    int column_at_refresh, row_at_refresh;
};

Mirror mirror = {-1, 0, 0, false, false, 0, 0, 0, {}, 0, 0, 0, 0, {}, 0, 0, 0};

const size_t UNSENT_LIMIT = 256 * 1024;
const int STALL_LIMIT = 30; // tenths of a second without progress before output is dropped

int64_t monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void note_refreshed() {
    mirror.writes_at_refresh = con_cells_written();
    mirror.column_at_refresh = console_cursor_column();
    mirror.row_at_refresh = console_cursor_row();
}

// Whether a refresh could send anything: the screen, the cursor, the bell or the terminal's size
// changed since the last one, or output is still waiting for the terminal.
bool mirror_changed() {
    return con_cells_written() != mirror.writes_at_refresh ||
           console_cursor_column() != mirror.column_at_refresh ||
           console_cursor_row() != mirror.row_at_refresh || console_bell_waiting() ||
           terminal_resize_waiting() || !mirror.unsent.empty();
}

void forget_shown() {
    for (auto& row : mirror.shown)
        for (auto& cell : row)
            cell = UNKNOWN;
    mirror.shown_column = mirror.shown_row = 0;
}

bool same(const ConCell& a, const ConCell& b) {
    return a.ch == b.ch && a.attr == b.attr;
}

void append_number(std::string& out, int n) {
    char digits[12];
    int length = snprintf(digits, sizeof digits, "%d", n);
    out.append(digits, static_cast<size_t>(length));
}

void append_position(std::string& out, int row, int column) {
    out += "\x1b[";
    append_number(out, row);
    out += ';';
    append_number(out, column);
    out += 'H';
}

// Bright foregrounds use the 90-97 range so they do not depend on the terminal's idea of bold.
// Blink (bit 7) is not shown: a blinking remote screen would be hard to read.
void append_rendition(std::string& out, uint8_t attribute) {
    int foreground = PC_TO_ANSI[attribute & 7] + ((attribute & 0x08) ? 90 : 30);
    int background = PC_TO_ANSI[attribute >> 4 & 7] + 40;
    out += "\x1b[0;";
    append_number(out, foreground);
    out += ';';
    append_number(out, background);
    out += 'm';
}

// Sends out after whatever the terminal has not taken yet.  The terminal's descriptor is
// non-blocking, so a slow terminal (a remote session) or a stopped one (Ctrl-S) delays the
// mirror, never the program; only a backlog past UNSENT_LIMIT, or wait (exit, before reading a
// key), makes the program wait, and then for a few seconds at most.
void send(const std::string& out, bool wait) {
    mirror.unsent += out;
    size_t done = 0;
    int stalls = 0;
    while (done < mirror.unsent.size()) {
        ssize_t n = write(mirror.fd, mirror.unsent.data() + done, mirror.unsent.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait && mirror.unsent.size() - done < UNSENT_LIMIT) break;
            pollfd p = {mirror.fd, POLLOUT, 0};
            if (poll(&p, 1, 100) == 0 && ++stalls > STALL_LIMIT) break;
        } else {
            // The terminal went away (hang-up): carry on headless.
            mirror.fd = -1;
            mirror.unsent.clear();
            return;
        }
    }
    mirror.unsent.erase(0, done);
}

} // namespace

const char* cp437_to_utf8(uint8_t ch) {
    return utf8_table.text[ch];
}
const char* cp437_to_ascii(uint8_t ch) {
    return ascii_table.text[ch];
}
const char* cp437_to_terminal(uint8_t ch) {
    return ascii_only ? ascii_table.text[ch] : utf8_table.text[ch];
}
void console_set_ascii(bool on) {
    ascii_only = on;
}
uint32_t cp437_unicode(uint8_t ch) {
    return CP437[ch];
}

void mirror_reset() {
    mirror.fd = -1;
    mirror.rows = mirror.columns = 0;
    mirror.cleared = false;
    mirror.view_top = 0;
    mirror.last_refresh_ns = 0;
    mirror.unsent.clear();
    forget_shown();
}

void mirror_attach(int fd, int rows, int columns) {
    mirror_reset();
    mirror.fd = fd;
    mirror.in_use = false;
    mirror.writes_at_attach = con_cells_written();
    mirror.column_at_attach = console_cursor_column();
    mirror.row_at_attach = console_cursor_row();
    mirror.rows = rows > 0 ? rows : SCREEN_ROWS;
    mirror.columns = columns > 0 ? columns : SCREEN_COLUMNS;
    note_refreshed();
}

bool mirror_attached() {
    return mirror.fd >= 0;
}

void mirror_resize(int rows, int columns) {
    if (rows > 0) mirror.rows = rows;
    if (columns > 0) mirror.columns = columns;
    mirror.cleared = false;
    forget_shown();
}

void mirror_render(std::string& out) {
    if (!mirror.in_use) {
        if (con_cells_written() == mirror.writes_at_attach &&
            console_cursor_column() == mirror.column_at_attach &&
            console_cursor_row() == mirror.row_at_attach) {
            if (console_take_bell()) out += '\a';
            return;
        }
        mirror.in_use = true;
    }
    const ConCell* cells = console_cells();
    int visible_rows = mirror.rows < SCREEN_ROWS ? mirror.rows : SCREEN_ROWS;
    int visible_columns = mirror.columns < SCREEN_COLUMNS ? mirror.columns : SCREEN_COLUMNS;
    int cursor_column = console_cursor_column(), cursor_row = console_cursor_row();

    int view_top = 0;
    if (cursor_row > visible_rows) view_top = cursor_row - visible_rows;
    if (view_top != mirror.view_top) {
        mirror.view_top = view_top;
        mirror.cleared = false; // everything moved: start again
        forget_shown();
    }
    if (!mirror.cleared) {
        out += "\x1b[0m\x1b[H\x1b[2J";
        mirror.cleared = true;
    }

    bool any = false;
    bool rendition_known = false;
    uint8_t rendition = 0;
    for (int r = 0; r < visible_rows; r++) {
        int screen_row = view_top + r;
        int next_column = -1; // terminal column where output would go without positioning
        for (int c = 0; c < visible_columns; c++) {
            const ConCell& cell = cells[screen_row * SCREEN_COLUMNS + c];
            ConCell& shown = mirror.shown[screen_row][c];
            if (same(cell, shown)) continue;
            if (!any) {
                out += "\x1b[?25l"; // no cursor flying about while cells are drawn
                any = true;
            }
            if (next_column != c) append_position(out, r + 1, c + 1);
            if (!rendition_known || rendition != cell.attr) {
                append_rendition(out, cell.attr);
                rendition = cell.attr;
                rendition_known = true;
            }
            out += cp437_to_terminal(cell.ch);
            shown = cell;
            next_column = c + 1;
        }
    }

    int terminal_row = cursor_row - view_top;
    int terminal_column = cursor_column <= visible_columns ? cursor_column : visible_columns;
    if (any || terminal_column != mirror.shown_column || cursor_row != mirror.shown_row) {
        append_position(out, terminal_row, terminal_column);
        if (any) out += "\x1b[?25h";
        mirror.shown_column = terminal_column;
        mirror.shown_row = cursor_row;
    }
    if (console_take_bell()) out += '\a';
}

void mirror_refresh() {
    if (mirror.fd < 0) {
        console_take_bell(); // nobody to hear it
        return;
    }
    int rows, columns;
    if (terminal_take_resize(&rows, &columns)) mirror_resize(rows, columns);
    std::string out;
    mirror_render(out);
    note_refreshed();
    mirror.last_refresh_ns = monotonic_ns();
    if (!out.empty() || !mirror.unsent.empty()) send(out, false);
}

void mirror_maybe_refresh() {
    if (mirror.fd < 0 || !mirror_changed()) return;
    if (monotonic_ns() - mirror.last_refresh_ns < REFRESH_INTERVAL_NS) return;
    mirror_refresh();
}

void mirror_wait_sent() {
    if (mirror.fd >= 0 && !mirror.unsent.empty()) send("", true);
}

void mirror_detach() {
    if (mirror.fd < 0) return;
    mirror_refresh();
    if (mirror.fd < 0) return;
    // Leave the terminal in its own colours with the cursor visible where the screen's was, or on
    // the next line when text stands there ("WUF FINISHED!"), so the shell's prompt starts on a
    // line of its own below the screen instead of among its last words.
    if (mirror.in_use) {
        int left, top, right, bottom;
        console_window_bounds(&left, &top, &right, &bottom);
        send(console_cursor_column() != left ? "\x1b[0m\x1b[?25h\r\n" : "\x1b[0m\x1b[?25h", true);
    }
    mirror.fd = -1;
}

void console_tick() {
    mirror_maybe_refresh();
}

int64_t console_wake_ns() {
    int64_t keys = keyboard_wake_ns();
    int64_t screen = -1;
    if (mirror.fd >= 0 && mirror_changed()) {
        screen = mirror.last_refresh_ns + REFRESH_INTERVAL_NS - monotonic_ns();
        if (screen < 0) screen = 0;
    }
    if (keys < 0) return screen;
    return screen < 0 || keys < screen ? keys : screen;
}

void con_flush() {
    mirror_refresh();
    mirror_wait_sent();
    deliver_interrupts();
}

bool con_terminal_present() {
    return mirror.fd >= 0;
}
