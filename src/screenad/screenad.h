// screenad.h - the screen advert program: types one fixed ANSI-coloured CP437 screen to
// standard output and ends.
//
// Principles of operation
//   The screen is one constant byte array (screen_data.h): the screen text, CR LF line ends,
//   closed by Ctrl-Z.  type_advert_screen writes it one byte at a time through DOS standard
//   output and stops when the byte after the next one is the Ctrl-Z, so the last byte of the
//   text (the final LF) and the Ctrl-Z are never written.  On a terminal the bytes go through
//   the console's ANSI interpreter and its mirror; redirected, they go out unchanged.  Every
//   write is checked: a failing output (a full disk, a closed pipe) ends the program with a
//   report on standard error and a nonzero exit code.
//
// Public face: advert_screen (screen_data.h), type_advert_screen, SCREENAD_WRITE_ERROR.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int { SCREENAD_WRITE_ERROR = 1 }; // exit code when standard output fails

// Writes every byte of screen up to, not including, the one directly before the first Ctrl-Z
// (26); a Ctrl-Z at index 1 still lets the first byte out, and an array without a Ctrl-Z is
// written whole.  Never reads past screen_size.
// Returns the number of bytes written, or -1 as soon as standard output reports a failure.
long type_advert_screen(const uint8_t* screen, size_t screen_size);
