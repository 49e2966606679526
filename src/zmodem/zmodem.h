// zmodem.h - ZMODEM framing: line escaping, the byte readers and the frame headers.
//
// Principles of operation
//   Every ZMODEM byte that is not a header's fixed lead-in crosses the line through the escaping
//   senders here and comes back through the byte readers.  ZDLE (0x18, the CAN of cancel strings)
//   introduces an escape: ZDLE followed by a letter is a frame end, a DEL, or a byte XOR 0x40.
//   On an 8-bit path only control characters are ever escaped; on a 7-bit path every byte with
//   bit 7 set is either one of the ZDLE letters or SO followed by its low seven bits, so the line
//   never carries a byte above 0x7F.
//
//   A header is ZPAD ZDLE (hex: ZPAD ZPAD ZDLE), a format byte that names its form and check, an
//   optional length, the frame type, 0..16 data bytes and the check.  The published forms are
//   hex (B/b, CRC-16), binary CRC-16 (A/a) and binary CRC-32 (C/c); D/d announce COMPRESSED data,
//   3 Hyperlane, and 1/2 the two 7-bit encodings.  The forms 3, 1 and 2 carry a keyed CRC-32 that
//   only peers of this system's kind accept (HEADER_KEY).  Lower-case and digit forms carry a
//   length; upper-case forms always carry four data bytes.
//
//   The encoding of the last binary header sent (sent_encoding) selects the escaping rules and
//   the data encoding of the next subpacket sent; the form of the last header received
//   (received_encoding) says how the next subpacket received is coded.
//
//   Nothing here draws: failures of receive_header and receive_data are reported through
//   report_byte_error ("Got %s", "Bad CRC", "Garbled data subpacket").  Bytes go out through
//   tx_put and come in from read_byte_timed or, in read_escaped, straight from the receive ring.
//   ZmodemState holds the ZMODEM state; what other layers read too (session_active, near_end,
//   forced_release) is listed at its end with where it lives.
//
// Public face
//   record:    ZmodemState zmodem_state (the names below are references into it), zmodem_reset
//   constants: ZPAD, ZDLE, ZCRCE..ZCRCW, ZRUB0, ZRUB1, frame types ZRQINIT..ZSTDERR, ZRINIT
//              flags, reader results (FRAME_END, CANCEL_SEEN, ZERROR, GARBAGE_LIMIT),
//              HEADER_KEY, HEADER_BYTES
//   state:     send_encoding, sent_encoding, received_encoding, escape_all, escape_table,
//              set_attention, last_sent,
//              rx_timeout, variable_headers, trim_headers, not_8bit_clean, xon_seen,
//              rx_header_length, rx_format, rx_frame_type, rx_position, tx_header, rx_header
//   escaping:  send_escaped, send_escaped7
//   reading:   read_escaped, read_escaped7, read_raw7, read_hex_byte, start_read_deadline,
//              end_read_deadline, read_deadline_passed, read_line_byte
//   headers:   send_binary_header, send_hex_header, receive_header, put_position, get_position,
//              frame_name
//   data:      ZmodemEncoding, frame_end_code, SUBPACKET_SEND_MAX, SUBPACKET_RECEIVE_MAX,
//              ATTENTION_MAX, rx_count, send_data, receive_data, encoding_name
//   sender:    ZsendState zsend_state (its WindowPolicy: window_policy.h), SenderPhase,
//              set_sender_phase, assert_sender_state, sender_move_allowed, zs_get_init,
//              zs_session_init, zs_send_file, zs_send_data, zs_seek_request, zs_get_sync,
//              zs_finish
//   receiver:  ZrState zr_state, ReceiverPhase, set_receiver_phase, assert_receiver_state,
//              receiver_move_allowed, zr_start, zr_file, zr_finish, zr_abort
#pragma once

#include <cstddef>
#include <cstdint>
#include <climits>

#include "zmodem/window_policy.h"
struct StartHandover; // transfer.h: a protocol's own start inside the shared wait

// ---------------------------------------------------------------------------------------------
// Line constants

