// window_policy.h - how far the ZMODEM sender runs ahead of its receiver: the subpacket length,
// the window, the spacing of acknowledgement requests and each subpacket's frame end.
//
// Principles of operation
//   The policy is one record (WindowPolicy) and one function per event the sender sees.  It
//   does no I/O and reads no global: the ZRINIT's terms and the user's settings come in as
//   arguments, the verdicts go out as results or in the record, so a test drives it through any
//   history of a line without a peer.  The sender (sender.cpp, sender_data.cpp) calls it and
//   does what it says; how the sender recovers under noise is changed here and nowhere else.
//
//   Events, in the order a file sees them:
//     policy_on_rinit         the receiver's ZRINIT: first length, window, buffer, spacing
//     policy_on_file_start    the first ZRPOS of a file: marks from its position, counters clear
//     policy_on_stretch_start a ZDATA header goes out: the buffer allowance refills
//     policy_on_clean_stretch before each subpacket: grow the length after a clean stretch
//     policy_frame_end        which frame end this subpacket gets (whether it asks an answer)
//     policy_on_ack           a ZACK for `position`: spacing back to a quarter window
//     policy_on_reposition    a ZRPOS: shorter subpackets, smaller window, perhaps slow mode
//
// Invariants (policy_state_valid): length never above SUBPACKET_SEND_MAX; a window only towards
// a full-duplex receiver, and with a window an acknowledgement spacing of at least 32 bytes;
// the error counts never negative.
#pragma once

#include <cstdint>

// The receiver's ZRINIT as the policy needs it, with the settings that bound it.
struct ReceiverTerms {
    int32_t buffer = 0;            // bytes 0..1: the receiver's buffer, 0 = unlimited
    bool full_duplex = false;      // CANFDX: it can answer while data flow
    int32_t announced_window = -1; // byte 8 x 256 with RX_WINDOW, -1 when not announced
    int16_t encoding = 0;          // the encoding chosen for this receiver (ZmodemEncoding)
    int32_t link_speed = 0;        // bits per second the line carries end to end
    bool ask_1024 = false;         // -k: 1024-byte subpackets from the start
    int16_t fixed_length = 0;      // z pL: 24..1024 the length; any nonzero value stops adapting
    int16_t buffer_cap = 0;        // z pl: 0 = none; else the most the receiver is sent unasked
    int16_t user_window = 0;       // -w / z pw: 0 = none; also the ceiling of a grown window
};

struct WindowPolicy {
    int16_t length = 0;            // data bytes per subpacket, 32..1024 while adapting
    int32_t window = 0;            // bytes allowed beyond the last acknowledgement; 0 = none
    int32_t ack_spacing = 0;       // bytes between ZCRCQ when the window is above 4096
    int32_t since_ack_request = 0; // bytes since the last ZCRCQ; FORCE_ACK_REQUEST asks soon
    int32_t buffer = 0;            // receiver's buffer (capped by z pl); 0 = unlimited
    int32_t allowance = 0;         // bytes the receiver's buffer still takes in this stretch
    int32_t growth_mark = 0;       // where the next doubling of length is measured
    int32_t restart_mark = 0;      // lowest ZRPOS position since the file started
    int16_t backoff_count = 0;     // ZRPOS at or beyond restart_mark since the last good stretch
    int16_t stream_errors = 0;     // ZRPOS after ZCRCG/ZCRCQ subpackets
    int16_t wait_errors = 0;       // ZRPOS after ZCRCW subpackets
    bool full_duplex = false;      // from the ZRINIT
    bool adaptive = true;          // z pL 0: the length grows and shrinks with the line
    int16_t user_window = 0;       // -w, the ceiling of a window that follows the length
};

// since_ack_request at this value makes the next subpacket past a large window ask.
constexpr int32_t FORCE_ACK_REQUEST = 30000;

// Why policy_frame_end chose what it did, first rule first.
enum FrameEndReason : uint8_t {
    END_FILE_ENDED,    // ZCRCE: the read came short
    END_NOISE,         // ZCRCW: more than 3 stray bytes on the reverse channel
    END_FLOW_RELEASED, // ZCRCW: the flow-control wait gave up (the caller clears its flag)
    END_RESTART,       // ZCRCW: first subpacket after a restart (position == growth_mark)
    END_BUFFER_FULL,   // ZCRCW: the receiver's buffer is used up for this stretch
    END_SMALL_WINDOW,  // ZCRCQ: a window of 4096 or less asks on every subpacket
    END_ACK_SPACING,   // ZCRCQ: ack_spacing bytes since the last request
    END_NEAR_END,      // ZCRCW: -s, within 2048 bytes of the end
    END_STREAM,        // ZCRCG: nothing calls for an answer
};

struct FrameEndChoice {
    uint8_t end; // ZCRCE, ZCRCG, ZCRCQ or ZCRCW
    FrameEndReason reason;
};

// What the sender knows about the subpacket it is about to send.
struct SubpacketFacts {
    int32_t position = 0;        // file offset of its first byte
    int32_t length = 0;          // data bytes read for it
    bool file_ended = false;     // the read came short (or an earlier one did)
    int16_t noise_count = 0;     // stray bytes on the reverse channel this stretch
    bool flow_released = false;  // the serial driver gave up waiting on flow control
    bool forgive_errors = false; // -s
    bool near_end = false;       // -s: the end already came within 1 KiB
    int32_t to_end = 0;          // announced length minus position
};

enum RepositionVerdict : uint8_t {
    KEEP_PACE, // go on as the policy now stands
    SLOW_DOWN, // streamed subpackets keep failing: wait for every reply from now on
};

void policy_on_rinit(WindowPolicy& p, const ReceiverTerms& terms);
void policy_on_file_start(WindowPolicy& p, int32_t position);
void policy_on_stretch_start(WindowPolicy& p);
// True when the length grew.  `slow`: slow mode, which never grows.
bool policy_on_clean_stretch(WindowPolicy& p, int32_t position, bool slow);
FrameEndChoice policy_frame_end(WindowPolicy& p, const SubpacketFacts& facts);
// `waited`: the last subpacket sent ended in ZCRCW.
void policy_on_ack(WindowPolicy& p, int32_t position, bool waited);
RepositionVerdict policy_on_reposition(WindowPolicy& p, int32_t position, bool waited, bool slow);

// The invariants above; for the sender's state assertions.
bool policy_state_valid(const WindowPolicy& p);
