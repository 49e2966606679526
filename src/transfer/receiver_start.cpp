// receiver_start.cpp - the wait for the receiver's start, shared by every send: the X/YMODEM
// start character, or the ZMODEM receiver's first header through the handover the send driver
// gives.  Both kinds of receiver may send noise, echoes and CANs meanwhile.
#include "transfer/transfer.h"

#include "core/core.h"
#include "display/display.h"
#include "serial/serial.h"
#include "trace/trace.h"
#include "transfer/sender_waits.h"

using sender_waits::AT_START;
using sender_waits::ignored_in;

int16_t& early_start = transfer_shared.early_start;

void purge_keeping_start() {
    rx_purge();
    int last = rx_purged_last;
    rx_purged_last = -1;
    early_start =
        (last == XY_C || last == XY_G || last == XY_NAK) ? static_cast<int16_t>(last) : -1;
}

StartResult wait_receiver_start(const StartHandover* handover) {
    int tries = 0;
    int remembered = 0;
    for (;;) {
        if (handover) handover->wake();
        tx_drain();
        // Each wait has its length whatever arrives meanwhile: a line that brings a stray
        // byte now and then must not keep the sender waiting for ever.
        const int32_t deadline = elapsed_hundredths() + int32_t{zparam_t / 2} * 10;
        for (;;) {
            if (ymodem_batch == BATCH_XMODEM) use_crc16 = 0;
            int c;
            if (early_start >= 0) {
                c = early_start;
                early_start = -1;
            } else {
                c = read_byte_until(deadline);
            }
            if (handover && c == XY_G) block_length = 1024;
            bool start = !handover && (c == XY_G || c == XY_C || c == XY_NAK);
            if (start) {
                if (trace_on(TRACE_XYMODEM)) {
                    char hex[4];
                    trace_write(TRACE_XYMODEM, "recv start %s", trace_answer_name(c, hex));
                }
                if (c == XY_G) {
                    block_length = 1024;
                    streaming_mode = STREAM_YMODEM_G;
                    keys_not_forwarded = 1;
                }
                if (c != XY_NAK) use_crc16 = 1;
                return START_DONE;
            }
            if (c == TIMEOUT) {
                if (++tries >= 10) return START_GAVE_UP;
                break;
            }
            if (c == RCDO) {
                report_no_carrier();
                return START_NO_CARRIER;
            }
            if (c > 255 || c < 0) continue; // keys the keyboard check left to us
            if (handover && handover->is_lead(c)) {
                StartAnswer answer = handover->answer();
                if (answer == ANSWER_STARTED) return START_DONE;
                if (answer == ANSWER_GAVE_UP) return START_GAVE_UP;
                if (++tries >= 5) return START_GAVE_UP;
                break;
            }
            if (ignored_in(AT_START, c)) continue;
            if (c == XY_ESC || c == 3) {
                if (param_v >= 0) show_char_visible(static_cast<uint8_t>(c));
                continue;
            }
            if (c == XY_CAN && remembered == XY_CAN && ++tries > 5) return START_GAVE_UP;
            if (param_v >= 0) show_char_visible(static_cast<uint8_t>(c));
            remembered = c;
        }
    }
}
