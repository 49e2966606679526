// sender.cpp - the XMODEM/YMODEM sender: the receiver's start, blocks and their answers, EOT.
//
// A file moves through START (wait_receiver_start, in transfer) -> DATA <-> CORRECTING
// (send_block retries, or a step back to the previous block) -> FINISH (send_eot).
// An attempt of send_block queues the block (queue_block), looks at what came meanwhile
// (check_early_input) and waits for the answer (await_answer, judge_answer, and a drain to a
// clean answer after garbage).
// Invariants (asserted in debug builds where the state changes):
//   a block on the wire is 128 or 1024 bytes;
//   in DATA, tx_bytes counts the bytes of blocks 1..number-1 of the layout, whatever steps back
//     were taken: tx_bytes - (tx_bytes at START) == layout.position(number) - layout.start;
//   block_counter names the 128-byte units up to the end of the block being sent.
#include "xymodem/xymodem.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "display/display.h"
#include "files/files.h"
#include "core/core.h"
#include "serial/serial.h"
#include "trace/trace.h"
#include "transfer/sender_waits.h"

namespace {

using sender_waits::AFTER_EOT;
using sender_waits::EARLY_CHECK;
using sender_waits::FOR_ANSWER;
using sender_waits::ignored_in;

int16_t tag_block_length = -1; // block_length when the protocol tag was last shown

// Where block `number` of the current file starts and how long it is.  Blocks are
// block_length long until the switch to 128-byte blocks near the end, 128 from then on, so
// every earlier block can be found again when the receiver makes the sender step back.
struct BlockLayout {
    long start;        // file position of block 1
    int big;           // size before the switch
    int32_t switch_at; // first 128-byte block after a switch, 0 = no switch yet
    long switch_pos;   // file position of that block

