// platform.h - the virtual PC that wuf, wufset and screenad run on.
//
// Principles of operation
//   Everything above this layer is written as if it ran on a PC under DOS: it programs UART
//   registers through port_in/port_out, hooks interrupt vectors, masks IRQs at port 0x21, reads
//   BIOS key codes and draws on an 80x25 text screen of CP437 cells.  This layer supplies that
//   machine on Linux:
//     - an I/O bus with a master 8259 at 0x20/0x21 and one 16550A model per wired host line;
//       unanswered addresses read 0xFF like an empty ISA slot;
//     - a vector table and an interrupt flag; hardware interrupts run synchronously on the main
//       thread at delivery points (interrupts_on, yield_time_slice and every call that lets time
//       pass: clock reads, key polls, console flushes), never from a signal handler;
//     - the host lines behind the UARTs (terminal devices, stdio, fd:, tcp:, telnet:), paced so a
//       UART takes at most one receive FIFO per delivery point and applies back-pressure on
//       transmit;
//     - the DOS clock (real or virtual), the BIOS keyboard, the text console with its mirror on
//       /dev/tty, DOS-style standard output, and the DOS file services the programs use.
//
// Public face (grouped as below):
//   machine:   platform_init, platform_exit, platform_reset, bios_model_byte, multitasker_present
//   ports:     port_in, port_out, port_in_received, port_out_string
//   interrupts: set_vector, get_vector, interrupts_off, interrupts_on, interrupts_enabled,
//              deliver_interrupts, yield_time_slice, yield_time_slice_for
//   lines:     platform_wire_line, platform_uart_crystal, platform_line_error,
//              platform_expect_input,
//              platform_set_modem_lines,
//              platform_inject_line_error
//   clock:     dos_read_clock, platform_use_virtual_clock, platform_advance_clock,
//              platform_set_yield_hook
//   keyboard:  bios_key_read, bios_key_peek, keyboard_inject, keyboard_feed_bytes,
//              keyboard_present
//   console:   con_window, con_clear, con_goto, con_where_x, con_where_y, con_set_attr,
//              con_get_attr, con_putc, con_puts, con_printf, con_set_direct_video, con_cell,
//              con_flush, con_terminal_present, dos_direct_console_out, con_report_line,
//              con_fit_terminal, con_line_terminal_notice
//   stdout:    std_write, std_printf, std_vprintf, std_reopen_console, std_flush, std_failed
//   dos:       dos_map_path, dos_fopen, dos_fopen_beneath, dos_remove, dos_find_first,
//   dos_find_next,
//              dos_get_file_time, dos_set_file_time, dos_disk_free, dos_device_info,
//              dos_getenv, dos_version_major
//   program file: WUF_KEEP_DATA
//
// No function here throws.  Failures are negative results (or nullptr) as documented.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------------------------
// Machine

enum PlatformProgram : uint8_t {
    PROGRAM_WUF = 0,      // break keys go to installed vectors; no terminal -> keys read as Enter
    PROGRAM_WUFSET = 1,   // no terminal -> keys come from standard input, EOF exits with 1
    PROGRAM_SCREENAD = 2, // standard output only
};

// Sets up the machine for one program: terminal raw mode (when /dev/tty is there), signal
// handlers, the console mirror, and the exit path that restores the terminal.  Call once first.
void platform_init(PlatformProgram program);

// Flushes the console, restores the terminal and ends the process with code & 255.
[[noreturn]] void platform_exit(int code);

// Tests: puts every device, the vector table, the clock, keyboard queue, console and standard
// output routing back to their power-on state.  Closes wired lines.  No terminal is touched.
void platform_reset();

uint8_t bios_model_byte();  // 0xFC (PC/AT)
bool multitasker_present(); // true: yield_time_slice really gives the time away

// ---------------------------------------------------------------------------------------------
// I/O ports (8-bit).  UARTs appear at the addresses that are wired (section "lines"); the 8259
// at 0x20 (command: 0x20 = non-specific EOI) and 0x21 (mask register).  Anything else reads 0xFF.

uint8_t port_in(uint16_t port);
void port_out(uint16_t port, uint8_t value);

// The receive loop of a UART interrupt routine in one call: for the UART whose base address is
// base, while its IIR would name received data or a character time-out, reads RBR into bytes,
// at most max times.  Every byte and every register ends up as that loop of IIR and RBR reads
// would leave them; the IIR read that finds another source (or none) is left to the caller.
// Returns the count: 0 when IIR names another source or no UART has its base there.
size_t port_in_received(uint16_t base, uint8_t* bytes, size_t max);

