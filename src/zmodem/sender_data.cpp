// sender_data.cpp - the ZMODEM sender's data engine: ZDATA stretches of subpackets, the window
// wait, the reverse channel, repositioning after ZRPOS, and the end of a file.  How long a
// subpacket is, how far the sender runs ahead and which subpackets ask for an answer is the
// policy's to say (window_policy.h); this file carries it out.
//
// A file moves through stretches (phase DATA): ZDATA at tx_position, subpackets until a ZCRCW
// wait, a window wait or a header from the receiver ends it, then (ZACK, ZRPOS) a new stretch
// from tx_position.  After the last subpacket (ZCRCE) comes ZEOF (phase END_OF_FILE), answered
// by ZRINIT.  zs_send_data reads as those steps: start_stretch, stream_stretch (per subpacket
// send_next_subpacket and after_subpacket), end_file, act_on_answer.
// Invariants (asserted at every stretch): tx_position == file_position == tx_bytes, the file
// read up to tx_position; and tx_position - last_ack < window after a window wait.
#include <cstdio>
#include <cstring>

#include "core/core.h"
#include "display/display.h"
#include "files/files.h"
#include "platform/platform.h"
#include "serial/serial.h"
#include "trace/trace.h"
#include "transfer/transfer.h"
#include "zmodem/zmodem.h"

namespace {

constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t XON = 0x11;
constexpr uint8_t XOFF = 0x13;
constexpr uint8_t CAN = 0x18;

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

// The receiver confirmed having everything before `position` (a ZRPOS it asked for, a ZACK).
void note_confirmed(int32_t position) {
    ZsendState& s = zsend_state;
    if (position > s.confirmed) {
        s.confirmed = position;
        s.idle_repositions = 0;
    }
}

void show_wait(int16_t mark, StatusLevel level) {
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
    if (policy_on_reposition(s.policy, p, s.frame_end == ZCRCW, slow_send != 0) == SLOW_DOWN) {
        slow_send = 1;
        report_byte_error("Flow Control failing. Slowing transmission");
    }
    transfer_status.retries++;
    transfer_status.state = STATE_CORRECTING;
    show_status(STATUS_PROGRESS);
    TRACE(TRACE_ZMODEM, "reposition %ld subpacket %d window %ld", static_cast<long>(p),
          s.policy.length, static_cast<long>(s.policy.window));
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
    // Only during the data does a missing answer mean a stretch to send again; after ZEOF the
    // answers are about the end of the file.
    const bool in_data = s.phase == SENDER_DATA;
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
            policy_on_ack(s.policy, acked, s.frame_end == ZCRCW);
            return ZACK;
        }
        case ZRINIT: tx_bytes = s.tx_position; return ZRINIT;
        case ZSKIP:
        case ZABORT:
        case ZFERR:
            file_stop = FILE_GIVEN_UP;
            report_frames = 1;
            tx_bytes = s.tx_position;
            return r;
        case ZFIN:
        case ZCAN:
            file_stop = FILE_SESSION_ENDED;
            report_frames = 1;
            return r;
        case RCDO:
            report_no_carrier();
            file_stop = FILE_SESSION_ENDED;
            report_frames = 1;
            return RCDO;
        case TIMEOUT:
            if (unreadable || (answer_requested && in_data)) return resume_from_last_ack();
            return ZERROR;
        case ZERROR: break;
        default: report_byte_error("Got %d Frame", r); break;
        }
        memset(tx_header, 0, HEADER_BYTES);
        send_binary_header(4, ZNAK, tx_header);
        if (abort_flag || ++attempts > 19) return ZERROR;
        unreadable = in_data;
    }
}