enum : uint8_t {
    ZPAD = 0x2A,  // '*', begins every header
    ZDLE = 0x18,  // escape; also the CAN of cancel sequences
    ZCRCE = 0x68, // 'h' subpacket end: end of frame, header follows
    ZCRCG = 0x69, // 'i' subpacket end: frame continues, no reply expected
    ZCRCQ = 0x6A, // 'j' subpacket end: frame continues, ZACK expected
    ZCRCW = 0x6B, // 'k' subpacket end: end of frame, ZACK expected
    ZRUB0 = 0x6C, // 'l' after ZDLE: 0x7F
    ZRUB1 = 0x6D, // 'm' after ZDLE: 0xFF
    ZSO = 0x0E,   // on a 7-bit path: the next data byte has bit 7 set
};

// Frame types (the published numbers).
enum : int16_t {
    ZRQINIT = 0,
    ZRINIT = 1,
    ZSINIT = 2,
    ZACK = 3,
    ZFILE = 4,
    ZSKIP = 5,
    ZNAK = 6,
    ZABORT = 7,
    ZFIN = 8,
    ZRPOS = 9,
    ZDATA = 10,
    ZEOF = 11,
    ZFERR = 12,
    ZCRC = 13,
    ZCHALLENGE = 14,
    ZCOMPL = 15,
    ZCAN = 16,
    ZFREECNT = 17,
    ZCOMMAND = 18,
    ZSTDERR = 19,
};

// ZRINIT capability flags: ZF0 (header byte 3) and ZF1 (header byte 2).
enum : uint8_t {
    CANFDX = 0x01,  // full duplex
    CANOVIO = 0x02, // takes data while writing to disk
    CANBRK = 0x04,  // can send a break
    CANRLE = 0x08,  // decodes COMPRESSED
    CANLZW = 0x10,  // never set here
    CANFC32 = 0x20, // checks CRC-32
    ESCCTL = 0x40,  // escapes all control characters and expects the same
    ESC8 = 0x80,    // 7-bit path
    RX_VARHDR = 0x01,
    RX_TRIMHDR = 0x02,
    RX_PACK7 = 0x04,
    RX_WINDOW = 0x08,
    RX_ESCMASK = 0x10,
};
enum { ZF0 = 3, ZF1 = 2, ZF2 = 1, ZF3 = 0 }; // flag bytes within a header

// The receiver's encoding requests in byte 6 of ZRPOS (bits; a sender honours each it can).
enum : uint8_t { ASK_NONE = 0, ASK_HYPERLANE = 1, ASK_PACKED7 = 2, ASK_COMPRESSED = 4 };

// Results of the byte readers and of receive_header besides bytes and frame types.  TIMEOUT (-2)
// and RCDO (-3) are the serial driver's.
enum : int16_t {
    ZERROR = -1,        // bad check, bad escape, cancel sequence in the wrong place
    GARBAGE_LIMIT = -4, // too many bytes without a header
    FRAME_END = 0x100,  // a frame end is FRAME_END + its letter (0x168..0x16B)
    CANCEL_SEEN = 0x118 // ZDLE followed by four CANs
};

// The data encodings (send_encoding, sent_encoding, received_encoding).
enum ZmodemEncoding : int16_t {
    ENC_CRC16 = 0,       // published: 8-bit escaping, CRC-16
    ENC_CRC32 = 1,       // published: 8-bit escaping, CRC-32
    ENC_COMPRESSED = 2,  // run-length code, 8-bit escaping, CRC-32
    ENC_HYPERLANE = 3,   // CRC-32 with DLE, XON and XOFF plain unless selected
    ENC_COMPRESSED7 = 4, // run-length code, 7-bit escaping, CRC-32
    ENC_PACKED7 = 5,     // base-88 digit groups, printable only, CRC-32
};

// The reader result of a frame-end letter (ZCRCE..ZCRCW).
constexpr int16_t frame_end_code(uint8_t letter) {
    return static_cast<int16_t>(FRAME_END + letter);
}

// Data bytes a header can carry.
constexpr size_t HEADER_BYTES = 16;

