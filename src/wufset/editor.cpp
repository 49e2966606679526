// editor.cpp - keys, console text and the line editor that every entry of wufset uses.
#include "wufset/wufset.h"

#include "core/core.h"
#include "display/display.h"
#include "platform/platform.h"

#include <cstdarg>
#include <cstring>

namespace {

// Each control key's code is its letter's position in the alphabet, so CTRL_B is 2 and CTRL_W is
// 23; BACKSPACE, LINE_FEED, ENTER and ESCAPE are the matching ASCII codes.
enum EditKey : int {
    CTRL_B = 2,
    CTRL_C = 3,
    CTRL_D = 4,
    CTRL_E = 5,
    CTRL_F = 6,
    BACKSPACE = 8,
    LINE_FEED = 10,
    CTRL_K = 11,
    CTRL_L = 12,
    ENTER = 13,
    CTRL_Q = 17,
    CTRL_R = 18,
    CTRL_S = 19,
    CTRL_W = 23,
    CTRL_X = 24,
    ESCAPE = 27,
    DELETE_CHAR = 127,
};

const uint8_t TEXT_ATTRIBUTE = LIGHTGRAY;
const uint8_t KEY_LETTER_ATTRIBUTE = YELLOW;

// The line being edited and how much of it the screen shows.
struct EditLine {
    // The caller's buffer, always NUL-terminated at text[length]; edit_line writes into it in
    // place.
    char* text;
    size_t length;
    // Index into text from 0 to length; at length it sits just past the last character.
    size_t cursor;
    size_t shown; // characters on the screen from the start of the line
};

// The whole text again, blanks over what a shorter text left behind, then the cursor put back.
void redraw(EditLine& line) {
    con_putc('\r');
    for (size_t i = 0; i < line.length; i++)
        con_putc(static_cast<uint8_t>(line.text[i]));
    if (line.shown > line.length) {
        for (size_t i = line.length; i < line.shown; i++)
            con_putc(' ');
        con_putc('\r');
        for (size_t i = 0; i < line.length; i++)
            con_putc(static_cast<uint8_t>(line.text[i]));
    }
    line.shown = line.length;
    if (line.cursor != line.length) {
        con_putc('\r');
        for (size_t i = 0; i < line.cursor; i++)
            con_putc(static_cast<uint8_t>(line.text[i]));
    }
}

// Control characters may not show as one column, so moving over them redraws the line instead of
// stepping with a single backspace or echo.
bool is_control(char ch) {
    return static_cast<uint8_t>(ch) < 0x20 || static_cast<uint8_t>(ch) == DELETE_CHAR;
}

// Requires from + count <= length; the copy's +1 carries the terminating NUL down with the tail.
void erase(EditLine& line, size_t from, size_t count) {
    std::memmove(line.text + from, line.text + from + count, line.length - from - count + 1);
    line.length -= count;
}

} // namespace

// The screen is flushed only when no key is already waiting, so typed-ahead keys are read without
// a flush each. With no keyboard left the run ends with status 1 instead of waiting forever.
int next_key() {
    if (key_poll() == 0) con_flush(); // whoever is asked to type must see the screen first
    while (key_poll() == 0) {
        // Nothing can bring another key: a script's input has ended (or a test's keys have).
        if (!keyboard_present()) wufset_exit(1);
        yield_time_slice();
    }
    return key_read();
}

// Each '\n' is sent as "\r\n".
void put_text(const char* text) {
    for (; *text != '\0'; text++) {
        if (*text == '\n') con_putc('\r');
        con_putc(static_cast<uint8_t>(*text));
    }
}

// vsnprintf truncates anything longer than 511 characters before it is printed.
void put_format(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    put_text(buffer);
}

// A '^' is not printed: the character after it is shown in the key-letter colour, so "^Quit" shows
// a yellow Q and a grey "uit". A '^' that ends the text is printed as an ordinary character. The
// attribute is always left at the plain text colour.
void caret_print(const char* text) {
    for (; *text != '\0'; text++) {
        if (*text == '^' && text[1] != '\0') {
            text++;
            con_set_attr(KEY_LETTER_ATTRIBUTE);
        } else {
            con_set_attr(TEXT_ATTRIBUTE);
        }
        if (*text == '\n') con_putc('\r');
        con_putc(static_cast<uint8_t>(*text));
    }
    con_set_attr(TEXT_ATTRIBUTE);
}

