// session_start.cpp - how a ZMODEM send starts its receiver, handed by the send driver to the
// shared wait for the receiver's start (transfer).
#include <cstring>

#include "core/core.h"
#include "display/display.h"
#include "serial/serial.h"
#include "transfer/transfer.h"
#include "zmodem/zmodem.h"

namespace {

// A ZMODEM receiver may have to be started first (a shell on the far end runs "rz"); then the
// ZRQINIT asks it for its capabilities.
void wake_receiver() {
    send_line_string("rz\r");
    clear_message_line();
    memset(tx_header, 0, HEADER_BYTES);
    tx_header[0] = 0x80; // we take a variable-length ZRINIT
    send_hex_header(4, ZRQINIT, tx_header);
}

bool starts_receiver_header(int c) {
    return c == ZPAD || c == (ZPAD | 0x80);
}

StartAnswer take_receiver_init() {
    int16_t r = zs_get_init();
    if (r == ZS_DONE) return ANSWER_STARTED;
    if (r == ZCAN) {
        purge_input(zparam_p);
        return ANSWER_RETRY;
    }
    return r == ZS_NO_ANSWER ? ANSWER_RETRY : ANSWER_GAVE_UP;
}

} // namespace

const StartHandover zmodem_start{wake_receiver, starts_receiver_header, take_receiver_init};