// Subpacket lengths: nothing here sends more than SUBPACKET_SEND_MAX data bytes; file data are
// accepted up to SUBPACKET_RECEIVE_MAX (the transfer buffer) from senders that use longer ones;
// a ZSINIT attention string is at most ATTENTION_MAX.
constexpr uint16_t SUBPACKET_SEND_MAX = 1024;
constexpr uint16_t SUBPACKET_RECEIVE_MAX = 8192;
constexpr uint16_t ATTENTION_MAX = 32;

// The text the keyed CRC-32 of the forms 3, 1 and 2 continues over (without its NUL).  Any
// change makes this program refuse those headers from every earlier build.
constexpr char HEADER_KEY[] = "wuf framing 1991";

// ---------------------------------------------------------------------------------------------
// State

// read_deadline while no header or subpacket is being read: the readers wait rx_timeout alone.
constexpr int32_t NO_READ_DEADLINE = INT32_MAX;

struct ZmodemState {
    // Encoding and escaping.
    int16_t send_encoding = 0;     // 0..5: CRC-16, CRC-32, COMPRESSED, Hyperlane, COMPRESSED-7,
                                   // PACKED-7; the form of binary headers and subpackets sent
    int16_t sent_encoding = 0;     // of the last header sent (0 after a hex header)
    int16_t received_encoding = 0; // of the last header received
    int16_t escape_all = 0;        // escape every control character
    uint8_t escape_table[32] = {}; // nonzero entry i: control character i (and i + 0x80) is
                                   // always escaped (option -Q, the receiver's ZRINIT mask)
    int16_t last_sent = 0;         // last byte the escaping senders put on the line
    int16_t rx_timeout = 100;      // tenths of a second for each byte inside a header or subpacket
    int32_t read_deadline = NO_READ_DEADLINE; // elapsed_hundredths by which the header or
                                              // subpacket being read must be in

    // Headers.
    int16_t variable_headers = 0; // 0 fixed forms sent, all accepted; 1 variable sent, A/C/D
                                  // refused; 2 as 1 and B refused too
    int16_t trim_headers = 0;     // drop trailing zero bytes of a 4-byte variable header
    int16_t not_8bit_clean = 0;   // the header search saw bit 7 where a clean path has none
    int16_t xon_seen = 0;         // XON bytes (0x11, 0x91) seen before the last header, ORed
    int16_t rx_header_length = 0; // data bytes of the last header received
    int16_t rx_format = 0;        // its format byte
    int16_t rx_frame_type = 0;    // its frame type
    int32_t rx_position = 0;      // its bytes 0..3
    uint8_t tx_header[HEADER_BYTES] = {};
    uint8_t rx_header[HEADER_BYTES] = {};

    // Subpackets.
    uint16_t rx_count = 0; // data bytes of the last subpacket received with a good check

    // The sender's attention string from ZSINIT (NUL-terminated, "" = none) and the offset of
    // its own cancel string inside it (-1 = none).  The serial driver's abort sequence sends
    // them, so set_attention hands it a copy (attention, cancel_string_at in serial.h).
    char attention[ATTENTION_MAX + 1] = {};
    int16_t cancel_offset = -1;

    // ZMODEM state that lives elsewhere because other code reads it too:
    //   session_active (transfer.h): a valid header came; the YMODEM file header and the frame's
    //     fatal-error path read it.  receive_header sets it.
    //   near_end (files.h): the sender read to within 1 KiB of the end; the close of a failed
    //     send file logs it as Q.  The ZMODEM sender sets it.
    //   serial_port.forced_release (serial.h): tx_wait_flow gave up waiting on flow control; the
    //     ZMODEM sender reads and clears it.
    //   OFFER_SKIPPED, OFFER_ABORTED, OFFER_FILE_ERROR (transfer.h): the ZMODEM sender's file
    //     offer results, ZSKIP, ZABORT and ZFERR under the names the send driver compares.
};

extern ZmodemState zmodem_state;

extern int16_t& send_encoding;
extern int16_t& sent_encoding;
extern int16_t& received_encoding;
extern int16_t& escape_all;
extern uint8_t (&escape_table)[32];
extern int16_t& last_sent;
extern int16_t& rx_timeout;
extern int16_t& variable_headers;
extern int16_t& trim_headers;
extern int16_t& not_8bit_clean;
extern int16_t& xon_seen;
extern int16_t& rx_header_length;
extern int16_t& rx_format;
extern int16_t& rx_frame_type;
extern int32_t& rx_position;
extern uint8_t (&tx_header)[HEADER_BYTES];
extern uint8_t (&rx_header)[HEADER_BYTES];
extern uint16_t& rx_count;

