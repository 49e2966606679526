// ansi.cpp - the ANSI.SYS-style interpreter between direct console output (and standard output
// shown on the screen) and the cells.
//
// It keeps its own attribute, as the DOS driver does, so a remote's colours in talk mode never
// change the conio attribute of the status display.  Positions are relative to the current
// window and clipped to it.  Understood: SGR (m) 0, 1, 5, 7, 8, 30-37, 40-47 plus the common
// resets 22, 25, 27, 39, 49; cursor up/down/forward/back (A B C D), position (H f), save and
// restore (s u), erase display (J) and line (K).  Any other complete sequence is dropped whole;
// a sequence broken by a control character is abandoned and the control character acts.
#include "platform/console_internal.h"

namespace {

enum class AnsiState : uint8_t { TEXT, ESCAPE, CONTROL };

const int MAX_PARAMETERS = 16;
const int MAX_PARAMETER_VALUE = 9999;

struct Ansi {
    AnsiState state;
    int parameters[MAX_PARAMETERS];
    int count;                      // parameters started so far
    bool private_mark;              // '?', '<', '=' or '>' after the '[' : not ours
    bool overflow;                  // more parameters than slots
    uint8_t foreground, background; // 0..7, PC colour numbers
    bool bold, blink, reverse, concealed;
    bool saved;
    int saved_column, saved_row; // relative to the window
    uint8_t attribute;           // from the rendition flags above, kept up to date
};

Ansi ansi;

// The PC attribute for the rendition flags; reverse swaps before bold and blink are added.
uint8_t compose_attribute() {
    uint8_t foreground = ansi.foreground, background = ansi.background;
    if (ansi.reverse) {
        uint8_t swap = foreground;
        foreground = background;
        background = swap;
    }
    if (ansi.concealed) foreground = background;
    uint8_t attribute = static_cast<uint8_t>(foreground | background << 4);
    if (ansi.bold) attribute |= 0x08;
    if (ansi.blink) attribute |= 0x80;
    return attribute;
}

// ANSI colour number (red = 1, green = 2, ...) to PC colour number (blue = 1, green = 2, ...).
const uint8_t ANSI_TO_PC[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void reset_rendition() {
    ansi.foreground = 7;
    ansi.background = 0;
    ansi.bold = ansi.blink = ansi.reverse = ansi.concealed = false;
}

int parameter(int index, int if_absent) {
    if (index >= ansi.count || ansi.parameters[index] < 0) return if_absent;
    return ansi.parameters[index];
}

// Count parameters (A B C D) treat 0 as 1, as terminals do.
int count_parameter() {
    int n = parameter(0, 1);
    return n < 1 ? 1 : n;
}

void apply_parameters();

void select_graphic_rendition() {
    apply_parameters();
    ansi.attribute = compose_attribute();
}

void apply_parameters() {
    if (ansi.count == 0) {
        reset_rendition();
        return;
    }
    for (int i = 0; i < ansi.count; i++) {
        int p = parameter(i, 0);
        if (p == 0)
            reset_rendition();
        else if (p == 1)
            ansi.bold = true;
        else if (p == 5 || p == 6)
            ansi.blink = true;
        else if (p == 7)
            ansi.reverse = true;
        else if (p == 8)
            ansi.concealed = true;
        else if (p == 22)
            ansi.bold = false;
        else if (p == 25)
            ansi.blink = false;
        else if (p == 27)
            ansi.reverse = false;
        else if (p >= 30 && p <= 37)
            ansi.foreground = ANSI_TO_PC[p - 30];
        else if (p == 39)
            ansi.foreground = 7;
        else if (p >= 40 && p <= 47)
            ansi.background = ANSI_TO_PC[p - 40];
        else if (p == 49)
            ansi.background = 0;
        else if (p == 38 || p == 48) {
            // Extended colours carry their own arguments; skip them rather than read the "5"
            // of "38;5;n" as blink.
            int kind = parameter(i + 1, 0);
            i += kind == 5 ? 2 : kind == 2 ? 4 : 1;
        }
    }
}

void move_relative(int columns, int rows) {
    console_set_cursor(console_cursor_column() + columns, console_cursor_row() + rows);
}

void move_absolute(int column, int row) {
    int left, top, right, bottom;
    console_window_bounds(&left, &top, &right, &bottom);
    console_set_cursor(left + column - 1, top + row - 1);
}

void erase_display(int mode) {
    int left, top, right, bottom;
    console_window_bounds(&left, &top, &right, &bottom);
    uint8_t attribute = ansi_attribute();
    int column = console_cursor_column(), row = console_cursor_row();
    if (mode == 2) {
        console_fill(left, top, right, bottom, attribute);
        console_set_cursor(left, top); // the DOS driver homes the cursor on 2J
    } else if (mode == 0) {
        console_fill(column, row, right, row, attribute);
        console_fill(left, row + 1, right, bottom, attribute);
    } else if (mode == 1) {
        console_fill(left, top, right, row - 1, attribute);
        console_fill(left, row, column, row, attribute);
    }
}

void erase_line(int mode) {
    int left, top, right, bottom;
    console_window_bounds(&left, &top, &right, &bottom);
    int column = console_cursor_column(), row = console_cursor_row();
    if (mode == 0)
        console_fill(column, row, right, row, ansi_attribute());
    else if (mode == 1)
        console_fill(left, row, column, row, ansi_attribute());
    else if (mode == 2)
        console_fill(left, row, right, row, ansi_attribute());
}

void execute(uint8_t final) {
    if (ansi.private_mark) return;
    int left, top, right, bottom;
    console_window_bounds(&left, &top, &right, &bottom);
    switch (final) {
    case 'm': select_graphic_rendition(); break;
    case 'A': move_relative(0, -count_parameter()); break;
    case 'B': move_relative(0, count_parameter()); break;
    case 'C': move_relative(count_parameter(), 0); break;
    case 'D': move_relative(-count_parameter(), 0); break;
    case 'H':
    case 'f': {
        int row = parameter(0, 1), column = parameter(1, 1);
        move_absolute(column < 1 ? 1 : column, row < 1 ? 1 : row);
        break;
    }
    case 's':
        ansi.saved = true;
        ansi.saved_column = console_cursor_column() - left + 1;
        ansi.saved_row = console_cursor_row() - top + 1;
        break;
    case 'u':
        if (ansi.saved) move_absolute(ansi.saved_column, ansi.saved_row);
        break;
    case 'J': erase_display(parameter(0, 0)); break;
    case 'K': erase_line(parameter(0, 0)); break;
    default: break; // not ours: dropped whole
    }
}

void begin_control() {
    ansi.state = AnsiState::CONTROL;
    ansi.count = 0;
    ansi.private_mark = false;
    ansi.overflow = false;
}

void control_byte(uint8_t ch) {
    if (ch >= '0' && ch <= '9') {
        if (ansi.count == 0) {
            ansi.count = 1;
            ansi.parameters[0] = -1;
        }
        if (ansi.overflow) return;
        int& p = ansi.parameters[ansi.count - 1];
        p = (p < 0 ? 0 : p) * 10 + (ch - '0');
        if (p > MAX_PARAMETER_VALUE) p = MAX_PARAMETER_VALUE;
        return;
    }
    if (ch == ';') {
        if (ansi.count == 0) {
            ansi.count = 1;
            ansi.parameters[0] = -1;
        }
        if (ansi.count == MAX_PARAMETERS) {
            ansi.overflow = true; // the rest of a very long list is ignored
            return;
        }
        ansi.parameters[ansi.count++] = -1;
        return;
    }
    if (ch >= 0x3C && ch <= 0x3F) { // < = > ?
        ansi.private_mark = true;
        return;
    }
    if (ch >= 0x20 && ch <= 0x2F) return; // intermediate bytes: kept out of the parameters
    if (ch >= 0x40 && ch <= 0x7E) {
        ansi.state = AnsiState::TEXT;
        execute(ch);
        return;
    }
    // A control character or a byte no sequence may hold: the sequence is abandoned and the
    // byte is shown or acts, so a broken sequence cannot swallow the text after it.
    ansi.state = AnsiState::TEXT;
    ansi_putc(ch);
}

} // namespace

void ansi_reset() {
    ansi = Ansi{};
    ansi.state = AnsiState::TEXT;
    reset_rendition();
    ansi.attribute = compose_attribute();
}

uint8_t ansi_attribute() {
    return ansi.attribute;
}

void ansi_putc(uint8_t ch) {
    switch (ansi.state) {
    case AnsiState::TEXT:
        if (ch == 0x1B)
            ansi.state = AnsiState::ESCAPE;
        else
            console_teletype(ch, ansi_attribute());
        break;
    case AnsiState::ESCAPE:
        if (ch == '[') {
            begin_control();
        } else if (ch == 0x1B) {
            // ESC ESC: the first is dropped, the second may start a sequence
        } else {
            // A two-byte escape the driver does not know: dropped whole.  Control characters
            // still act.
            ansi.state = AnsiState::TEXT;
            if (ch < 0x20) console_teletype(ch, ansi_attribute());
        }
        break;
    case AnsiState::CONTROL: control_byte(ch); break;
    }
}
