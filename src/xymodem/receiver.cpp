// receiver.cpp - the XMODEM/YMODEM receiver: blocks, end of file, the batch loop, disk writes.
//
// A file moves through the states FILENAME (waiting for block 0, YMODEM only) -> DATA <->
// CORRECTING (a block is being retried) -> FINISH (EOT accepted):
//   receive_ymodem_batch: block 0 -> parse_file_header -> receive_xy_file -> next block 0
//   receive_xy_file:      receive_block per block; new / duplicate / EOT / out of sequence
//   receive_block:        one block or one EOT, with up to 10 attempts; an attempt waits for a
//                         header (wait_for_header, answer_eot at an EOT), reads the block
//                         (take_block) and, when it failed, asks again (prepare_retry)
//
// Invariants (asserted in debug builds where the state changes):
//   DATA, CORRECTING, FINISH: a file is open (rx_open) until FINISH closes it;
//   with length_announced, 0 <= expected_length: a block writes at most what is still announced,
//     so FINISH with a good EOT means expected_length == 0 exactly;
//   a block handed to receive_xy_file is 128 or 1024 bytes and numbered 0..255;
//   block_counter counts the 128-byte units written so far plus one (it names the next block);
//   between files (FILENAME) no file is open.
#include "xymodem/xymodem.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "display/display.h"
#include "files/files.h"
#include "core/core.h"
#include "serial/serial.h"
#include "trace/trace.h"

