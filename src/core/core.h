// core.h - what every layer of wuf stands on: the run's settings and parameters with their one
// set of defaults, the CustomBlock, the check sequences, the clock and the waits, the keyboard
// reads, the numbered errors and the sign-on.
//
// Principles of operation
//   All settings are plain globals read directly by the layers above.  Their load-time values
//   are written once, in the table of src/core/settings.cpp; core_reset() puts every one back
//   from the same table.  The frame sets them from the CustomBlock, the environment, JEXOPT and
//   the command line (in that order of precedence, lowest first).
//
//   Time is measured from the DOS clock in hundredths of a second since the start of the run;
//   every wait gives its time slice away in yield_time_slice() and ends early on a waiting key.
//
//   fatal_error() prints a numbered message and counts the failure; ending the run is not the
//   business of this layer: it calls the hook the frame installs (fatal_error_hook), which
//   cancels the remote and finishes the run.  Without a hook the process ends with parameter Q.
//
// Public face
//   settings:   the run settings, option letters, run outcome, environment state, parameters,
//               general_table, zmodem_table, escape_set, escape_table, custom_block
//   errors:     ErrorNumber, error_messages, fatal_error, fatal_error_hook, sign_on
//   keyboard:   key_read, key_poll, key_drain
//   disk:       disk_free_bytes, set_file_time
//   checks:     crc16_update, crc32_block, crc32_table
//   clock:      ClockReading, read_clock, reading_seconds, clock_seconds, elapsed_hundredths,
//               seconds_since_start, wait_tenths, wait_seconds
//   console:    console_putc, show_char_visible
//   tests:      core_reset
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Run settings set by the command words and option letters.  16-bit signed unless noted; all
// start at 0 unless noted.

extern char command_line_copy[133]; // every word after the program name, each plus one space
extern const char* current_word;    // the word being interpreted; "NULL" before the first

extern int16_t use_zmodem;       // 1 for a ZMODEM command; the z word; -1 talk-mode download
extern int16_t ymodem_batch;     // 0 XMODEM, 1 YMODEM batch (also rz), -2 ZMODEM send
extern int16_t use_crc16;        // XMODEM/YMODEM blocks with CRC-16
extern int16_t streaming_mode;   // 1 YMODEM-g, -1 Surge, 0 normal
extern int16_t block_length;     // 128 (set at start-up) or 1024
extern int16_t talk_char_mask;   // 127 (set at start-up), 255 with -8g
extern int16_t talk_8bit;        // -8g
extern int16_t ignore_carrier;   // carrier loss is not watched (d word, DCD handshake)
extern int16_t drop_dtr_on_loss; // D word: drop DTR and RTS at the end after a lost carrier
extern int16_t keep_fifo;        // F word: leave the UART FIFO as it is when the port closes
extern int16_t restricted_mode;  // re word
extern int32_t estimate_length;  // e word: length assumed for a file of unknown length
extern int16_t zone_minutes;     // minutes added to sent / subtracted from received file times
extern int32_t expected_length;  // 2,000,000,000 = unknown; reset at every word

// Option letters (parse_options).
extern int16_t file_management;          // + 3, N 1, Y 4, n 5, p 7, y 4; -rr ORs in 2
extern int16_t escape_8bit;              // E
extern int16_t slow_send;                // F
extern int16_t ymodem_file_type;         // I 3, i 2
extern int16_t no_hyperlane;             // M
extern int16_t request_packed;           // P
extern int16_t talk_exit_after_download; // T
extern int16_t rx_window;                // W[N]: 256 + N/256, 272 without digits
extern int16_t skip_if_absent;           // Y
extern int16_t transport_option;         // Z: 3
extern int16_t conversion_option;        // a 2, b 1, r 3
extern int16_t ascii_mode;               // a
extern int16_t escape_controls;          // e
extern int16_t path_levels;              // f, counted
extern int16_t request_hyperlane;        // m
extern int16_t quick_list;               // q
extern int16_t forgive_errors;           // s, counted
extern int16_t talk_after;               // t
extern int16_t delete_after_send;        // u

// ---------------------------------------------------------------------------------------------
// Run outcome

extern int16_t error_count;        // failures in this run
extern int16_t files_logged;       // transfer-log entries with a transfer status
extern int16_t carrier_lost;       // the loss of carrier has been reported
extern int16_t session_active;     // a valid ZMODEM header came from the remote
extern uint8_t abort_flag;         // 128 break handler, 1 key 128, 24 remote CAN CAN
extern int16_t skip_file;          // Alt-F (and Alt-B)
extern int16_t skip_batch;         // Alt-B, MAXBYTES reached
extern int16_t keys_not_forwarded; // typed keys are not sent to the remote
extern int16_t overrun_count;      // receive overruns reported by the serial driver

