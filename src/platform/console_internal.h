// console_internal.h - how the files of the console part (console.cpp, ansi.cpp, render.cpp,
// keyboard.cpp, stdout.cpp, init.cpp) reach each other, and the hooks their tests use.  Not for
// use above src/platform/.
//
// The screen (console.cpp) is the one source of truth: an 80x25 array of cells, a window, a
// cursor and the conio attribute.  Writers reach it through con_* (the status display, wufset),
// through the ANSI interpreter (ansi.cpp: direct console output, standard output on the screen)
// or through the teletype primitive below.  The mirror (render.cpp) never looks at writers: it
// compares the screen with what it last put on the terminal and sends only the difference.
#pragma once

#include "platform/platform_internal.h"

#include <cstdint>
#include <string>

enum : int { SCREEN_COLUMNS = 80, SCREEN_ROWS = 25 };

// ---- screen (console.cpp) -------------------------------------------------------------------

// Writes one character by teletype rules within the current window, in the given attribute.
void console_teletype(uint8_t ch, uint8_t attribute);
// Fills a rectangle (absolute, 1-based, inclusive, clipped to the screen) with blanks.
void console_fill(int left, int top, int right, int bottom, uint8_t attribute);
// The current window, absolute and 1-based.
void console_window_bounds(int* left, int* top, int* right, int* bottom);
// The cursor, absolute and 1-based.
int console_cursor_column();
int console_cursor_row();
void console_set_cursor(int column, int row); // absolute; clipped to the window
// The cell array, row-major, SCREEN_ROWS x SCREEN_COLUMNS.
const ConCell* console_cells();
// True once since the last call when something rang the bell.
bool console_take_bell();
bool console_bell_waiting(); // the same without taking it

// ---- ANSI interpreter (ansi.cpp) ------------------------------------------------------------

void ansi_reset();          // attribute 0x07, no sequence in progress, no saved position
void ansi_putc(uint8_t ch); // interprets one byte onto the screen
uint8_t ansi_attribute();   // the interpreter's own attribute (separate from conio's)

// ---- mirror (render.cpp) --------------------------------------------------------------------

// Shows the screen on a terminal descriptor of the given size from now on.  The first refresh
// clears the terminal and draws everything.  The descriptor stays the caller's.
void mirror_attach(int fd, int rows, int columns);
void mirror_detach(); // leaves the terminal with the cursor at the screen's cursor
bool mirror_attached();
void mirror_refresh();       // sends the difference now (nothing when there is none)
void mirror_wait_sent();     // waits (a few seconds at most) until the terminal took it all
void mirror_maybe_refresh(); // the same, at most about 25 times a second
void mirror_resize(int rows, int columns); // the terminal changed size: redraw everything
// Builds the difference into out without sending it (tests and benchmarks).
void mirror_render(std::string& out);
// CP437 character to UTF-8 (1 to 3 bytes, returned as a NUL-terminated string).
const char* cp437_to_utf8(uint8_t ch);
uint32_t cp437_unicode(uint8_t ch);     // the Unicode code point the mirror shows for ch
const char* cp437_to_ascii(uint8_t ch); // the nearest ASCII character, as a string of one
// What the terminal is sent for ch: its UTF-8 form, or its nearest ASCII character after
// console_set_ascii(true) (a locale that is not UTF-8).  Standard error's lines use it too.
const char* cp437_to_terminal(uint8_t ch);
void console_set_ascii(bool on);
void mirror_reset(); // detaches without touching any terminal

// ---- keyboard (keyboard.cpp) ----------------------------------------------------------------

// Where keys come from.  The terminal's descriptor (raw mode is the caller's business), or
// standard input for wufset without a terminal, or nothing.
void keyboard_attach(int fd, bool input_ends_program);
// Decodes bytes as a terminal sends them.  With final set, a sequence cut short at the end is
// taken as the keys it starts with (a lone ESC is Esc) instead of waiting for more.
void keyboard_decode(const uint8_t* bytes, size_t count, bool final);
void keyboard_set_program(PlatformProgram program);
// Async-signal-safe: the signal handlers' entry.  Ctrl-Break for SIGINT, SIGTERM, SIGHUP.
void keyboard_signal_break();
bool keyboard_input_ended(); // standard-input keys: end of input reached
// Nanoseconds until the keyboard needs a delivery point without new input (0: a break waits),
// -1 for never.
int64_t keyboard_wake_ns();

// ---- terminal (init.cpp) --------------------------------------------------------------------

// The screen lines a terminal of rows x columns can show: 25, or 21..24 for a terminal of that
// many rows; 0 when it is too small for the status screen (narrower than 80 or below 21 rows).
// A size of 0 (none reported) counts as 80x25.
enum : int { FIT_MIN_ROWS = 21 };
int console_fit_lines(int rows, int columns);
// The user's locale (LC_ALL, LC_CTYPE, LANG) encodes characters as UTF-8.
bool locale_is_utf8();
void terminal_restore(); // puts back the terminal modes saved by platform_init; idempotent
// True once after the terminal changed size (SIGWINCH), with its new size.
bool terminal_take_resize(int* rows, int* columns);
bool terminal_resize_waiting();   // the same without taking it
void terminal_signals_answered(); // the program took the pending signal breaks

// ---- standard output (stdout.cpp) -----------------------------------------------------------

void stdout_reset();    // routing decided afresh at the next write; no reopen on the console
void stderr_end_line(); // at exit: a line left open on a terminal's standard error is ended
void stderr_is_line();  // standard error is a serial line: nothing is written there any more
// Standard output was closed when the program started: writes to it (as bytes) fail.
void stdout_was_closed();
