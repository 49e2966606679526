// transfer.h - what every protocol shares: the transfer buffer, the file header codec and the
// time conversions, the retry reporting with the retry state it reads, the throughput figure,
// the wait for the receiver's start and the writing of received data with its limits.  A layer
// of its own, below xymodem and zmodem, which must not call each other.
//
// Principles of operation
//   A retry is reported, not printed by the protocol: the reporters turn a protocol's error text
//   into a numbered attempt line on the status screen, keep the Retries field, and end a retry
//   loop early when the carrier has gone (waiting ten time-outs for a remote that hung up helps
//   nobody).  The state they show (block counter, attempt number, ZMODEM position) lives here,
//   so the reporters need nothing from the protocols above them.
//
// Public face
//   record:    TransferShared transfer_shared (every global below is a field of it)
//   buffer:    transfer_buffer, TRANSFER_BUFFER_BYTES, FILE_HEADER_BYTES
//   header:    LENGTH_UNKNOWN, files_left, bytes_left, file_header_length, name_override,
//              name_prefix, file_mtime, receive_directory, first_header_pending, last_was_cr,
//              build_file_header, parse_file_header
//   time:      entry_unix_time, unix_to_dos_time, set_received_file_time
//   state:     attempts, block_counter, last_response, file_position, report_frames,
//              session_active, early_start
//   start:     purge_keeping_start, wait_receiver_start, StartHandover
//   received:  write_received_data, hold_line_for_disk, check_write_limit, check_byte_limit
//   retries:   report_block_error, report_byte_error, QUIET_RETRIES
//   speed:     update_throughput, report_progress
#pragma once

#include <cstdint>

struct SendEntry; // files.h

// ---------------------------------------------------------------------------------------------
// X/YMODEM's control bytes.  They live here because the wait for the receiver's start and
// the text conversion of received data, both shared, read them too.

enum : uint8_t {
    XY_SOH = 1, // header of a 128-byte block
    XY_STX = 2, // header of a 1024-byte block
    XY_EOT = 4, // end of file
    XY_ACK = 6, // block accepted
    XY_BEL = 7, // receiver asks for a pause
    XY_BS = 8,  // follows the CANs of a cancel string
    XY_LF = 10,
    XY_CR = 13,
    XY_XON = 17,
    XY_XOFF = 19,
    XY_NAK = 21,   // block refused / checksum start
    XY_SYN = 22,   // header of a 128-byte block that always carries the 8-bit sum
    XY_CAN = 24,   // cancel (two in a row)
    XY_CTRLZ = 26, // filler of the last block, end of text
    XY_ESC = 27,
    XY_C = 'C', // CRC-16 start
    XY_G = 'G', // YMODEM-g start
    XY_DEL = 127,
};

// At this verbosity (parameter v) or below, retries are neither shown nor counted.
constexpr int16_t QUIET_RETRIES = -4;

// What the reporters set attempts (and last_response) to when the carrier has gone: more than
// any retry loop allows, so the loop ends at its next test.
constexpr int16_t ATTEMPTS_CARRIER_LOST = 99;