// count writes of port, one byte each in order, as a string output ("rep outsb") makes them.
void port_out_string(uint16_t port, const uint8_t* bytes, size_t count);

// ---------------------------------------------------------------------------------------------
// Interrupts

using InterruptHandler = void (*)();

void set_vector(uint8_t vector, InterruptHandler handler); // nullptr removes it
InterruptHandler get_vector(uint8_t vector);               // nullptr when none installed

void interrupts_off();
void interrupts_on(); // also a delivery point
bool interrupts_enabled();

// A delivery point without letting time pass: moves host bytes into the UART FIFOs (one FIFO
// per UART), writes pending transmit bytes to the host, and runs the handler of any pending,
// unmasked, not-in-service IRQ while the interrupt flag is on.  Breaks (Ctrl-C, SIGINT, SIGTERM,
// SIGHUP) are delivered here to vectors 0x1B/0x23 when installed.
void deliver_interrupts();

// Gives the rest of the time slice to the host: blocks in poll() on every wired line and the
// keyboard until input arrives, output can drain, a break (Ctrl-C, SIGINT, SIGTERM, SIGHUP)
// comes, or the clock's next tick (18.2 a second: the next change of the time of day a program
// can see); then delivers.  Under the virtual clock it advances the clock by one hundredth
// instead of blocking.
void yield_time_slice();

// The same for a caller that knows its deadline: the sleep may last until the clock shows
// `hundredths` more than it does now (0 counts as 1), unless something comes first.  A caller
// that has just read the clock passes what is left of its limit, so an idle wait costs one
// wake-up instead of one per tick.  The virtual clock still moves one hundredth per call.
void yield_time_slice_for(uint32_t hundredths);

// ---------------------------------------------------------------------------------------------
// Host lines behind the UARTs.
//
// A UART exists at an address when a line is wired there: WUFCOM1..4 (0x3F8/IRQ4, 0x2F8/IRQ3,
// 0x3E8/IRQ4, 0x2E8/IRQ3; defaults /dev/ttyS0..3) or WUFUART_<hex address>.  The line text is a
// terminal device path, "stdio", "fd:N", "fd:IN,OUT", "tcp:HOST:PORT" or "telnet:HOST:PORT",
// optionally followed by ",local" (DCD on whatever the device says), ",irq=N" and ",clock=C"
// (the UART's crystal: 8x is eight times the PC's, or a number of Hz).  The
// environment is read when the address is first touched; a line that cannot be opened is reported
// once on standard error and the address stays unanswered.  End of file, hang-up or a reset on a
// line drops DCD.

// Tests and tools: wires (or rewires) a line at a UART address without the environment.
// irq is the 8259 input (0..7), unless the text says ",irq=N"; a value above 7 means "the lowest
// IRQ whose vector is hooked and unmasked when the UART interrupts".  Rewiring an address closes
// the line that was there.  Returns 0, or -1 when the line cannot be opened.
int platform_wire_line(uint16_t base, uint8_t irq, const char* line_text);

// The crystal of the UART at base in Hz: its speed is crystal / 16 / divisor.  The PC's
// 1,843,200 Hz unless the line says ",clock=" or is a terminal found running faster than that
// crystal can make (then speed x 16).  A serial driver's divisor base follows from it.
uint32_t platform_uart_crystal(uint16_t base);

// Why the last wiring at base failed ("" when it did not).
const char* platform_line_error(uint16_t base);

// A driver about to take `bytes` more from the UART at base, none of which it acts on before
// the last, says so before it yields.  For that one yield, on a line that brings its bytes no
// faster than a serial line at the UART's speed, the sleep need not end for each piece that
// comes: it lasts until all of them can have come at that speed (or less: the caller's limit, a
// key, a break, a hang-up).  A line found faster than that is woken for every arrival as usual.
// Returns -1 when nothing is wired at base.
int platform_expect_input(uint16_t base, uint32_t bytes);

// Tests: the far end moves its modem lines.  lines holds the MSR input bits (CTS 0x10, DSR 0x20,
// RI 0x40, DCD 0x80); the UART at base shows them from now on, with delta bits and a modem
// status interrupt, instead of what the host device reports (",local" no longer applies).
// End of file on the line still drops DCD.  Returns -1 when nothing is wired at base.
int platform_set_modem_lines(uint16_t base, uint8_t lines);

