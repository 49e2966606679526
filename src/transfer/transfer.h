// transfer.h - what every protocol shares: the retry reporting and the retry state it reads,
// and the throughput figure.  Part of the protocols layer, below xymodem (and zmodem, talk).
//
// Principles of operation
//   A retry is reported, not printed by the protocol: the reporters turn a protocol's error text
//   into a numbered attempt line on the status screen, keep the Retries field, and end a retry
//   loop early when the carrier has gone (waiting ten time-outs for a remote that hung up helps
//   nobody).  The state they show (block counter, attempt number, ZMODEM position) lives here,
//   so the reporters need nothing from the protocols above them.
//
// Public face
//   state:     attempts, block_counter, last_response, file_position, report_frames
//   retries:   report_block_error, report_byte_error, QUIET_RETRIES
//   speed:     update_throughput
#pragma once

#include <cstdint>

// At this verbosity (parameter v) or below, retries are neither shown nor counted.
constexpr int16_t QUIET_RETRIES = -4;

extern int16_t attempts;      // failed attempts for the current block or position
extern int16_t block_counter; // X/YMODEM: 128-byte units, shown by the attempt lines
extern int16_t last_response; // X/YMODEM sender: the receiver's last answer; 99 after carrier loss
extern int32_t file_position; // ZMODEM: the position shown by the attempt lines
extern int16_t report_frames; // ZMODEM sender: report the next result (cleared by a retry)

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

// Tests: the state above back to 0.
void transfer_reset();
