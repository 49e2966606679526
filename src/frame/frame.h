// frame.h - wuf's program frame: entry, command line, settings, parameters, end of run and the
// small machine services every other subsystem is written against.
//
// Principles of operation
//   wuf runs once per transfer.  wuf_entry() prepares the screen, prints the sign-on, reads the
//   environment and the CustomBlock defaults, and then interprets the command words from left to
//   right: port words open the serial port, p words set one of the 16-bit parameters, option
//   letters change run settings, and a send or receive command hands the rest of the words to
//   its driver.  Every run, successful or not, ends in finish_run(), which closes what is open,
//   gives the port and the break vectors back, prints the finishing line and exits with the code
//   the calling BBS acts on: 0 when at least one file was logged and nothing failed, parameter Q
//   otherwise, 255 after the usage text.  Conditions that make further work pointless go through
//   fatal_error(), which prints a numbered message and then finishes the run.
//
//   All settings are plain globals read directly by the other subsystems.  Precedence, lowest
//   first: CustomBlock, environment, JEXOPT, command line.  The parameters live in two tables of
//   (letter, variable) pairs so that "pQ5" and the listing reach the same globals.
//
//   Time is measured from the DOS clock in hundredths of a second since the start of the run;
//   every wait gives its time slice away in yield_time_slice() and ends early on a waiting key.
//
// Public face
//   entry:      wuf_entry, show_usage, parse_options, take_option_words, send_command,
//               receive_command, sign_on
//   errors:     error_messages, fatal_error, finish_run, check_keyboard, check_carrier,
//               report_no_carrier, send_abort_sequence, send_cancel_string, transfer_done_beep
//   settings:   read_settings, ensure_port, show_start_status, show_status_lines, custom_block
//   parameters: general_table, zmodem_table, set_parameter, mark_escape_set, apply_escape_set
//   support:    key_read, key_poll, key_drain, install_break_handlers, restore_break_handlers,
//               break_handler, disk_free_bytes, set_file_time, crc16_update, crc32_block,
//               crc32_table, read_clock, clock_seconds, reading_seconds, elapsed_hundredths,
//               seconds_since_start, wait_tenths, wait_seconds, line_hundredths, purge_input,
//               console_putc,
//               show_char_visible
//   tests:      frame_reset, frame_exit_hook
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

// ZMODEM session strings.  They are kept here until the ZMODEM receiver takes them over: the
// abort sequence must be able to send them from any failure path.
extern char attention[33];           // sender's attention string, NUL-terminated; "" = none
extern const char* cancel_string_at; // the remote's own cancel string inside attention, or null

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

// Sets or lists one parameter; text is what follows the p of the word.  Empty text prints the
// table of the current mode (ZMODEM after the z word).  Errors: 0 when the letter is not
// followed by a digit or '-', 22 for an unknown letter.  Stores the low 16 bits of the number.
void set_parameter(const char* text);

// Marks (c & 31) in escape_set for every character of text.  Returns 1, or 0 for null.
int mark_escape_set(const char* text);

// Marks in escape_table every control character whose bit is set in the 4-byte map.
void apply_escape_set(const uint8_t* map);

// ---------------------------------------------------------------------------------------------
// CustomBlock: 313 bytes in wuf's initialised data directly behind the notice text and 0x1A,
// found and patched in a copy of the program file by wufset.  Little-endian, no padding.

struct __attribute__((packed)) CustomBlock {
    uint16_t block_version;      // 3
    uint16_t block_check;        // two's complement of block_version (0xFFFD)
    uint8_t reserved[253];       // never read or written by wufset
    char default_port[8];        // port text for open_port_spec, NUL-terminated; "" = none
    char download_directory[32]; // forward slashes, NUL-terminated; "" = none
    uint8_t colours[16];         // status-screen attributes in slot order
};
static_assert(sizeof(CustomBlock) == 313, "the CustomBlock is 313 bytes");

// The block inside the program's kept data.  The notice text in front of it exists only there,
// so that the marker search of wufset finds exactly one place in the program file.
extern CustomBlock& custom_block;