// Tests: the UART at base reports line errors now, as if the character just received came with
// them (LSR bits: overrun 0x02, parity 0x04, framing 0x08, break 0x10).  Returns -1 when nothing
// is wired at base.
int platform_inject_line_error(uint16_t base, uint8_t lsr_bits);

// ---------------------------------------------------------------------------------------------
// Clock (DOS functions 0x2C and 0x2A in one call).

struct DosClock {
    uint8_t hour, minute, second, hundredths;
    uint8_t day, month; // 1-based
    uint16_t year;      // full year, e.g. 2026
    uint8_t weekday;    // 0 = Sunday
};

void dos_read_clock(DosClock* out); // a delivery point

// Tests: from now on the clock is virtual, starting at the given local date and time, and moves
// only when the program yields (one 10 ms tick per yield_time_slice) or the test advances it.
void platform_use_virtual_clock(uint16_t year, uint8_t month, uint8_t day, uint8_t hour,
                                uint8_t minute, uint8_t second);
void platform_advance_clock(uint32_t hundredths);

// Tests: called at every yield_time_slice (before the program continues), so a test can play the
// far end of a line, press keys or move modem lines while the program waits.  nullptr removes it.
using YieldHook = void (*)(void* context);
void platform_set_yield_hook(YieldHook hook, void* context);

// ---------------------------------------------------------------------------------------------
// Keyboard (BIOS interrupt 0x16).  A key is the BIOS word: scan code << 8 | character code.
// Extended keys (F1..F10, Alt-letters, arrows, Home/End/PgUp/PgDn) have character code 0.

uint16_t bios_key_read();              // waits (in yield_time_slice); no terminal for wuf: 0x1C0D
bool bios_key_peek(uint16_t* key_out); // true when a key waits; leaves it; a delivery point
bool keyboard_present();               // a terminal (or, for wufset, standard input) gives keys

// Tests: put one BIOS key word, or raw terminal bytes to decode, into the keyboard queue.
void keyboard_inject(uint16_t bios_key);
void keyboard_feed_bytes(const uint8_t* bytes, size_t count);

// Tests and signal path: a Ctrl-Break as the terminal or a signal would raise it.
void platform_raise_break();

// ---------------------------------------------------------------------------------------------
// Text console: 80x25 cells of (CP437 character, attribute); positions 1-based within the
// current window.  Mirrored to /dev/tty when there is one.

void con_window(int left, int top, int right, int bottom);
void con_clear();                   // window filled with blanks in the current attribute
void con_goto(int column, int row); // relative to the window
int con_where_x();
int con_where_y();
void con_set_attr(uint8_t attribute);
uint8_t con_get_attr();
void con_putc(uint8_t ch); // BIOS teletype rules for CR, LF, BS, BEL, TAB; wraps and scrolls
void con_puts(const char* text);
void con_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void con_set_direct_video(bool on);

struct ConCell {
    uint8_t ch;
    uint8_t attr;
};
ConCell con_cell(int column, int row); // absolute screen position, 1-based; tests and wufset
uint32_t con_cells_written();          // count of cell writes that changed a cell (tests)

// wuf without WUFWINDOW: the status screen's rows the terminal can show.  25 for a terminal of
// 25 rows or more, one that reports no size, or none at all; 21..24 for a terminal of that many
// rows.  A smaller one (fewer than 21 rows or 80 columns) is not drawn on from then on: that is
// said in one line on standard error, keys are still read, and 25 is returned.
int con_fit_terminal();
// When a serial line is the controlling terminal (a command typed at the very terminal that is
// its line, or a door on the caller's pty), writes text as one line on standard error, even
// where that is the line itself, and returns true; once per run, nothing otherwise.  Meant for
// the moment before the first protocol byte, when a line of text is what the person at that
// terminal needs to read and what a peer passes over as noise.
bool con_line_terminal_notice(const char* text);
void con_flush();            // brings the terminal mirror up to date now; a delivery point
bool con_terminal_present(); // the mirror is shown on /dev/tty
void dos_direct_console_out(uint8_t ch); // DOS function 6 through the ANSI.SYS interpreter
// A message line of the screen (CP437 text) for whoever cannot see the screen: with no terminal
// it is written to standard error as one line of UTF-8; with a terminal it does nothing.
void con_report_line(const char* text);

// ---------------------------------------------------------------------------------------------
// DOS standard output: to the screen when stdout is the terminal, as bytes when it is
// redirected, to the console when the serial line is stdio; to standard error when it is bound
// for a console that nobody sees.

