// Talk mode against a scripted remote on COM1 and keys pressed on the virtual keyboard: what the
// screen shows, what goes out on the line, and when a download starts.
#include "common/line_fixture.h"
#include "talk/talk.h"

namespace {

// BIOS key words: scan code << 8 | character.
constexpr uint16_t BIOS_F1 = 0x3B00, BIOS_F2 = 0x3C00, BIOS_F3 = 0x3D00, BIOS_ALT_X = 0x2D00,
                   BIOS_ALT_H = 0x2300, BIOS_ALT_P = 0x1900, BIOS_ALT_N = 0x3100,
                   BIOS_ENTER = 0x1C0D;

uint16_t key_of(char c) {
    return static_cast<uint16_t>(static_cast<uint8_t>(c));
}

// What the download hooks saw.
struct Downloads {
    int count = 0;
    int16_t use_zmodem_seen = 0;
    int16_t ymodem_batch_seen = 0;
    bool start_session = false; // the fake receiver marks a ZMODEM session
    int beeps = 0;
    int end_runs = 0;
};
Downloads downloads;

void fake_receive() {
    ++downloads.count;
    downloads.use_zmodem_seen = use_zmodem;
    downloads.ymodem_batch_seen = ymodem_batch;
    if (downloads.start_session) session_active = 1;
    if (use_zmodem != ZMODEM_OFF) status_screen_up = 1; // the download drew its status screen
}
void fake_beep() {
    ++downloads.beeps;
}
// Alt-N ends the run and never returns; here it returns, and talk mode leaves.
void fake_end_run() {
    ++downloads.end_runs;
}
const TalkActions actions = {fake_receive, fake_beep, fake_end_run};

class Talk : public LineTest {
  protected:
    std::vector<uint16_t> keys; // pressed one at a time once the remote's script has run
    size_t next_key = 0;
    size_t quiet_yields = 0; // yields to wait after the script before the next key

    static void hook(void* context) {
        Talk* t = static_cast<Talk*>(context);
        t->peer.pump();
        if (!t->peer.done() || t->next_key >= t->keys.size()) return;
        uint16_t waiting;
        if (bios_key_peek(&waiting)) return;
        if (t->quiet_yields > 0) {
            --t->quiet_yields;
            return;
        }
        keyboard_inject(t->keys[t->next_key++]);
        t->quiet_yields = 30;
    }

    void SetUp() override {
        LineTest::SetUp();
        downloads = Downloads{};
        talk_char_mask = 127;
        platform_set_yield_hook(hook, this);
        quiet_yields = 30;
    }

    TalkResult run(std::vector<uint16_t> pressed) {
        keys = std::move(pressed);
        con_clear();
        con_goto(1, 1);
        return talk_mode(actions);
    }

