// files.h - transfer files, the send list and the transfer log.
//
// Principles of operation
//   Every protocol creates, extends, closes and logs its files through this subsystem, so the
//   rules live in one place.  A received name is turned into a local path under the download
//   directory (build_receive_path), checked against the path rules (check_path_rules), refused
//   when it would overwrite a file without permission, and opened with the shared stream buffer
//   (open_file).  Closing measures the throughput, removes or marks (null date) a failed
//   received file, writes one log line and enforces MAXBYTES.  At most one received and one
//   sent file are open at a time; every open first closes a file left open as a failure, so a
//   file never leaks, and finish_run closes whatever is still open.
//
//   Names that come from the remote (file headers) first go through make_safe_remote_name:
//   under a download directory that ends in '/' only the base name is kept; otherwise ".."
//   components are refused with 18 and a leading drive or separator is dropped, so a received
//   file always lands under the receive directory.  Restricted mode refuses a name whose
//   whole form breaks its path rules.  The part of the path the remote
//   chose is then opened without following symbolic links (remote_part_start), so a link
//   planted in the download directory cannot carry a file elsewhere, and no received file is
//   ever written through a link.  Names the local user typed keep the plain path rules
//   (absolute names and ".." allowed outside restricted mode).  An X/YMODEM file refused this
//   way is counted and logged by refuse_receive_file; ZMODEM tells its sender instead.
//
//   The send list (expand_send_list) walks command words or JEXFILES, expanding wildcards,
//   directories, bare drives and "@X:list" files into one SendEntry per file for a per-file
//   operation.  The log (write_log_line) appends one fixed-format line per file to JEXLOG and
//   counts files_logged, which decides the exit code.
//
// Public face
//   record:    FileState file_state (every state global below is a field of it)
//   state:     received_path, rx_file, rx_open, rx_file_bytes, rx_start_time, overwrite_mode,
//              remote_part_start,
//              tx_path, tx_file, tx_open, tx_bytes, tx_start, error_total, file_stop,
//              resume_offset, near_end, run_bytes, file_cps, files_found
//   names:     bounded_copy, base_name, flatten_name, make_safe_remote_name, build_receive_path,
//              unlinked_part_start,
//              check_path_rules, check_send_name, refuse_if_restricted
//   files:     open_file, find_file, create_receive_file, open_receive_file,
//              reopen_receive_file, close_receive_file, refuse_receive_file, open_send_file,
//              close_send_file, measure_file_cps
//   send list: SendEntry, SendOperation, expand_send_list, expand_pattern
//   log:       write_log_line, open_log_file
//   tests:     files_reset
//
// The per-file count of flow-control events is serial_port.flow_events (serial.h); the open
// operations here clear it with the other per-file counters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------------------------
// State shared with the protocols

// What the open, close and find operations return.
enum FileResult : int {
    FILE_OK = 0,
    FILE_FAILED = -1, // shown (and counted) as each operation says
};

// Status values of the close operations besides a log letter.
enum : int {
    CLOSE_FAILED = -1,  // failure: counted, logged as E or L (U when the file was removed)
    CLOSE_SKIPPED = -6, // sending only: the receiver skipped the file; logged as s
};

// Overwrite permission of create_receive_file and overwrite_mode.
enum : int16_t {
    OVERWRITE_NEVER = 0,     // an existing file must not be touched
    OVERWRITE_REPLACE = 'y', // it may be truncated and rewritten
    OVERWRITE_APPEND = 'a',  // new data goes after its end
};

// How a file ended, as far as its log line's error count tells: readers of the log take 99 for
// a file given up in a session that goes on (skipped, aborted, a file error) and 98 for a
// session that ended under the file (finished, cancelled, carrier lost).
enum FileStop : int16_t { FILE_RAN, FILE_GIVEN_UP, FILE_SESSION_ENDED };
constexpr int LOGGED_ERRORS_GIVEN_UP = 99;
constexpr int LOGGED_ERRORS_SESSION_ENDED = 98;