void std_write(const char* bytes, size_t count);
void std_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void std_vprintf(const char* format, va_list args);
void std_reopen_console(); // the CON word: from now on standard output is the console
void std_flush();
// True once a write or flush of redirected standard output has failed (a full disk, a closed
// pipe); it stays true until platform_reset.  screenad stops on it.
bool std_failed();
// A line of what standard output just carried (an error report), for a caller that reads
// standard error: written there when no terminal shows the screen and standard output does not
// already copy itself there; never when standard error is the serial line.
void std_report_line(const char* text);

// ---------------------------------------------------------------------------------------------
// DOS services

// Maps a DOS path (backslashes, optional "X:" drive) to a host path.  WUFDRIVE_X maps drive X;
// an unmapped drive is the current directory.  Returns 0, or -1 when it does not fit.
int dos_map_path(const char* dos_path, char* host_path, size_t host_size);

// fopen on the mapped path; modes as the C library's.  deny_none asks for shared reading.
// Opening for writing creates missing directories of a drive-mapped download prefix.
FILE* dos_fopen(const char* dos_path, const char* mode, bool deny_none = false);
int dos_remove(const char* dos_path); // 0 or -1

// dos_fopen for a file that arrives from the line.  The path up to index `beneath` is the
// user's (mapped and followed as dos_fopen does); from there on every directory must be a real
// one, never a symbolic link (missing ones are created where dos_fopen would create them), and
// the file itself must be a regular file or new, never a link.  Failures set errno: ELOOP for a
// link, EISDIR for a directory, EPERM for a device, a pipe or a ".." component.  `beneath` must
// leave at least the last component of the path.
FILE* dos_fopen_beneath(const char* dos_path, size_t beneath, const char* mode);

enum DosAttribute : uint8_t {
    DOS_ATTR_READONLY = 0x01,
    DOS_ATTR_HIDDEN = 0x02,
    DOS_ATTR_SYSTEM = 0x04,
    DOS_ATTR_DIRECTORY = 0x10,
    DOS_ATTR_ARCHIVE = 0x20,
};

struct DosFindData {
    char name[256]; // name only, as the host spells it
    uint32_t size;  // 32-bit, saturated
    uint16_t date;  // DOS date word
    uint16_t time;  // DOS time word
    uint8_t attribute;
    // private search state
    void* search;
};

// Find first/next with DOS wildcards (* ? and [...] sets, no regard to case, "*.*" matches all).
// attribute_mask: hidden, system and directory entries are returned only when asked for.
// Return 0 on a match, -1 when there is none (the search is then closed).
int dos_find_first(const char* pattern, uint8_t attribute_mask, DosFindData* found);
int dos_find_next(DosFindData* found);
// Ends a search early; harmless on a search that has ended (a plain name ends after its match).
void dos_find_close(DosFindData* found);

int dos_get_file_time(FILE* file, uint16_t* date, uint16_t* time);         // 0 or -1
int dos_set_file_time(const char* dos_path, uint16_t date, uint16_t time); // 0 or a DOS error

// Free space of the current drive as DOS reports it (16-bit fields, saturated).
void dos_disk_free(uint16_t* sectors_per_cluster, uint16_t* bytes_per_sector,
                   uint16_t* free_clusters);

enum : uint16_t { DOS_DEVINFO_DEVICE = 0x80, DOS_DEVINFO_RAW = 0x20 };
uint16_t dos_device_info(FILE* file);
void dos_set_raw(FILE* file);
// IOCTL set: only the raw bit (0x20) of a character device is kept; other bits are ignored.
void dos_set_device_info(FILE* file, uint16_t info);

const char* dos_getenv(const char* name); // nullptr when absent
uint8_t dos_version_major();              // 5

// Packs host time into DOS words and back (local time).  Tests and the file header use them.
void dos_pack_time(int64_t unix_seconds, uint16_t* date, uint16_t* time);
int64_t dos_unpack_time(uint16_t date, uint16_t time);

// ---------------------------------------------------------------------------------------------
// Program file: data that must stay in the initialised data of the executable, unmerged and
// kept by the linker, so a copy of the file can be patched and found by a marker search.
// "used" only stops the compiler from dropping it; "retain" marks the section so that
// -Wl,--gc-sections keeps it too, even where nothing refers to it.
#if defined(__has_attribute) && __has_attribute(retain)
#define WUF_KEEP_DATA __attribute__((used, retain, section(".data.wufkeep"), aligned(1)))
#else
#define WUF_KEEP_DATA __attribute__((used, section(".data.wufkeep"), aligned(1)))
#endif
