// The sender's pacing without a line: what a ZRINIT and the user's settings start with, which
// frame end each subpacket gets and in what order the rules are asked, and how the length, the
// window and slow mode follow a history of clean stretches, acknowledgements and restarts.
// The sender tests prove the same decisions on the wire; these pin each one down alone.
#include <gtest/gtest.h>

#include <vector>

#include "zmodem/window_policy.h"
#include "zmodem/zmodem.h"

namespace {

// Builds full-duplex CRC-32 terms at one link speed with every other field at its default; the
// speed alone picks the starting length: 9600 gives 1024, 2400 and 1200 give 512, and 1100 gives
// 256.
ReceiverTerms terms_at(int32_t speed) {
    ReceiverTerms t;
    t.full_duplex = true;
    t.encoding = ENC_CRC32;
    t.link_speed = speed;
    return t;
}

// One ZRINIT case: the terms to feed in and the length, window, spacing between acknowledgement
// requests and buffer expected afterwards; the plain speed cases expect 0 for the last three.
struct RinitCase {
    const char* what;
    ReceiverTerms terms;
    int16_t length;
    int32_t window;
    int32_t ack_spacing;
    int32_t buffer;
};

// Applies a capture-free lambda, which converts to the function pointer, to a copy of `t`, so each
// case is a base from terms_at with one or two fields changed.
ReceiverTerms with(ReceiverTerms t, void (*change)(ReceiverTerms&)) {
    change(t);
    return t;
}

// Worked numbers: an announced window of 4096 gives a spacing of 1024, a quarter of it; at 2048
// the spacing is 512 and the length is cut to match; -w 1000 rounds down to 960, giving a spacing
// and length of 240; -w of -1 gives 0x7FC0 (32704), a spacing of 8176 and the speed's 1024.
TEST(WindowPolicy, ZrinitAndSettingsChooseTheStart) {
    const RinitCase cases[] = {
        {"above 2400 bps", terms_at(9600), 1024, 0, 0, 0},
        {"2400 bps", terms_at(2400), 512, 0, 0, 0},
        {"1200 bps", terms_at(1200), 512, 0, 0, 0},
        {"1100 bps and below", terms_at(1100), 256, 0, 0, 0},
        {"-k over a slow line", with(terms_at(1100), [](ReceiverTerms& t) { t.ask_1024 = true; }),
         1024, 0, 0, 0},
        {"z pL in range", with(terms_at(9600), [](ReceiverTerms& t) { t.fixed_length = 100; }), 100,
         0, 0, 0},
        {"z pL out of range keeps the speed's length",
         with(terms_at(9600), [](ReceiverTerms& t) { t.fixed_length = 20; }), 1024, 0, 0, 0},
        {"announced window: a quarter of it between requests",
         with(terms_at(9600), [](ReceiverTerms& t) { t.announced_window = 16 * 256; }), 1024, 4096,
         1024, 0},
        {"a subpacket never longer than the spacing",
         with(terms_at(9600), [](ReceiverTerms& t) { t.announced_window = 8 * 256; }), 512, 2048,
         512, 0},
        {"the smallest window: spacing and length 32",
         with(terms_at(9600), [](ReceiverTerms& t) { t.announced_window = 64; }), 32, 64, 32, 0},
        {"the announced window wins over -w",
         with(terms_at(9600),
              [](ReceiverTerms& t) {
                  // An announced 25600 takes over from -w 2048: the window is 25600 and the
                  // spacing is a quarter of it, 6400.
                  t.announced_window = 100 * 256;
                  t.user_window = 2048;
              }),
         1024, 25600, 6400, 0},
        {"-w rounded down to 64",
         with(terms_at(9600), [](ReceiverTerms& t) { t.user_window = 1000; }), 240, 960, 240, 0},
        {"-w beyond 32767 wraps to a positive window",
         with(terms_at(9600), [](ReceiverTerms& t) { t.user_window = -1; }), 1024, 0x7FC0,
         0x7FC0 / 4, 0},
        {"half duplex: no window, but the spacing was taken",
         with(terms_at(9600),
              [](ReceiverTerms& t) {
                  // Without full duplex the window stays 0, yet the spacing of 1024 taken from the
                  // announced 4096 remains.
                  t.full_duplex = false;
                  t.announced_window = 16 * 256;
              }),
         1024, 0, 1024, 0},
        {"the receiver's buffer bounds the length",
         with(terms_at(9600), [](ReceiverTerms& t) { t.buffer = 300; }), 300, 0, 0, 300},
        {"z pl caps an unlimited buffer",
         with(terms_at(9600), [](ReceiverTerms& t) { t.buffer_cap = 200; }), 200, 0, 0, 200},
        {"z pl above the buffer changes nothing",
         with(terms_at(9600),
              [](ReceiverTerms& t) {
                  t.buffer = 100;
                  t.buffer_cap = 200;
              }),
         100, 0, 0, 100},
    };
    // A fresh policy for each case, so no case sees another's state; policy_state_valid must hold
    // after every start.
    for (const RinitCase& c : cases) {
        WindowPolicy p;
        policy_on_rinit(p, c.terms);
        EXPECT_EQ(p.length, c.length) << c.what;
        EXPECT_EQ(p.window, c.window) << c.what;
        EXPECT_EQ(p.ack_spacing, c.ack_spacing) << c.what;
        EXPECT_EQ(p.buffer, c.buffer) << c.what;
        EXPECT_TRUE(policy_state_valid(p)) << c.what;
    }
}

// A file started at 0 with 1024-byte subpackets: the first subpacket is the restart's.
WindowPolicy streaming_policy(int32_t window, int32_t spacing, int32_t buffer) {
    // The 9600 start sets the length to 1024; window, spacing and buffer are then written
    // directly, bypassing what the ZRINIT would derive, and the file and stretch are started so
    // the frame-end rules see a freshly begun stretch.
    WindowPolicy p;
    policy_on_rinit(p, terms_at(9600));
    p.window = window;
    p.ack_spacing = spacing;
    p.buffer = buffer;
    policy_on_file_start(p, 0);
    policy_on_stretch_start(p);
    return p;
}

// Each case sets the triggers of a rule and of the rules it outranks, so the expected end and
// reason show which rule is consulted first.
TEST(WindowPolicy, FrameEndRulesAreAskedInOrder) {
    struct Case {
        const char* what;
        int32_t window, spacing, buffer;
        SubpacketFacts facts;
        uint8_t end;
        FrameEndReason reason;
    };
    // Baseline facts: a 1024-byte subpacket at 4096, 100000 bytes before the end, far enough that
    // the -s rule stays quiet unless a case moves it.
    auto facts = [](void (*change)(SubpacketFacts&)) {
        SubpacketFacts f;
        f.position = 4096;
        f.length = 1024;
        f.to_end = 100000;
        change(f);
        return f;
    };
    const Case cases[] = {
        {"nothing asks", 0, 0, 0, facts([](SubpacketFacts&) {}), ZCRCG, END_STREAM},
        {"a short read ends the frame before anything else", 4096, 1024, 100,
         facts([](SubpacketFacts& f) {
             // Every other trigger is set as well, to show that the file ending outranks noise, a
             // released flow wait, a restart and a full buffer.
             f.file_ended = true;
             f.noise_count = 9;
             f.flow_released = true;
             // The position the restart case below uses to mark the restart's first subpacket.
             f.position = -9216;
         }),
         ZCRCE, END_FILE_ENDED},
        {"noise before a released flow wait", 0, 0, 0, facts([](SubpacketFacts& f) {
             f.noise_count = 4;
             f.flow_released = true;
         }),
         ZCRCW, END_NOISE},
        {"three noise bytes are tolerated", 0, 0, 0,
         facts([](SubpacketFacts& f) { f.noise_count = 3; }), ZCRCG, END_STREAM},
        {"flow wait given up", 4096, 1024, 0,
         facts([](SubpacketFacts& f) { f.flow_released = true; }), ZCRCW, END_FLOW_RELEASED},
        {"first subpacket after a restart", 4096, 1024, 0,
         facts([](SubpacketFacts& f) { f.position = -9216; }), ZCRCW, END_RESTART},
        {"a buffer used up before the window asks", 4096, 1024, 1024, facts([](SubpacketFacts&) {}),
         ZCRCW, END_BUFFER_FULL},
        {"a small window asks every time", 4096, 1024, 0, facts([](SubpacketFacts&) {}), ZCRCQ,
         END_SMALL_WINDOW},
        {"a large window asks at once after the stretch starts", 8192, 2048, 0,
         facts([](SubpacketFacts&) {}), ZCRCQ, END_ACK_SPACING},
        {"-s within 2048 of the end", 0, 0, 0, facts([](SubpacketFacts& f) {
             // 2048 bytes to go is the edge: it ends the frame with ZCRCW, while 2049 in the next
             // case still streams.
             f.forgive_errors = true;
             f.to_end = 2048;
         }),
         ZCRCW, END_NEAR_END},
        {"-s further out", 0, 0, 0, facts([](SubpacketFacts& f) {
             f.forgive_errors = true;
             f.to_end = 2049;
         }),
         ZCRCG, END_STREAM},
        {"-s once the end came near", 0, 0, 0, facts([](SubpacketFacts& f) {
             f.forgive_errors = true;
             // With near_end already set the rule does not ask again, even 100 bytes from the end.
             f.near_end = true;
             f.to_end = 100;
         }),
         ZCRCG, END_STREAM},
    };
    // Each case builds its own policy, so counters spent by one case never carry into the next.
    for (const Case& c : cases) {
        WindowPolicy p = streaming_policy(c.window, c.spacing, c.buffer);
        const FrameEndChoice got = policy_frame_end(p, c.facts);
        EXPECT_EQ(got.end, c.end) << c.what;
        EXPECT_EQ(got.reason, c.reason) << c.what;
    }
}

// The counters behind ZCRCQ and the buffer are spent only by subpackets that reach their rule,
// and a new stretch refills them.
TEST(WindowPolicy, SpacingAndBufferCountOnlyTheBytesTheyPace) {
    // Sends `count` consecutive 1024-byte subpackets from 4096 through one policy, so counters
    // carry over between them, and returns their ends as characters so a whole sequence compares
    // as one string.
    auto ends = [](WindowPolicy& p, int count) {
        std::string out;
        for (int i = 0; i < count; ++i) {
            SubpacketFacts f;
            f.position = 4096 + 1024 * i;
            f.length = 1024;
            f.to_end = 1 << 20;
            out += static_cast<char>(policy_frame_end(p, f).end);
        }
        return out;
    };
    const std::string G(1, static_cast<char>(ZCRCG)), Q(1, static_cast<char>(ZCRCQ)),
        W(1, static_cast<char>(ZCRCW));

    // A spacing of 2048 with 1024-byte subpackets asks on every second one: the first asks at
    // once, then Q G Q G Q.
    WindowPolicy spaced = streaming_policy(8192, 2048, 0);
    EXPECT_EQ(ends(spaced, 5), Q + G + Q + G + Q);

    // An allowance of 3000 covers two subpackets (2048); the third would pass it, so it and every
    // later one wait until a new stretch.
    WindowPolicy buffered = streaming_policy(0, 0, 3000);
    EXPECT_EQ(ends(buffered, 4), G + G + W + W);
    // A new stretch restores the allowance, so the next subpacket streams again.
    policy_on_stretch_start(buffered);
    EXPECT_EQ(ends(buffered, 1), G);

    // A noisy subpacket is waited for without spending the buffer's allowance.
    WindowPolicy noisy = streaming_policy(0, 0, 3000);
    // Four noise bytes exceed the three tolerated, so this subpacket waits for reasons other than
    // the buffer.
    SubpacketFacts f;
    f.position = 4096;
    f.length = 1024;
    f.noise_count = 4;
    EXPECT_EQ(policy_frame_end(noisy, f).end, ZCRCW);
    EXPECT_EQ(noisy.allowance, 3000);
}

// A history of what the receiver did, and where the policy stands after it.
struct Event {
    // 'C' and 'A' carry the position reached; 'S' and 'W' carry the position the receiver asked to
    // restart from.
    char kind; // 'C' clean stretch before a subpacket, 'A' ZACK, 'S' / 'W' ZRPOS after a
               // streamed / waited subpacket
    int32_t position;
};

// last_verdict is compared with the verdict of the last reposition in the history; slow is passed
// to every event as the sender's current mode.
struct HistoryCase {
    const char* what;
    ReceiverTerms terms;
    int32_t start;
    std::vector<Event> events;
    int16_t length;
    int32_t window;
    RepositionVerdict last_verdict;
    bool slow = false;
};

// Worked numbers: growth from 256 first reaches 512 with a window of six subpackets, 3072, and a
// second step reaches 1024 with no window; nine failures at one place halve 1024 down to 32, whose
// window is 6 × 32 = 192; an acknowledgement at 9097 forgives earlier failures where 9096 does
// not, so a third failure then halves to 512.
TEST(WindowPolicy, LengthWindowAndSlowModeFollowTheLine) {
    // Terms with a fixed subpacket length (z pL) and a chosen duplex, used by the slow-mode cases,
    // all of which fix the length at 32 except one that fixes it at 512.
    auto fixed = [](int16_t length, bool duplex) {
        ReceiverTerms t = terms_at(9600);
        t.fixed_length = length;
        t.full_duplex = duplex;
        return t;
    };
    const HistoryCase cases[] = {
        {"a clean start grows once past 512 and drops the window",
         terms_at(2400),
         0,
         {{'C', 1536}, {'C', 1543}, {'C', 2048}, {'C', 1 << 20}},
         1024,
         0,
         KEEP_PACE},
        {"one byte short of a clean stretch", terms_at(2400), 0, {{'C', 1543}}, 512, 0, KEEP_PACE},
        {"growth from 256: the first step keeps a window of six",
         terms_at(1100),
         0,
         {{'C', 2048}, {'C', 7936}},
         512,
         3072,
         KEEP_PACE},
        {"growth from 256 in two steps",
         terms_at(1100),
         0,
         {{'C', 1792}, {'C', 2048}, {'C', 7936}, {'C', 8192}},
         1024,
         0,
         KEEP_PACE},
        {"-w caps the grown window, and a window too small for six stops growth",
         with(terms_at(1100), [](ReceiverTerms& t) { t.user_window = 2048; }),
         0,
         {{'C', 2048}, {'C', 1 << 20}},
         512,
         2048,
         KEEP_PACE},
        {"the same place failing halves down to 32 and no further",
         terms_at(9600),
         0,
         {{'S', 5000},
          {'S', 5000},
          {'S', 5000},
          {'S', 5000},
          {'S', 5000},
          {'S', 5000},
          {'S', 5000},
          {'S', 5000},
          {'S', 5000}},
         32,
         192,
         KEEP_PACE},
        {"two failures are not yet a pattern",
         terms_at(9600),
         0,
         {{'S', 5000}, {'S', 5000}},
         1024,
         0,
         KEEP_PACE},
        {"an acknowledgement past the stretch forgives earlier failures",
         terms_at(9600),
         0,
         {{'S', 5000}, {'S', 5000}, {'A', 9097}, {'S', 5000}, {'S', 5000}},
         1024,
         0,
         KEEP_PACE},
        {"an acknowledgement inside the stretch does not",
         terms_at(9600),
         0,
         {{'S', 5000}, {'S', 5000}, {'A', 9096}, {'S', 5000}},
         512,
         0,
         KEEP_PACE},
        {"failures with progress between them never halve",
         terms_at(9600),
         0,
         {{'S', 5000}, {'S', 40000}, {'S', 80000}, {'S', 120000}},
         1024,
         0,
         KEEP_PACE},
        {"a restart behind the lowest one only moves the mark",
         terms_at(9600),
         4000,
         {{'S', 5000}, {'S', 5000}, {'S', 3000}},
         1024,
         0,
         KEEP_PACE},
        {"z pL holds the length through failures and clean stretches",
         fixed(512, true),
         0,
         {{'S', 5000}, {'S', 5000}, {'S', 5000}, {'S', 5000}, {'C', 1 << 20}},
         512,
         0,
         KEEP_PACE},
        {"streamed failures near the start switch to slow mode",
         fixed(32, true),
         0,
         {{'S', 100}, {'S', 100}},
         32,
         192,
         SLOW_DOWN},
        {"waited failures hold slow mode off",
         fixed(32, true),
         0,
         {{'W', 100}, {'S', 100}, {'S', 100}},
         32,
         192,
         KEEP_PACE},
        {"far from the restart point there is no slow mode",
         fixed(32, true),
         0,
         {{'S', 3000}, {'S', 3000}, {'S', 3000}},
         32,
         192,
         KEEP_PACE},
        {"slow already: nothing more to say",
         fixed(32, true),
         0,
         {{'S', 100}, {'S', 100}},
         32,
         192,
         KEEP_PACE,
         true},
        {"a half-duplex receiver never gets a window",
         fixed(32, false),
         0,
         {{'S', 100}, {'S', 100}},
         32,
         0,
         SLOW_DOWN},
    };
    // Replays each history on a policy started at the case's file offset and checks the final
    // length, window and verdict.
    for (const HistoryCase& c : cases) {
        WindowPolicy p;
        policy_on_rinit(p, c.terms);
        policy_on_file_start(p, c.start);
        RepositionVerdict verdict = KEEP_PACE;
        for (const Event& e : c.events) {
            switch (e.kind) {
            // A clean stretch is reported with the position it reached; the same slow flag is
            // passed throughout, since slow mode is held fixed within each history.
            case 'C': policy_on_clean_stretch(p, e.position, c.slow); break;
            case 'A': policy_on_ack(p, e.position, false); break;
            // 'W' marks a restart after a waited subpacket; in the cases, a waited first failure
            // keeps slow mode off for later streamed ones.
            default: verdict = policy_on_reposition(p, e.position, e.kind == 'W', c.slow); break;
            }
            // ASSERT rather than EXPECT: the first invalid state ends the whole test at once,
            // naming the case and leaving the later cases unrun.
            ASSERT_TRUE(policy_state_valid(p)) << c.what;
        }
        EXPECT_EQ(p.length, c.length) << c.what;
        EXPECT_EQ(p.window, c.window) << c.what;
        EXPECT_EQ(verdict, c.last_verdict) << c.what;
    }
}

} // namespace