int edit_line(char* text, size_t size) {
    // The stored text never exceeds FILE_NAME_MAX characters or size - 1, whichever is smaller, so
    // the NUL always fits.
    size_t limit = size - 1 < size_t{FILE_NAME_MAX} ? size - 1 : size_t{FILE_NAME_MAX};
    text[0] = '\0';
    EditLine line{text, 0, 0, 0};
    for (;;) {
        int key = next_key();
        switch (key) {
        case CTRL_B:
        case KEY_LEFT:
            if (line.cursor == 0) break;
            // At the end of the line, or when the character at the cursor is a control character,
            // the whole line is redrawn; otherwise a backspace moves the screen cursor one column.
            if (line.cursor == line.length || is_control(text[line.cursor])) {
                line.cursor--;
                redraw(line);
            } else {
                line.cursor--;
                con_putc('\b');
            }
            break;
        case CTRL_F:
        case KEY_RIGHT:
            if (line.cursor == line.length) break;
            if (is_control(text[line.cursor])) {
                line.cursor++;
                redraw(line);
            } else {
                // Moving right echoes the character under the cursor, which also advances the
                // screen cursor.
                con_putc(static_cast<uint8_t>(text[line.cursor++]));
            }
            break;
        case CTRL_E:
        case KEY_END:
            line.cursor = line.length;
            redraw(line);
            break;
        case CTRL_D:
        case KEY_DELETE:
            if (line.cursor == line.length) break;
            erase(line, line.cursor, 1);
            redraw(line);
            break;
        case BACKSPACE:
            if (line.cursor == 0) break;
            line.cursor--;
            erase(line, line.cursor, 1);
            // Deleting the last character needs only backspace, blank, backspace on screen; shown
            // is updated because that column is now blank.
            if (line.cursor == line.length) {
                con_putc('\b');
                con_putc(' ');
                con_putc('\b');
                line.shown = line.length;
            } else {
                redraw(line);
            }
            break;
        case CTRL_K:
            if (line.cursor == line.length) break;
            // Deletes everything from the cursor to the end of the line.
            erase(line, line.cursor, line.length - line.cursor);
            redraw(line);
            break;
        // Deletes the word before the cursor and the spaces after it. For "ab cd  " with the
        // cursor at 7, from drops to 5 past the spaces, then to 3 past "cd", and "cd  " is
        // removed, leaving "ab ".
        case CTRL_W: {
            size_t from = line.cursor;
            while (from > 0 && text[from - 1] == ' ')
                from--;
            while (from > 0 && text[from - 1] != ' ')
                from--;
            if (from == line.cursor) break;
            erase(line, from, line.cursor - from);
            line.cursor = from;
            redraw(line);
            break;
        }
        case CTRL_X:
        case ESCAPE:
            // Escape or Ctrl-X empties the whole line.
            if (line.length == 0) break;
            erase(line, 0, line.length);
            line.cursor = 0;
            redraw(line);
            break;
        case CTRL_L:
            con_clear();
            // After the clear nothing old is left on screen, so nothing needs blanking.
            line.shown = 0;
            redraw(line);
            break;
        case CTRL_R: redraw(line); break;
        // Flow-control keys and DEL are swallowed.
        case CTRL_Q:
        case CTRL_S:
        case DELETE_CHAR: break;
        // The interrupt message is printed, then the run ends with status 1.
        case CTRL_C: std_printf("\nKeyboard Interrupt!\n"); wufset_exit(1);
        case ENTER:
        // The key that ended the entry is returned; text holds the line typed so far.
        case LINE_FEED: put_text("\n"); return key;
        default:
            if (key > 0xFF) break; // other extended keys carry no character
            // A printable key typed when the line is full ends the entry as Enter would. That key
            // is returned but not stored.
            if (line.length >= limit) {
                put_text("\n");
                return key;
            }
            // Shifts the tail, including its NUL, one place right to open a gap at the cursor.
            std::memmove(text + line.cursor + 1, text + line.cursor, line.length - line.cursor + 1);
            text[line.cursor++] = static_cast<char>(key);
            line.length++;
            if (line.cursor == line.length) {
                con_putc(static_cast<uint8_t>(key));
                line.shown = line.length;
            } else {
                redraw(line);
            }
            break;
        }
    }
}