    int size(int32_t number) const { return switch_at && number >= switch_at ? 128 : big; }
    long position(int32_t number) const {
        if (switch_at && number >= switch_at) return switch_pos + (number - switch_at) * 128L;
        return start + (number - 1) * static_cast<long>(big);
    }
};

// Puts one block into the transmit ring.  The check is computed while the data drain out.
void queue_block(const uint8_t* buffer, uint8_t wire_number, int length) {
    TRACE_BYTES(TRACE_XYMODEM, buffer, static_cast<size_t>(length),
                "send %s block %d length %d %s attempt %d", length == 1024 ? "STX" : "SOH",
                wire_number, length, use_crc16 ? "crc" : "sum", attempts + 1);
    tx_put(length == 1024 ? XY_STX : XY_SOH);
    tx_put(wire_number);
    tx_put(static_cast<uint8_t>(255 - wire_number));
    for (int i = 0; i < length; ++i)
        tx_put(buffer[i]);
    tx_push();
    if (use_crc16) {
        uint16_t crc = 0;
        for (int i = 0; i < length; ++i)
            crc = crc16_update(buffer[i], crc);
        crc = crc16_update(0, crc16_update(0, crc));
        tx_put(static_cast<uint8_t>(crc >> 8));
        tx_put(static_cast<uint8_t>(crc));
    } else {
        uint8_t sum = 0;
        for (int i = 0; i < length; ++i)
            sum = static_cast<uint8_t>(sum + buffer[i]);
        tx_put(sum);
    }
}

// What had arrived by the time a block was queued.
enum class EarlyInput : uint8_t {
    NOTHING,   // nothing that matters (or a pause request, already waited out)
    DISTRUST,  // noise: the answer counts only when it comes clean
    ONE_CAN,   // half a cancel: this attempt is spent
    CANCELLED, // the receiver cancelled ("Receiver CANceled" reported)
};

// Looks only at what has already arrived.
EarlyInput check_early_input() {
    while (rx_available()) {
        int c = read_byte_timed(1);
        if (ignored_in(EARLY_CHECK, c) || c < 0 || c > 255) continue;
        if (c == XY_BEL) {
            // The receiver's answer to this block may arrive during the pause; checking on
            // afterwards would swallow it as a stale ACK and cost a full answer time-out.
            wait_seconds(4);
            return EarlyInput::NOTHING;
        }
        if (c == XY_CAN) {
            if (last_header_char == XY_CAN) {
                report_block_error("Receiver CANceled");
                return EarlyInput::CANCELLED;
            }
            last_response = XY_CAN;
            return EarlyInput::ONE_CAN;
        }
        report_block_error("Noise Burst Detected");
        if (streaming_mode == STREAM_YMODEM_G) {
            report_block_error("Receiver CANceled");
            return EarlyInput::CANCELLED;
        }
        if (streaming_mode == STREAM_NORMAL) {
            rx_purge();
            return EarlyInput::DISTRUST;
        }
        return EarlyInput::NOTHING;
    }
    return EarlyInput::NOTHING;
}

// What the receiver's answer to a block came to.
enum class Answer : uint8_t {
    PENDING,  // nothing decided yet: read on
    ACCEPTED, // acknowledged: the block is through
    RETRY,    // a failed attempt: the block goes again and the attempt counts
    DRAIN,    // garbage: wait for a clean answer before deciding
    RESEND,   // a clean ACK after garbage: the block goes again, free up to a point
    FAILED,   // the send ends (cancel or carrier loss, already reported)
};

// The block being answered, as the answer wait needs it.
struct AnswerWait {
    uint8_t wire_number;
    bool data_block; // a block of the file (not a header): its plain ACK must come alone
    bool distrust;   // noise came while the block was queued
};

// Anything but a clean answer: passed over, or garbage that starts a drain.
Answer unexpected_answer(int c) {
    if (ignored_in(FOR_ANSWER, c)) return Answer::PENDING;
    if (c > 255) return Answer::PENDING; // a key the keyboard check left to us
    transfer_status.correcting = 1;
    show_status(STATUS_STATE);
    report_block_error("Got %02x for sector ACK", c & 0xFF);
    return Answer::DRAIN;
}

Answer judge_ack(int c, const AnswerWait& w) {
    if (c == 0x86 && tx_open) return unexpected_answer(c);
    if (serial_port.line_errors || w.distrust) return Answer::DRAIN;
    if (c == XY_ACK && tx_open && w.data_block) {
        int next = read_byte_quick();
        if (next == XY_NAK) {
            report_block_error("Got ACK/NAK on sector");
            return Answer::RETRY;
        }
        if (next != TIMEOUT) {
            report_block_error("Got burst for sector ACK");
            return Answer::DRAIN;
        }
    }
    TRACE(TRACE_XYMODEM, "recv ACK block %d", w.wire_number);
    transfer_status.correcting = 0;
    show_status(STATUS_PROGRESS);
    first_block_pending = 0;
    return Answer::ACCEPTED;
}

Answer judge_answer(int c, const AnswerWait& w) {
    switch (c) {
    case 'C':
        if (first_block_pending) use_crc16 = 1;
        [[fallthrough]];
    case XY_NAK:
        report_block_error("NAK on sector");
        transfer_status.correcting = 1;
        show_status(STATUS_PROGRESS);
        purge_input(-1);
        return Answer::RETRY;
    case XY_ACK:
    case 0x86: return judge_ack(c, w);
    case XY_CAN:
        if (last_header_char == XY_CAN) {
            report_block_error("Receiver CANceled");
            return Answer::FAILED;
        }
        return Answer::DRAIN;
    case TIMEOUT: report_block_error("TIMEOUT"); return Answer::RETRY;
    case RCDO: report_no_carrier(); return Answer::FAILED;
    default: return unexpected_answer(c);
    }
}

// Response drain: waits for a clean answer (one with nothing behind it).  A clean NAK or C is
// left in c to be judged again (PENDING); a clean ACK asks for a free resend.
Answer drain_to_clean_answer(int32_t deadline, int& c) {
    for (int round = 0; round < 500; ++round) {
        serial_port.line_errors = 0;
        last_header_char = last_response;
        c = read_byte_until(deadline);
        last_response = static_cast<int16_t>(c);
        if (c == TIMEOUT) break;
        if (check_carrier()) return Answer::FAILED;
        if ((c == XY_NAK || c == 'C') && read_byte_quick() == TIMEOUT) return Answer::PENDING;
        if (c == XY_CAN && last_header_char == XY_CAN) {
            report_block_error("Receiver CANceled");
            return Answer::FAILED;
        }
        if (c == XY_ACK && read_byte_quick() == TIMEOUT) return Answer::RESEND;
        if (abort_flag) break;
    }
    return Answer::RETRY;
}

// The answer, clean or after a drain, must come by the deadline: what is skipped meanwhile does
// not start the wait again.
Answer await_answer(int32_t deadline, const AnswerWait& w) {
    int c = 0;
    bool have_c = false; // c came from the drain and is judged without reading again
    for (;;) {
        if (!have_c) {
            c = read_byte_until(deadline);
            last_response = static_cast<int16_t>(c);
        }
        have_c = false;
        Answer answer = judge_answer(c, w);
        if (answer == Answer::DRAIN) {
            answer = drain_to_clean_answer(deadline, c);
            have_c = answer == Answer::PENDING;
        }
        if (answer != Answer::PENDING) return answer;
    }
}

} // namespace

