// xymodem.h - XMODEM and YMODEM: the file header block, the block receiver and the block sender.
//
// Principles of operation
//   XMODEM moves one file in numbered blocks of 128 or 1024 bytes, each checked by an 8-bit sum
//   or CRC-16 and answered by ACK or NAK.  YMODEM adds a block 0 in front of every file that
//   carries its name, length and time (the "file header"), and ends a batch with an empty
//   block 0.  YMODEM-g streams blocks without waiting for answers; Surge mode has the receiver
//   acknowledge a block before it has fully arrived, so an ordinary sender never stalls.
//
//   The receiver side is driven by the start character (NAK = checksum, C = CRC-16,
//   G = streaming): the sender does whatever the receiver asks for, block by block.  Both
//   directions share one 1024-byte transfer buffer, the attempt counter and the 128-byte unit
//   counter that the attempt lines on the status screen show.
//
//   The file header format is shared with ZMODEM, whose file offer carries the same bytes: the
//   send driver hands them (build_file_header) to the ZMODEM file sender itself, and
//   parse_file_header reads the ZMODEM receiver's file data as well.  Nothing here calls
//   ZMODEM, nor ZMODEM anything here: what both use is in the transfer layer below.
//
//   Nothing here draws: progress goes through transfer_status and show_status, problems through
//   report_block_error / show_message.  Bytes go through the serial driver only; files are
//   opened, closed and logged only through the files subsystem.
//
// Public face
//   record:   XymodemState xymodem_state (start_char, first_block_pending, eot_count,
//             last_header_char are fields of it)
//   header:   send_file_header (the buffer, the header codec and the time
//             conversions are shared with ZMODEM: transfer/transfer.h)
//   receive:  start_char, first_block_pending, eot_count, last_header_char,
//             receive_xy_file, receive_block, failed_file_status, receive_ymodem_batch
//             (the writing of received data and its limits: transfer/transfer.h)
//   send:     send_xy_file, send_block, send_eot, show_mode_tag (the wait for the
//             receiver's start: transfer/transfer.h)
//   tests:    xymodem_reset
#pragma once

#include <cstdint>

#include "transfer/transfer.h"

struct SendEntry; // files.h: one file of the send list

// What the functions of this subsystem return.  receive_block returns a block number 0..255 or
// one of these.
enum XyResult : int {
    XY_DONE = 0,
    XY_FAILED = -1, // the reason is on the attempt line or in a message
    EOT_SEEN = -10, // receive_block: an end of file it accepted
};

// ---------------------------------------------------------------------------------------------
// File header block

// Announces one file (or, with an empty entry path, the end of a YMODEM batch).  Waits for the
// receiver's start character, builds the header in transfer_buffer and sends it as block 0.
// Counts files_left and bytes_left down.  Returns XY_DONE when block 0 was acknowledged,
// XY_FAILED on failure ("Can't send pathname %s").
int send_file_header(SendEntry* entry);

// ---------------------------------------------------------------------------------------------
// State: one record with its load-time values (xymodem_reset assigns a fresh one).  The state
// this subsystem shares with ZMODEM (buffer, header values, retry state) is transfer_shared.

struct XymodemState {
    uint8_t start_char = XY_NAK;     // receiver: NAK, C or G, chosen by the receive driver
    int16_t first_block_pending = 0; // receiver: 1 until the first block of a file got through
    int16_t eot_count = 0;           // receiver: EOTs received since the file's last good block
    int16_t last_header_char = 0;    // receiver: previous character where a header was expected
};

extern XymodemState xymodem_state;

// Each field under its own name: references into xymodem_state.
extern uint8_t& start_char;
extern int16_t& first_block_pending;
extern int16_t& eot_count;
extern int16_t& last_header_char;

// ---------------------------------------------------------------------------------------------
// Receiver

// Receives one file's data blocks into the file opened for path (files subsystem).  Returns
// XY_DONE after the EOT was accepted and acknowledged (file closed with "R"), XY_FAILED on
// failure (the file stays open for the receive driver's failure path): also for an EOT before
// the announced length, a block past MAXBYTES, and in YMODEM-g the first block that is damaged
// or missing.
XyResult receive_xy_file(const char* path);

// Receives one block into buffer, first sending `send` when it is above 0.  Returns the block
// number 0..255, EOT_SEEN, or XY_FAILED (10 failed attempts, abort, two CAN, carrier loss; in
// YMODEM-g also a damaged block, and noise where a header belongs once the file's first block is
// in). A lone EOT is refused once.  block_length follows the header byte of the block.
int receive_block(uint8_t* buffer, int send);

// The close status for the received file when a receive fails: 'Q' when an EOT came after the
// last good block and every byte of an announced length was written, else CLOSE_FAILED.
int failed_file_status();

// The YMODEM batch receive loop: block 0 of each file, then its data, until the empty block 0.
// An EOT where a block 0 belongs right after a file is that file's EOT repeated (the sender
// missed the ACK): acknowledged once more; any other EOT there fails the batch.
// `words` (count n) are local names that replace the header's name in order; a sender that
// offers more files than names fails the batch.  Returns XY_DONE at the end of the batch,
// XY_FAILED on failure.
XyResult receive_ymodem_batch(int n, char** words);

// ---------------------------------------------------------------------------------------------
// Sender

// Sends the open send file from its current position in blocks, then EOT.  length is the
// announced length (LENGTH_UNKNOWN for XMODEM) and decides the switch to 128-byte blocks near
// the end.  Returns XY_DONE when the EOT was acknowledged, XY_FAILED otherwise.
XyResult send_xy_file(int32_t length);

// Sends one block (length 128 or 1024) and, unless streaming, waits for its ACK with up to 10
// attempts of parameter T.  The end-of-batch header (block 0 with no send file open) gets
// END_OF_BATCH_ATTEMPTS waits of parameter t instead.  Returns XY_DONE or XY_FAILED (the reason
// is on the attempt line).
XyResult send_block(const uint8_t* buffer, int number, int length);
constexpr int END_OF_BATCH_ATTEMPTS = 3;

// Ends the file: EOT up to four times.  Closes the send file with "S" on ACK (XY_DONE), with
// "Q" after "No ACK on EOT" (XY_FAILED); XY_FAILED also on carrier loss or abort (file left
// open).
XyResult send_eot();

// Shows "XMODEM", "YMODEM", "-k", and the check or streaming suffix on the protocol tag when the
// block length changed since the last call (never with -q).
void show_mode_tag();

// Tests: puts every global of this subsystem back to its start value.
void xymodem_reset();