namespace {

bool length_announced; // the current file's header gave a length that expected_length counts down

void send_now(uint8_t byte) {
    if (trace_on(TRACE_XYMODEM)) {
        char hex[4];
        trace_write(TRACE_XYMODEM, "send answer %s", trace_answer_name(byte, hex));
    }
    tx_put(byte);
    tx_drain();
}

bool is_control(int c) {
    return (c >= 0 && c < 32) || c == XY_DEL;
}

// Reports why a block could not be read: RCDO, TIMEOUT, READ_LINE_ERROR (also a key inside a
// block) or the byte found where a header belongs.  Returns false when the carrier is gone.
bool report_read_failure(int result) {
    if (result == RCDO) {
        report_no_carrier();
        return false;
    }
    if (result == TIMEOUT)
        report_block_error("SHORT BLOCK TIMEOUT");
    else if (result == READ_LINE_ERROR)
        report_block_error("BAD BLOCK");
    else
        report_block_error("Got %02x sector header", result & 0xFF);
    return true;
}

// Waits for the line to go quiet so the next attempt starts on a block boundary.
void purge_block() {
    purge_input(static_cast<int16_t>(zparam_p / 2));
}

// How long a line that has sent two CANs in a row inside a block may stay silent before they
// count as the sender's cancel (as purge_input waits for the second CAN).
constexpr int32_t CANCEL_QUIET = 100; // hundredths

// How long the line must stay quiet after a YMODEM-g EOT for it to be the end of the file:
// 32 character times, and at least three hundredths (three ticks of the clock).
int32_t streaming_eot_quiet() {
    int32_t quiet = line_hundredths(32);
    return quiet < 3 ? 3 : quiet;
}

// The next byte before deadline (elapsed_hundredths), XON, XOFF and keys skipped, or TIMEOUT.
int read_byte_before(int32_t deadline) {
    for (;;) {
        if (abort_flag) return TIMEOUT;
        int c = read_byte_timed(0); // a waiting byte, or one tick
        if (c != TIMEOUT && c != XY_XON && c != XY_XOFF && c <= 255) return c;
        if (elapsed_hundredths() >= deadline) return TIMEOUT;
    }
}

// Drops the input that is waiting, as rx_purge does, but reports a sender's cancel among it:
// two CANs in a row, or a last CAN whose partner follows within CANCEL_QUIET.
bool drop_input_was_cancel() {
    int previous = -1;
    bool cancelled = false;
    while (rx_available()) {
        int c = rx_get();
        if (c == XY_CAN && previous == XY_CAN) cancelled = true;
        previous = c;
    }
    serial_port.line_errors = 0;
    if (!cancelled && previous == XY_CAN)
        cancelled = read_byte_before(elapsed_hundredths() + CANCEL_QUIET) == XY_CAN;
    return cancelled;
}

// What one attempt of receive_block has come to.
enum class Heard : uint8_t {
    NOTHING_YET, // read on
    BLOCK,       // a block header: its length and header byte are in the attempt
    RETRY,       // a failed attempt that asks again (NAK, or the start character)
    COUNT_ONLY,  // a failed attempt that leaves what is sent as it was
    END,         // receive_block returns the attempt's result
};

// The state of receive_block from one attempt to the next.
struct Attempt {
    int send;             // sent before the next wait when above 0
    int16_t header_limit; // tenths of a second the next wait for a header may last
    bool confirming;      // asking an XMODEM sender to repeat a lone EOT: not an error
    int length;           // of the block whose header came
    int header;           // its header byte (SOH, STX or SYN)
    int result;           // with Heard::END: a block number, EOT_SEEN or XY_FAILED
};

Heard end_with(Attempt& a, int result) {
    a.result = result;
    return Heard::END;
}

// An EOT where a block header belongs: the end of the file, or noise to be asked about.
Heard answer_eot(Attempt& a) {
    TRACE(TRACE_XYMODEM, "recv EOT count %d", eot_count + 1);
    transfer_status.state = STATE_FINISH;
    show_status(STATUS_PROGRESS);
    if (streaming_mode == STREAM_YMODEM_G) {
        // YMODEM-g takes it without asking again: any trouble before it has failed the file
        // already.  But a streaming sender that ends a file waits for the answer, so bytes
        // right behind the EOT mean a block header hit by noise: the block is lost and the file
        // fails (a file of unknown length would otherwise end short).  Surge's sender is an
        // ordinary one and repeats an EOT that was refused.
        int next = read_byte_before(elapsed_hundredths() + streaming_eot_quiet());
        if (abort_flag) return end_with(a, XY_FAILED);
        if (next != TIMEOUT) {
            report_read_failure(next);
            return end_with(a, XY_FAILED);
        }
        ++eot_count;
        return end_with(a, EOT_SEEN);
    }
    ++eot_count;
    int next = read_byte_quick();
    if (next == TIMEOUT) {
        // A lone EOT may be line noise, in XMODEM as in YMODEM: it is asked for once more, and
        // a sender that meant it repeats it.
        if (last_header_char == XY_EOT) return end_with(a, EOT_SEEN);
        last_header_char = XY_EOT;
        // XMODEM itself takes a lone EOT; asking again is only our guard against noise, so a
        // clean file must not log it as an error.  YMODEM's refusal of the first EOT is the
        // protocol's own and counts.
        a.confirming = ymodem_batch == BATCH_XMODEM;
        return Heard::RETRY;
    }
    if (next == XY_EOT) {
        if (eot_count > 1) return end_with(a, EOT_SEEN);
        purge_block();
        return Heard::RETRY;
    }
    if (eot_count > 2) return end_with(a, EOT_SEEN);
    if (!report_read_failure(next)) return end_with(a, XY_FAILED);
    purge_block();
    return Heard::RETRY;
}

// What one byte where a block header belongs means.
Heard hear_header_byte(Attempt& a, int c, bool no_retries) {
    switch (c) {
    case XY_SOH:
    case XY_SYN:
        a.length = 128;
        a.header = c;
        return Heard::BLOCK;
    case XY_STX:
        a.length = 1024;
        a.header = c;
        return Heard::BLOCK;
    case XY_EOT: return answer_eot(a);
    case XY_CAN:
        TRACE(TRACE_XYMODEM, "recv CAN");
        if (last_header_char == XY_CAN) {
            report_block_error("Sender CANceled");
            return end_with(a, XY_FAILED);
        }
        last_header_char = XY_CAN;
        return Heard::COUNT_ONLY;
    case TIMEOUT:
        report_block_error("TIMEOUT");
        // A sender stuck behind a lost XOFF never sends again on its own.
        if (attempts == 3) tx_put(XY_XON);
        return Heard::RETRY;
    case RCDO: report_no_carrier(); return end_with(a, XY_FAILED);
    default:
        if (c > 255) return Heard::NOTHING_YET; // a key the keyboard check left to us
        if (no_retries && !first_block_pending) {
            // Between streamed blocks nothing else comes: this was a block header.
            report_block_error("Got %02x sector header", c & 0xFF);
            return end_with(a, XY_FAILED);
        }
        // Noise before a block header is skipped; only the same control character twice in a
        // row costs an attempt.  Checksum mode does the same as CRC mode (with NAK as its
        // answer) so a noisy line is not NAKed byte by byte.
        a.header_limit = zparam_p;
        if (is_control(c) && c == last_header_char) return Heard::COUNT_ONLY;
        last_header_char = static_cast<int16_t>(c);
        a.send = use_crc16 ? XY_C : XY_NAK;
        return Heard::NOTHING_YET;
    }
}

// Reads until a block header, an end of file or a failed attempt.  The header limit counts
// from the start of the wait: noise that arrives meanwhile is skipped but does not start the
// wait again, or a babbling line would keep the receiver forever.
Heard wait_for_header(Attempt& a, bool no_retries) {
    const int32_t deadline = elapsed_hundredths() + int32_t{a.header_limit} * 10;
    for (;;) {
        int c = read_byte_until(deadline);
        if (abort_flag && (c == READ_ABORTED || c == TIMEOUT)) return end_with(a, XY_FAILED);
        Heard heard = hear_header_byte(a, c, no_retries);
        if (heard != Heard::NOTHING_YET) return heard;
    }
}

// The bytes of one block behind its header.  The whole block must be in by a deadline: the
// per-byte limit once, plus twice the time the block takes on the line; a peer that trickles a
// byte now and then, each inside the per-byte limit, would otherwise hold one block for hours.
// Two CANs in a row followed by silence are the sender's cancel, even inside a block (data that
// holds CAN CAN goes on at once): after them the line may only be quiet for CANCEL_QUIET
// instead of the per-byte limit.
class BlockBytes {
  public:
    explicit BlockBytes(int length)
        : deadline_(elapsed_hundredths() + int32_t{zparam_p} * 10 +
                    line_hundredths(2 * (length + 5))) {}

