// talk.h - talk mode: wuf as a small terminal on the open port, which starts a ZMODEM download
// by itself when the remote begins one.
//
// Principles of operation
//   One pass of the loop takes at most one received byte and one key, so neither side starves
//   the other; a pass that found no byte sleeps in the platform's yield until a byte, a key or
//   a time limit comes.  Received bytes go to the console's direct output, whose ANSI
//   interpreter draws a BBS's colours and cursor moves.
//
//   A CAN from the remote may be the start of a ZMODEM hex header ("**" CAN 'B' "00"): the next
//   three bytes are looked for, a tenth of a second each.  When they match, the receive driver
//   runs a ZMODEM receive, which reads the rest of the sender's header as noise and answers it.
//   F3 runs a YMODEM receive the same way.  The receive driver belongs to the frame, above this
//   layer: it is handed down in TalkActions.
//
// Public face
//   record:  TalkState talk_state (duplex), talk_reset
//   entry:   talk_mode, TalkActions, TalkResult
#pragma once

#include <cstdint>

// What talk mode needs from the layer above it.
struct TalkActions {
    void (*receive)();   // the receive driver with no words: ZMODEM when use_zmodem is not 0
    void (*done_beep)(); // after a download
    void (*end_run)();   // Alt-N: ends the whole run; never returns
};

enum TalkResult : int16_t {
    TALK_LEFT = 0,         // F1 or Alt-X
    TALK_CARRIER_LOST = 1, // reported and counted by check_carrier
    TALK_DOWNLOADED = 2,   // a ZMODEM download ended it (option -T)
    TALK_BROKEN = 3,       // Ctrl-Break, Ctrl-C or a signal: the run should end
};

struct TalkState {
    uint8_t duplex = 0; // 0 typed keys only sent; 1 also shown; 2 shown, CR shown as CR LF
};

extern TalkState talk_state;

// Back to the load state (tests; the start of a run).  duplex lasts for the run otherwise.
void talk_reset();

// Runs talk mode until the user leaves it, the carrier goes, a break comes, or (with -T) a
// ZMODEM download ends.
TalkResult talk_mode(const TalkActions& actions);
