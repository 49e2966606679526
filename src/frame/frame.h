// frame.h - wuf's program frame: entry, command line, parameters, run settings from the
// environment, the end of the run and its exit code.  The top layer: it may call everything
// below it (core, display, serial, files, protocols) and nothing calls it.
//
// Principles of operation
//   wuf runs once per transfer.  wuf_entry() prepares the screen, prints the sign-on, reads the
//   environment and the CustomBlock defaults, installs the end-of-run hook of fatal_error, and
//   then interprets the command words from left to right: port words open the serial port, p
//   words set one of the 16-bit parameters, option letters change run settings, and a send or
//   receive command hands the rest of the words to its driver.  Every run, successful or not,
//   ends in finish_run(), which closes what is open, gives the port and the break vectors back,
//   prints the finishing line and exits with the code the calling BBS acts on: 0 when at least
//   one file was logged and nothing failed, parameter Q otherwise, 255 after the usage text.
//   Conditions that make further work pointless go through fatal_error() (src/core), which
//   prints a numbered message and then, through the hook installed here, cancels the remote and
//   finishes the run.
//
//   The settings themselves are core globals (core/core.h).  The parameters are reached by
//   letter through the two tables there, so that "pQ5" and the listing reach the same globals.
//
// Public face
//   entry:      wuf_entry, show_usage, parse_options, take_option_words, send_command,
//               receive_command
//   end:        finish_run, transfer_done_beep
//   settings:   read_settings, ensure_port, show_start_status, fill_status_lines
//   parameters: set_parameter, mark_escape_set, apply_escape_set
//   support:    install_break_handlers, restore_break_handlers, break_handler
//   tests:      frame_reset, frame_exit_hook
#pragma once

#include "core/core.h"

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Parameters

// Sets or lists one parameter; text is what follows the p of the word.  Empty text prints the
// table of the current mode (ZMODEM after the z word).  Errors: 0 when the letter is not
// followed by a digit or '-', 22 for an unknown letter.  Stores the low 16 bits of the number.
void set_parameter(const char* text);

// Marks (c & 31) in escape_set for every character of text.  Returns 1, or 0 for null.
int mark_escape_set(const char* text);

// Marks in escape_table every control character whose bit is set in the 4-byte map.
void apply_escape_set(const uint8_t* map);

// ---------------------------------------------------------------------------------------------
// Entry and command line

// The program: start-up, word loop, finish_run.  words[0] is the program name.  Never returns.
[[noreturn]] void wuf_entry(int count, char** words);

// Types the usage text with its pause and exits with 255.
[[noreturn]] void show_usage();

// Applies the option letters of text (JEXOPT, the rest of a command word, an option word).
// Error 15 for an unknown letter, 5 for -z without digits.  A null text does nothing.
void parse_options(const char* text);

// While *count > 0 and **words begins with '-', consumes it (advances *words, lowers *count) and
// applies it with parse_options.
void take_option_words(int* count, char*** words);

// What the command drivers return (the caller ignores it: the outcome of the run is in
// error_count and files_logged).
enum CommandResult : int {
    COMMAND_DONE = 0,
    COMMAND_FAILED = -1,
};

// The command drivers, called with the words after the command and its options.
CommandResult send_command(int count, char** words);
CommandResult receive_command(int count, char** words);

// ---------------------------------------------------------------------------------------------
// The end of a run

// Closes open transfer files, handles a lost carrier, computes and prints the exit code,
// restores the port and break vectors, and exits.
[[noreturn]] void finish_run();

// Nine BELs when parameter v > 0.
void transfer_done_beep();

// ---------------------------------------------------------------------------------------------
// Settings from the environment

// Start-up: clock, disk_pause, the 'a' preset by machine type, handshake "Off", JEXLOG, ZONE,
// MAXBYTES, DIRRX / CustomBlock directory.
void read_settings();

// Selects the default port (JEXPORT, CustomBlock port, COM1) if none is selected yet.
void ensure_port();

// Prints the start status (and applies JEXOPT) once per run; later calls do nothing.
void show_start_status();

// The two start status lines of the full-screen display (port, speed, carrier watch, handshake;
// the command line and JEXOPT) into transfer_status.status_lines, for show_status to draw.
void fill_status_lines();

// ---------------------------------------------------------------------------------------------
// Support routines

// Saves vectors 0x1B and 0x23 and points both at break_handler; reads machine_type and the
// multitasker flag.  restore_break_handlers puts the saved vectors back.
void install_break_handlers();
void restore_break_handlers();
void break_handler(); // abort_flag = 128, output hold released

// ---------------------------------------------------------------------------------------------
// Tests

// Puts every frame global back to its load-time value (with core_reset for the settings) and
// installs the frame's end-of-run hook for fatal_error.
void frame_reset();

// When set, platform_exit is not called at the end of a run: the hook gets the exit code and
// must not return (a test longjmps out of it).
using FrameExitHook = void (*)(int code);
extern FrameExitHook frame_exit_hook;
