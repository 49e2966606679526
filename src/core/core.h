// core.h - what every layer of wuf stands on: the run's settings and parameters with their one
// set of defaults, the CustomBlock, the check sequences, the clock and the waits, the keyboard
// reads, the numbered errors and the sign-on.
//
// Principles of operation
//   All settings are fields of one record, run_settings, read directly by the layers above
//   under their own names (references into the record).  Their load-time values are written
//   once, as the member initialisers of RunSettings; core_reset() assigns a fresh record.  The
//   frame sets them from the CustomBlock, the environment, JEXOPT and the command line (in that
//   order of precedence, lowest first).
//
//   Time is measured from the DOS clock in hundredths of a second since the start of the run;
//   every wait gives its time slice away in yield_time_slice() and ends early on a waiting key.
//
//   fatal_error() prints a numbered message and counts the failure; ending the run is not the
//   business of this layer: it calls the hook the frame installs (fatal_error_hook), which
//   cancels the remote and finishes the run.  Without a hook the process ends with parameter Q.
//
// Public face
//   settings:   RunSettings run_settings: the run settings, option letters, run outcome,
//               environment state, parameters, escapes;
//               general_table, zmodem_table, escape_set, custom_block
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

// The DOS clock as one reading (time and date).
struct ClockReading {
    uint8_t hour, minute, second, hundredths;
    uint8_t day, month; // 1-based
    int16_t year;       // year minus 1900
    uint8_t weekday;    // 0 = Sunday
};

// Whether the command speaks ZMODEM: the z word and the ZMODEM commands set ZMODEM_ON.  Talk
// mode's automatic download sets its own value, which counts as ZMODEM wherever it is tested.
enum ZmodemUse : int16_t { ZMODEM_OFF = 0, ZMODEM_ON = 1, ZMODEM_TALK_DOWNLOAD = -1 };

// Single file or batch.  rz sets BATCH_YMODEM too, so that a ZMODEM receive takes a directory.
enum BatchMode : int16_t { BATCH_XMODEM = 0, BATCH_YMODEM = 1, BATCH_ZMODEM_SEND = -2 };

// The g and o options of an XMODEM/YMODEM command; Surge mode also keeps ZMODEM to CRC-16.
enum StreamingMode : int16_t { STREAM_NORMAL = 0, STREAM_YMODEM_G = 1, STREAM_SURGE = -1 };

// The run's settings, parameters and outcome: one record whose member initialisers are the
// load-time values.  core_reset() assigns a fresh RunSettings.
struct RunSettings {
    // ---------------------------------------------------------------------------------------------
    // Run settings set by the command words and option letters.  16-bit signed unless noted; all
    // start at 0 unless noted.

    char command_line_copy[133] = {};  // every word after the program name, each plus one space
    const char* current_word = "NULL"; // the word being interpreted; "NULL" before the first

    ZmodemUse use_zmodem = ZMODEM_OFF;     // the z word or a ZMODEM command; talk-mode download
    BatchMode ymodem_batch = BATCH_XMODEM; // YMODEM batch also for rz
    int16_t use_crc16 = 0;                 // XMODEM/YMODEM blocks with CRC-16
    StreamingMode streaming_mode = STREAM_NORMAL;
    int16_t block_length = 0;     // 128 (set at start-up) or 1024
    int16_t talk_char_mask = 0;   // 127 (set at start-up), 255 with -8g
    int16_t talk_8bit = 0;        // -8g
    int16_t ignore_carrier = 0;   // carrier loss is not watched (d word, DCD handshake)
    int16_t drop_dtr_on_loss = 0; // D word: drop DTR and RTS at the end after a lost carrier
    int16_t keep_fifo = 0;        // F word: leave the UART FIFO as it is when the port closes
    int16_t restricted_mode = 0;  // re word
    int32_t estimate_length = 0;  // e word: length assumed for a file of unknown length
    int16_t zone_minutes = 0;     // minutes added to sent / subtracted from received file times
    int32_t expected_length = 2000000000; // 2,000,000,000 = unknown; reset at every word

    // Option letters (parse_options).
    int16_t file_management = 0;          // + 3, N 1, Y 4, n 5, p 7, y 4; -rr ORs in 2
    int16_t escape_8bit = 0;              // E
    int16_t slow_send = 0;                // F
    int16_t ymodem_file_type = 0;         // I 3, i 2
    int16_t no_hyperlane = 0;             // M
    int16_t request_packed = 0;           // P
    int16_t talk_exit_after_download = 0; // T
    int16_t rx_window = 0;                // W[N]: 256 + N/256, 272 without digits
    int16_t skip_if_absent = 0;           // Y
    int16_t transport_option = 0;         // Z: 3
    int16_t conversion_option = 0;        // a 2, b 1, r 3
    int16_t ascii_mode = 0;               // a
    int16_t escape_controls = 0;          // e
    int16_t path_levels = 0;              // f, counted
    int16_t request_hyperlane = 0;        // m
    int16_t quick_list = 0;               // q
    int16_t forgive_errors = 0;           // s, counted
    int16_t talk_after = 0;               // t
    int16_t delete_after_send = 0;        // u

