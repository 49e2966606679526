// The keyboard: the decoding table from terminal bytes to BIOS key words, the key queue, breaks
// delivered to installed vectors or as the key 3, and the two ways of having no terminal.
#include "platform/console_internal.h"
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<uint16_t> keys_for(const std::string& bytes) {
    platform_reset();
    keyboard_feed_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    std::vector<uint16_t> keys;
    uint16_t key;
    while (bios_key_peek(&key))
        keys.push_back(bios_key_read());
    return keys;
}

class Keyboard : public ::testing::Test {
  protected:
    void SetUp() override { platform_reset(); }
    void TearDown() override { platform_reset(); }
};

TEST_F(Keyboard, DecodingTable) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<uint16_t> keys;
    };
    const Case cases[] = {
        {"letters", "aZ", {0x1E61, 0x2C5A}},
        {"digits and signs", "1!/", {0x0231, 0x0221, 0x352F}},
        {"space", " ", {0x3920}},
        {"Enter", "\r", {0x1C0D}},
        {"LF alone is Enter", "\n", {0x1C0D}},
        {"CR LF is one Enter", "\r\n", {0x1C0D}},
        {"Backspace", "\x7f\b", {0x0E08, 0x0E08}},
        {"Tab", "\t", {0x0F09}},
        {"Ctrl-A", "\x01", {0x1E01}},
        {"NUL is Ctrl-2, never an empty word", std::string(1, '\0'), {0x0300}},
        {"lone Esc", "\x1b", {0x011B}},
        {"Esc Esc", "\x1b\x1b", {0x011B, 0x011B}},
        {"F1 SS3", "\x1bOP", {0x3B00}},
        {"F4 SS3", "\x1bOS", {0x3E00}},
        {"F1 CSI", "\x1b[11~", {0x3B00}},
        {"F5", "\x1b[15~", {0x3F00}},
        {"F6", "\x1b[17~", {0x4000}},
        {"F10", "\x1b[21~", {0x4400}},
        {"F3 Linux console", "\x1b[[C", {0x3D00}},
        {"Alt-B",
         "\x1b"
         "b",
         {0x3000}},
        {"Alt-X upper", "\x1bX", {0x2D00}},
        {"Alt-H meta bit", "\xe8", {0x2300}},
        {"Alt-1",
         "\x1b"
         "1",
         {0x7800}},
        {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {0x4800, 0x5000, 0x4D00, 0x4B00}},
        {"arrows SS3", "\x1bOA\x1bOD", {0x4800, 0x4B00}},
        {"ctrl-arrow keeps the key", "\x1b[1;5C", {0x4D00}},
        {"Home End", "\x1b[H\x1b[F\x1b[1~\x1b[4~", {0x4700, 0x4F00, 0x4700, 0x4F00}},
        {"PgUp PgDn Ins Del", "\x1b[5~\x1b[6~\x1b[2~\x1b[3~", {0x4900, 0x5100, 0x5200, 0x5300}},
        {"unknown sequence dropped", "x\x1b[99~y", {0x2D78, 0x1579}},
        {"Esc then a key", "\x1b\r", {0x011B, 0x1C0D}},
        {"UTF-8 to CP437", "\xc3\xa9\xe2\x96\x88", {0x0082, 0x00DB}},
        {"UTF-8 without a glyph dropped", "\xe2\x82\xac!", {0x0221}},
        {"cut-short CSI", "\x1b[", {0x011B, 0x1A5B}},
        {"Alt-O cut short", "\x1bO", {0x1800}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keys_for(c.bytes), c.keys) << c.name;
}

TEST_F(Keyboard, SequenceSplitAcrossReadsIsNotBrokenUp) {
    keyboard_decode(reinterpret_cast<const uint8_t*>("\x1b["), 2, false);
    EXPECT_FALSE(bios_key_peek(nullptr));
    keyboard_decode(reinterpret_cast<const uint8_t*>("1"), 1, false);
    keyboard_decode(reinterpret_cast<const uint8_t*>("5~"), 2, false);
    EXPECT_EQ(bios_key_read(), 0x3F00);
}