// The state of this subsystem: one record with its load-time values.  files_reset() assigns a
// fresh FileState (after closing what is open).
struct FileState {
    // Receive file.
    char received_path[130] = ""; // local path of the file being received (also the name in)
    FILE* rx_file = nullptr;      // the open received file
    int16_t rx_open = 0;          // 1 while rx_file is open
    int32_t rx_file_bytes = 0;    // bytes written in this transfer; kept up to date by protocols
    int32_t rx_file_extent = 0;   // the furthest rx_file_bytes reached before a protocol went
                                  // back in the file (0: it never did)
    int16_t rx_start_time = 0;    // seconds_since_start() when the file was opened
    int16_t overwrite_mode = OVERWRITE_NEVER; // OVERWRITE_*: set by the receive driver, ZMODEM
    // Where the part of the next received name that the remote chose begins (after the receive
    // command's directory word), or -1 when the local user named the file.  That part is
    // resolved without following links; open_receive_file uses it once and puts it back to -1.
    int16_t remote_part_start = -1;

    // Send file.
    char tx_path[65] = "";   // path of the file being sent
    FILE* tx_file = nullptr; // the open send file
    int16_t tx_open = 0;     // 1 while tx_file is open
    int32_t tx_bytes = 0;    // bytes sent of the file; kept up to date by the protocols
    int16_t tx_start = 0;    // seconds_since_start() when sending began

    // Per-file counters, cleared by every open.
    int16_t error_total = 0;   // protocol errors and retries of the file (the log's errors)
    int32_t resume_offset = 0; // where the transfer of the file started (resume)
    int16_t near_end = 0;      // -s: the ZMODEM sender read to within 1024 bytes of the end

    // Set when the file is cut short (also cleared by every open): its log line shows why in
    // place of error_total.
    FileStop file_stop = FILE_RAN;

    // Run-wide.
    int32_t run_bytes = 0;   // bytes transferred in the run (received files, files to send)
    int32_t file_cps = 0;    // characters per second of the last closed file
    int16_t files_found = 0; // directory entries matched since the send-list walk began
};

extern FileState file_state;

// Each field under its own name, as the protocols and the drivers use it: references into
// file_state.
extern char (&received_path)[130];
extern FILE*& rx_file;
extern int16_t& rx_open;
extern int32_t& rx_file_bytes;
extern int32_t& rx_file_extent;
extern int16_t& rx_start_time;
extern int16_t& overwrite_mode;
extern int16_t& remote_part_start;
extern char (&tx_path)[65];
extern FILE*& tx_file;
extern int16_t& tx_open;
extern int32_t& tx_bytes;
extern int16_t& tx_start;
extern int16_t& error_total;
extern FileStop& file_stop;
extern int32_t& resume_offset;
extern int16_t& near_end;
extern int32_t& run_bytes;
extern int32_t& file_cps;
extern int16_t& files_found;

// ---------------------------------------------------------------------------------------------
// Names and path rules

// Results of the path operations; the refusals carry the number of the matching error.
enum PathResult : int {
    PATH_OK = 0,
    PATH_TOO_LONG = 6,    // the name or the path would reach 65 characters
    PATH_RESTRICTED = 18, // "Restricted Path: %s"
    PATH_EMPTY = 19,      // "Null Pathname"
};

// Copies source and its NUL into destination when source is shorter than limit characters;
// otherwise the run ends with error 6 (source, limit).  Names use limit 65.
void bounded_copy(char* destination, const char* source, int limit);

// The part of path after its last '/', ':' or '\'.
const char* base_name(const char* path);

// The safe form of a name sent by the remote, into output (at least 130 bytes): backslashes
// become slashes; when download_dir ends in '/' only the base name is left (as
// build_receive_path keeps it), else a leading drive and leading separators are dropped; "."
// components and empty components vanish.  Returns PATH_OK, PATH_RESTRICTED when a component
// is ".." or a colon remains, or in restricted mode when the name as sent breaks
// check_path_rules; PATH_EMPTY when nothing is left.  On a refusal output is "" and the file
// must be refused or skipped.
PathResult make_safe_remote_name(const char* name, char* output);

// Replaces spaces and control characters (1..31, 127) with '_' in place, so a received name is
// one word on the screen, on the disk and in its log line.
void flatten_name(char* name);