// Back to the load state (tests; the start of a run).
void zmodem_reset();

// Keeps `length` bytes of text (at most ATTENTION_MAX; NULs end it early) as the attention string,
// with the sender's cancel string at cancel_offset inside it (-1 or outside the text: none), and
// passes both to the serial driver's abort sequence.  set_attention(nullptr, 0, -1) clears them.
void set_attention(const uint8_t* text, uint16_t length, int16_t cancel_offset);

// ---------------------------------------------------------------------------------------------
// Escaping (escaping.cpp).  Nothing here fails; both block in tx_put while the ring is full.

// One data byte with the 8-bit rules: bytes with bit 5 or 6 set go plain; CR is escaped after
// '@' or with escape_all; DLE, XON, XOFF (either parity) always, except in Hyperlane
// (sent_encoding 3) where only escape_all or the escape table select them; 0x18 always, 0x98
// with escape_all or table entry 0x18; other control characters with escape_all or their table
// entry.  Escaped is ZDLE, byte XOR 0x40.
void send_escaped(uint8_t byte);

// Bit 5 or 6 set: a byte no escaping rule catches, sent and read as it is.
constexpr bool passes_plain(int c) {
    return (c & 0x60) != 0;
}

// send_escaped's choice for a byte with bits 5 and 6 clear, previous being the byte sent before
// it: true when it travels escaped.
bool control_escaped(uint8_t byte, int16_t previous);

// One data byte with the 7-bit rules: nothing above 0x7F reaches the line.  Bit-7 bytes are
// ZDLE letters (0x80 s, 0x8E o, 0x90 p, 0x91 q, 0x93 r, 0x98 t, 0xFF m; 0x7F l with escape_all,
// which the reader would drop plain) or SO and the low seven
// bits (escaped when the low bits are a selected control character).
void send_escaped7(uint8_t byte);

// ---------------------------------------------------------------------------------------------
// Reading (escaping.cpp).  Results: a byte 0..255, FRAME_END + letter, CANCEL_SEEN, ZERROR (bad
// escape, a broken CAN chain), TIMEOUT or RCDO.  Each byte waits at most rx_timeout tenths.
// Keys that check_keyboard leaves to its caller (256 + scan code) are passed over: Alt-O and
// Alt-F1..F4 would otherwise read as a cancel sequence and frame ends.

// 8-bit: takes bytes straight from the receive ring while it holds any.  XON/XOFF (either
// parity) are skipped except in Hyperlane (received_encoding 3), where they are data; other
// unescaped control characters are data unless escape_all, which drops them.
int16_t read_escaped();

// 7-bit: as read_escaped over read_raw7, with SO setting bit 7 of the next byte and the 7-bit
// ZDLE letters.
int16_t read_escaped7();

// One byte with bit 7 cleared; XON and XOFF are skipped, and with escape_all every control
// character but LF, CR, SO and CAN.  TIMEOUT / RCDO as read_byte_timed.
int16_t read_raw7();

// Two lower-case hex digits through read_raw7: 0..255, a negative read result, or ZERROR.
int16_t read_hex_byte();

// The overall limit of one header or subpacket that may take up to `line_bytes` bytes on the
// line: rx_timeout once, plus twice their time at the line's speed (line_hundredths).  Until
// end_read_deadline every wait of the readers also ends there, and so does every run of bytes
// they pass over (XON, SYN, padding), so neither a trickle nor a flood holds a reader longer.
void start_read_deadline(int32_t line_bytes);
void end_read_deadline();

// True once the deadline of the header or subpacket being read has passed.
bool read_deadline_passed();

// One line byte for the readers: waits rx_timeout tenths, and never past the read deadline
// (TIMEOUT).  Keys are returned as read_byte_timed returns them.
int16_t read_line_byte();

// ---------------------------------------------------------------------------------------------
// Headers (headers.cpp)

// Stores value in tx_header bytes 0..3, least significant first.
void put_position(int32_t value);
// Bytes 0..3 of header as a position.
int32_t get_position(const uint8_t* header);