// ---------------------------------------------------------------------------------------------
// Entry and command line

// The program: start-up, word loop, finish_run.  words[0] is the program name.  Never returns.
[[noreturn]] void wuf_entry(int count, char** words);

// Prints the two sign-on lines (also the head of every error report).
void sign_on();

// Types the usage text with its pause and exits with 255.
[[noreturn]] void show_usage();

// Applies the option letters of text (JEXOPT, the rest of a command word, an option word).
// Error 15 for an unknown letter, 5 for -z without digits.  A null text does nothing.
void parse_options(const char* text);

// While *count > 0 and **words begins with '-', consumes it (advances *words, lowers *count) and
// applies it with parse_options.
void take_option_words(int* count, char*** words);

// The command drivers, called with the words after the command and its options.  They return 0
// on success and -1 on failure (the caller ignores it: the outcome of the run is in error_count
// and files_logged).
int send_command(int count, char** words);
int receive_command(int count, char** words);

// ---------------------------------------------------------------------------------------------
// Errors and the end of a run

extern const char* const error_messages[32]; // printf formats; "" where a number has none

// Prints the sign-on, "WUF Error n", the message (filled from the variadic arguments), the
// current word, aborts a ZMODEM session, waits 5 s or a key, and finishes the run.
[[noreturn]] void fatal_error(int number, ...);

// Closes open transfer files, handles a lost carrier, computes and prints the exit code,
// restores the port and break vectors, and exits.
[[noreturn]] void finish_run();

// Polled during transfers.  0: no key or an ordinary key (forwarded to the remote unless
// keys_not_forwarded); 1: the key with code 128 (abort_flag = 1); 256 + scan for other extended
// keys.  Alt-B and Alt-F set the skip flags and return 0; Alt-N is fatal error 20.
int check_keyboard();

// 1 (and reported, counted) when carrier is watched and gone; else 0.
int check_carrier();

// "No Carrier Detect on COM%d" through show_error; sets carrier_lost.
void report_no_carrier();

// Sends attention (when there is one), then send_cancel_string.
void send_abort_sequence();

// Sends the remote's cancel string when it gave one, else 8 CAN and 10 BS.
void send_cancel_string();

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

// The start status on the full-screen display, at (column, row) and the row below.
void show_status_lines(int column, int row);

// ---------------------------------------------------------------------------------------------
// Support routines

// Key codes: the BIOS character code when not 0, else 256 + scan code.
int key_read();   // waits for a key and removes it
int key_poll();   // the waiting key, left in the buffer, or 0
void key_drain(); // removes every waiting key

// Saves vectors 0x1B and 0x23 and points both at break_handler; reads machine_type and the
// multitasker flag.  restore_break_handlers puts the saved vectors back.
void install_break_handlers();
void restore_break_handlers();
void break_handler(); // abort_flag = 128, output hold released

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

// Hundredths of a second that `characters` take on the line (ten bits each, rounded up) at the
// slower of the port speed and link_speed, and never below 300 bps.
int32_t line_hundredths(int32_t characters);

// Empties the line after an error: reads until quiet (t tenths; t <= 0 uses -t and leaves the
// display alone).  Two CAN set abort_flag 24; a pending abort_flag is kept.  A line that never
// goes quiet ends the purge at a deadline: the quiet time plus twice the time its 1099 reads
// take on the line; the read under way then still finishes.  Returns the last read result
// (TIMEOUT only when the line went quiet).
int purge_input(int16_t tenths);

void console_putc(uint8_t ch);      // DOS direct console output
void show_char_visible(uint8_t ch); // ~ for bit 7, ^ for controls, 126 and 127

// ---------------------------------------------------------------------------------------------
// Tests

// Puts every frame global back to its load-time value.
void frame_reset();

// When set, platform_exit is not called at the end of a run: the hook gets the exit code and
// must not return (a test longjmps out of it).
using FrameExitHook = void (*)(int code);
extern FrameExitHook frame_exit_hook;