    // ---------------------------------------------------------------------------------------------
    // Run outcome

    int16_t error_count = 0;        // failures in this run
    int16_t files_logged = 0;       // transfer-log entries with a transfer status
    int16_t carrier_lost = 0;       // the loss of carrier has been reported
    uint8_t abort_flag = 0;         // 128 break handler, 1 key 128, 24 remote CAN CAN
    int16_t skip_file = 0;          // Alt-F (and Alt-B)
    int16_t skip_batch = 0;         // Alt-B, MAXBYTES reached
    int16_t keys_not_forwarded = 0; // typed keys are not sent to the remote
    int16_t overrun_count = 0;      // receive overruns reported by the serial driver

    // Set while a send or receive command runs: a numbered error then cancels the remote first.
    int16_t transfer_in_progress = 0;

    // ---------------------------------------------------------------------------------------------
    // Environment settings and start-up state

    const char* log_path = "";      // JEXLOG, "" = no log
    int32_t byte_limit = 0;         // MAXBYTES, 0 = no limit
    const char* download_dir = "";  // "" (current directory), CustomBlock directory, or DIRRX
    int16_t disk_pause = 1;         // 1; 0 on machine 0xFD; negative: RTS dropped around writes
    char handshake_word[6] = "Off"; // "Off" until a handshake word is applied (at most 5 chars)
    uint16_t machine_type = 0;      // BIOS model byte, high byte 0
    uint8_t desqview_present = 0;   // the multitasker answered at start-up

    int32_t start_seconds = 0;    // clock_seconds() at start-up
    ClockReading start_time = {}; // the reading taken at start-up

    // ---------------------------------------------------------------------------------------------
    // Parameters: 16-bit signed globals, reached by letter through the two tables.

    // General table: B D G O P Q R S V W Y a d v z
    int16_t param_B = 1024;         // B 1024: stream buffer size of transfer files
    int16_t clock_base = 5760;      // D 5760: UART divisor base
    bool clock_base_given = false;  // a p word set D: the port's crystal no longer decides it
    int16_t fifo_burst = 16383;     // G 16383: burst pattern with a working FIFO
    int16_t param_O = 0;            // O 0: acknowledgement placement in Surge receive
    int16_t fifo_mode = 0;          // P 0: <0 never use the FIFO, 0 probe
    int16_t param_Q = 1;            // Q 1: exit code of a failed run
    int16_t param_R = 0;            // R 0: delete failed received files (also ZMODEM r)
    int16_t flow_timeout = 15;      // S 15: seconds a held output waits (also ZMODEM s)
    int16_t param_V = 0;            // V 0: direct video
    int16_t param_W = 0;            // W 0: wait for a key after a failed run
    int16_t fifo_control = 0x41;    // Y 0x41: FIFO control byte of the probe
    int16_t quick_poll_base = 1936; // a: machine-type preset (replaced at start-up)
    int16_t param_d = 1;            // d 1: received files take the header's time
    int16_t param_v = 0;            // v 0: verbosity
    int16_t param_z = 0;            // z 0 or ZONE: default zone_minutes

    // ZMODEM table: b B e f F l L n p P r R s t T w W
    int16_t zparam_b = 0;     // b 0: break on restart after an error
    int16_t break_tenths = 2; // B 2: break length in tenths
    int16_t zparam_e = 0;     // e 0: escape all control characters
    int16_t zparam_f = 0;     // f 0: listed, no effect
    int16_t zparam_F = 1;     // F 1: reply look-up limit in slow mode, tenths
    int16_t zparam_l = 0;     // l 0: receive buffer length announced / sender limit
    int16_t zparam_L = 0;     // L 0: subpacket length for sending
    int16_t zparam_n = 0;     // n 0: NULs before each ZDATA header
    int16_t zparam_p = 100;   // p 100: per-byte limit in tenths; half ends a purge
    int16_t zparam_P = 2;     // P 2: sender's reaction to CR/LF from the receiver
    int16_t zparam_R = 0;     // R 0: upper limit of the crash-recovery compare
    int16_t zparam_t = 100;   // t 100: first-character limit in tenths
    int16_t zparam_T = 600;   // T 600: answer limit in tenths
    int16_t tx_window = 0;    // w 0: ZMODEM send window in bytes (also -w)
    int16_t zparam_W = 1400;  // W 1400: garbage allowance of the header reader