// A binary header of `length` data bytes (the fixed forms always carry 4) in the form of
// send_encoding, which becomes sent_encoding.  A ZDATA header is preceded by parameter n NULs
// and left in the ring to be followed by its data; every other header is drained.
void send_binary_header(int16_t length, int16_t type, const uint8_t* header);

// A hex header (sent_encoding becomes 0), variable form `b` while variable_headers is on.
// Ends with CR, 0x8A and, except for ZFIN and ZACK, XON; drained.
void send_hex_header(int16_t length, int16_t type, const uint8_t* header);

// Waits for and reads one header into `header` (HEADER_BYTES bytes).  Returns its frame type, or
// ZERROR, TIMEOUT, RCDO, GARBAGE_LIMIT (more than parameter W plus the low 16 bits of
// link_speed bytes without a header), ZCAN for a cancel sequence, or a frame end read where a
// header byte belonged.  Sets rx_header_length, rx_format, rx_frame_type, rx_position,
// received_encoding, session_active for a good header, variable_headers after a lower-case or
// digit form.  Failures are shown as "Got %s" / "Bad CRC".
int16_t receive_header(uint8_t* header);

// The reporting name of a result of receive_header: "TIMEOUT", "ZRINIT", "Cancelled", ...;
// "xxxxx" outside -4..19.
const char* frame_name(int16_t code);

// ---------------------------------------------------------------------------------------------
// Data subpackets (subpackets.cpp)

// One subpacket of `length` data bytes in the encoding of the last header sent (sent_encoding),
// closed by frame_end (ZCRCE, ZCRCG, ZCRCQ or ZCRCW) and its check.  Callers keep length within
// SUBPACKET_SEND_MAX; nothing here checks it, since the coders work for any length.  ZCRCW is
// followed by XON and drained; ZCRCE and ZCRCQ are pushed; ZCRCG is left queued.
void send_data(const uint8_t* buffer, uint16_t length, uint8_t frame_end);

// Reads one subpacket in the encoding of the last header received (received_encoding) into
// buffer, storing at most max data bytes (SUBPACKET_RECEIVE_MAX for file data, ATTENTION_MAX for
// ZSINIT).  Returns FRAME_END + the frame-end letter with rx_count set, or: ZCAN ("Sender
// Canceled"), ZERROR ("Bad CRC"; "Garbled data subpacket" for more than max bytes, an undecodable
// code or a bad escape), TIMEOUT ("TIMEOUT"), RCDO ("Garbled data subpacket"); the words go
// through report_byte_error.  rx_count is 0 after a failure.  With disk_pause negative RTS is
// dropped before the CRC-32 of a whole buffer is formed; the disk write after it raises it again
// (and so does the next read on an empty ring).
int16_t receive_data(uint8_t* buffer, uint16_t max);

// The screen name of an encoding, with its leading space: " CRC-32", " PACKED-7", ...
const char* encoding_name(int16_t encoding);

// ---------------------------------------------------------------------------------------------
// Sender (sender.cpp: start-up, file offer, end; sender_data.cpp: streaming and recovery)
//
// A session: wait_receiver_start (transfer) with zmodem_start wakes the receiver with "rz\r" and a
// ZRQINIT and calls zs_get_init at its first ZPAD; zs_get_init reads the ZRINIT and chooses
// encoding, window, acknowledgement spacing and subpacket length; zs_session_init sends a ZSINIT
// when the receiver must be told to escape every control character.  Then per file zs_send_file
// offers it (ZFILE), answers file compares (ZCRC) and at the first ZRPOS hands over to
// zs_send_data, which streams ZDATA subpackets until the receiver's ZRINIT after ZEOF.  zs_finish
// ends the session with ZFIN and "OO".
//
// The subpacket length starts from the line speed, doubles after clean stretches
// (growth_mark) and halves after repeated ZRPOS near the same place (backoff_count), down to
// 32; ZRPOS errors after streamed subpackets that outnumber those after waited ones by two to
// one near the start of a stretch switch to slow mode (slow_send) for the rest of the run.
// All of that, and each subpacket's frame end, is the pacing policy's (window_policy.h): the
// sender reports events to it and does what it decides.