namespace {

// One file's data phase: what its steps share besides zsend_state.
struct DataRun {
    int16_t result = ZERROR;   // the receiver's answer to act on
    int32_t stretch_start = 0; // tx_position at the stretch's ZDATA
    int16_t read_length = 0;   // bytes asked of the file for the last subpacket
    int eof_repeats = 0;       // ZEOF (ZSKIP, ZABORT) repeated for a ZACK or ZRPOS
};

// What a step leaves to zs_send_data.
enum StepKind : uint8_t {
    GO_ON,    // the next subpacket, or a new stretch
    ANSWER,   // act on the receiver's answer in run.result
    FILE_END, // the file ended or was given up: ZEOF (ZSKIP, ZABORT) goes out
    FINISHED, // zs_send_data returns `code`
};
struct Step {
    StepKind kind;
    int16_t code = 0;
};

void begin_file_data() {
    ZsendState& s = zsend_state;
    tx_start = seconds_since_start();
    s.noise_count = 0;
    s.eof_repositions = 0;
    s.eof_reached = 0;
    s.confirmed = s.tx_position;
    s.idle_repositions = 0;
    near_end = 0;
    report_frames = 0;
}

void start_stretch(DataRun& run) {
    ZsendState& s = zsend_state;
    set_sender_phase(SENDER_DATA);
    policy_on_stretch_start(s.policy);
    put_position(s.tx_position);
    send_binary_header(4, ZDATA, tx_header);
    run.stretch_start = s.tx_position;
    show_transport(encoding_name(sent_encoding));
}

// Reads the next piece of the file, lets the policy choose its frame end, and sends it.
// Returns the bytes read (fewer than run.read_length at the end of the file).
int32_t send_next_subpacket(DataRun& run) {
    ZsendState& s = zsend_state;
    policy_on_clean_stretch(s.policy, file_position, slow_send != 0);
    run.read_length = s.policy.length;
    const int32_t n = static_cast<int32_t>(fread(transfer_buffer, 1, run.read_length, tx_file));
    block_length = run.read_length;
    const int32_t to_end = file_header_length - s.tx_position;
    if (forgive_errors && to_end <= 1024) near_end = 1;
    if (n < run.read_length) s.eof_reached = 1;

    SubpacketFacts facts;
    facts.position = file_position;
    facts.length = n;
    facts.file_ended = s.eof_reached != 0;
    facts.noise_count = s.noise_count;
    facts.flow_released = serial_port.forced_release != 0;
    facts.forgive_errors = forgive_errors != 0;
    facts.near_end = near_end != 0;
    facts.to_end = to_end;
    const FrameEndChoice choice = policy_frame_end(s.policy, facts);
    if (choice.reason == END_FLOW_RELEASED) serial_port.forced_release = 0;

    s.tx_position += n;
    file_position = s.tx_position;
    tx_bytes = s.tx_position;
    transfer_status.packet_length = s.tx_position - run.stretch_start;
    transfer_status.subpacket_length = static_cast<int16_t>(n);
    transfer_status.file_bytes = s.tx_position;
    update_throughput(s.tx_position, static_cast<uint16_t>(tx_start));
    transfer_status.state = STATE_DATA;
    show_wait(WAIT_IDLE, STATUS_PROGRESS);
    s.frame_end = choice.end;
    send_data(transfer_buffer, static_cast<uint16_t>(n), choice.end);
    return n;
}

// Slow mode: the subpacket is drained and the receiver has parameter F tenths to begin an
// answer.  True when a header seems to begin.
bool wait_slow_answer() {
    tx_drain();
    show_wait(WAIT_REMOTE, STATUS_WAIT);
    for (;;) {
        int c = read_byte_timed(zparam_F);
        if (c == TIMEOUT || c == RCDO || c < 0 || c > 255) return false;
        if (c == CR || c == LF || is_flow_byte(c)) continue;
        if (starts_header(c)) return true;
        ++zsend_state.noise_count;
    }
}

enum ReverseChannel : uint8_t { CHANNEL_QUIET, CHANNEL_HEADER, CHANNEL_ECHO };

// The reverse channel between subpackets: only what has already arrived, never a wait.
ReverseChannel scan_reverse_channel() {
    while (rx_available()) {
        int c = read_byte_timed(1);
        if (starts_header(c)) return CHANNEL_HEADER;
        if (is_flow_byte(c)) continue;
        if (c == CR && zparam_P != 0 && read_byte_timed(1) == LF) return CHANNEL_ECHO;
        ++zsend_state.noise_count;
    }
    return CHANNEL_QUIET;
}

// CR LF from the receiver: its side echoes or talks, so what is queued would only be garbled.
// End the frame and wait for the receiver to speak ZMODEM.
void answer_echo(DataRun& run) {
    if (zparam_P > 1) tx_purge();
    tx_drain();
    purge_input(-5);
    send_empty(ZCRCE);
    show_wait(WAIT_REMOTE, STATUS_WAIT);
    zsend_state.noise_count = 0;
    run.result = zs_get_sync(0);
}

// A header began while data flow: ZACKs are taken on the fly, anything else ends the frame.
// True when run.result holds an answer to act on.
bool take_answers_while_streaming(DataRun& run) {
    for (;;) {
        run.result = zs_get_sync(1);
        if (run.result != ZACK) {
            report_frames = 1;
            send_empty(ZCRCE);
            return true;
        }
        bool header_seen = false;
        while (!header_seen && rx_available()) {
            int c = read_byte_timed(1);
            if (starts_header(c))
                header_seen = true;
            else if (!is_flow_byte(c))
                ++zsend_state.noise_count;
        }
        if (!header_seen) return false;
    }
}

// The window: wait while the receiver is a window behind.  True when run.result holds an
// answer other than the ZACK waited for.
bool wait_for_window(DataRun& run) {
    ZsendState& s = zsend_state;
    while (s.policy.window != 0 && s.tx_position - s.last_ack >= s.policy.window) {
        if (s.frame_end != ZCRCQ) send_empty(ZCRCQ);
        show_wait(WAIT_WINDOW, STATUS_WAIT);
        run.result = await_answer(1);
        show_wait(WAIT_IDLE, STATUS_WAIT);
        if (run.result != ZACK) {
            report_frames = 1;
            send_empty(ZCRCE);
            return true;
        }
        serial_port.flow_events++;
    }
    return false;
}

// After a subpacket: its answer when it asked for one, the reverse channel, the window.
Step after_subpacket(DataRun& run) {
    ZsendState& s = zsend_state;
    if (s.frame_end == ZCRCW) {
        show_wait(WAIT_REMOTE, STATUS_WAIT);
        s.noise_count = 0;
        run.result = await_answer(0);
        return {ANSWER};
    }
    bool header_seen = slow_send && wait_slow_answer();
    if (!header_seen) {
        if (check_carrier()) return {FINISHED, ZS_FAILED};
        const ReverseChannel channel = scan_reverse_channel();
        if (channel == CHANNEL_ECHO) {
            answer_echo(run);
            return {ANSWER};
        }
        header_seen = channel == CHANNEL_HEADER;
    }
    if (header_seen && take_answers_while_streaming(run)) return {ANSWER};
    if (wait_for_window(run)) return {ANSWER};
    return {GO_ON};
}

// Subpackets until one the receiver must answer, a header from it, or the end of the file.
Step stream_stretch(DataRun& run) {
    for (;;) {
        check_keyboard();
        if (abort_flag) {
            con_puts("Ctrlbrk\n");
            return {FINISHED, ZS_FAILED};
        }
        const int32_t n = send_next_subpacket(run);
        const Step step = after_subpacket(run);
        if (step.kind != GO_ON) return step;
        if (n != run.read_length || skip_file) return {FILE_END};
    }
}

// The receiver's ZRINIT after ZEOF: it has the file.
int16_t file_delivered() {
    const ZsendState& s = zsend_state;
    show_wait(WAIT_REMOTE, STATUS_PROGRESS);
    transfer_status.done_bytes += s.tx_position;
    if (tx_open) {
        close_send_file('z');
        if (delete_after_send && !skip_file) dos_remove(tx_path);
    }
    return skip_batch ? ZS_BATCH_ENDED : ZS_DONE;
}

// A ZRPOS after ZEOF.  A receiver that keeps asking for the end again may be answering an old
// ZEOF: from the third request on, its next answer decides.  A receiver that asked only once
// waits for the data meanwhile (lrzsz does), so the wait for that answer is short and its
// silence means: go.
int16_t newest_eof_answer(int16_t result) {
    if (++zsend_state.eof_repositions <= 2) return result;
    const int16_t limit = rx_timeout;
    rx_timeout = EOF_ANSWER_TENTHS;
    int16_t next = zs_get_sync(0);
    rx_timeout = limit;
    return next != ZERROR ? next : result;
}

// ZEOF, or ZSKIP / ZABORT for a file the user gave up, until the receiver answers it.
Step end_file(DataRun& run) {
    ZsendState& s = zsend_state;
    set_sender_phase(SENDER_END_OF_FILE);
    for (;;) {
        check_keyboard();
        put_position(s.tx_position);
        if (skip_file) {
            close_send_file(CLOSE_FAILED);
            send_empty(ZCRCE);
            send_binary_header(4, skip_batch ? ZABORT : ZSKIP, tx_header);
        } else {
            send_binary_header(4, ZEOF, tx_header);
        }
        const int16_t result = zs_get_sync(0);
        report_result(result);
        if (result == ZRINIT) return {FINISHED, file_delivered()};
        if (result == ZACK || (result == ZRPOS && skip_file)) {
            if (++run.eof_repeats > EOF_REPEAT_LIMIT) {
                close_send_file(CLOSE_FAILED);
                return {FINISHED, ZS_FAILED};
            }
            continue;
        }
        if (result == ZSKIP || result == ZABORT) {
            show_message("Manual Abort");
            close_send_file(CLOSE_FAILED);
            return {FINISHED, result};
        }
        if (result == ZRPOS) {
            run.result = newest_eof_answer(result);
            return {ANSWER};
        }
        close_send_file(CLOSE_FAILED);
        return {FINISHED, ZS_FAILED};
    }
}

// The answer that ended a stretch (and any that follow it at once): a new stretch from
// tx_position after ZACK or ZRPOS, the end of the file otherwise.
Step act_on_answer(DataRun& run) {
    for (;;) {
        report_result(run.result);
        if (run.result == ZRINIT) return {FINISHED, ZS_DONE};
        if (run.result == ZSKIP || run.result == ZABORT) {
            show_message("Manual Abort");
            close_send_file(CLOSE_FAILED);
            return {FINISHED, run.result};
        }
        if (run.result != ZACK && run.result != ZRPOS) {
            close_send_file(CLOSE_FAILED);
            return {FINISHED, ZS_FAILED};
        }
        attempts = 0;
        bool again = false;
        while (rx_available()) {
            int c = read_byte_timed(1);
            if (!starts_header(c)) continue;
            int16_t r = zs_get_sync(1);
            if (r == ZACK) continue;
            run.result = r;
            again = true;
            break;
        }
        if (!again) return {GO_ON};
    }
}

} // namespace

int16_t zs_send_data() {
    begin_file_data();
    DataRun run;
    for (;;) {
        start_stretch(run);
        Step step = stream_stretch(run);
        if (step.kind == FILE_END) step = end_file(run);
        if (step.kind == FINISHED) return step.code;
        step = act_on_answer(run);
        if (step.kind == FINISHED) return step.code;
    }
}