TEST_F(Keyboard, QueueKeepsOrderPeekLeavesTheKey) {
    keyboard_inject(0x3B00);
    keyboard_inject(0x1E61);
    uint16_t key = 0;
    EXPECT_TRUE(bios_key_peek(&key));
    EXPECT_EQ(key, 0x3B00); // an extended key is not an empty buffer
    EXPECT_TRUE(bios_key_peek(&key));
    EXPECT_EQ(key, 0x3B00);
    EXPECT_EQ(bios_key_read(), 0x3B00);
    EXPECT_EQ(bios_key_read(), 0x1E61);
    EXPECT_FALSE(bios_key_peek(&key));
    for (int i = 0; i < 500; i++)
        keyboard_inject(0x1E61); // a full queue drops, never grows
    int taken = 0;
    while (bios_key_peek(&key)) {
        bios_key_read();
        taken++;
    }
    EXPECT_GT(taken, 14);
    EXPECT_LT(taken, 500);
}

TEST_F(Keyboard, NoTerminalMeansEnterForWuf) {
    keyboard_set_program(PROGRAM_WUF);
    EXPECT_FALSE(keyboard_present());
    EXPECT_EQ(bios_key_read(), 0x1C0D);
    keyboard_inject(0x2D00);
    EXPECT_EQ(bios_key_read(), 0x2D00); // a waiting key still comes first
}

int break_calls;
void count_break() {
    break_calls++;
}

TEST_F(Keyboard, BreakCallsTheInstalledVectorAtTheNextDeliveryPoint) {
    break_calls = 0;
    set_vector(0x1B, count_break);
    set_vector(0x23, count_break);
    platform_raise_break();
    EXPECT_EQ(break_calls, 0); // nothing runs in the signal path
    keyboard_deliver();
    EXPECT_EQ(break_calls, 1);
    EXPECT_FALSE(bios_key_peek(nullptr));

    // Ctrl-C typed goes the same way; with interrupts off it waits, neither lost nor a key.
    interrupts_off();
    keyboard_feed_bytes(reinterpret_cast<const uint8_t*>("\x03"), 1);
    keyboard_deliver();
    EXPECT_EQ(break_calls, 1);
    EXPECT_FALSE(bios_key_peek(nullptr) && bios_key_read() == 0x2E03);
    interrupts_on();
    keyboard_deliver();
    EXPECT_EQ(break_calls, 2);
    set_vector(0x1B, nullptr);
    set_vector(0x23, nullptr);
}

TEST_F(Keyboard, BreakWithoutAVectorIsKeyThree) {
    platform_raise_break();
    keyboard_feed_bytes(reinterpret_cast<const uint8_t*>("a\x03"), 2);
    keyboard_deliver();
    std::vector<uint16_t> keys;
    uint16_t key;
    while (bios_key_peek(&key))
        keys.push_back(bios_key_read());
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0], 0x1E61);
    EXPECT_EQ(keys[1] & 0xFF, 3);
    EXPECT_EQ(keys[2] & 0xFF, 3);
}