// What the sender operations return besides frame types (ZSKIP, ZABORT, ZFERR, ZCAN, ZFIN) and
// RCDO.
enum ZsendResult : int16_t {
    ZS_DONE = 0,         // the receiver has the file (or the ZRINIT was accepted)
    ZS_FAILED = -1,      // failure; the reason is on an attempt or message line
    ZS_NO_ANSWER = -2,   // zs_get_init: a time-out or a garbled header; the caller retries
    ZS_BATCH_ENDED = -7, // as ZS_DONE, and the user ended the batch (skip_batch)
};

// Where the sender stands (zsend_state.phase).  It changes only through set_sender_phase, which
// refuses a move the table in phases.cpp does not list and asserts the new phase's invariants.
//
//   IDLE --zs_get_init--> START --ZRINIT taken, zs_send_file--> OFFER --ZRPOS--> DATA
//   DATA --short read or file given up--> END_OF_FILE --ZRPOS--> DATA
//   END_OF_FILE (ZRINIT) or a failed OFFER / DATA --next zs_send_file--> OFFER
//   any phase --zs_finish--> FINISH --a new session--> START
enum SenderPhase : uint8_t {
    SENDER_IDLE,        // load state: no session yet
    SENDER_START,       // waiting for the receiver's ZRINIT; ZSINIT
    SENDER_OFFER,       // ZFILE out, waiting for ZRPOS, ZSKIP or ZFERR; file compares
    SENDER_DATA,        // ZDATA stretches, answers and restarts
    SENDER_END_OF_FILE, // ZEOF (ZSKIP, ZABORT for a file given up) out, waiting for ZRINIT
    SENDER_FINISH,      // ZFIN until the receiver's ZFIN
};

// The sender's state: one record with its load-time values (zsend_reset assigns a fresh one).
// Positions are file offsets; lengths are data bytes per subpacket.
struct ZsendState {
    SenderPhase phase = SENDER_IDLE;
    int16_t receiver_caps = 0;    // ZF0 of the accepted ZRINIT
    int16_t receiver_pack7 = 0;   // it decodes PACKED-7
    WindowPolicy policy;          // subpacket length, window, spacing (window_policy.h)
    int32_t tx_position = 0;      // next byte to send
    int32_t last_ack = 0;         // last position acknowledged or asked for
    uint8_t frame_end = 0;        // frame end of the last subpacket sent
    int16_t eof_reached = 0;      // the last file read was short
    int16_t noise_count = 0;      // unexpected bytes on the reverse channel this stretch
    int16_t zfile_ext_base = 0;   // base of ZF3 in ZFILE headers
    int16_t eof_repositions = 0;  // ZRPOS answers to this file's ZEOF
    int32_t confirmed = 0;        // furthest position the receiver asked for or acknowledged
    int16_t idle_repositions = 0; // ZRPOS in a row that did not pass `confirmed`
    int16_t answer_delay = 0;     // hundredths the receiver took to answer the last offer
};

extern ZsendState zsend_state;

// Moves the sender to `next` (phases.cpp).  With assertions on, a move the phase table does
// not list, or a state that breaks the invariants of `next`, stops the program there.
void set_sender_phase(SenderPhase next);

// The phase table: whether the sender may move from `from` to `to`.
bool sender_move_allowed(SenderPhase from, SenderPhase to);

// The invariants of the current phase (nothing without assertions):
//   every phase: the policy's own (policy_state_valid), encodings 0..5, last_ack <= tx_position;
//   OFFER, DATA, END_OF_FILE: the send file open and a subpacket length of at least one byte;
//   DATA: tx_position == file_position == tx_bytes, the file read up to tx_position;
//   END_OF_FILE: as DATA, and the file ended (eof_reached) or was given up (skip_file).
void assert_sender_state();

// Back to the load state (tests; a run starts with it).
void zsend_reset();

// How a ZMODEM send starts its receiver (session_start.cpp): "rz\r" and a ZRQINIT at the start
// of every wait, and zs_get_init at the ZPAD of the receiver's first header.  The send driver
// hands it to wait_receiver_start (transfer.h).
extern const StartHandover zmodem_start;