// An XMODEM/YMODEM retry: reports pending line errors, and unless parameter v is -4 or below,
// counts a retry, marks the transfer as correcting and shows "Sector %3d attempt %d: %s" with
// `block_counter`, `attempts` + 1 and the formatted text.  Clears `line_errors`.  When the carrier
// is gone it sets `attempts` and `last_response` to 99 so the caller's retry loop ends at its next
// test.
void report_block_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A ZMODEM retry: as report_block_error, but shows "Byte %ld attempt %d: %s" with the ZMODEM
// `file_position`, counts nothing, leaves the state alone, and clears `report_frames`.
void report_byte_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sets `throughput` to the characters per second moved since `start` (a seconds_since_start
// value), counting only bytes beyond `resume_offset`, rounded to the nearest; 0 when nothing
// has moved or less than a second has passed.
void update_throughput(int32_t bytes, uint16_t start);

// Progress for a caller without a screen: called by update_throughput with the bytes done of
// the current file and its start (a seconds_since_start value); one line (name, bytes of length,
// cps) through con_report_line each PROGRESS_INTERVAL_SECONDS after the start, none when
// param_v < PROGRESS_MIN_VERBOSITY.  A new file (number or name changed, or fewer bytes than
// before) starts the count again.
void report_progress(int32_t bytes, uint16_t start);
void progress_reset();
constexpr uint16_t PROGRESS_INTERVAL_SECONDS = 10;

// ---------------------------------------------------------------------------------------------
// The transfer buffer and the file header (file_header.cpp)

// The value of expected_length that means "not announced".
constexpr int32_t LENGTH_UNKNOWN = 2000000000;

// The buffer every protocol uses for blocks, subpackets and file headers.  It holds 8 KiB
// because a ZMODEM receiver accepts data subpackets of up to 8,192 bytes (lrzsz and zmodem.js
// senders send them); everything that sends still sends at most 1,024 bytes at a time, and a
// file header is read and written within its first FILE_HEADER_BYTES.
enum : uint16_t { TRANSFER_BUFFER_BYTES = 8192, FILE_HEADER_BYTES = 1024 };

// The state of this module: one record with its load-time values; transfer_reset() assigns a
// fresh one.
struct TransferShared {
    int16_t attempts = 0;      // failed attempts for the current block or position
    int16_t block_counter = 0; // X/YMODEM: 128-byte units, shown by the attempt lines
    int16_t last_response = 0; // X/YMODEM sender: the receiver's last answer; 99 after carrier loss
    int32_t file_position = 0; // ZMODEM: the position shown by the attempt lines
    int16_t report_frames = 0; // ZMODEM sender: report the next result (cleared by a retry)
    int16_t session_active = 0; // a valid ZMODEM header came from the remote: the YMODEM file
                                // header goes to the ZMODEM file sender, a fatal error cancels
    uint8_t transfer_buffer[TRANSFER_BUFFER_BYTES] = {};
    int16_t files_left = 0;           // files still to send, the current one included
    int32_t bytes_left = 0;           // bytes still to send, the current file included
    int32_t file_header_length = 0;   // length sent or announced; 0 when nothing was announced
    char name_override[68] = {};      // ONAME= of the send command, "" for none
    char name_prefix[68] = {};        // PREFIX= of the send command, "" for none
    int32_t file_mtime = 0;           // received modification time (seconds since 1970), 0 = none
    char receive_directory[70] = {};  // "" or the receive command's directory word plus "/"
    int16_t first_header_pending = 0; // set by the receive driver: the next header sets the counts
    uint8_t last_was_cr = 0;          // text conversion: the last byte written was CR
    int16_t early_start = -1; // sender: a start character kept by purge_keeping_start, -1 none
};

extern TransferShared transfer_shared;

// Each field under its own name, as the protocols use it: references into transfer_shared.
extern int16_t& attempts;
extern int16_t& block_counter;
extern int16_t& last_response;
extern int32_t& file_position;
extern int16_t& report_frames;
extern int16_t& session_active;
extern uint8_t (&transfer_buffer)[TRANSFER_BUFFER_BYTES];
extern int16_t& files_left;
extern int32_t& bytes_left;
extern int32_t& file_header_length;
extern char (&name_override)[68];
extern char (&name_prefix)[68];
extern int32_t& file_mtime;
extern char (&receive_directory)[70];
extern int16_t& first_header_pending;
extern uint8_t& last_was_cr;
extern int16_t& early_start;

// What a ZMODEM file sender may answer a file offer with besides 0 and -1: the ZMODEM frame
// numbers of the receiver's reply.
enum FileOfferResult : int {
    OFFER_SKIPPED = 5,     // ZSKIP: the receiver does not want the file
    OFFER_ABORTED = 7,     // ZABORT: the receiver ends the session
    OFFER_FILE_ERROR = 12, // ZFERR: the receiver cannot take the file
};

// Builds the header bytes of one entry into transfer_buffer (cleared first) and returns the
// length of name + NUL + information text + NUL.  The entry's name is lower-cased in place.
// No line traffic; send_file_header uses it, tests call it directly.
int build_file_header(SendEntry* entry);

// What parse_file_header returns.
enum HeaderResult : int {
    HEADER_OK = 0,
    HEADER_REFUSED = -1, // the name is refused (message shown, received_path holds it)
};

// Resets the per-file header values (text == nullptr) or reads a received header: name, then
// any prefix of "length mtime mode reserved files bytes type".  Sets expected_length,
// file_mtime, received_path (receive_directory + the name in its safe, one-word form),
// remote_part_start (files.h), file_header_length and, on the first header of a receive
// command, the batch counts of the status screen.  Returns HEADER_OK, or HEADER_REFUSED with
// "Pathname too Long" (a name of 68 characters or more, or one the path cannot hold) or
// "Restricted Path: %s" (a name that climbs with ".."); received_path then holds the refused
// name for the log.
HeaderResult parse_file_header(const char* text);

// DOS time and date words of a directory entry to seconds since 1970 (local time, the day
// formula of clock_seconds).
int32_t entry_unix_time(uint16_t time_word, uint16_t date_word);

// Seconds since 1970 to DOS date and time words.  Returns true when the date lies in
// 1980..2107 (what the date word can hold); outside that the words are 0 and 0 and the result
// is false.
bool unix_to_dos_time(int32_t seconds, uint16_t* date_word, uint16_t* time_word);

// Gives a received file the header's time when parameter d allows it.  A time the date word
// cannot hold leaves the file's own time (the time of its arrival): never a made-up date.
void set_received_file_time(const char* path, int32_t seconds);

// ---------------------------------------------------------------------------------------------
// The receiver's start (receiver_start.cpp)

// Discards what the line has brought before a send, except a start character (C, G or NAK) that
// ended it, here or in the purge of the port's opening: a receiver started before us has
// already asked and stays silent until its retry time, ten seconds or more.  Such a character
// is kept in early_start (-1: none) for the next wait_receiver_start.
void purge_keeping_start();

// What a StartHandover's answer makes of the bytes its lead byte began.
enum StartAnswer : int {
    ANSWER_STARTED = 0, // the receiver is ready: the wait ends with START_DONE
    ANSWER_RETRY = 1,   // nothing usable yet: the next wait (five of these end it)
    ANSWER_GAVE_UP = 2, // the receiver refused or ended: START_GAVE_UP
};

// A protocol that starts the receiver itself instead of waiting for its start character: the
// ZMODEM send.  The send driver hands it to wait_receiver_start, so neither protocol calls the
// other.
struct StartHandover {
    void (*wake)();          // at the start of every wait: ask the receiver to start
    bool (*is_lead)(int c);  // the byte that begins the receiver's answer
    StartAnswer (*answer)(); // reads the answer after its lead byte
};

// What wait_receiver_start returns.
enum StartResult : int {
    START_DONE = 0,
    START_GAVE_UP = 1,     // ten silent waits, the receiver cancelled, or the handover gave up
    START_NO_CARRIER = -3, // the carrier was lost ("No Carrier Detect" shown)
};

// Waits for the receiver's start character (C, G or NAK) and applies it (CRC-16, 1024-byte
// streaming).  With a handover the start characters start nothing (a G still asks for
// 1024-byte blocks): each wait begins with its wake, and its lead byte hands the line to its
// answer.  Each wait lasts half of parameter t, whatever arrives meanwhile.
StartResult wait_receiver_start(const StartHandover* handover = nullptr);

// ---------------------------------------------------------------------------------------------
// Received data (received_data.cpp)

// Writes count bytes of received data to the open received file (text conversion with -a, RTS
// held around the write when disk_pause < 0) and adds count to rx_file_bytes.  A failing write
// ends the run with "DISK FULL".
void write_received_data(const uint8_t* buffer, int32_t count);

// With parameter D below 0 the remote is stopped while the disk works: a protocol holds RTS
// from before a block's check, and write_received_data releases it once the block is written.
void hold_line_for_disk();

// Whether count more bytes of the received file may be written.
enum WriteLimit : int {
    WRITE_ALLOWED = 0,
    WRITE_PAST_MAXBYTES = -1, // the run would pass MAXBYTES (the bytes written so far count,
                              // whether a length was announced or not)
    WRITE_PAST_2GIB = -2,     // the file would pass 2^31 - 1 bytes, which no count here holds
};
WriteLimit check_write_limit(int32_t count);

// WRITE_ALLOWED, or WRITE_PAST_MAXBYTES when the announced length would take the run past
// MAXBYTES.
WriteLimit check_byte_limit();

// ---------------------------------------------------------------------------------------------
// Tests

// Tests: every global of this module back to its load-time value (buffer and header state,
// retry state).
void transfer_reset();
