// window_policy.cpp - the sender's pacing decisions, kept apart from the line so they can be
// read, tested and changed as one piece.
#include "zmodem/window_policy.h"

#include "zmodem/zmodem.h"

namespace {

// Below this a subpacket's header and check cost more than its data.
constexpr int16_t SHORTEST_ADAPTED = 32;
// A window of this size or less asks on every subpacket: the receiver's answers then come
// often enough that the sender never waits on the window's end.
constexpr int32_t SMALL_WINDOW = 4096;
// Announced windows are whole 64-byte units below 32 KiB.
constexpr int32_t WINDOW_UNITS = 0x7FC0;

int32_t at_least_32(int32_t v) {
    return v < 32 ? 32 : v;
}

// Marks measured from positions near the 2 GiB end of a signed position stay in range.
int32_t clamp_position(int64_t v) {
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

// The window follows the subpacket length: six subpackets in flight, never more than the
// user's -w.  Only a full-duplex receiver can answer while data flow.
void window_for_length(WindowPolicy& p, int32_t length, int32_t minimum) {
    if (!p.full_duplex) return;
    p.window = length * 6;
    if (p.window < minimum) p.window = minimum;
    if (p.user_window != 0 && p.window > p.user_window) p.window = p.user_window;
}

// A ZCRCQ every quarter window keeps the receiver's answers ahead of the window's end; a
// subpacket longer than that spacing would make the sender stall on every one.
void apply_ack_spacing(WindowPolicy& p) {
    if (p.window == 0) return;
    p.ack_spacing = at_least_32(p.window / 4);
    if (p.length > p.ack_spacing || (p.length == 0 && p.ack_spacing < 1024))
        p.length = static_cast<int16_t>(p.ack_spacing);
}

// The first length: what the line's speed carries without long stalls on an error.
int16_t length_for_speed(const ReceiverTerms& t) {
    if (t.link_speed > 2400 || (t.encoding == ENC_HYPERLANE && t.link_speed > 1100)) return 1024;
    if (t.link_speed > 1100) return 512;
    return 256;
}

} // namespace

void policy_on_rinit(WindowPolicy& p, const ReceiverTerms& t) {
    p.full_duplex = t.full_duplex;
    p.adaptive = t.fixed_length == 0;
    p.user_window = t.user_window;
    p.buffer = t.buffer;

    p.window = t.announced_window >= 0 ? t.announced_window : t.user_window;
    p.window &= WINDOW_UNITS;
    // The spacing is taken from the window as offered, before a half-duplex receiver loses it.
    apply_ack_spacing(p);
    if (!t.full_duplex) p.window = 0;

    p.length = length_for_speed(t);
    if (t.ask_1024)
        p.length = 1024;
    else if (t.fixed_length >= 24 && t.fixed_length <= 1024)
        p.length = t.fixed_length;
    apply_ack_spacing(p);

    if (t.buffer_cap != 0 && (p.buffer == 0 || p.buffer > t.buffer_cap)) p.buffer = t.buffer_cap;
    if (p.buffer != 0 && p.buffer < p.length) p.length = static_cast<int16_t>(p.buffer);
}

void policy_on_file_start(WindowPolicy& p, int32_t position) {
    p.restart_mark = position;
    // The first subpacket is measured as if nine had gone well before it: a clean start grows
    // the length soon, and the first subpacket still waits for its answer.
    p.growth_mark = position - 9 * p.length;
    p.backoff_count = 0;
    p.stream_errors = 0;
    p.wait_errors = 0;
}

void policy_on_stretch_start(WindowPolicy& p) {
    p.allowance = p.buffer;
    p.since_ack_request = FORCE_ACK_REQUEST;
}

bool policy_on_clean_stretch(WindowPolicy& p, int32_t position, bool slow) {
    if (p.length > 512 || !p.adaptive || slow) return false;
    if (p.window != 0 && p.window / 6 < p.length) return false;
    if ((static_cast<int64_t>(position) - p.growth_mark) / 8 <= p.length + 256) return false;
    p.length = static_cast<int16_t>(p.length * 2);
    p.growth_mark = clamp_position(static_cast<int64_t>(p.growth_mark) + (p.length + 512) * 4);
    p.backoff_count = 0;
    window_for_length(p, p.length, 1024);
    // Above 512 a window only costs answers, unless the user asked for one.
    if (p.user_window == 0 && p.length > 512) p.window = 0;
    p.ack_spacing = at_least_32(p.window / 8);
    p.since_ack_request = FORCE_ACK_REQUEST;
    if (p.buffer != 0 && p.buffer < p.length) p.length = static_cast<int16_t>(p.buffer);
    return true;
}

FrameEndChoice policy_frame_end(WindowPolicy& p, const SubpacketFacts& f) {
    if (f.file_ended) return {ZCRCE, END_FILE_ENDED};
    if (f.noise_count > 3) return {ZCRCW, END_NOISE};
    if (f.flow_released) return {ZCRCW, END_FLOW_RELEASED};
    if (f.position == p.growth_mark) return {ZCRCW, END_RESTART};
    if (p.buffer != 0 && (p.allowance -= f.length) <= 0) return {ZCRCW, END_BUFFER_FULL};
    if (p.window != 0 && p.window <= SMALL_WINDOW) return {ZCRCQ, END_SMALL_WINDOW};
    if (p.window != 0 && (p.since_ack_request += f.length) >= p.ack_spacing) {
        p.since_ack_request = 0;
        return {ZCRCQ, END_ACK_SPACING};
    }
    // -s: the end of the file is where a lost subpacket costs most, so it is waited for.
    if (f.forgive_errors && !f.near_end && f.to_end <= 2048) return {ZCRCW, END_NEAR_END};
    return {ZCRCG, END_STREAM};
}

void policy_on_ack(WindowPolicy& p, int32_t position, bool waited) {
    if (!waited) p.ack_spacing = at_least_32(p.window / 4);
    if (position > static_cast<int64_t>(p.growth_mark) + 4 * p.length) p.backoff_count = 0;
}

RepositionVerdict policy_on_reposition(WindowPolicy& p, int32_t position, bool waited, bool slow) {
    RepositionVerdict verdict = KEEP_PACE;
    if (position < p.restart_mark) {
        p.restart_mark = position;
    } else {
        // The same stretch failing again: shorter subpackets lose less to each error.
        ++p.backoff_count;
        if (p.backoff_count > 2 && p.adaptive && p.length > SHORTEST_ADAPTED &&
            (static_cast<int64_t>(position) - p.growth_mark) / 32 < p.length) {
            p.length = static_cast<int16_t>(p.length / 2);
            p.stream_errors = 0;
            p.wait_errors = 0;
        } else if (waited) {
            ++p.wait_errors;
        } else {
            ++p.stream_errors;
        }
        if (p.length <= 128) {
            window_for_length(p, p.length, 0);
            p.ack_spacing = at_least_32(p.window / 4);
            p.since_ack_request = FORCE_ACK_REQUEST;
            // Streamed subpackets failing twice as often as waited ones, right after a restart:
            // the receiver's flow control is not holding us back, so wait for every reply.
            if (position < static_cast<int64_t>(p.restart_mark) + 2048 &&
                p.stream_errors / 2 > p.wait_errors && !slow)
                verdict = SLOW_DOWN;
        }
    }
    p.growth_mark = position;
    return verdict;
}

bool policy_state_valid(const WindowPolicy& p) {
    return p.length <= static_cast<int16_t>(SUBPACKET_SEND_MAX) &&
           (p.window == 0 || p.full_duplex) && (p.window == 0 || p.ack_spacing >= 32) &&
           p.backoff_count >= 0 && p.stream_errors >= 0 && p.wait_errors >= 0;
}
