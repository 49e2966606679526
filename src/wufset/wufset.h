// wufset.h - the customiser: rewrites the default port, the default download directory and the
// sixteen status-screen colours inside a copy of wuf's program file (or the colours in the first
// line of a script file), with the status screen of wuf as a live preview.  A top layer beside
// the frame: it uses the display, the core and the platform, and nothing uses it.
//
// Principles of operation
//   The program form finds the CustomBlock by the notice in front of it (src/core), checks its
//   version and check word, and remembers where its three fields lie.  Nothing is written until
//   the user saves; a save writes those 56 bytes in place (the file never changes length and no
//   other byte is touched), reads them back and compares.  A save that cannot be written or
//   read back puts back the bytes that were there and ends the run with the write-error report.
//   The script form keeps only the colours, as the "colour line" at the top of a script file.
//
//   Keys come from the virtual PC's keyboard: the terminal, or standard input when there is no
//   terminal.  The end of the keys ends the run with exit code 1 and nothing saved.
//
//   Output: what the start-up, the checks, the saves and the finish report goes to DOS
//   standard output (a script sees it); the menus, the chart, the chooser and the line editor
//   draw on the console screen.
//
// Public face
//   run:        wufset_main, wufset_exit, wufset_exit_hook
//   state:      WufsetState wufset_state, WufsetForm, OpenResult, SaveResult
//   file:       find_marker, open_program_form, open_script_form, save_program_form,
//               save_script_form, finish_customising, uses_script_form
//   colours:    read_colour_list, write_colour_list, DEFAULT_COLOUR_LIST, COLOUR_LABELS
//   screens:    main_menu, colour_chart, colour_chooser, directory_entry, port_entry,
//               set_sample_values, draw_preview
//   editing:    edit_line, caret_print, put_text, next_key
//   tests:      wufset_reset
#pragma once

#include "core/core.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------------------------
// Run state

enum WufsetForm : uint8_t {
    FORM_PROGRAM = 0, // the CustomBlock of a wuf program file
    FORM_SCRIPT = 1,  // the colour line of a script file
};

enum OpenResult : uint8_t {
    OPEN_OK = 0,
    OPEN_CANNOT_OPEN,    // missing, read-only, a directory, or cannot be created
    OPEN_NOT_WUF,        // no marker, a damaged check word, or the file ends inside the block
    OPEN_OTHER_VERSION,  // a sound block of another version
    OPEN_NO_COLOUR_LINE, // a script whose first line holds no colour list
};

enum SaveResult : uint8_t {
    SAVE_OK = 0,
    SAVE_FAILED, // not written, or not read back as written; the old bytes were put back
};

// Offsets of the fields inside the block, and their sizes.
enum : uint16_t {
    BLOCK_PORT_OFFSET = 257,
    BLOCK_FIELDS_SIZE = 8 + 32 + 16, // port, directory, colours: contiguous, written as one
    PORT_TEXT_MAX = 7,
    DIRECTORY_TEXT_MAX = 30,
    FILE_NAME_MAX = 132,
    SCRIPT_LINE_MAX = 79,
};

struct WufsetState {
    char file_name[FILE_NAME_MAX + 1] = {};
    WufsetForm form = FORM_PROGRAM;
    bool quiet = false;   // -q: the chooser never flashes
    FILE* file = nullptr; // open for update from the check to the finish

    // The fields being edited, laid out as in the block so that a save writes them as they
    // stand: bytes behind a text's NUL stay what the file held.
    char port[8] = {};
    char directory[32] = {};
    uint8_t colours[16] = {};
    uint8_t loaded_colours[16] = {}; // the chooser's reset goes back to these

    // Program form: where the three fields lie, and what the file holds there now.
    long port_offset = -1, directory_offset = -1, colour_offset = -1;
    uint8_t on_disk[BLOCK_FIELDS_SIZE] = {};

    bool saved = false;   // something was written this run
    bool unsaved = false; // edits not yet written
};

extern WufsetState wufset_state;

// ---------------------------------------------------------------------------------------------
// Run

// The whole program: arguments ([-q] [file]), the file name prompt, opening and checking, the
// main menu and the finish.  Ends through wufset_exit (0 after the finish, 1 on any refusal or
// failure, a Ctrl-C in the line editor or the end of the keys); never returns.
[[noreturn]] void wufset_main(int argc, char** argv);