    // ---------------------------------------------------------------------------------------------
    // Escapes

    // The -Q escape set: control character c is bit (c & 7) of byte ((c & 31) / 8).
    uint8_t escape_set[4] = {};
};

extern RunSettings run_settings;

// Each field under its own name, as every layer uses it: references into run_settings.
extern char (&command_line_copy)[133];
extern const char*& current_word;
extern ZmodemUse& use_zmodem;
extern BatchMode& ymodem_batch;
extern int16_t& use_crc16;
extern StreamingMode& streaming_mode;
extern int16_t& block_length;
extern int16_t& talk_char_mask;
extern int16_t& talk_8bit;
extern int16_t& ignore_carrier;
extern int16_t& drop_dtr_on_loss;
extern int16_t& keep_fifo;
extern int16_t& restricted_mode;
extern int32_t& estimate_length;
extern int16_t& zone_minutes;
extern int32_t& expected_length;
extern int16_t& file_management;
extern int16_t& escape_8bit;
extern int16_t& slow_send;
extern int16_t& ymodem_file_type;
extern int16_t& no_hyperlane;
extern int16_t& request_packed;
extern int16_t& talk_exit_after_download;
extern int16_t& rx_window;
extern int16_t& skip_if_absent;
extern int16_t& transport_option;
extern int16_t& conversion_option;
extern int16_t& ascii_mode;
extern int16_t& escape_controls;
extern int16_t& path_levels;
extern int16_t& request_hyperlane;
extern int16_t& quick_list;
extern int16_t& forgive_errors;
extern int16_t& talk_after;
extern int16_t& delete_after_send;
extern int16_t& error_count;
extern int16_t& files_logged;
extern int16_t& carrier_lost;
extern uint8_t& abort_flag;
extern int16_t& skip_file;
extern int16_t& skip_batch;
extern int16_t& keys_not_forwarded;
extern int16_t& overrun_count;
extern int16_t& transfer_in_progress;
extern const char*& log_path;
extern int32_t& byte_limit;
extern const char*& download_dir;
extern int16_t& disk_pause;
extern char (&handshake_word)[6];
extern uint16_t& machine_type;
extern uint8_t& desqview_present;
extern int32_t& start_seconds;
extern ClockReading& start_time;
extern int16_t& param_B;
extern int16_t& clock_base;
extern bool& clock_base_given;
extern int16_t& fifo_burst;
extern int16_t& param_O;
extern int16_t& fifo_mode;
extern int16_t& param_Q;
extern int16_t& param_R;
extern int16_t& flow_timeout;
extern int16_t& param_V;
extern int16_t& param_W;
extern int16_t& fifo_control;
extern int16_t& quick_poll_base;
extern int16_t& param_d;
extern int16_t& param_v;
// Below this verbosity (pv-1) no progress lines go to standard error while nobody sees the
// screen.
constexpr int16_t PROGRESS_MIN_VERBOSITY = 0;
extern int16_t& param_z;
extern int16_t& zparam_b;
extern int16_t& break_tenths;
extern int16_t& zparam_e;
extern int16_t& zparam_f;
extern int16_t& zparam_F;
extern int16_t& zparam_l;
extern int16_t& zparam_L;
extern int16_t& zparam_n;
extern int16_t& zparam_p;
extern int16_t& zparam_P;
extern int16_t& zparam_R;
extern int16_t& zparam_t;
extern int16_t& zparam_T;
extern int16_t& tx_window;
extern int16_t& zparam_W;
extern uint8_t (&escape_set)[4];

struct ParamEntry {
    char letter;       // 0 ends the table
    int16_t* variable; // the global that holds the value
};
extern const ParamEntry general_table[16]; // 15 entries + end
extern const ParamEntry zmodem_table[18];  // 17 entries + end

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

// What key_read and key_poll return: the BIOS character code when it is not 0, else 256 plus
// the scan code of the key.  KEY_ABORT is the character 128, which the transfers take as the abort
// key.
enum KeyCode : int {
    KEY_ABORT = 128,
    KEY_ALT_P = 256 + 0x19,
    KEY_ALT_F = 256 + 0x21,
    KEY_ALT_H = 256 + 0x23,
    KEY_ALT_X = 256 + 0x2D,
    KEY_ALT_B = 256 + 0x30,
    KEY_ALT_N = 256 + 0x31,
    KEY_F1 = 256 + 0x3B,
    KEY_F3 = 256 + 0x3D,
    KEY_LEFT = 256 + 0x4B,
    KEY_RIGHT = 256 + 0x4D,
    KEY_END = 256 + 0x4F,
    KEY_DELETE = 256 + 0x53,
};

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