    // The next byte, or the read result that ends the block.
    int next() {
        int b;
        if (rx_available()) {
            b = rx_get(); // a waiting byte costs no clock read
        } else {
            int32_t now = elapsed_hundredths();
            int32_t until = cancels_ >= 2 ? now + CANCEL_QUIET : now + int32_t{zparam_p} * 10;
            b = read_byte_until(until < deadline_ ? until : deadline_);
            if (b == TIMEOUT && cancels_ >= 2) cancelled_ = true;
        }
        if (b == XY_CAN)
            ++cancels_;
        else if (!(b == XY_BS && cancels_ >= 2))
            cancels_ = 0;
        return b;
    }
    bool cancelled() const { return cancelled_; }

  private:
    int32_t deadline_;
    int cancels_ = 0; // CANs in a row, with the backspaces of a cancel string behind them
    bool cancelled_ = false;
};

// What the bytes behind a block header came to.
struct BlockRead {
    int number = 0;
    int failure = 0;      // 0, or the read result that failed (a key: READ_LINE_ERROR)
    bool garbled = false; // the block number and its complement disagree
    bool good = false;    // the check matched and the line reported no errors
};

int read_failure(int b) {
    return b > 255 ? READ_LINE_ERROR : b;
}

bool is_byte(int b) {
    return b >= 0 && b <= 255;
}

// Reads the data and the check of a block whose number was good, acknowledging early (Surge
// mode) when `early` counts down to 0, and judges it.
void read_block_data(uint8_t* buffer, int length, int header, int early, BlockBytes& bytes,
                     BlockRead& r) {
    uint16_t crc = 0;
    uint8_t sum = 0;
    for (int i = 0; i < length; ++i) {
        int b = bytes.next();
        if (!is_byte(b)) {
            r.failure = read_failure(b);
            break;
        }
        buffer[i] = static_cast<uint8_t>(b);
        crc = crc16_update(static_cast<uint8_t>(b), crc);
        sum = static_cast<uint8_t>(sum + b);
        if (--early == 0) {
            tx_put(XY_ACK);
            tx_push();
        }
    }
    bool crc_mode = use_crc16 && header != XY_SYN;
    for (int i = 0; !r.failure && i < (crc_mode ? 2 : 1); ++i) {
        int b = bytes.next();
        if (!is_byte(b)) {
            r.failure = read_failure(b);
            break;
        }
        if (crc_mode)
            crc = crc16_update(static_cast<uint8_t>(b), crc);
        else
            r.good = b == sum;
    }
    if (r.failure) return;
    if (crc_mode) r.good = crc == 0;
    TRACE_BYTES(TRACE_XYMODEM, buffer, static_cast<size_t>(length),
                "recv %s block %d length %d %s %s",
                header == XY_STX   ? "STX"
                : header == XY_SYN ? "SYN"
                                   : "SOH",
                r.number, length, crc_mode ? "crc" : "sum",
                r.good && !serial_port.line_errors ? "ok" : "bad");
    if (serial_port.line_errors) {
        report_block_error("BAD BLOCK");
        r.good = false;
    } else if (!r.good) {
        report_block_error(crc_mode ? "Bad CRC" : "Bad Checksum");
    }
}

BlockRead read_block(uint8_t* buffer, int length, int header, int early, BlockBytes& bytes) {
    BlockRead r;
    r.number = bytes.next();
    if (!is_byte(r.number)) {
        r.failure = read_failure(r.number);
        return r;
    }
    int complement = bytes.next();
    if (complement == RCDO) {
        r.failure = RCDO;
    } else if (!is_byte(complement) || r.number + complement != 255) {
        r.garbled = true;
    } else {
        read_block_data(buffer, length, header, early, bytes, r);
    }
    return r;
}

// The block whose header came: its number when it is good, else the failed attempt.
Heard take_block(Attempt& a, uint8_t* buffer, bool no_retries) {
    const int length = a.length;
    transfer_status.correcting = 0;
    transfer_status.wait_mark = WAIT_IDLE;
    transfer_status.packet_length = length;
    block_length = static_cast<int16_t>(length);
    show_status(STATUS_PROGRESS);
    show_mode_tag();
    int early = -1;
    if (streaming_mode == STREAM_SURGE && param_O > 0) {
        early = length - param_O;
        if (early < 1) early = 1;
    }
    last_header_char = 0;
    // Nothing of the block is acted on before its last byte (or Surge mode's early
    // acknowledgement), so its waits need not wake for every piece of it.
    int checks = use_crc16 && a.header != XY_SYN ? 2 : 1;
    rx_expect(static_cast<uint16_t>(2 + (early > 0 ? early : length + checks)));

    BlockBytes bytes(length);
    BlockRead r = read_block(buffer, length, a.header, early, bytes);
    if (r.good) {
        assert(r.number >= 0 && r.number <= 255 && (length == 128 || length == 1024));
        first_block_pending = 0;
        eot_count = 0; // an EOT seen before this block was not the end
        return end_with(a, r.number);
    }
    if (bytes.cancelled()) {
        report_block_error("Sender CANceled");
        return end_with(a, XY_FAILED);
    }
    if (r.garbled) {
        report_block_error("Sector number garbled");
    } else if (r.failure && !report_read_failure(r.failure)) {
        return end_with(a, XY_FAILED);
    }
    if (no_retries) return end_with(a, XY_FAILED);
    purge_block();
    return Heard::RETRY;
}

// Before the first block of a file the start character asks again, after it a NAK.
void prepare_retry(Attempt& a) {
    transfer_status.state = STATE_CORRECTING;
    transfer_status.wait_mark = WAIT_REMOTE;
    show_status(STATUS_STATE);
    if (first_block_pending) {
        a.send = start_char;
    } else {
        a.send = XY_NAK;
        a.header_limit = zparam_p;
    }
}

} // namespace

