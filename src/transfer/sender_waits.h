// sender_waits.h - the bytes the waits of the X/YMODEM sender pass over.  The wait for the
// receiver's start is shared with the ZMODEM send (receiver_start.cpp), the other three are the
// X/YMODEM sender's own; one table keeps the four sets side by side.  Internal to the protocol
// layers: the frame and the display have no use for it.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "transfer/transfer.h"

namespace sender_waits {

// The bytes each wait of the sender passes over without taking them as an answer, in one table
// so the four sets can be compared: flow control (also with bit 7 set) and DEL everywhere; line
// ends in all but the wait after EOT, and with bit 7 set only at the start; the early check
// after queueing a block also passes over ACK, NAK and C (answers that belong to earlier blocks)
// and the letters K and L, which the answer wait passes over too, with BEL.  A BEL met in the
// early check is a pause request, not noise.
enum SenderWait : uint8_t {
    AT_START = 1,    // for the receiver's start character
    EARLY_CHECK = 2, // what arrived while a block was queued
    FOR_ANSWER = 4,  // for the answer to a block
    AFTER_EOT = 8,   // for the answer to the EOT
};

struct IgnoreTable {
    uint8_t waits[256] = {};
    constexpr void add(uint8_t mask, std::initializer_list<int> bytes) {
        for (int c : bytes)
            waits[c] |= mask;
    }
    constexpr IgnoreTable() {
        add(AT_START | EARLY_CHECK | FOR_ANSWER | AFTER_EOT, {XY_XON, XY_XOFF, XY_DEL, 0x91, 0x93});
        add(AT_START | EARLY_CHECK | FOR_ANSWER, {XY_CR, XY_LF});
        add(AT_START, {0x8D, 0x8A});
        add(EARLY_CHECK, {XY_ACK, XY_NAK, 'C'});
        add(EARLY_CHECK | FOR_ANSWER, {'K', 'L'});
        add(FOR_ANSWER, {XY_BEL});
    }
};
inline constexpr IgnoreTable ignore_table;

// Whether the wait passes over c; read results and keys (outside 0..255) are for the caller.
inline bool ignored_in(SenderWait wait, int c) {
    return c >= 0 && c <= 255 && (ignore_table.waits[c] & wait) != 0;
}

} // namespace sender_waits