// The ZMODEM half of wait_receiver_start: called with the ZPAD of the receiver's first header
// consumed.  ZS_DONE when a ZRINIT was accepted (and any ZSINIT acknowledged); ZS_NO_ANSWER on
// a time-out or garbled header; ZS_FAILED after too many wrong answers; ZABORT, ZFIN or ZCAN as
// received; RCDO on carrier loss ("No Carrier Detect" shown).
int16_t zs_get_init();

// ZS_DONE when no ZSINIT is needed or it was acknowledged; ZCAN, RCDO or ZS_FAILED.
int16_t zs_session_init();

// Offers the open send file (tx_file) with `information` (name, NUL, text, NUL; `length` bytes
// including both NULs) and sends it.  ZS_DONE when the receiver has it, ZS_BATCH_ENDED when in
// addition skip_batch is set; ZSKIP (logged s) or ZFERR when the receiver refused it; ZSKIP or
// ZABORT when the receiver or the user gave it up during the data; ZS_FAILED otherwise.  The
// file is closed and logged on every path but ZS_FAILED from the data phase, where the send
// driver closes it.
int16_t zs_send_file(const uint8_t* information, int length);

// Streams the open file from tx_position (set by the first ZRPOS) to ZEOF.  Results as
// zs_send_file.
int16_t zs_send_data();

// Seeks the send file to a position the receiver asked for, as the wire carries it (unsigned).
// False, with "Bad seek to %ld" shown, when the file has no such position (beyond its end) or
// the seek fails; the caller then fails the file without moving its positions.
bool zs_seek_request(uint32_t position);

// Reads the receiver's answer during data.  A ZRPOS repositions the file and adapts subpacket
// length, window and slow mode; a ZACK (with any_ack clear, only one for tx_position) returns
// ZACK.  Other results: ZRINIT, ZSKIP, ZABORT, ZFERR (also a ZRPOS refused: a position the
// file does not have, or the 51st in a row without progress), ZFIN, ZCAN, RCDO, ZERROR (a
// time-out, or 20 garbled headers answered with ZNAK).  During the data (not after ZEOF), a
// garbled header that no other answer follows within zs_answer_wait, or silence where the
// sender waits for the answer to its ZCRCW or ZCRCQ, is taken as a ZRPOS to last_ack.
int16_t zs_get_sync(int any_ack);

// The file offer (`chars` bytes on the line, the last queued at `sent_at`) was answered now:
// what the line and the receiver add to a round trip, for the two waits below.
void zs_note_answer_delay(int32_t sent_at, int32_t chars);

// Hundredths of quiet after a ZRPOS before the data go out again.
int32_t zs_reposition_quiet();

// Tenths to wait for another answer after one that could not be read during the data.
int16_t zs_answer_wait();

// Ends the session: ZFIN until the receiver's ZFIN (then "OO"), a cancel, carrier loss or a
// time-out.
void zs_finish();

// ---------------------------------------------------------------------------------------------
// Receiver (receiver.cpp)
//
//   The receive driver calls zr_start until a file is offered or the session ends, zr_file for
//   each offered file, and zr_abort when the session must be given up.  zr_start answers the
//   sender's ZFIN itself (zr_finish).  A file is logged as received ("Z") only at a ZEOF whose
//   position is every byte held so far; every other end leaves it open for the driver's
//   failure path or closes it as failed.

// What zr_start and zr_file return: the frame that ended the exchange, or a failure.
enum ZrResult : int16_t {
    ZR_FAILED = -1,           // the session is lost (ZRINIT or ZRPOS from the peer, cancel,
                              // carrier, attempt limits): the driver cancels the sender
    ZR_GAVE_UP = 0,           // zr_start: more than 10 failed attempts
    ZR_FILE_OFFERED = ZFILE,  // zr_start: a ZFILE and its information are in transfer_buffer
    ZR_SKIPPED = ZSKIP,       // zr_file: skipped by a file decision or by the sender
    ZR_ABORTED = ZABORT,      // zr_file: abort_flag or skip_batch
    ZR_FILE_DONE = ZEOF,      // zr_file: received completely and logged
    ZR_FILE_REFUSED = ZFERR,  // zr_file: not named, opened or restarted; the batch goes on
    ZR_SESSION_DONE = ZCOMPL, // zr_start: the sender ended the session and it was answered
};

