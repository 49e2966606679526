// sender_data.cpp - the ZMODEM sender's data engine: ZDATA stretches of subpackets, the window
// and acknowledgement requests, the reverse channel, repositioning after ZRPOS with the
// subpacket length that adapts to the line, and the end of a file.
//
// A file moves through stretches: ZDATA at tx_position, subpackets until a ZCRCW wait, a window
// wait or a header from the receiver ends it, then (ZACK, ZRPOS) a new stretch from
// tx_position.  After the last subpacket (ZCRCE) comes ZEOF, answered by ZRINIT.
// Invariants: tx_position == file_position == tx_bytes between subpackets; the file is
// positioned at tx_position; tx_position - last_ack < window after a window wait.
#include <cstdio>
#include <cstring>

#include "core/core.h"
#include "display/display.h"
#include "files/files.h"
#include "platform/platform.h"
#include "serial/serial.h"
#include "trace/trace.h"
#include "transfer/transfer.h"
#include "xymodem/xymodem.h"
#include "zmodem/zmodem.h"

namespace {

constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t XON = 0x11;
constexpr uint8_t XOFF = 0x13;
constexpr uint8_t CAN = 0x18;
constexpr int32_t FORCE_ACK_REQUEST = 30000; // since_ack_request: ask at the next chance

// A ZACK whose position is not the one waited for is passed over; a receiver that sends
// nothing else would otherwise hold the sender for ever.
constexpr int STRAY_ACK_LIMIT = 40;
// ZACKs answered by repeating the ZEOF (a receiver still busy with the file), or ZRPOS
// answered by repeating the ZSKIP or ZABORT of a file the user gave up; beyond this the
// receiver is taken as broken.
constexpr int EOF_REPEAT_LIMIT = 20;
// How long a third or later ZRPOS after ZEOF waits for a further answer before it is acted on.
constexpr int16_t EOF_ANSWER_TENTHS = 10;
// ZRPOS in a row that bring the receiver no further than it has been: beyond this it is not
// recovering from errors but going round in circles.  On a noisy line a restart fails to
// make progress only when its first subpacket (which waits for its answer) is damaged: at a
// bit error rate of 1e-4 that is about two in three with fixed 1024-byte subpackets, and 0.65
// to the 50th power is below 1e-9; with the subpacket halving after repeated errors a run of
// fifty is further out of reach still.
constexpr int16_t IDLE_REPOSITION_LIMIT = 50;
// After a ZRPOS only what the receiver sends in answer to what was already past the transmit
// ring can still come: the UART's FIFO and a header back, and what a round trip adds.  A half
// second is the most ever waited.
constexpr int32_t QUIET_CHARACTERS = 16 + 16;
constexpr int32_t QUIET_MARGIN = 2; // hundredths: the clock's own step
constexpr int32_t QUIET_CEILING = 50;
// A receiver that answers a request for an acknowledgement later than this is not silent but
// slow; its answer to the new stretch then brings the sender back to where it is.
constexpr int16_t SILENCE_FLOOR_TENTHS = 10;
// What the host line and the pipe or terminal beyond it may still hold besides the transmit
// ring (about 4 KiB behind linesim): the sender cannot see it, and a request stuck behind it is
// late, not lost.
constexpr int32_t HOST_BACKLOG_CHARACTERS = 4096;
// Besides the transmit ring, what an answer can still be owed for when one cannot be read: the
// UART's FIFO, then the ZNAK and the receiver's answer to it (a hex header).
constexpr int32_t OWED_CHARACTERS = 16 + 48;

bool starts_header(int c) {
    return c == ZPAD || c == (ZPAD | 0x80) || c == CAN || c == (CAN | 0x80);
}

bool is_flow_byte(int c) {
    return c == XON || c == XOFF || c == (XON | 0x80) || c == (XOFF | 0x80);
}

int32_t at_least_32(int32_t v) {
    return v < 32 ? 32 : v;
}

// Marks measured from positions near the 2 GiB end of a signed position stay in range.
int32_t clamp_position(int64_t v) {
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

// The receiver confirmed having everything before `position` (a ZRPOS it asked for, a ZACK).
void note_confirmed(int32_t position) {
    ZsendState& s = zsend_state;
    if (position > s.confirmed) {
        s.confirmed = position;
        s.idle_repositions = 0;
    }
}

// The window follows the subpacket length: six subpackets in flight, never more than the
// user's -w.  Only a full-duplex receiver can answer while data flow.
void window_for_length(int32_t length, int32_t minimum) {
    ZsendState& s = zsend_state;
    if (!(s.receiver_caps & CANFDX)) return;
    s.window = length * 6;
    if (s.window < minimum) s.window = minimum;
    if (tx_window != 0 && s.window > tx_window) s.window = tx_window;
}

void show_wait(int16_t mark, int level) {
    transfer_status.wait_mark = mark;
    show_status(level);
}

// Empty subpacket that only closes the frame (or asks for an acknowledgement).
void send_empty(uint8_t frame_end) {
    send_data(transfer_buffer, 0, frame_end);
    zsend_state.frame_end = frame_end;
}

void report_result(int16_t result) {
    if (report_frames || param_v > 2) report_byte_error("Got %s", frame_name(result));
}

// A ZRPOS (in rx_header) during data: back to its position, and learn from it.  A position
// the file does not have, or one more request that brings the receiver no further, fails the
// file (ZFERR) with nothing moved, so the log counts only what went out.
int16_t reposition() {
    ZsendState& s = zsend_state;
    const uint32_t asked = static_cast<uint32_t>(rx_position);
    error_total++;
    // A file the user gave up is closed already; the receiver that still asks for data gets
    // the ZSKIP or ZABORT again instead.
    if (!tx_open) {
        tx_purge();
        purge_input(5);
        return ZRPOS;
    }
    if (!zs_seek_request(asked)) return ZFERR;
    const int32_t p = static_cast<int32_t>(asked); // within the file, so within 31 bits
    if (p > s.confirmed) {
        note_confirmed(p);
    } else if (++s.idle_repositions > IDLE_REPOSITION_LIMIT) {
        report_byte_error("No progress after %d restarts", s.idle_repositions - 1);
        return ZFERR;
    }
    tx_purge(); // what is still queued is past the damage
    if (zparam_b) send_break();
    purge_input_hundredths(zs_reposition_quiet(), true);
    s.tx_position = p;
    file_position = p;
    tx_bytes = p;
    s.last_ack = p;
    s.eof_reached = 0;
    if (p < s.restart_mark) {
        s.restart_mark = p;
    } else {
        // The same stretch failing again: shorter subpackets lose less to each error.
        ++s.backoff_count;
        if (s.backoff_count > 2 && zparam_L == 0 && s.send_block_length > 32 &&
            (static_cast<int64_t>(p) - s.growth_mark) / 32 < s.send_block_length) {
            s.send_block_length /= 2;
            s.stream_errors = 0;
            s.wait_errors = 0;
        } else if (s.frame_end == ZCRCW) {
            ++s.wait_errors;
        } else {
            ++s.stream_errors;
        }
        if (s.send_block_length <= 128) {
            window_for_length(s.send_block_length, 0);
            s.ack_spacing = at_least_32(s.window / 4);
            s.since_ack_request = FORCE_ACK_REQUEST;
            // Streamed subpackets failing twice as often as waited ones, right after a restart:
            // the receiver's flow control is not holding us back, so wait for every reply.
            if (p < static_cast<int64_t>(s.restart_mark) + 2048 &&
                s.stream_errors / 2 > s.wait_errors && !slow_send) {
                slow_send = 1;
                report_byte_error("Flow Control failing. Slowing transmission");
            }
        }
    }
    s.growth_mark = p;
    transfer_status.retries++;
    transfer_status.state = STATE_CORRECTING;
    show_status(3);
    TRACE(TRACE_ZMODEM, "reposition %ld subpacket %d window %ld", static_cast<long>(p),
          s.send_block_length, static_cast<long>(s.window));
    return ZRPOS;
}

// Set while the sender waits for the answer a ZCRCW or ZCRCQ asked for.
bool answer_requested = false;

// An answer that could not be read, and nothing readable after it: the receiver may be
// waiting for data at a position it asked for in vain (a published one passes over our ZNAK
// until its own time-out of ten seconds), or its acknowledgement was lost.  Going back to the
// last position it confirmed, with a first subpacket that asks for an answer, suits both: it
// takes the data or asks for its own position at once.
int16_t resume_from_last_ack() {
    TRACE(TRACE_ZMODEM, "no readable answer: resuming at %ld",
          static_cast<long>(zsend_state.last_ack));
    rx_position = zsend_state.last_ack;
    return reposition();
}

// Waits for the answer to a ZCRCW or ZCRCQ.  A receiver that never saw the request (the
// ZDATA header before it was hit, so it still looks for a header) stays silent: a published
// one until its own time-out of ten seconds, and the sender's time-out would fail the file.
// Silence for as long as the answer can take (everything not yet acknowledged and what the host
// may hold ahead of it, at the line's speed), and a second at least, goes back to the last
// confirmed position instead, as an unreadable answer does.
int16_t silence_limit(int16_t header_wait) {
    const ZsendState& st = zsend_state;
    const int64_t unacknowledged = int64_t{st.tx_position} - st.last_ack;
    const int32_t owed = static_cast<int32_t>(unacknowledged < 0         ? 0
                                              : unacknowledged > 1 << 20 ? 1 << 20
                                                                         : unacknowledged);
    const int32_t hundredths = line_hundredths(owed + HOST_BACKLOG_CHARACTERS + OWED_CHARACTERS) +
                               st.answer_delay + QUIET_MARGIN;
    int32_t tenths = (hundredths + 9) / 10;
    if (tenths < SILENCE_FLOOR_TENTHS) tenths = SILENCE_FLOOR_TENTHS;
    const int32_t limit = static_cast<uint16_t>(header_wait);
    return static_cast<int16_t>(tenths < limit ? tenths : limit);
}

int16_t await_answer(int any_ack) {
    answer_requested = true;
    const int16_t result = zs_get_sync(any_ack);
    answer_requested = false;
    return result;
}

} // namespace

void zs_note_answer_delay(int32_t sent_at, int32_t chars) {
    int32_t delay = elapsed_hundredths() - sent_at - line_hundredths(chars);
    if (delay < 0) delay = 0;
    zsend_state.answer_delay = static_cast<int16_t>(delay > QUIET_CEILING ? QUIET_CEILING : delay);
}

int32_t zs_reposition_quiet() {
    const int32_t quiet =
        line_hundredths(QUIET_CHARACTERS) + zsend_state.answer_delay + QUIET_MARGIN;
    return quiet > QUIET_CEILING ? QUIET_CEILING : quiet;
}

int16_t zs_answer_wait() {
    const int32_t queued = (serial_port.tx_in + TX_SLOTS - serial_port.tx_out) % TX_SLOTS;
    const int32_t hundredths =
        line_hundredths(queued + OWED_CHARACTERS) + zsend_state.answer_delay + QUIET_MARGIN;
    const int32_t tenths = (hundredths + 9) / 10;
    const int32_t limit = static_cast<uint16_t>(rx_timeout);
    return static_cast<int16_t>(tenths < limit ? tenths : limit);
}

bool zs_seek_request(uint32_t position) {
    // The file as it is now: one that grew since the offer may be asked for up to its new end.
    long length = -1;
    clearerr(tx_file);
    if (fseek(tx_file, 0, SEEK_END) == 0) length = ftell(tx_file);
    if (length < 0 || position > static_cast<uint32_t>(INT32_MAX) ||
        static_cast<long>(position) > length ||
        fseek(tx_file, static_cast<long>(position), SEEK_SET) != 0) {
        report_byte_error("Bad seek to %ld", static_cast<long>(position));
        TRACE(TRACE_ZMODEM, "position %lu refused, file length %ld",
              static_cast<unsigned long>(position), length);
        return false;
    }
    return true;
}

int16_t zs_get_sync(int any_ack) {
    ZsendState& s = zsend_state;
    int stray_acks = 0;
    bool unreadable = false; // the last header could not be read; the wait for the next is short
    const int16_t header_wait = rx_timeout;
    for (;;) {
        check_keyboard();
        if (unreadable) {
            rx_timeout = zs_answer_wait();
        } else if (answer_requested) {
            rx_timeout = silence_limit(header_wait);
        }
        int16_t r = receive_header(rx_header);
        rx_timeout = header_wait;
        switch (r) {
        case ZRPOS: return reposition();
        case ZACK: {
            attempts = 0;
            // Nothing beyond what was sent can have been received: a ZACK from before a
            // reposition (or from a broken receiver) acknowledges no more than that.
            const uint32_t at = static_cast<uint32_t>(rx_position);
            const int32_t acked = at > static_cast<uint32_t>(s.tx_position)
                                      ? s.tx_position
                                      : static_cast<int32_t>(at);
            s.last_ack = acked;
            if (!any_ack && at != static_cast<uint32_t>(s.tx_position)) {
                if (++stray_acks > STRAY_ACK_LIMIT) return ZERROR;
                continue;
            }
            note_confirmed(acked);
            if (s.frame_end != ZCRCW) s.ack_spacing = at_least_32(s.window / 4);
            if (acked > static_cast<int64_t>(s.growth_mark) + 4 * s.send_block_length)
                s.backoff_count = 0;
            return ZACK;
        }
        case ZRINIT: tx_bytes = s.tx_position; return ZRINIT;
        case ZSKIP:
        case ZABORT:
        case ZFERR:
            error_total = 99;
            report_frames = 1;
            tx_bytes = s.tx_position;
            return r;
        case ZFIN:
        case ZCAN:
            error_total = 98;
            report_frames = 1;
            return r;
        case RCDO:
            report_no_carrier();
            error_total = 98;
            report_frames = 1;
            return RCDO;
        case TIMEOUT:
            if (unreadable || (answer_requested && !s.ending)) return resume_from_last_ack();
            return ZERROR;
        case ZERROR: break;
        default: report_byte_error("Got %d Frame", r); break;
        }
        memset(tx_header, 0, HEADER_BYTES);
        send_binary_header(4, ZNAK, tx_header);
        if (abort_flag || ++attempts > 19) return ZERROR;
        unreadable = !s.ending;
    }
}

int16_t zs_send_data() {
    ZsendState& s = zsend_state;
    tx_start = seconds_since_start();
    s.backoff_count = 0;
    s.wait_errors = 0;
    s.stream_errors = 0;
    s.noise_count = 0;
    s.eof_repositions = 0;
    s.eof_reached = 0;
    s.confirmed = s.tx_position;
    s.idle_repositions = 0;
    near_end = 0;
    report_frames = 0;

    int16_t result = ZERROR;
    int32_t allowance = 0; // bytes the receiver's buffer still takes in this stretch
    int32_t stretch_start = 0;
    int eof_repeats = 0;

    for (;;) {
        // A new stretch: ZDATA at tx_position.
        s.ending = 0;
        allowance = s.rx_buffer_length;
        s.since_ack_request = FORCE_ACK_REQUEST;
        put_position(s.tx_position);
        send_binary_header(4, ZDATA, tx_header);
        stretch_start = s.tx_position;
        show_transport(encoding_name(sent_encoding));

        bool dispatch = false; // result holds an answer to act on
        int32_t n = 0;
        for (;;) {
            check_keyboard();
            if (abort_flag) {
                con_puts("Ctrlbrk\n");
                return ZS_FAILED;
            }

            // Clean stretches earn longer subpackets.
            if (s.send_block_length <= 512 && zparam_L == 0 && !slow_send &&
                (s.window == 0 || s.window / 6 >= s.send_block_length) &&
                (static_cast<int64_t>(file_position) - s.growth_mark) / 8 >
                    s.send_block_length + 256) {
                s.send_block_length *= 2;
                s.growth_mark = clamp_position(static_cast<int64_t>(s.growth_mark) +
                                               (s.send_block_length + 512) * 4);
                s.backoff_count = 0;
                window_for_length(s.send_block_length, 1024);
                if (tx_window == 0 && s.send_block_length > 512) s.window = 0;
                s.ack_spacing = at_least_32(s.window / 8);
                s.since_ack_request = FORCE_ACK_REQUEST;
                if (s.rx_buffer_length != 0 && s.rx_buffer_length < s.send_block_length)
                    s.send_block_length = static_cast<int16_t>(s.rx_buffer_length);
            }

            n = static_cast<int32_t>(fread(transfer_buffer, 1, s.send_block_length, tx_file));
            block_length = s.send_block_length;
            const int32_t to_end = file_header_length - s.tx_position;
            if (forgive_errors && to_end <= 1024) near_end = 1;
            if (n < s.send_block_length) s.eof_reached = 1;

            // The frame end: whether the receiver must answer this subpacket.
            uint8_t end = ZCRCG;
            if (s.eof_reached) {
                end = ZCRCE;
            } else if (s.noise_count > 3) {
                end = ZCRCW;
            } else if (serial_port.forced_release) {
                serial_port.forced_release = 0;
                end = ZCRCW;
            } else if (file_position == s.growth_mark) {
                end = ZCRCW;
            } else if (s.rx_buffer_length != 0 && (allowance -= n) <= 0) {
                end = ZCRCW;
            } else if (s.window != 0 && s.window <= 4096) {
                end = ZCRCQ;
            } else if (s.window != 0 && (s.since_ack_request += n) >= s.ack_spacing) {
                s.since_ack_request = 0;
                end = ZCRCQ;
            } else if (forgive_errors && !near_end && to_end <= 2048) {
                end = ZCRCW;
            }

            s.tx_position += n;
            file_position = s.tx_position;
            tx_bytes = s.tx_position;
            transfer_status.packet_length = s.tx_position - stretch_start;
            transfer_status.subpacket_length = static_cast<int16_t>(n);
            transfer_status.file_bytes = s.tx_position;
            update_throughput(s.tx_position, static_cast<uint16_t>(tx_start));
            transfer_status.state = STATE_DATA;
            show_wait(WAIT_IDLE, 3);
            s.frame_end = end;
            send_data(transfer_buffer, static_cast<uint16_t>(n), end);

            if (end == ZCRCW) {
                show_wait(WAIT_REMOTE, 5);
                s.noise_count = 0;
                result = await_answer(0);
                dispatch = true;
                break;
            }

            bool header_seen = false;
            if (slow_send) {
                tx_drain();
                show_wait(WAIT_REMOTE, 5);
                for (;;) {
                    int c = read_byte_timed(zparam_F);
                    if (c == TIMEOUT || c == RCDO || c < 0 || c > 255) break;
                    if (c == CR || c == LF || is_flow_byte(c)) continue;
                    if (starts_header(c)) {
                        header_seen = true;
                        break;
                    }
                    ++s.noise_count;
                }
            }

            // The reverse channel, only what has already arrived.
            if (!header_seen && check_carrier()) return ZS_FAILED;
            bool echo_seen = false;
            while (!header_seen && rx_available()) {
                int c = read_byte_timed(1);
                if (starts_header(c)) {
                    header_seen = true;
                } else if (is_flow_byte(c)) {
                    continue;
                } else if (c == CR && zparam_P != 0 && read_byte_timed(1) == LF) {
                    echo_seen = true;
                    break;
                } else {
                    ++s.noise_count;
                }
            }
            if (echo_seen) {
                // CR LF from the receiver: its side echoes or talks, so what is queued would
                // only be garbled.  End the frame and wait for the receiver to speak ZMODEM.
                if (zparam_P > 1) tx_purge();
                tx_drain();
                purge_input(-5);
                send_empty(ZCRCE);
                show_wait(WAIT_REMOTE, 5);
                s.noise_count = 0;
                result = zs_get_sync(0);
                dispatch = true;
                break;
            }
            while (header_seen) {
                result = zs_get_sync(1);
                if (result != ZACK) {
                    report_frames = 1;
                    send_empty(ZCRCE);
                    dispatch = true;
                    break;
                }
                header_seen = false;
                while (!header_seen && rx_available()) {
                    int c = read_byte_timed(1);
                    if (starts_header(c))
                        header_seen = true;
                    else if (!is_flow_byte(c))
                        ++s.noise_count;
                }
            }
            if (dispatch) break;

            // The window: wait while the receiver is a window behind.
            while (s.window != 0 && s.tx_position - s.last_ack >= s.window) {
                if (s.frame_end != ZCRCQ) send_empty(ZCRCQ);
                show_wait(WAIT_WINDOW, 5);
                result = await_answer(1);
                show_wait(WAIT_IDLE, 5);
                if (result != ZACK) {
                    report_frames = 1;
                    send_empty(ZCRCE);
                    dispatch = true;
                    break;
                }
                serial_port.flow_events++;
            }
            if (dispatch) break;
            if (n != s.send_block_length || skip_file) break;
        }

        if (!dispatch) {
            // End of the file, or the user gave it up.
            s.ending = 1;
            for (;;) {
                check_keyboard();
                put_position(s.tx_position);
                if (skip_file) {
                    close_failed_send_file();
                    send_empty(ZCRCE);
                    send_binary_header(4, skip_batch ? ZABORT : ZSKIP, tx_header);
                } else {
                    send_binary_header(4, ZEOF, tx_header);
                }
                result = zs_get_sync(0);
                report_result(result);
                if (result == ZRINIT) {
                    show_wait(WAIT_REMOTE, 3);
                    transfer_status.done_bytes += s.tx_position;
                    if (tx_open) {
                        close_send_file('z');
                        if (delete_after_send && !skip_file) dos_remove(tx_path);
                    }
                    return skip_batch ? ZS_BATCH_ENDED : ZS_DONE;
                }
                if (result == ZACK || (result == ZRPOS && skip_file)) {
                    if (++eof_repeats > EOF_REPEAT_LIMIT) {
                        close_failed_send_file();
                        return ZS_FAILED;
                    }
                    continue;
                }
                if (result == ZSKIP || result == ZABORT) {
                    show_message("Manual Abort");
                    close_failed_send_file();
                    return result;
                }
                if (result == ZRPOS) {
                    // A receiver that keeps asking for the end again may be answering an old
                    // ZEOF: from the third request on, its next answer decides.  A receiver
                    // that asked only once waits for the data meanwhile (lrzsz does), so the
                    // wait for that answer is short and its silence means: go.
                    if (++s.eof_repositions > 2) {
                        const int16_t limit = rx_timeout;
                        rx_timeout = EOF_ANSWER_TENTHS;
                        int16_t next = zs_get_sync(0);
                        rx_timeout = limit;
                        if (next != ZERROR) result = next;
                    }
                    dispatch = true;
                    break;
                }
                close_failed_send_file();
                return ZS_FAILED;
            }
        }

        // An answer to act on.
        for (;;) {
            report_result(result);
            if (result == ZRINIT) return ZS_DONE;
            if (result == ZACK || result == ZRPOS) {
                attempts = 0;
                bool again = false;
                while (rx_available()) {
                    int c = read_byte_timed(1);
                    if (!starts_header(c)) continue;
                    int16_t r = zs_get_sync(1);
                    if (r == ZACK) continue;
                    result = r;
                    again = true;
                    break;
                }
                if (again) continue;
                break; // a new stretch from tx_position
            }
            if (result == ZSKIP || result == ZABORT) {
                show_message("Manual Abort");
                close_send_file(CLOSE_FAILED);
                return result;
            }
            close_send_file(CLOSE_FAILED);
            return ZS_FAILED;
        }
    }
}
