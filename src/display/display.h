// display.h - the status screen of a transfer and its message lines.
//
// Principles of operation
//   The protocols and command drivers never draw.  They put what they know into the one record
//   `transfer_status` and call show_status(level); the level says how much of the screen may be
//   stale:
//     0  a new command: clear the window, then everything below
//     1  frame, shadow, title, notice, labels, operation title, start status lines
//     2  a new file: blank the per-file areas, file name, lengths, batch numbers, and forget
//        every remembered field so the next pass redraws it
//     3  after a block or packet: counts, bars, time left, packet sizes, retries, data mode
//     4  after a change of state: the state word and the wait field
//     5  the wait field only (the cursor stays where the caller left it)
//   Each level does its own part and then every higher-numbered one.  The screen remembers what
//   it last drew for every field and writes only what changed; a bar draws only the cells
//   between its old and new length (a bar that goes back turns the abandoned cells red instead
//   of erasing them), so one level-3 call per block costs a few cell writes.
//
//   Four one-line areas carry text: the message line (row 16), the error line (row 17), the
//   protocol tag (row 18) and the detail line (row 19).  A new text replaces the old one on its
//   line; nothing scrolls and no history is kept.
//
//   Colours come from the 16 attribute slots of the program's CustomBlock (bit 7, blink, is
//   never used).  Positions are (column, row), 1-based inside the console window, which is 80
//   columns by `screen_lines` rows.
//
// Public face
//   record:    TransferStatus transfer_status, TransferState, WaitMark, DataMode
//   screen:    show_status, StatusLevel, status_screen_up, screen_lines, PcColour, ColourSlot
//   lines:     clear_message_line, show_message, show_error, show_detail, show_transport
//   sample:    show_sample_status
//   tests:     display_reset
//
// Nothing here fails: every operation draws what it can inside the window and returns.
#pragma once

#include <cstdint>

// The 16 colours of the PC text modes (foreground 0..15, background 0..7).
enum PcColour : uint8_t {
    BLACK = 0,
    BLUE = 1,
    GREEN = 2,
    CYAN = 3,
    RED = 4,
    MAGENTA = 5,
    BROWN = 6,
    LIGHTGRAY = 7,
    DARKGRAY = 8,
    LIGHTBLUE = 9,
    LIGHTGREEN = 10,
    LIGHTCYAN = 11,
    LIGHTRED = 12,
    LIGHTMAGENTA = 13,
    YELLOW = 14,
    WHITE = 15,
};

// Index into CustomBlock::colours: which part of the screen each attribute colours.
enum ColourSlot : uint8_t {
    SLOT_BACKGROUND = 0,    // window clear, blanking of fields and message lines
    SLOT_FRAME = 1,         // the frame
    SLOT_SHADOW = 2,        // the frame's shadow
    SLOT_PROGRAM_NAME = 3,  // " W U F "
    SLOT_NOTICE = 4,        // the notice after the program name
    SLOT_SCALE = 5,         // the 0..100% scale
    SLOT_PROGRESS = 6,      // both progress bars
    SLOT_STATE_LINE = 7,    // the list of states; the wait field when idle
    SLOT_CURRENT_STATE = 8, // the current state word; the wait field when set
    SLOT_STATIC_TEXT = 9,   // labels, "skipped"
    SLOT_DIM_TEXT = 10,     // labels of the protocol row
    SLOT_OPTIONS = 11,      // the start status lines
    SLOT_FILE_NAME = 12,    // the file name
    SLOT_NUMBERS = 13,      // numbers, operation title, protocol tag, data mode, detail line
    SLOT_MESSAGE = 14,      // message and error lines
    SLOT_ABEND = 15,        // not used by wuf
};

enum TransferState : int16_t {
    STATE_START = 0,
    STATE_FILENAME = 1,
    STATE_COMPARE = 2,
    STATE_DATA = 3,
    STATE_CORRECTING = 4,
    STATE_FINISH = 5,
    STATE_WAIT = 6,
};

enum WaitMark : int16_t {
    WAIT_IDLE = 0,   // shows "WAIT" dimmed
    WAIT_REMOTE = 1, // waiting for the remote: "WAIT"
    WAIT_WINDOW = 2, // ZMODEM window full: "WNDW"
    WAIT_FLOW = 3,   // output held by flow control: "FLOW"
};