void show_mode_tag() {
    if (quick_list || block_length == tag_block_length) return;
    const char* base;
    if (ymodem_batch != BATCH_XMODEM)
        base = block_length == 1024 ? "YMODEM-k" : "YMODEM  ";
    else
        base = block_length == 1024 ? "XMODEM-k" : "XMODEM  ";
    const char* suffix = streaming_mode == STREAM_SURGE      ? " Srge"
                         : streaming_mode == STREAM_YMODEM_G ? "-g"
                         : use_crc16                         ? " CRC"
                                                             : " csum";
    char tag[16];
    snprintf(tag, sizeof tag, "%s%s", base, suffix);
    show_transport(tag);
    show_status(STATUS_PROGRESS);
    tag_block_length = block_length;
}

XyResult send_block(const uint8_t* buffer, int number, int length) {
    assert(length == 128 || length == 1024);
    last_response = 0;
    attempts = 0;
    int free_resends = 0; // clean ACKs after garbage: resent without counting, up to a point
    const uint8_t wire_number = static_cast<uint8_t>(number);
    // The end-of-batch header (block 0 with no file open) comes after every file was
    // acknowledged; it only tells the receiver that nothing follows.  A receiver that is still
    // there answers it within a turnaround, and one that has ended already (lrzsz rb on a pty
    // often loses its last ACK and exits) never will: three answer waits of parameter t (10 s
    // each by default) instead of ten of parameter T, so such a run ends in half a minute
    // instead of ten.
    const bool end_of_batch = number == 0 && !tx_open;
    const int attempt_limit = end_of_batch ? END_OF_BATCH_ATTEMPTS : 10;
    const int32_t answer_tenths = end_of_batch ? zparam_t : zparam_T;

    while (attempts < attempt_limit) {
        if (abort_flag) {
            report_block_error("Receiver CANceled");
            return XY_FAILED;
        }
        last_header_char = last_response;
        transfer_status.packet_length = length;
        transfer_status.wait_mark = WAIT_IDLE;
        show_status(STATUS_PROGRESS);

        queue_block(buffer, wire_number, length);
        if (check_carrier()) return XY_FAILED;
        if (abort_flag) {
            report_block_error("Receiver CANceled");
            return XY_FAILED;
        }
        tx_push();

        EarlyInput early = check_early_input();
        if (early == EarlyInput::CANCELLED) return XY_FAILED;
        if (streaming_mode != STREAM_NORMAL) {
            tx_push();
            first_block_pending = 0;
            return XY_DONE;
        }
        tx_drain();
        transfer_status.wait_mark = WAIT_REMOTE;
        show_status(STATUS_WAIT);

        const int32_t deadline = elapsed_hundredths() + answer_tenths * 10;
        // Half a cancel while the block was queued spends the attempt without a wait.
        Answer answer =
            early == EarlyInput::ONE_CAN
                ? Answer::RETRY
                : await_answer(deadline, {wire_number, number != 0, early == EarlyInput::DISTRUST});
        if (answer == Answer::FAILED) return XY_FAILED;
        if (answer == Answer::ACCEPTED) return XY_DONE;
        if (answer == Answer::RESEND && ++free_resends <= 20) continue;
        ++attempts;
        ++error_total;
    }
    report_block_error("No ACK on sector");
    return XY_FAILED;
}