// Set while a send or receive command runs: a numbered error then cancels the remote first.
extern int16_t transfer_in_progress;

// ---------------------------------------------------------------------------------------------
// Environment settings and start-up state

extern const char* log_path;     // JEXLOG, "" = no log
extern int32_t byte_limit;       // MAXBYTES, 0 = no limit
extern const char* download_dir; // "" (current directory), CustomBlock directory, or DIRRX
extern int16_t disk_pause;       // 1; 0 on machine 0xFD; negative: RTS dropped around writes
extern char handshake_word[6];   // "Off" until a handshake word is applied (at most 5 chars)
extern uint16_t machine_type;    // BIOS model byte, high byte 0
extern uint8_t desqview_present; // the multitasker answered at start-up

// The DOS clock as one reading (time and date).
struct ClockReading {
    uint8_t hour, minute, second, hundredths;
    uint8_t day, month; // 1-based
    int16_t year;       // year minus 1900
    uint8_t weekday;    // 0 = Sunday
};

extern int32_t start_seconds;   // clock_seconds() at start-up
extern ClockReading start_time; // the reading taken at start-up

// ---------------------------------------------------------------------------------------------
// Parameters: 16-bit signed globals, reached by letter through the two tables.

// General table: B D G O P Q R S V W Y a d v z
extern int16_t param_B;         // B 1024: stream buffer size of transfer files
extern int16_t clock_base;      // D 5760: UART divisor base
extern int16_t fifo_burst;      // G 16383: burst pattern with a working FIFO
extern int16_t param_O;         // O 0: acknowledgement placement in Surge receive
extern int16_t fifo_mode;       // P 0: <0 never use the FIFO, 0 probe
extern int16_t param_Q;         // Q 1: exit code of a failed run
extern int16_t param_R;         // R 0: delete failed received files (also ZMODEM r)
extern int16_t flow_timeout;    // S 15: seconds a held output waits (also ZMODEM s)
extern int16_t param_V;         // V 0: direct video
extern int16_t param_W;         // W 0: wait for a key after a failed run
extern int16_t fifo_control;    // Y 0x41: FIFO control byte of the probe
extern int16_t quick_poll_base; // a: machine-type preset
extern int16_t param_d;         // d 1: received files take the header's time
extern int16_t param_v;         // v 0: verbosity
extern int16_t param_z;         // z 0 or ZONE: default zone_minutes

// ZMODEM table: b B e f F l L n p P r R s t T w W
extern int16_t zparam_b;     // b 0: break on restart after an error
extern int16_t break_tenths; // B 2: break length in tenths
extern int16_t zparam_e;     // e 0: escape all control characters
extern int16_t zparam_f;     // f 0: listed, no effect
extern int16_t zparam_F;     // F 1: reply look-up limit in slow mode, tenths
extern int16_t zparam_l;     // l 0: receive buffer length announced / sender limit
extern int16_t zparam_L;     // L 0: subpacket length for sending
extern int16_t zparam_n;     // n 0: NULs before each ZDATA header
extern int16_t zparam_p;     // p 100: per-byte limit in tenths; half ends a purge
extern int16_t zparam_P;     // P 2: sender's reaction to CR/LF from the receiver
extern int16_t zparam_R;     // R 0: upper limit of the crash-recovery compare
extern int16_t zparam_t;     // t 100: first-character limit in tenths
extern int16_t zparam_T;     // T 600: answer limit in tenths
extern int16_t tx_window;    // w 0: ZMODEM send window in bytes (also -w)
extern int16_t zparam_W;     // W 1400: garbage allowance of the header reader

struct ParamEntry {
    char letter;       // 0 ends the table
    int16_t* variable; // the global that holds the value
};
extern const ParamEntry general_table[16]; // 15 entries + end
extern const ParamEntry zmodem_table[18];  // 17 entries + end

// The -Q escape set: control character c is bit (c & 7) of byte ((c & 31) / 8).
extern uint8_t escape_set[4];

// Control characters the ZMODEM sender must always escape; nonzero entry i marks character i
// (and i + 0x80).  Kept here until the ZMODEM escaping layer takes it over.
extern uint8_t escape_table[32];