int receive_block(uint8_t* buffer, int send) {
    Attempt a{send, zparam_t, false, 0, 0, XY_FAILED};
    attempts = 0;
    last_header_char = 0;
    // YMODEM-g senders never send a block twice: a block that did not arrive whole cannot be
    // asked for again, so the file fails at the first one instead of going on without it.
    const bool no_retries = streaming_mode == STREAM_YMODEM_G;

    while (attempts < 10) {
        if (abort_flag) {
            if (abort_flag == XY_CAN) report_block_error("Sender CANceled"); // from a purge
            return XY_FAILED;
        }
        if (a.send > 0) {
            send_now(static_cast<uint8_t>(a.send));
            transfer_status.wait_mark = WAIT_REMOTE;
            show_status(STATUS_WAIT);
        }
        a.confirming = false;
        Heard heard = wait_for_header(a, no_retries);
        if (heard == Heard::BLOCK) heard = take_block(a, buffer, no_retries);
        if (heard == Heard::END) return a.result;
        if (heard == Heard::RETRY) prepare_retry(a);
        ++attempts;
        if (!a.confirming) ++error_total;
    }
    return XY_FAILED;
}

int failed_file_status() {
    // Q says that all the data arrived and only the end was not confirmed: an EOT came after
    // the last good block and every announced byte was written.  Without an announced length
    // nothing shows that the EOT was more than noise.
    if (rx_open && eot_count > 0 && length_announced && expected_length == 0) return 'Q';
    return CLOSE_FAILED;
}