XyResult send_eot() {
    transfer_status.state = STATE_FINISH;
    transfer_status.wait_mark = WAIT_REMOTE;
    show_status(STATUS_STATE);
    for (int tries = 0; tries < 4; ++tries) {
        purge_input(-1);
        TRACE(TRACE_XYMODEM, "send EOT try %d", tries + 1);
        tx_put(XY_EOT);
        tx_drain();
        if (abort_flag) return XY_FAILED;
        const int32_t deadline =
            elapsed_hundredths() +
            int32_t{streaming_mode != STREAM_NORMAL ? zparam_T : zparam_t} * 10;
        for (;;) {
            int c = read_byte_until(deadline);
            if (c == XY_ACK || c == 0x86) {
                TRACE(TRACE_XYMODEM, "recv ACK EOT");
                transfer_status.done_bytes += tx_bytes;
                close_send_file('S');
                return XY_DONE;
            }
            if (ignored_in(AFTER_EOT, c) || c > 255) continue;
            if (c == RCDO) return XY_FAILED;
            break;
        }
    }
    show_message("No ACK on EOT");
    transfer_status.done_bytes += tx_bytes;
    close_send_file('Q');
    return XY_FAILED;
}

XyResult send_xy_file(int32_t length) {
    first_block_pending = 1;
    block_counter = 0;
    if (wait_receiver_start() != START_DONE) return XY_FAILED;
    transfer_status.state = STATE_DATA;
    transfer_status.wait_mark = WAIT_IDLE;
    tx_start = seconds_since_start();

    BlockLayout layout{ftell(tx_file), block_length, 0, 0};
    if (layout.start < 0) layout.start = 0;
    int32_t number = 1;
    [[maybe_unused]] const int32_t bytes_at_start = tx_bytes;
    // Steps back count like failed attempts until the block they were taken from gets through:
    // a receiver that acknowledges a block and answers C to the next one for ever would
    // otherwise keep the sender going round.
    int32_t stepped_back_from = 0;
    int step_backs = 0;
    for (;;) {
        // A file of known length finishes in 128-byte blocks so the last one carries little
        // filler; XMODEM's unknown length never switches.
        if (!layout.switch_at && tx_bytes + 896 >= length) {
            // The position first: once switch_at is set, position() measures from switch_pos.
            layout.switch_pos = layout.position(number);
            layout.switch_at = number;
        }
        int size = layout.size(number);
        size_t got = fread(transfer_buffer, 1, static_cast<size_t>(size), tx_file);
        if (got == 0) return send_eot();
        memset(transfer_buffer + got, XY_CTRLZ, static_cast<size_t>(size) - got);

        block_counter = static_cast<int16_t>(block_counter + size / 128);
        assert(tx_bytes - bytes_at_start == layout.position(number) - layout.start);
        assert(block_counter == (tx_bytes - bytes_at_start + size) / 128);
        show_mode_tag();
        update_throughput(tx_bytes, static_cast<uint16_t>(tx_start));

        if (send_block(transfer_buffer, number, size) == XY_DONE) {
            if (number >= stepped_back_from) step_backs = 0;
            ++number;
            tx_bytes += size;
            transfer_status.file_bytes = tx_bytes;
            transfer_status.state = STATE_DATA;
            transfer_status.wait_mark = WAIT_IDLE;
            transfer_status.correcting = 0;
            show_status(STATUS_PROGRESS);
            continue;
        }
        if (last_response != 'C' || number <= 1) return XY_FAILED;
        ++error_total;
        if (++step_backs >= 10) return XY_FAILED;
        if (number > stepped_back_from) stepped_back_from = number;
        // The receiver is asking for C again: it lost the previous block's data, so that
        // block goes again.  Its start and size come from the layout, not from "twice this
        // block's size", which would land in the wrong place when the previous block was a
        // 1024-byte block and this one a 128-byte block (or a short last read).
        int previous = layout.size(number - 1);
        if (fseek(tx_file, layout.position(number - 1), SEEK_SET) != 0) return XY_FAILED;
        --number;
        tx_bytes -= previous;
        block_counter = static_cast<int16_t>(block_counter - size / 128 - previous / 128);
        report_block_error("Resynchronizing");
    }
}

void xymodem_reset() {
    transfer_reset();
    xymodem_state = XymodemState{};
    tag_block_length = -1;
}