enum DataMode : int16_t {
    MODE_BINARY = 0, // "BINARY "
    MODE_ASCII = 1,  // "ASCII  "
    MODE_STRIP7 = 2, // "STRIP-7"
    MODE_ASCII7 = 3, // "ASCII-7"
};

// What the status screen shows.  Written by the command drivers, the files subsystem and the
// protocols; read only by show_status.  The display knows nothing of the layers above it: what
// it shows of the port and the run (speeds, start status lines) is handed to it here.  -1 in a
// length, count or byte value means "unknown".
struct TransferStatus {
    const char* title;         // "ZMODEM SEND" ... "XMODEM RECEIVE"; nullptr shows nothing
    char file_name[65];        // at most 64 characters, NUL-terminated
    int32_t file_length;       // -1 unknown
    int32_t file_bytes;        // bytes done of this file; -1 none yet
    int16_t file_number;       // number of this file in the batch
    int16_t file_count;        // files in the batch; 0 = no batch count
    int32_t batch_bytes;       // total of the batch; -1 unknown
    int32_t done_bytes;        // bytes of the batch's finished files
    int16_t skipped_files;     // files the receiver skipped
    uint16_t throughput;       // characters per second; 0 = not shown
    int32_t time_left;         // seconds; -1 = not shown (computed by show_status)
    int16_t retries;           // error count of the command
    int32_t packet_length;     // block or packet size; 0 or less = not shown
    int16_t subpacket_length;  // ZMODEM subpacket size; -1 = not shown
    int16_t data_mode;         // DataMode; only the low 2 bits count
    int16_t state;             // TransferState
    int16_t correcting;        // nonzero: show CORRECTING whatever `state` says
    int16_t wait_mark;         // WaitMark
    int32_t port_speed;        // the UART's speed in bps: the rate of the time estimate
    int32_t link_speed;        // the speed given for estimates; when it differs, it is the rate
    char status_lines[2][256]; // the start status (port, handshake; command line), at level 1
};

extern TransferStatus transfer_status;

// Rows of the console window: 25, or 21..24 when WUFWINDOW asks for fewer (set by the frame
// before the first draw).  Fewer than 25 drop the shadow, fewer than 24 the frame, fewer than 23
// the start status lines.
extern int16_t screen_lines;

// Set by a full draw (level 0); talk mode clears it after writing its first line on the screen.
extern uint8_t status_screen_up;

// Brings the screen up to date from `transfer_status`; `level` as described at the top.  A
// level outside 0..5 only parks the cursor.  Every level except 5 leaves attribute 7 (light grey
// on black) and the cursor at column 1 of the second-to-last row.  Levels 0..2 also set
// `retries` (level 1: 0), `throughput`, `time_left` (level 0: 0 and -1) and `done_bytes`
// (level 2 with no batch count: 0); level 3 computes `time_left` while data flows.
enum StatusLevel : int {
    STATUS_PARK = -1,       // nothing drawn; attribute 7 and the cursor parked
    STATUS_NEW_COMMAND = 0, // clear the window, then everything below
    STATUS_FRAME = 1,       // frame, titles, labels, start status lines
    STATUS_NEW_FILE = 2,    // the per-file areas, forgetting every remembered field
    STATUS_PROGRESS = 3,    // counts, bars, time left, sizes, retries, data mode
    STATUS_STATE = 4,       // the state word and the wait field
    STATUS_WAIT = 5,        // the wait field only; the cursor stays put
};
void show_status(StatusLevel level);

// Blanks the message line (row 16) and leaves the cursor at its start in the message colour.
void clear_message_line();

// printf-style text on the message line (row 16), replacing what was there; then attribute 7
// and the cursor parked below the panel.  A text longer than the line's 64 cells is cut there
// (standard error's copy, without a terminal, keeps all of it); so are those of the error (61)
// and detail (40) lines.
void show_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf-style text on the error line (row 17), replacing what was there; the cursor stays
// after the text.
void show_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf-style text on the detail line (column 29 of row 19); the cursor stays after the text.
void show_detail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The protocol tag at (40, 18), padded to 12 characters.
void show_transport(const char* text);

// The second file of three of a ZMODEM receive at 9600 bps on COM2, a quarter done, drawn in
// full (level 0).  Tests, statusdemo and the customiser's preview show the same picture.
void show_sample_status();

// Tests and tools: `transfer_status` to its program-start values, the screen's memory of what it
// drew forgotten, `screen_lines` 25, `status_screen_up` 0.  Draws nothing.
void display_reset();