// Local path of a received name under the directory prefix (may be null or "").  A prefix that
// ends in '/' keeps only the base name; another prefix keeps the name's relative directories;
// an absolute name (leading separator or a colon) replaces the prefix.  The name is flattened
// (flatten_name).  output must hold 130 bytes and is written only on success.  Returns PATH_OK,
// check_path_rules' PATH_RESTRICTED / PATH_EMPTY, or PATH_TOO_LONG when the name or the path
// reaches 65 characters.  A prefix of 65 characters or more ends the run with error 6.
PathResult build_receive_path(const char* name, char* output, const char* directory);

// Where in output (built by build_receive_path from name under directory) the part begins that
// is opened without following links: the part the remote chose, remote_start being its index in
// name, or only the last component when the local user named the file (remote_start < 0).
size_t unlinked_part_start(const char* name, const char* output, const char* directory,
                           int remote_start);

// PATH_OK when path may be used; PATH_RESTRICTED when it is forbidden (a colon after the drive;
// in restricted mode also a drive, "..", "command.com", "autoexec.bat" or a leading separator);
// PATH_EMPTY when nothing follows the drive.  Looks at the first 64 characters.
PathResult check_path_rules(const char* path);

// Returns only when path passes check_path_rules; else the run ends with error 18 (path) or 19.
void check_send_name(const char* path);

// In restricted mode the run ends with error 13 "Restricted".
void refuse_if_restricted();

// ---------------------------------------------------------------------------------------------
// Files

// Opens path with a C library mode; "rb" opens shared for reading.  On failure: error_count + 1,
// "%s: %s" (or "Can't open %s errno = %d") through show_message, nullptr.  A stream that opened
// gets the run's buffer of parameter B bytes (allocated once, B <= 16384) when no other open
// stream holds it; "Can't alloc %d byte buffer\n" when it cannot be had.
FILE* open_file(const char* path, const char* mode);

// Closes a stream of this subsystem (and gives back the shared buffer).  FILE_OK, or
// FILE_FAILED when a write or the close failed.
FileResult close_file(FILE* file);

// The search record of find_file: path in, the first match's details out.
struct FindRecord {
    const char* path; // may hold wildcards
    int32_t size;
    uint16_t time;
    uint16_t date;
    uint8_t attribute;
};

// FILE_OK and the record filled when an entry matches path under the DOS attribute mask; else
// FILE_FAILED.
FileResult find_file(FindRecord* record, uint8_t attributes);

// Builds the path (build_receive_path), shows it on the status screen, refuses an existing file
// ("Not allowed to overwrite %s") unless mode is OVERWRITE_REPLACE or OVERWRITE_APPEND, opens it
// (append: at its end) and gives the status screen the length to expect.  The part of the path
// from unlinked_part_start on (remote_part_start) is opened without following links, and the
// file itself never through one.  nullptr on refusal or failure, with its message: "Pathname
// too Long", "Restricted Path: %s", "Null Pathname", the overwrite refusal, or the open
// failure ("%s: %s", counted).  When no path could be built output holds the name instead.
FILE* create_receive_file(const char* name, char* output, const char* directory, int mode);

// Closes a file left open as failed, then creates received_path from name under download_dir
// with overwrite_mode and clears the per-file counters.  FILE_OK, or FILE_FAILED.  name may be
// received_path.
FileResult open_receive_file(const char* name);

// Starts the open received file again from nothing, opened as create_receive_file opened it.
// FILE_OK, or FILE_FAILED (file marked with the null date and logged as failed).
FileResult reopen_receive_file();

// An X/YMODEM file refused before any of its data (a name that breaks the rules or is too long,
// an existing file, a directory, a link, a file that cannot be opened): counts a failure and
// logs path with 0 bytes, so the refusal reaches the exit code and the log.  (ZMODEM answers
// ZFERR and its batch goes on; it logs nothing for a file it never opened.)
void refuse_receive_file(const char* path);

// Does nothing unless rx_open.  Cuts the file off where the stream stands (a protocol that went
// back in it and ended early leaves no bytes from before behind its end), then closes it
// (failure: null date, error 30 "DISK FULL"); a status of CLOSE_FAILED counts a failure and,
// with parameter R or restricted mode, removes the file ("%s removed", status U) or else gives
// it the null date; logs; adds to run_bytes and ends the batch (skip_batch, skip_file) when
// MAXBYTES is passed.
void close_receive_file(int status);