    // The screen's text from row 1, rows joined by '|', trailing blanks dropped.
    static std::string screen(int rows = 3) {
        std::string s;
        for (int r = 1; r <= rows; ++r)
            s += row(r) + (r < rows ? "|" : "");
        return s;
    }
};

// Text and what a CAN hides: a CAN and the bytes that matched after it are never shown; the
// byte that broke the match is; a look-ahead that times out shows nothing.
TEST_F(Talk, CanLookAheadShowsOnlyTheByteThatBrokeTheMatch) {
    struct Case {
        const char* name;
        Bytes remote;
        std::string shown;
    } cases[] = {
        {"plain text", bytes_of("hello"), "hello"},
        {"CAN X", Bytes{'a', 0x18, 'X', 'b'}, "aXb"},
        {"CAN B then a pause", Bytes{'a', 0x18, 'B'}, "a"},
        {"CAN B 0 x", Bytes{'a', 0x18, 'B', '0', 'x'}, "ax"},
        {"7-bit: the high bit is cleared", Bytes{0xC1, 0xE2}, "Ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.restart();
        peer.send(c.remote).idle(30);
        next_key = 0;
        EXPECT_EQ(run({BIOS_F1}), TALK_LEFT);
        EXPECT_EQ(row(1), c.shown);
        EXPECT_EQ(downloads.count, 0);
    }
}

// "**" CAN B 0 0 starts a ZMODEM receive through the frame's receive driver; the asterisks
// were shown.  Without -T talk goes on afterwards and announces itself again.
TEST_F(Talk, ZmodemStartRunsTheReceiveDriverAndTalkGoesOn) {
    peer.send(bytes_of("go\r\n**\x18"
                       "B00000000000000\r\n"))
        .idle(30);
    status_screen_up = 0;
    EXPECT_EQ(run({BIOS_F1}), TALK_LEFT);
    EXPECT_EQ(downloads.count, 1);
    EXPECT_NE(downloads.use_zmodem_seen, 0);
    EXPECT_NE(downloads.ymodem_batch_seen, 0);
    EXPECT_EQ(downloads.beeps, 1);
    EXPECT_EQ(row(1), "go");
    EXPECT_EQ(row(2).substr(0, 2), "**");
    // The announcement after the download went to the status screen's message line, which
    // counts as used: the next one goes to standard output.
    EXPECT_EQ(status_screen_up, 0);
}

// With -T a ZMODEM session ends talk mode at once; a download that never became a session
// (the receiver heard no header) does not.
TEST_F(Talk, OptionTEndsTalkAfterAZmodemSession) {
    talk_exit_after_download = 1;
    downloads.start_session = true;
    peer.send(Bytes{'*', '*', 0x18, 'B', '0', '0'});
    EXPECT_EQ(run({}), TALK_DOWNLOADED);
    EXPECT_EQ(downloads.count, 1);

    downloads = Downloads{};
    peer.restart();
    peer.send(Bytes{'*', '*', 0x18, 'B', '0', '0'}).idle(30);
    next_key = 0;
    EXPECT_EQ(run({BIOS_F1}), TALK_LEFT);
    EXPECT_EQ(downloads.count, 1);
}

// Keys: ordinary keys go out (CR alone, whatever the duplex); duplex 2 shows CR LF; an unknown
// extended key beeps and sends nothing; F3 runs a YMODEM batch receive; F1 leaves and counts as
// a logged file (a talk session alone is no failure).
TEST_F(Talk, KeysGoOutAndTheFunctionKeysAct) {
    peer.send(bytes_of(">")).idle(5);
    files_logged = 0;
    use_zmodem = ZMODEM_ON;
    ymodem_batch = BATCH_ZMODEM_SEND; // as a ZMODEM send leaves it
    EXPECT_EQ(run({key_of('a'), BIOS_ALT_H, BIOS_ALT_H, key_of('b'), BIOS_ENTER, BIOS_F2, BIOS_F3,
                   key_of('c'), BIOS_F1}),
              TALK_LEFT);
    settle();
    EXPECT_EQ(std::string(peer.in.begin(), peer.in.end()), "ab\rc");
    // Duplex 2 after two Alt-H: b, then CR LF, then c on the next row.
    EXPECT_EQ(row(1), ">b");
    EXPECT_EQ(row(2), "c");
    EXPECT_EQ(downloads.count, 1); // F3
    EXPECT_EQ(downloads.use_zmodem_seen, 0);
    EXPECT_EQ(downloads.ymodem_batch_seen, 1);
    EXPECT_EQ(files_logged, 1);
    EXPECT_EQ(talk_state.duplex, 2);
}

// Alt-P shows received bytes with their high bit; the setting lasts into the next talk.
TEST_F(Talk, AltPTogglesEightBitText) {
    peer.idle(5);
    EXPECT_EQ(run({BIOS_ALT_P, BIOS_F1}), TALK_LEFT);
    EXPECT_EQ(talk_8bit, 1);
    EXPECT_EQ(talk_char_mask, 255);

    peer.restart();
    peer.send(Bytes{0xC1}).idle(30);
    next_key = 0;
    EXPECT_EQ(run({BIOS_F1}), TALK_LEFT);
    EXPECT_EQ(con_cell(1, 1).ch, 0xC1);
}

// The ways out besides F1: Alt-X; Alt-N hands the end of the run up; a lost carrier; a break.
TEST_F(Talk, OtherWaysOut) {
    peer.idle(5);
    EXPECT_EQ(run({BIOS_ALT_X}), TALK_LEFT);

    peer.restart();
    peer.idle(5);
    next_key = 0;
    EXPECT_EQ(run({BIOS_ALT_N}), TALK_LEFT);
    EXPECT_EQ(downloads.end_runs, 1);

    peer.restart();
    next_key = 0;
    keys.clear();
    ignore_carrier = 0;
    ::close(peer.fd); // the remote hangs up
    peer.fd = -1;
    EXPECT_EQ(talk_mode(actions), TALK_CARRIER_LOST);
}

TEST_F(Talk, ABreakEndsTalkMode) {
    peer.idle(5);
    abort_flag = 128; // what the frame's break handler does when a break is delivered
    EXPECT_EQ(run({}), TALK_BROKEN);
}

} // namespace