XyResult receive_xy_file(const char* path) {
    if (open_receive_file(path) != FILE_OK) {
        refuse_receive_file(received_path); // the path, or the name when none could be made
        return XY_FAILED;
    }
    eot_count = 0;
    first_block_pending = 1;
    block_counter = 1;
    length_announced = expected_length >= 0 && expected_length != LENGTH_UNKNOWN;
    transfer_status.state = STATE_DATA;
    transfer_status.wait_mark = WAIT_IDLE;
    int expected = 1;
    int send = (streaming_mode == STREAM_YMODEM_G && ymodem_batch == BATCH_XMODEM)
                   ? int{XY_G}
                   : int{start_char};
    int sync_failures = 0;

    for (;;) {
        int n = receive_block(transfer_buffer, send);
        if (n == (expected & 255)) {
            // Only the announced length is written (YMODEM's filler is dropped); MAXBYTES
            // counts what is written, announced or not, and a block that would pass it is
            // refused before it is acknowledged.
            int32_t count = block_length;
            if (length_announced && expected_length < count) count = expected_length;
            assert(rx_open && count >= 0 && count <= block_length);
            if (WriteLimit limit = check_write_limit(count); limit != WRITE_ALLOWED) {
                // A file past 2 GiB would be counted and logged with a wrapped length.
                report_block_error(limit == WRITE_PAST_2GIB ? "FILE TOO LARGE"
                                                            : "MAXBYTES reached");
                return XY_FAILED;
            }
            transfer_status.state = STATE_DATA;
            transfer_status.wait_mark = WAIT_IDLE;
            bool first_data_block = expected == 1;
            ++expected;
            if (disk_pause != 0) {
                if (streaming_mode == STREAM_NORMAL) {
                    send_now(XY_ACK);
                } else if (streaming_mode == STREAM_SURGE && param_O <= 0) {
                    int acks = 1;
                    if (first_data_block) acks = param_O == 0 ? 5 : -(param_O / 128);
                    for (int i = 0; i < acks; ++i)
                        tx_put(XY_ACK);
                }
                send = -1;
            } else {
                send = XY_ACK;
            }
            tx_drain();
            write_received_data(transfer_buffer, count);
            if (streaming_mode == STREAM_NORMAL) transfer_status.wait_mark = WAIT_REMOTE;
            update_throughput(rx_file_bytes, static_cast<uint16_t>(rx_start_time));
            transfer_status.file_bytes = rx_file_bytes;
            show_status(STATUS_PROGRESS);
            if (length_announced) expected_length -= count;
            block_counter = static_cast<int16_t>(block_counter + block_length / 128);
            assert(!length_announced || expected_length >= 0);
            assert(count < block_length || block_counter == 1 + (rx_file_bytes + 127) / 128);
            sync_failures = 0;
        } else if (n >= 0 && n == ((expected - 1) & 255)) {
            report_block_error("Received dup Sector");
            send = XY_ACK;
            sync_failures = 0;
        } else if (n == EOT_SEEN) {
            // An end of file before the announced length is a lost part, not a short file.
            if (length_announced && expected_length > 0) {
                report_block_error("EOT with %ld bytes missing",
                                   static_cast<long>(expected_length));
                return XY_FAILED;
            }
            assert(rx_open && (!length_announced || expected_length == 0));
            transfer_status.state = STATE_FINISH;
            transfer_status.wait_mark = WAIT_IDLE;
            show_status(STATUS_PROGRESS);
            transfer_status.done_bytes += rx_file_bytes;
            char path_copy[sizeof received_path];
            memcpy(path_copy, received_path, sizeof path_copy);
            close_receive_file('R');
            if (file_mtime != 0) set_received_file_time(path_copy, file_mtime);
            send_now(XY_ACK);
            wait_tenths(1);
            return XY_DONE;
        } else if (n < 0) {
            return XY_FAILED;
        } else {
            report_block_error("Sync Error: got %d wanted %d", n, expected & 255);
            // A streaming sender goes on after the lost block: nothing can bring it back.
            if (streaming_mode == STREAM_YMODEM_G) return XY_FAILED;
            if (++sync_failures >= 20) return XY_FAILED;
            send = use_crc16 ? XY_C : XY_NAK;
        }
    }
}