// The terminal is not read at every delivery point, but typing must still arrive: within a
// bounded run of points with no yield (a busy transfer loop), and at once after a yield.
TEST_F(Keyboard, TypedKeysAndCtrlCArriveWithoutAndWithYields) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    keyboard_attach(fds[0], false);
    break_calls = 0;
    set_vector(0x23, count_break);

    ASSERT_EQ(write(fds[1], "a\x03", 2), 2);
    int points = 0;
    while (points < 1000 && !(break_calls && bios_key_peek(nullptr))) {
        deliver_interrupts();
        points++;
    }
    EXPECT_LT(points, 1000);
    EXPECT_EQ(break_calls, 1);
    ASSERT_TRUE(bios_key_peek(nullptr));
    EXPECT_EQ(bios_key_read(), 0x1E61);

    // A yield that finds the terminal readable hands its bytes over at the point it ends with.
    platform_use_virtual_clock(2024, 1, 1, 12, 0, 0);
    for (int i = 0; i < 200; i++)
        deliver_interrupts(); // countdown well away from its next look
    ASSERT_EQ(write(fds[1], "b\x03", 2), 2);
    yield_time_slice();
    EXPECT_EQ(break_calls, 2);
    uint16_t key = 0;
    ASSERT_TRUE(bios_key_peek(&key));
    EXPECT_EQ(key, 0x3062);

    set_vector(0x23, nullptr);
    keyboard_reset();
    close(fds[0]);
    close(fds[1]);
}

TEST_F(Keyboard, ScriptedKeysFromStandardInputEndWithExitCodeOne) {
    EXPECT_EXIT(
        {
            int fds[2];
            if (pipe(fds) != 0) _exit(9);
            const char script[] = "q\x1b[B";
            if (write(fds[1], script, sizeof script - 1) < 0) _exit(9);
            close(fds[1]);
            keyboard_set_program(PROGRAM_WUFSET);
            keyboard_attach(fds[0], true);
            if (bios_key_read() != 0x1071) _exit(10);
            if (bios_key_read() != 0x5000) _exit(11);
            bios_key_read(); // the script is used up
            _exit(12);
        },
        ::testing::ExitedWithCode(1), "");
}

// A script longer than the key queue loses nothing: its bytes stay in the pipe until the queue
// has room for them.
TEST_F(Keyboard, LongScriptWaitsInItsPipe) {
    EXPECT_EXIT(
        {
            int fds[2];
            if (pipe(fds) != 0) _exit(9);
            std::string script;
            for (int i = 0; i < 300; i++)
                script += static_cast<char>('a' + i % 26);
            script += "\x1b[B";
            if (write(fds[1], script.data(), script.size()) < 0) _exit(9);
            close(fds[1]);
            keyboard_set_program(PROGRAM_WUFSET);
            keyboard_attach(fds[0], true);
            for (int i = 0; i < 300; i++)
                if ((bios_key_read() & 0xFF) != 'a' + i % 26) _exit(10 + i % 100);
            if (bios_key_read() != 0x5000) _exit(111);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Any byte stream, in any pieces: every key that comes out is a BIOS word a PC could give (an
// extended key has character code 0 and a known scan code), and the queue stays bounded.
TEST_F(Keyboard, RandomBytesGiveOnlyWellFormedKeys) {
    std::mt19937 random(99);
    const uint8_t interesting[] = {0x1B, '[',  'O',  '1',  '5',  ';',  '~',  'A',  'P', 0xC3,
                                   0xE2, 0x96, 0x88, 0x80, '\r', '\n', 0x03, 0x7F, 'x'};
    for (int round = 0; round < 2000; round++) {
        platform_reset();
        uint8_t bytes[24];
        size_t count = 1 + random() % sizeof bytes;
        for (size_t i = 0; i < count; i++)
            bytes[i] = random() % 2 ? interesting[random() % sizeof interesting]
                                    : static_cast<uint8_t>(random());
        size_t cut = random() % (count + 1);
        keyboard_decode(bytes, cut, false);
        keyboard_decode(bytes + cut, count - cut, true);
        int keys = 0;
        uint16_t key;
        while (bios_key_peek(&key)) {
            bios_key_read();
            keys++;
            if ((key & 0xFF) == 0) {
                uint8_t scan = key >> 8;
                EXPECT_TRUE((scan >= 0x10 && scan <= 0x32) || (scan >= 0x3B && scan <= 0x53) ||
                            (scan >= 0x78 && scan <= 0x81) || scan == 0x0F || scan == 0x03)
                    << std::hex << key;
            }
        }
        EXPECT_LE(keys, static_cast<int>(count));
    }
}

} // namespace