// The largest file that can be sent: 2 GiB less one 1024-byte block.  File lengths in the YMODEM
// header and the log, and the byte counts of a transfer, are signed 32-bit numbers, and the
// last block is filled up to a whole block.
constexpr int32_t SEND_SIZE_LIMIT = INT32_MAX - 1023;

// Closes a send file left open, checks the name (fatal 18 / 19), opens it shared for reading and
// clears the per-file counters.  FILE_OK, or FILE_FAILED when it cannot be opened or is larger
// than SEND_SIZE_LIMIT ("%s: too large to send, over %ld bytes", counted and logged as failed).
FileResult open_send_file(const char* path);

// Does nothing unless tx_open.  CLOSE_FAILED becomes Q when near_end is set, else counts a failure.
// Closes, waits for the serial output to drain, logs.
void close_send_file(int status);

// file_cps of a file of bytes that started at seconds_since_start() value start: rounded to the
// nearest, 9999 when it took under a second, 0 for no bytes.  Left alone when parameter v < -20.
void measure_file_cps(int32_t bytes, int16_t start);

// ---------------------------------------------------------------------------------------------
// Send list

// One file of the send list, handed to the per-file operation.
struct SendEntry {
    char path[68];     // directory part of the pattern plus the found name
    int32_t size;      // bytes; -1 when a plain name was passed on without being found
    uint16_t time;     // DOS time word
    uint16_t date;     // DOS date word
    char name[68];     // the found name without directory (host names can be long)
    uint8_t attribute; // DOS attribute byte
};

// Results of the send-list walk and of its per-file operation.
enum SendListResult : int {
    SEND_DONE = 0,       // the list is used up (an operation: go on)
    SEND_FAILED = -1,    // an operation or a list file failed: the walk stops
    SEND_NOT_FOUND = -4, // a pattern (or a word of a list file) matched nothing
    SEND_CANCELLED = -7, // an operation cancelled the batch: the walk stops
};

// Per-file operation: SEND_FAILED stops the walk as a failure, SEND_CANCELLED stops it; any
// other result lets it go on.
using SendOperation = int (*)(SendEntry* entry, void* context);

enum : uint16_t {
    SEND_PASS_UNFOUND = 0x8000, // a plain name that is not found still reaches the operation
};

// Walks words (count of them) or, when JEXFILES is set, its items: list files "@X:path",
// a lone separator (root), bare drives, wildcards, directories (their ordinary files).  An item
// that matches nothing shows "'%s' NOT FOUND" and counts a failure (not for items with '=').
// An empty list ends the run with error 3.  Returns SEND_DONE when the list is used up,
// SEND_FAILED when an operation or a list file failed, SEND_CANCELLED when an operation
// cancelled the batch, or the negative result that stopped a list file (SEND_NOT_FOUND: a word
// of it matched nothing).
int expand_send_list(SendOperation operation, int count, char** words, uint16_t flags,
                     void* context);

// Calls operation for every ordinary file matching pattern (checked first with
// check_send_name).  0 when something matched, SEND_NOT_FOUND when nothing did, SEND_FAILED or
// SEND_CANCELLED when the operation returned it.
int expand_pattern(SendOperation operation, const char* pattern, void* context);

// ---------------------------------------------------------------------------------------------
// Transfer log

// Turns status into the log letter (-6 -> s; below 33 -> E, or L without carrier; a letter
// counts files_logged) and appends
//   "%c %6ld %5ld bps %4ld cps %3d errors %5u %4d %s %ld\r\n"
// (letter, bytes, link_speed, file_cps, error_total, flow events, block_length, path, -1) to
// log_path when one is set.  A close failure ends the run with error 30 "DISK FULL".
void write_log_line(const char* path, int status, int32_t bytes);

// Opens the log for appending: an existing file is positioned on a Ctrl-Z found in its last 128
// bytes (so the line overwrites it) or at its end; a character device as it is; a missing file is
// created with open_file.  nullptr when it cannot be had.
FILE* open_log_file(const char* path);

// ---------------------------------------------------------------------------------------------
// Tests

// Closes open files without logging, frees the shared buffer and puts every global of this
// subsystem back to its load-time value.
void files_reset();