XyResult receive_ymodem_batch(int n, char** words) {
    int next_word = 0;
    bool names_used_up = false;
    bool eot_may_repeat = false; // a file just ended: its sender may not have seen our ACK
    for (;;) {
        parse_file_header(nullptr);
        if (skip_batch) return XY_FAILED;
        first_block_pending = 1;
        eot_count = 0;
        block_counter = 0;
        transfer_status.state = STATE_FILENAME;
        transfer_status.file_bytes = -1;
        transfer_status.file_name[0] = 0;
        show_status(STATUS_NEW_FILE);
        // What waits is stale, but a sender's cancel among it ends the batch here rather than
        // after ten unanswered requests for the next header.
        if (streaming_mode == STREAM_NORMAL && drop_input_was_cancel()) {
            report_block_error("Sender CANceled");
            return XY_FAILED;
        }
        if (ymodem_batch != BATCH_YMODEM) return XY_DONE;

        assert(!rx_open);
        int block = receive_block(transfer_buffer, start_char);
        if (block == EOT_SEEN && eot_may_repeat) {
            // The sender missed the acknowledgement of the last file's EOT and repeats it: the
            // file is complete, so answer again (once) and ask for the next header.
            eot_may_repeat = false;
            send_now(XY_ACK);
            continue;
        }
        if (block != 0) return XY_FAILED; // a data block, an EOT or a failure: not block 0
        if (streaming_mode != STREAM_YMODEM_G) send_now(XY_ACK);
        if (transfer_buffer[0] == 0) {
            transfer_status.state = STATE_FINISH;
            transfer_status.file_bytes = -1;
            show_status(STATUS_PROGRESS);
            return XY_DONE;
        }
        // A file refused here ends the batch like a failed one (the driver cancels the
        // sender) and is logged and counted, so the run does not end as a success.
        if (parse_file_header(reinterpret_cast<const char*>(transfer_buffer)) != HEADER_OK) {
            refuse_receive_file(received_path);
            return XY_FAILED;
        }
        if (check_byte_limit() != WRITE_ALLOWED) {
            show_message("MAXBYTES reached");
            refuse_receive_file(received_path);
            return XY_FAILED;
        }
        if (names_used_up) {
            show_message("No name left for %s", received_path);
            refuse_receive_file(received_path);
            return XY_FAILED;
        }

        // A name the user typed replaces the sender's name entirely.
        if (next_word < n) {
            bounded_copy(received_path, words[next_word], sizeof received_path);
            remote_part_start = -1;
        }
        if (receive_xy_file(received_path) != XY_DONE) return XY_FAILED;
        eot_may_repeat = true;
        if (n > 0 && ++next_word >= n) names_used_up = true;
    }
}