// Where the receiver stands (zr_state.phase); it changes only through set_receiver_phase.
//
//   IDLE --zr_start--> START --ZFILE, zr_file--> FILE --opened--> DATA --ZEOF--> START
//   FILE (skipped, refused) --> START;  START --ZFIN--> FINISH
//   any phase --zr_abort--> ABORT (--ZFIN--> FINISH);  FINISH, ABORT --a new session--> START
enum ReceiverPhase : uint8_t {
    RECEIVER_IDLE,   // load state
    RECEIVER_START,  // ZRINIT out, waiting for ZFILE or ZFIN; ZSINIT, ZFREECNT on the way
    RECEIVER_FILE,   // deciding on the offered file, opening it, the resume compare
    RECEIVER_DATA,   // ZRPOS, ZDATA and subpackets until ZEOF
    RECEIVER_FINISH, // answering the sender's ZFIN
    RECEIVER_ABORT,  // ZABORT until the sender is quiet
};

// The receiver's state for the run: one record with its load-time values.
struct ZrState {
    ReceiverPhase phase = RECEIVER_IDLE;
    int16_t next_init_type = ZRINIT; // what zr_start sends: ZRINIT, or once ZSKIP / ZFERR
    uint8_t file_options[4] = {};    // ZF3..ZF2..ZF1..ZF0 of the last ZFILE (index ZF0 etc.)
    int16_t conversion = 0;          // ZF0 as decided for the file (conversion_option wins)
    int16_t management = 0;          // ZF1 & 0x1F as decided (file_management wins)
    int16_t overlap_count = 0;       // plain resume: bytes to check + 1; 0 = no check pending
    uint32_t overlap_crc = 0;        // CRC-32 (not complemented) of the local overlap bytes
    int16_t timeout_count = 0;       // time-outs waiting for data in this file
    int16_t data_format = 0;         // form of the last ZDATA header
    char refused_path[130] = "";     // the sender's name of the file just refused, "" = none
};

extern ZrState zr_state;
extern int16_t& next_init_type;
extern uint8_t (&file_options)[4];
extern int16_t& overlap_count;
extern uint32_t& overlap_crc;
extern int16_t& timeout_count;

// Moves the receiver to `next` (phases.cpp), asserting the move and the new phase's invariants.
void set_receiver_phase(ReceiverPhase next);

// The phase table: whether the receiver may move from `from` to `to`.
bool receiver_move_allowed(ReceiverPhase from, ReceiverPhase to);

// The invariants of the current phase (nothing without assertions):
//   every phase: next_init_type ZRINIT, ZSKIP or ZFERR; received_encoding 0..5; rx_count within
//     SUBPACKET_RECEIVE_MAX; a pending overlap check of 0..512 bytes;
//   FILE: nothing held yet (file_position 0, no overlap check);
//   DATA: the file open, file_position == rx_file_bytes >= 0, a pending overlap check only
//     beyond the start of the file.
void assert_receiver_state();

// Sends ZRINIT (or the pending ZSKIP / ZFERR) and waits for the sender: ZR_FILE_OFFERED,
// ZR_SESSION_DONE, ZR_GAVE_UP after more than 10 failed attempts, ZR_FAILED on ZRINIT from
// the peer, ZABORT, ZCAN or carrier loss.  Takes ZSINIT (attention and cancel strings),
// ZFREECNT and ZRQINIT on the way.
int16_t zr_start();

// Decides on the offered file (name: the local name to use instead of the sender's, or null),
// opens it (fresh, append, resume with or without the ZMCRC compare) and receives its data:
// ZR_FILE_DONE, ZR_SKIPPED, ZR_FILE_REFUSED, ZR_ABORTED or ZR_FAILED.
int16_t zr_file(const char* name);

// Answers the sender's ZFIN and reads its "OO".
void zr_finish();

// Ends the session from this side with ZABORT frames until the sender is quiet or answers.
void zr_abort();

// Tests and the start of a receive: the receiver's record back to its load-time values.
void zreceiver_reset();
