// lines.cpp - the message, error and detail lines and the protocol tag.
//
// Each text replaces the previous one on its line: the line is blanked first, so a shorter text
// leaves nothing of the longer one behind.  A text is cut at the end of its blanked stretch: run
// on, it would cross the panel's right border and land in the row below, where the next, shorter
// text of its own line would not blank it.  Whoever needs the whole of a long text (a file
// name) gets it through the line for standard error, and the log keeps the name anyway.
//
// Nobody may be watching the screen (a BBS door, a script): every text of the message, error
// and detail lines is also handed to the console as a line for standard error, which writes it
// there when no terminal shows the screen.

#include "display/display.h"
#include "display/display_internal.h"

#include "platform/platform.h"

#include <cstdarg>
#include <cstdio>

namespace {

constexpr int MESSAGE_ROW = 16, ERROR_ROW = 17, TAG_ROW = 18, DETAIL_ROW = 19;
constexpr int LINE_COLUMN = 8, DETAIL_COLUMN = 29, TAG_COLUMN = 40;

// Where the cursor rests after a message: below the panel, but never outside a short window.
int message_park_row() {
    return screen_lines > 23 ? 23 : screen_lines - 1;
}

constexpr int MESSAGE_WIDTH = 64, ERROR_WIDTH = 61, DETAIL_WIDTH = 40;

// Writes at most `width` cells of the text at the cursor and reports all of it as a line of its
// own.
void write_line_text(int width, const char* format, va_list args) {
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    put_text_cut(text, width);
    con_report_line(text);
}

} // namespace

void clear_message_line() {
    use_slot(SLOT_BACKGROUND);
    blank_cells(LINE_COLUMN, MESSAGE_ROW, MESSAGE_WIDTH);
    use_slot(SLOT_MESSAGE);
    con_goto(LINE_COLUMN, MESSAGE_ROW);
}

void show_message(const char* format, ...) {
    clear_message_line();
    va_list args;
    va_start(args, format);
    write_line_text(MESSAGE_WIDTH, format, args);
    va_end(args);
    con_set_attr(LIGHTGRAY);
    con_goto(1, message_park_row());
}

void show_error(const char* format, ...) {
    use_slot(SLOT_BACKGROUND);
    blank_cells(LINE_COLUMN, ERROR_ROW, ERROR_WIDTH);
    use_slot(SLOT_MESSAGE);
    con_goto(LINE_COLUMN, ERROR_ROW);
    va_list args;
    va_start(args, format);
    write_line_text(ERROR_WIDTH, format, args);
    va_end(args);
}

void show_detail(const char* format, ...) {
    use_slot(SLOT_NUMBERS);
    blank_cells(DETAIL_COLUMN, DETAIL_ROW, DETAIL_WIDTH);
    con_goto(DETAIL_COLUMN, DETAIL_ROW);
    va_list args;
    va_start(args, format);
    write_line_text(DETAIL_WIDTH, format, args);
    va_end(args);
}

void show_transport(const char* text) {
    use_slot(SLOT_NUMBERS);
    con_goto(TAG_COLUMN, TAG_ROW);
    con_printf("%-12s", text != nullptr ? text : "");
}