// ---------------------------------------------------------------------------------------------
// CustomBlock: 313 bytes in wuf's initialised data directly behind the notice text and 0x1A,
// found and patched in a copy of the program file by wufset.  Little-endian, no padding.

struct __attribute__((packed)) CustomBlock {
    uint16_t block_version;      // 3
    uint16_t block_check;        // two's complement of block_version (0xFFFD)
    uint8_t reserved[253];       // never read or written by wufset
    char default_port[8];        // port text for open_port_text, NUL-terminated; "" = none
    char download_directory[32]; // forward slashes, NUL-terminated; "" = none
    uint8_t colours[16];         // status-screen attributes in slot order
};
static_assert(sizeof(CustomBlock) == 313, "the CustomBlock is 313 bytes");

// The block inside the program's kept data.  The notice text in front of it exists only there,
// so that the marker search of wufset finds exactly one place in the program file.
extern CustomBlock& custom_block;

// ---------------------------------------------------------------------------------------------
// Errors

// The numbered errors (the number is shown: "WUF Error n"), with their texts in error_messages.
enum ErrorNumber : int {
    ERROR_BAD_COMMAND = 0,       // "Bad Command"
    ERROR_BAD_SPEED = 1,         // "Bad Speed"
    ERROR_TOO_FEW_ARGUMENTS = 3, // "Too Few Arguments"
    ERROR_BAD_PORT = 4,          // "Bad port"
    ERROR_BAD_ARGUMENT = 5,      // "Bad Argument"
    ERROR_TOO_LONG = 6,          // "String '%.50s' too long (>=%d)"
    ERROR_RESTRICTED = 13,       // "Restricted"
    ERROR_BAD_OPTION = 15,       // "Bad Option: %c"
    ERROR_RESTRICTED_PATH = 18,  // "Restricted Path: %s"
    ERROR_NULL_PATHNAME = 19,    // "Null Pathname"
    ERROR_NUKE = 20,             // "NUKE (Abort)"
    ERROR_BAD_PARAMETER = 22,    // "Bad Parameter: %s p%s"
    ERROR_DISK_FULL = 30,        // "DISK FULL"
};

extern const char* const error_messages[32]; // printf formats by ErrorNumber; "" where none

// Prints the sign-on, "WUF Error n", the message (filled from the variadic arguments) and the
// current word, counts the failure in error_count, then calls fatal_error_hook (which must not
// return).  Without a hook the process ends with parameter Q as its exit code.
[[noreturn]] void fatal_error(int number, ...);

// Installed by the frame: cancels the remote, waits, and finishes the run.
using FatalErrorHook = void (*)();
extern FatalErrorHook fatal_error_hook;

// Prints the two sign-on lines (also the head of every error report).
void sign_on();

// ---------------------------------------------------------------------------------------------
// Keyboard, disk, check sequences, clock, console

// Key codes: the BIOS character code when not 0, else 256 + scan code.
int key_read();   // waits for a key and removes it
int key_poll();   // the waiting key, left in the buffer, or 0
void key_drain(); // removes every waiting key

int32_t disk_free_bytes(); // free bytes of the current drive
// Sets a file's DOS date and time (0, 0 = null date).  0, or the DOS error code.
int set_file_time(const char* path, uint16_t date, uint16_t time);

// CRC-16/XMODEM in its shifting form: feed the data, then two zero bytes, to get the check.
uint16_t crc16_update(uint8_t data, uint16_t crc);
// Table-driven CRC-32 (IEEE 802.3) without pre- or post-inversion.
uint32_t crc32_block(const uint8_t* buffer, size_t length, uint32_t crc);
extern const uint32_t crc32_table[256];

void read_clock(ClockReading* reading);
int32_t reading_seconds(const ClockReading* reading); // seconds since 1970 of a reading
int32_t clock_seconds();          // seconds since 1970-01-01 00:00 local, from now
int32_t elapsed_hundredths();     // since start_seconds, with the current hundredths
int16_t seconds_since_start();    // time of day only, one midnight handled
void wait_tenths(int16_t tenths); // or until a key waits (the key stays)
void wait_seconds(int16_t seconds);

void console_putc(uint8_t ch);      // DOS direct console output
void show_char_visible(uint8_t ch); // ~ for bit 7, ^ for controls, 126 and 127

// ---------------------------------------------------------------------------------------------
// Tests

// Puts every global of this layer back to its load-time value and removes fatal_error_hook.
void core_reset();
