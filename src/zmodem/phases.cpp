// phases.cpp - the ZMODEM sender's and receiver's phases as a checked contract: which moves
// each side may make, and what holds in each phase (the diagrams are in zmodem.h).
//
// The checks are plain asserts, so a build with NDEBUG pays nothing for them.  They state what
// the code after each move relies on, not what would be nice: a check that fails here is a
// fault in the code that made the move, never in the peer, because nothing a peer sends may
// leave either side in a state that breaks them.
#include <cassert>
#include <cstdio>

#include "core/core.h"
#include "files/files.h"
#include "transfer/transfer.h"
#include "zmodem/zmodem.h"

namespace {

constexpr int SENDER_PHASES = SENDER_FINISH + 1;
constexpr int RECEIVER_PHASES = RECEIVER_ABORT + 1;

// allowed[from][to].  Every phase may end the session (the sender's FINISH, the receiver's
// ABORT), and the end of one session may start another (a process that runs more than one, as
// the tests do).
constexpr bool SENDER_MOVES[SENDER_PHASES][SENDER_PHASES] = {
    //             IDLE   START  OFFER  DATA   EOF    FINISH
    /* IDLE   */ {false, true, false, false, false, true},
    /* START  */ {false, true, true, false, false, true},
    /* OFFER  */ {false, false, true, true, false, true},
    /* DATA   */ {false, false, true, true, true, true},
    /* EOF    */ {false, false, true, true, false, true},
    /* FINISH */ {false, true, false, false, false, true},
};

constexpr bool RECEIVER_MOVES[RECEIVER_PHASES][RECEIVER_PHASES] = {
    //             IDLE   START  FILE   DATA   FINISH ABORT
    /* IDLE   */ {false, true, false, false, false, true},
    /* START  */ {false, true, true, false, true, true},
    /* FILE   */ {false, true, false, true, false, true},
    /* DATA   */ {false, true, false, false, false, true},
    /* FINISH */ {false, true, false, false, false, true},
    /* ABORT  */ {false, true, false, false, true, true},
};

[[maybe_unused]] bool valid_encoding(int16_t e) {
    return e >= ENC_CRC16 && e <= ENC_PACKED7;
}

} // namespace

bool sender_move_allowed(SenderPhase from, SenderPhase to) {
    return SENDER_MOVES[from][to];
}

bool receiver_move_allowed(ReceiverPhase from, ReceiverPhase to) {
    return RECEIVER_MOVES[from][to];
}

void assert_sender_state() {
    const ZsendState& s = zsend_state;
    assert(policy_state_valid(s.policy));
    assert(valid_encoding(send_encoding) && valid_encoding(sent_encoding));
    assert(s.last_ack <= s.tx_position);
    switch (s.phase) {
    case SENDER_IDLE:
    case SENDER_START:
    case SENDER_FINISH: break;
    case SENDER_OFFER:
        assert(tx_open && tx_file != nullptr);
        assert(s.policy.length > 0);
        break;
    case SENDER_END_OF_FILE: assert(s.eof_reached || skip_file); [[fallthrough]];
    case SENDER_DATA:
        assert(tx_open && tx_file != nullptr);
        assert(s.policy.length > 0);
        assert(s.tx_position >= 0 && s.tx_position == file_position && s.tx_position == tx_bytes);
        assert(ftell(tx_file) == s.tx_position);
        break;
    }
}

void set_sender_phase(SenderPhase next) {
    assert(sender_move_allowed(zsend_state.phase, next));
    zsend_state.phase = next;
    assert_sender_state();
}

void assert_receiver_state() {
    const ZrState& r = zr_state;
    assert(next_init_type == ZRINIT || next_init_type == ZSKIP || next_init_type == ZFERR);
    assert(valid_encoding(received_encoding));
    assert(rx_count <= SUBPACKET_RECEIVE_MAX);
    assert(r.overlap_count >= 0 && r.overlap_count <= 512);
    switch (r.phase) {
    case RECEIVER_IDLE:
    case RECEIVER_START:
    case RECEIVER_FINISH:
    case RECEIVER_ABORT: break;
    case RECEIVER_FILE: assert(file_position == 0 && r.overlap_count == 0); break;
    case RECEIVER_DATA:
        assert(rx_open && rx_file != nullptr);
        assert(file_position >= 0 && file_position == rx_file_bytes);
        assert(r.overlap_count == 0 || file_position > 0);
        break;
    }
}

void set_receiver_phase(ReceiverPhase next) {
    assert(receiver_move_allowed(zr_state.phase, next));
    zr_state.phase = next;
    assert_receiver_state();
}