// Ends the run: flushes standard output and calls wufset_exit_hook when set (tests), else
// platform_exit.  The open file is left to the process exit: a run that ends early has written
// nothing since its last save.
[[noreturn]] void wufset_exit(int code);
using WufsetExitHook = void (*)(int code); // must not return
extern WufsetExitHook wufset_exit_hook;

// ---------------------------------------------------------------------------------------------
// The file

// ".t" anywhere in the file's own name (after the last '/', '\\' or ':'), without regard to
// case, picks the script form; the directories it is in do not count.
bool uses_script_form(const char* name);

// Reads from the file's position up to and including the marker: a "C", then "opyright", then
// anything up to and including the next "v", then "e", "d" and 0x1A.  A byte that breaks a
// partial match ends that attempt, and the search goes on with the byte after it.  Returns the
// offset just behind the marker (the block's start), or -1 at the end of the file.
long find_marker(FILE* file);

// Program form: opens wufset_state.file_name for update without creating it, finds and checks
// the block, loads its fields and records their offsets.  Prints the report of a refusal
// ("%s is not a valid WUF program." and the others); on a refusal the file is closed again.
OpenResult open_program_form();

// Script form: opens the script, or creates it when it does not exist (default colours);
// reads the colours from its first line.  A script whose first line holds no colour list is
// refused, since saving would replace that line.
OpenResult open_script_form();

// Writes the fields back in place, reads them back and compares; prints "\nSaved to disk.\n".
// On failure the bytes that were there are written back and SAVE_FAILED is returned.
SaveResult save_program_form();

// Replaces the script's first line with the colour line; the rest stays as it was.
SaveResult save_script_form();

// Closes the file; "Be sure to remove any old copies" after a save.  Exit code 0, or 1 with the
// write-error report when the close fails.
[[noreturn]] void finish_customising();

// ---------------------------------------------------------------------------------------------
// Colour lists

// The colours a new script starts with.
extern const char DEFAULT_COLOUR_LIST[];

// The chooser's label for each colour slot.
extern const char* const COLOUR_LABELS[16];

// Up to 16 values from the start of text into colours: before each, blanks, tabs and letters
// are skipped; a character that is then not a digit stops the reading (later slots keep their
// values).  Each value is taken modulo 256; the next one starts after the first comma at or
// after the start of this one, and without a comma this value fills every remaining slot.
// Returns the number of slots set.
int read_colour_list(const char* text, uint8_t colours[16]);

// The script form's colour line: a tab, "wcolors ", the sixteen values each with a comma, "0"
// and a line end.  Returns the length written (the line always fits in `size` >= 80).
int write_colour_list(const uint8_t colours[16], char* line, size_t size);

// ---------------------------------------------------------------------------------------------
// Screens (menus.cpp)

// The main menu loop; returns when the user quits.
void main_menu();
// The chart of all 256 attributes; waits for a key.
void colour_chart();
// The colour chooser with its live preview; returns on Q.
void colour_chooser();
// The directory and port entries of the main menu.
void directory_entry();
void port_entry();

// The preview's fixed transfer: a ZMODEM receive in its data phase, file two of five.  Set when
// the chooser starts; draw_preview sets the two values a full drawing changes.
void set_sample_values();

// Draws the status screen with the edited colours and the sample values, then the chooser's
// texts for `field`.  `full` clears the screen first.
void draw_preview(int field, bool full);

// ---------------------------------------------------------------------------------------------
// Editing (editor.cpp)

// Reads the next key (key_code form: the character, or 256 + scan code).  When no key waits and
// nothing can bring more (the end of standard input, a test's empty queue), the run ends with
// exit code 1 and nothing saved.
int next_key();

// Text on the console in the current attribute, a line feed written as CR LF.
void put_text(const char* text);
void put_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Text in attribute 7; a "^" is not shown and the character after it is shown in attribute 14.
void caret_print(const char* text);

// Edits text (at most 132 characters, starting empty) on the current line of the console;
// returns the key that ended it: Enter (13), line feed (10), or the character that did not fit.
// Ctrl-C prints "\nKeyboard Interrupt!\n" and ends the run with exit code 1.
int edit_line(char* text, size_t size);

// ---------------------------------------------------------------------------------------------
// Tests

// The run state back to its load values (a file left open is closed), no exit hook.
void wufset_reset();
