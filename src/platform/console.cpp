// console.cpp - the PC text screen: 80x25 cells, a window, a cursor and the conio attribute.
//
// Writing follows the BIOS teletype: CR returns to the window's left edge, LF moves down, BS
// moves left without erasing, BEL rings, TAB advances to the next multiple of eight with blanks
// (as DOS does for CON).  A character written in the window's last column moves the cursor to
// the start of the next row at once, and moving below the window scrolls the window's rows up
// by one, the new row blank in the writing attribute.  Nothing outside the window moves.
#include "platform/console_internal.h"

#include <cstdio>
#include <cstring>

namespace {

struct Console {
    ConCell cells[SCREEN_ROWS][SCREEN_COLUMNS];
    int left, top, right, bottom; // window, absolute, 1-based, inclusive
    int column, row;              // cursor, absolute, 1-based
    uint8_t attribute;            // conio's current attribute
    bool direct_video;
    bool bell;
    uint32_t cells_written; // writes that changed a cell
};

Console console;

const uint8_t BLANK = ' ';
const uint8_t POWER_ON_ATTRIBUTE = 0x07; // light grey on black

void put_cell(int column, int row, uint8_t ch, uint8_t attribute) {
    ConCell& cell = console.cells[row - 1][column - 1];
    if (cell.ch == ch && cell.attr == attribute) return;
    cell.ch = ch;
    cell.attr = attribute;
    console.cells_written++;
}

void scroll_window_up(uint8_t attribute) {
    for (int row = console.top; row < console.bottom; row++)
        for (int column = console.left; column <= console.right; column++) {
            const ConCell& below = console.cells[row][column - 1];
            put_cell(column, row, below.ch, below.attr);
        }
    for (int column = console.left; column <= console.right; column++)
        put_cell(column, console.bottom, BLANK, attribute);
}

void line_feed(uint8_t attribute) {
    if (console.row < console.bottom)
        console.row++;
    else
        scroll_window_up(attribute);
}

void write_glyph(uint8_t ch, uint8_t attribute) {
    put_cell(console.column, console.row, ch, attribute);
    if (console.column < console.right) {
        console.column++;
    } else {
        console.column = console.left;
        line_feed(attribute);
    }
}

} // namespace

void console_reset() {
    for (auto& row : console.cells)
        for (auto& cell : row)
            cell = ConCell{BLANK, POWER_ON_ATTRIBUTE};
    console.left = 1;
    console.top = 1;
    console.right = SCREEN_COLUMNS;
    console.bottom = SCREEN_ROWS;
    console.column = 1;
    console.row = 1;
    console.attribute = POWER_ON_ATTRIBUTE;
    console.direct_video = true;
    console.bell = false;
    console.cells_written = 0;
    ansi_reset();
    stdout_reset();
}

void console_teletype(uint8_t ch, uint8_t attribute) {
    switch (ch) {
    case '\r': console.column = console.left; break;
    case '\n': line_feed(attribute); break;
    case '\b':
        if (console.column > console.left) console.column--;
        break;
    case '\a': console.bell = true; break;
    case '\t':
        do
            write_glyph(BLANK, attribute);
        while ((console.column - console.left) % 8 != 0 && console.column != console.left);
        break;
    default: write_glyph(ch, attribute); break;
    }
}

void console_fill(int left, int top, int right, int bottom, uint8_t attribute) {
    if (left < 1) left = 1;
    if (top < 1) top = 1;
    if (right > SCREEN_COLUMNS) right = SCREEN_COLUMNS;
    if (bottom > SCREEN_ROWS) bottom = SCREEN_ROWS;
    for (int row = top; row <= bottom; row++)
        for (int column = left; column <= right; column++)
            put_cell(column, row, BLANK, attribute);
}

void console_window_bounds(int* left, int* top, int* right, int* bottom) {
    *left = console.left;
    *top = console.top;
    *right = console.right;
    *bottom = console.bottom;
}

int console_cursor_column() {
    return console.column;
}
int console_cursor_row() {
    return console.row;
}

void console_set_cursor(int column, int row) {
    if (column < console.left) column = console.left;
    if (column > console.right) column = console.right;
    if (row < console.top) row = console.top;
    if (row > console.bottom) row = console.bottom;
    console.column = column;
    console.row = row;
}

const ConCell* console_cells() {
    return &console.cells[0][0];
}

bool console_bell_waiting() {
    return console.bell;
}

bool console_take_bell() {
    bool rang = console.bell;
    console.bell = false;
    return rang;
}

// ---- conio face -------------------------------------------------------------------------------

// An impossible window is ignored, as the PC library does, so a bad WUFWINDOW value cannot put
// the cursor off the screen.
void con_window(int left, int top, int right, int bottom) {
    if (left < 1 || top < 1 || right > SCREEN_COLUMNS || bottom > SCREEN_ROWS || left > right ||
        top > bottom)
        return;
    console.left = left;
    console.top = top;
    console.right = right;
    console.bottom = bottom;
    console.column = left;
    console.row = top;
}

void con_clear() {
    console_fill(console.left, console.top, console.right, console.bottom, console.attribute);
    console.column = console.left;
    console.row = console.top;
}

// A position outside the window leaves the cursor where it is.
void con_goto(int column, int row) {
    int absolute_column = console.left + column - 1;
    int absolute_row = console.top + row - 1;
    if (column < 1 || row < 1 || absolute_column > console.right || absolute_row > console.bottom)
        return;
    console.column = absolute_column;
    console.row = absolute_row;
}

int con_where_x() {
    return console.column - console.left + 1;
}
int con_where_y() {
    return console.row - console.top + 1;
}
void con_set_attr(uint8_t attribute) {
    console.attribute = attribute;
}
uint8_t con_get_attr() {
    return console.attribute;
}
void con_putc(uint8_t ch) {
    console_teletype(ch, console.attribute);
}

void con_puts(const char* text) {
    while (*text)
        console_teletype(static_cast<uint8_t>(*text++), console.attribute);
}

void con_printf(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0) return;
    if (static_cast<size_t>(length) < sizeof buffer) {
        con_puts(buffer);
        return;
    }
    // Longer than any screen line: format again into a buffer of the right size.
    std::string big(static_cast<size_t>(length) + 1, '\0');
    va_start(args, format);
    vsnprintf(big.data(), big.size(), format, args);
    va_end(args);
    con_puts(big.c_str());
}

// Both paths end in the same cells here; the switch is kept so a caller can ask for either.
void con_set_direct_video(bool on) {
    console.direct_video = on;
}

ConCell con_cell(int column, int row) {
    if (column < 1 || row < 1 || column > SCREEN_COLUMNS || row > SCREEN_ROWS) return ConCell{0, 0};
    return console.cells[row - 1][column - 1];
}

uint32_t con_cells_written() {
    return console.cells_written;
}
