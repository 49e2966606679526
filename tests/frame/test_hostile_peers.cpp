// XMODEM/YMODEM against broken and hostile far ends.  Whatever the far end does, a receive ends
// with an intact file logged R, or with a logged failure and the failure exit code; neither
// side waits forever on a peer that babbles.
#include "xymodem/line_fixture.h"

#include "frame/frame.h"
#include "frame/frame_internal.h"

#include <sstream>

namespace {

struct LogLine {
    char letter;
    long bytes;
};

// The wire blocks of a file: `size`-byte blocks numbered from 1, the last one padded.
std::vector<Bytes> wire_blocks(const Bytes& data, size_t size) {
    std::vector<Bytes> out;
    for (size_t at = 0, number = 1; at < data.size(); at += size, ++number) {
        Bytes part(data.begin() + static_cast<long>(at),
                   data.begin() + static_cast<long>(std::min(data.size(), at + size)));
        if (size == 1024) part.resize(1024, XY_CTRLZ); // make_block sizes by the data
        out.push_back(make_block(static_cast<int>(number), part, true));
    }
    return out;
}

class HostilePeer : public LineTest {
  protected:
    bool hang_up_when_done = false; // the far end closes the line once its script has run

    void SetUp() override {
        LineTest::SetUp();
        fatal_error_hook = end_run_after_error; // a numbered error ends the run as in wuf
        platform_set_yield_hook(hook, this);
    }

    static void hook(void* context) {
        auto* self = static_cast<HostilePeer*>(context);
        self->peer.pump();
        if (self->hang_up_when_done && self->peer.done() && self->peer.fd >= 0) {
            ::close(self->peer.fd);
            self->peer.fd = -1;
        }
    }

    // A new case on the same line: a fresh script, run outcome, files and log.
    void fresh_case(const std::string& tag) {
        peer.restart();
        xymodem_reset();
        files_reset();
        error_count = files_logged = 0;
        skip_batch = skip_file = 0;
        carrier_lost = 0;
        abort_flag = 0;
        log = path_of("log_" + tag);
        log_path = log.c_str();
    }

    // A fresh line on COM1 after the far end hung up the last one.
    void new_line() {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer.fd = sv[1];
        fcntl(peer.fd, F_SETFL, fcntl(peer.fd, F_GETFL) | O_NONBLOCK);
        close_port();
        char text[32];
        snprintf(text, sizeof text, "fd:%d", sv[0]);
        ASSERT_EQ(platform_wire_line(0x3F8, 4, text), 0) << platform_line_error(0x3F8);
        ASSERT_EQ(open_port(1), PORT_OK);
        ASSERT_EQ(set_speed(115200), PORT_OK);
    }

    std::vector<LogLine> log_lines() const {
        std::vector<LogLine> out;
        std::istringstream in(log_text());
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) out.push_back({line[0], std::strtol(line.c_str() + 1, nullptr, 10)});
        return out;
    }
    // What finish_run makes of the run: true for the failure exit code.
    static bool run_fails() {
        return files_logged == 0 || (error_count != 0 && forgive_errors == 0);
    }

    // rb, rb -g: the receive driver with a YMODEM batch.
    int rb(bool streaming) {
        ymodem_batch = BATCH_YMODEM;
        use_crc16 = 1;
        streaming_mode = streaming ? STREAM_YMODEM_G : STREAM_NORMAL;
        return receive_command(0, nullptr);
    }
    // rx NAME (checksum) or rc NAME (CRC-16).
    int rx(const std::string& name, bool crc) {
        ymodem_batch = BATCH_XMODEM;
        use_crc16 = crc;
        std::string path = path_of(name);
        char* words[] = {path.data()};
        return receive_command(1, words);
    }
};

// YMODEM-g cannot ask for a block again: the first damaged, missing or unreadable block fails
// the file, and nothing that follows (more blocks, an EOT) may turn it into a received file.
TEST_F(HostilePeer, StreamingFailsTheFileAtTheFirstBadBlock) {
    Bytes data = pattern(4096, 11);
    data[1024 + 40] = XY_EOT; // block 2 carries an end-of-file byte in its data
    std::vector<Bytes> b = wire_blocks(data, 1024);
    Bytes bad_crc = b[1];
    bad_crc[100] ^= 0x10;
    Bytes bad_header = b[1];
    bad_header[0] = 0x03; // STX with one bit flipped
    Bytes short_block(b[1].begin(), b[1].begin() + 500);
    struct Case {
        const char* name;
        std::vector<Bytes> after_block_1; // sent with pauses between them
    } cases[] = {
        {"bad CRC", {bad_crc, b[2], b[3], {XY_EOT}}},
        {"missing block", {b[2], b[3], {XY_EOT}}},
        {"damaged header byte", {bad_header, b[2], b[3], {XY_EOT}}},
        {"short block", {short_block, b[2], b[3], {XY_EOT}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_case(std::to_string(&c - cases));
        std::string name = "g" + std::to_string(&c - cases) + ".bin";
        peer.wait_for(XY_G).send(make_header(name, "4096 4740345500")).wait_for(XY_G).send(b[0]);
        // The pauses outlast the receiver's purge, as a streaming sender keeps going meanwhile.
        for (const Bytes& part : c.after_block_1)
            peer.send(part).idle(700);
        EXPECT_EQ(rb(true), -1);
        std::vector<LogLine> lines = log_lines();
        ASSERT_EQ(lines.size(), 1u) << log_text();
        EXPECT_EQ(lines[0].letter, 'E') << log_text();
        EXPECT_EQ(lines[0].bytes, 1024);
        EXPECT_TRUE(run_fails());
        EXPECT_GE(sent_count(XY_CAN), 8u);
        EXPECT_EQ(sent_count(XY_NAK), 0u); // a streaming sender does not listen
    }
}

// A streaming sender that ends a file waits for the answer: an EOT with bytes right behind it
// is a block header hit by noise, and the file fails instead of ending short.  An EOT followed
// by silence still ends the file.
TEST_F(HostilePeer, StreamingEndOfFileWithBytesBehindItFailsTheFile) {
    Bytes data = pattern(3072, 13);
    std::vector<Bytes> b = wire_blocks(data, 1024);
    Bytes damaged = b[1];
    damaged[0] = XY_EOT; // STX 0x02 with two bits turned into 0x04
    Bytes head(damaged.begin(), damaged.begin() + 3);
    Bytes tail(damaged.begin() + 3, damaged.end());
    struct Case {
        const char* name;
        bool ymodem;
        bool split; // the rest of the block comes one yield after the EOT
        bool real;  // a real end of file after block 1: silence behind the EOT
    } cases[] = {
        {"rb -g, the rest in the same read", true, false, false},
        {"rb -g, the rest one yield later", true, true, false},
        {"rx -g, the rest in the same read", false, false, false},
        {"rb -g, a real end of file", true, false, true},
        {"rx -g, a real end of file", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_case(std::to_string(&c - cases));
        std::string name = "e" + std::to_string(&c - cases) + ".bin";
        peer.wait_for(XY_G);
        if (c.ymodem) peer.send(make_header(name, "")).wait_for(XY_G); // no length announced
        peer.send(b[0]);
        if (c.real) {
            peer.send(XY_EOT).wait_for(XY_ACK);
            if (c.ymodem) peer.wait_for(XY_G).send(make_block(0, Bytes(128, 0), true));
        } else if (c.split) {
            peer.send(head).idle(1).send(tail).idle(700);
        } else {
            peer.send(damaged).idle(700);
        }
        int result;
        if (c.ymodem) {
            result = rb(true);
        } else {
            streaming_mode = STREAM_YMODEM_G;
            result = rx(name, true);
        }
        settle();
        std::vector<LogLine> lines = log_lines();
        ASSERT_EQ(lines.size(), 1u) << log_text();
        EXPECT_EQ(lines[0].bytes, 1024);
        if (c.real) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(lines[0].letter, 'R');
            EXPECT_FALSE(run_fails());
            EXPECT_EQ(sent_count(XY_CAN), 0u);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(lines[0].letter, 'E') << log_text();
            EXPECT_TRUE(run_fails());
            EXPECT_GE(sent_count(XY_CAN), 8u);
            EXPECT_EQ(sent_count(XY_ACK), 0u) << "the false end was not acknowledged";
        }
    }
}

// Two CAN bytes in a row from the sender end the receive at once, wherever they arrive: for
// the first header, inside a block, between files; together with other bytes or one at a time.
TEST_F(HostilePeer, TwoCansEndTheReceiveAtOnce) {
    const Bytes cancel = bytes_of(std::string(8, '\x18') + std::string(8, '\b'));
    Bytes data = pattern(2048, 17);
    std::vector<Bytes> b = wire_blocks(data, 1024);
    Bytes half(b[1].begin(), b[1].begin() + 500);
    enum Where { BEFORE_ASKING, FIRST_HEADER, MID_BLOCK, FOR_A_HEADER, BETWEEN_FILES };
    struct Case {
        const char* name;
        Where where;
        int16_t streaming;
        bool one_at_a_time; // each byte of the cancel in a read of its own
        Bytes before;       // what comes in the same read just before the cancel
        char letter;        // 0: nothing logged for this file
    } cases[] = {
        {"before the receiver asks", BEFORE_ASKING, 0, false, {}, 0},
        {"first header, in one read", FIRST_HEADER, 0, false, {}, 0},
        {"first header, one at a time", FIRST_HEADER, 0, true, {}, 0},
        {"first header, after noise", FIRST_HEADER, 0, false, bytes_of("xyz"), 0},
        {"first header, rb -g", FIRST_HEADER, 1, false, {}, 0},
        {"inside a block", MID_BLOCK, 0, false, half, 'E'},
        {"inside a block, one at a time", MID_BLOCK, 0, true, half, 'E'},
        {"inside a block, rb -g", MID_BLOCK, 1, false, half, 'E'},
        {"for a data block header", FOR_A_HEADER, 0, true, {}, 'E'},
        {"between files", BETWEEN_FILES, 0, false, {}, 0},
        {"between files, one at a time", BETWEEN_FILES, 0, true, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_case(std::to_string(&c - cases));
        std::string name = "c" + std::to_string(&c - cases) + ".bin";
        const uint8_t start = c.streaming ? XY_G : XY_C;
        if (c.where == BEFORE_ASKING) {
            // A sender that gave up at once: its cancel waits in the ring before the first C.
            peer.write_all(cancel);
            settle();
            ASSERT_TRUE(rx_available());
        } else {
            peer.wait_for(start);
        }
        if (c.where > FIRST_HEADER) {
            peer.send(make_header(name, "2048"));
            if (!c.streaming) peer.wait_for(XY_ACK);
            peer.wait_for(start).send(b[0]);
            if (!c.streaming) peer.wait_for(XY_ACK);
        }
        if (c.where == BETWEEN_FILES) {
            peer.send(b[1]).wait_for(XY_ACK).send(XY_EOT).wait_for(XY_NAK).send(XY_EOT);
            peer.wait_for(XY_ACK); // the cancel comes at once, before the receiver asks again
        }
        Bytes all = c.before;
        all.insert(all.end(), cancel.begin(), cancel.end());
        if (c.one_at_a_time) {
            peer.send(c.before);
            for (uint8_t x : cancel)
                peer.idle(1).send(x);
        } else if (c.where != BEFORE_ASKING) {
            peer.send(all);
        }
        peer.idle(100000); // and then nothing
        int32_t before = elapsed_hundredths();
        EXPECT_EQ(rb(c.streaming != 0), -1);
        int32_t took = elapsed_hundredths() - before;
        // The receive ends within a few seconds: the quiet wait after a cancel inside a block,
        // and for rb -g the purge that makes sure the sender has stopped.
        EXPECT_LT(took, 10 * 100);
        EXPECT_TRUE(run_fails());
        EXPECT_NE(row(16).find("Sender CANceled"), std::string::npos) << row(16);
        std::vector<LogLine> lines = log_lines();
        if (c.where == BETWEEN_FILES) {
            ASSERT_EQ(lines.size(), 1u) << log_text();
            EXPECT_EQ(lines[0].letter, 'R');
        } else if (c.letter) {
            ASSERT_EQ(lines.size(), 1u) << log_text();
            EXPECT_EQ(lines[0].letter, c.letter);
            EXPECT_EQ(lines[0].bytes, 1024);
        } else {
            EXPECT_EQ(lines.size(), 0u) << log_text();
        }
    }
}

// Stray 0x04 bytes where a block header belongs are refused, however many a file meets and
// whether or not a pause follows them; the good block sent again after the NAK goes on.
TEST_F(HostilePeer, StrayEndOfFileBytesDoNotEndTheFile) {
    struct Case {
        const char* name;
        bool ymodem;
        int16_t streaming;   // 0, or -1 for Surge
        size_t block;        // block size
        Bytes stray;         // what replaces a block header
        size_t pause;        // yields after it
        std::vector<int> at; // before these blocks (1-based)
    };
    // clang-format off
    const Case cases[] = {
        // 0x04 then the damaged block's remaining bytes, three times in one file.
        {"ymodem, three 04s with bytes behind", true, 0, 1024, {XY_EOT, 0x02, 0xFD, 0x55}, 0, {2, 4, 6}},
        {"xmodem, a lone 04 and a pause", false, 0, 128, {XY_EOT}, 100, {2}},
        {"xmodem, block 4's header lost", false, 0, 128, {XY_EOT, 0xFB, 0x11}, 0, {4, 5, 6}},
        {"surge, a lone 04 and a pause", false, -1, 128, {XY_EOT}, 100, {3}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_case(std::to_string(&c - cases));
        Bytes data = pattern(8192, 21);
        std::vector<Bytes> b = wire_blocks(data, c.block);
        std::string name = "s" + std::to_string(&c - cases) + ".bin";
        if (c.ymodem) {
            peer.wait_for(XY_C).send(make_header(name, "8192")).wait_for(XY_ACK).wait_for(XY_C);
        } else {
            peer.wait_for(XY_C);
        }
        for (size_t i = 0; i < b.size(); ++i) {
            if (std::find(c.at.begin(), c.at.end(), static_cast<int>(i + 1)) != c.at.end())
                peer.send(c.stray).idle(c.pause).wait_for(XY_NAK);
            peer.send(b[i]).wait_for(XY_ACK);
        }
        peer.send(XY_EOT).wait_for(XY_NAK).send(XY_EOT).wait_for(XY_ACK);
        if (c.ymodem) {
            peer.wait_for(XY_C).send(make_block(0, Bytes(128, 0), true)).wait_for(XY_ACK);
        }

        streaming_mode = static_cast<StreamingMode>(c.streaming);
        EXPECT_EQ(c.ymodem ? rb(false) : rx(name, true), 0);
        settle();
        EXPECT_TRUE(peer.done());
        EXPECT_EQ(read_file(path_of(name)), data);
        std::vector<LogLine> lines = log_lines();
        ASSERT_EQ(lines.size(), 1u) << log_text();
        EXPECT_EQ(lines[0].letter, 'R');
        EXPECT_EQ(lines[0].bytes, 8192);
        EXPECT_FALSE(run_fails());
    }
}

// A file whose header announced a length is never logged R, nor Q with success, when fewer
// bytes arrived.  Q says "all data arrived, only the end was not confirmed".
TEST_F(HostilePeer, ShortFileIsNeverLoggedAsReceived) {
    Bytes data = pattern(5000, 31);
    std::vector<Bytes> b = wire_blocks(data, 1024);
    struct Case {
        const char* name;
        size_t blocks;  // data blocks sent
        Bytes end;      // then this
        bool eot_twice; // the end is an EOT the sender repeats after the NAK
        bool hang_up;   // then the line closes
        char letter;    // log letter
        long bytes;     // logged bytes
        bool fails;     // exit code
    };
    // clang-format off
    const Case cases[] = {
        {"lone EOT after block 1, then the line closes", 1, {XY_EOT}, false, true, 'L', 1024, true},
        {"04 78 after block 1, then the line closes", 1, {XY_EOT, 'x'}, false, true, 'L', 1024, true},
        {"the sender ends after block 2", 2, {XY_EOT}, true, false, 'E', 2048, true},
        {"every byte, then the line closes at the end", 5, {XY_EOT}, false, true, 'Q', 5000, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_case(std::to_string(&c - cases));
        if (peer.fd < 0) {
            ASSERT_NO_FATAL_FAILURE(new_line());
        }
        std::string name = "q" + std::to_string(&c - cases) + ".bin";
        peer.wait_for(XY_C).send(make_header(name, "5000")).wait_for(XY_ACK).wait_for(XY_C);
        for (size_t i = 0; i < c.blocks; ++i)
            peer.send(b[i]).wait_for(XY_ACK);
        peer.send(c.end).wait_for(XY_NAK);
        if (c.eot_twice) peer.send(XY_EOT);
        peer.idle(5);
        hang_up_when_done = c.hang_up;
        EXPECT_EQ(rb(false), -1);
        hang_up_when_done = false;
        std::vector<LogLine> lines = log_lines();
        ASSERT_EQ(lines.size(), 1u) << log_text();
        EXPECT_EQ(lines[0].letter, c.letter) << log_text();
        EXPECT_EQ(lines[0].bytes, c.bytes);
        EXPECT_EQ(run_fails(), c.fails);
        if (c.letter == 'Q') {
            EXPECT_EQ(read_file(path_of(name)), data);
        }
    }
}

// Lengths that do not fit the 32-bit length count as not announced: the data are kept whole
// (with their filler, as for XMODEM) instead of being cut to what the wrapped number says.
TEST_F(HostilePeer, HeaderLengthsThatDoNotFitCountAsUnknown) {
    Bytes data = pattern(1024, 41);
    const char* lengths[] = {"4294967396", "2147483748", "-5", "99999999999999999999999"};
    for (size_t i = 0; i < std::size(lengths); ++i) {
        const char* length = lengths[i];
        SCOPED_TRACE(length);
        fresh_case(std::to_string(i));
        std::string name = "w" + std::to_string(i) + ".bin";
        peer.wait_for(XY_C).send(make_header(name, length)).wait_for(XY_ACK).wait_for(XY_C);
        peer.send(make_block(1, data, true)).wait_for(XY_ACK);
        peer.send(XY_EOT).wait_for(XY_NAK).send(XY_EOT).wait_for(XY_ACK);
        peer.wait_for(XY_C).send(make_block(0, Bytes(128, 0), true)).wait_for(XY_ACK);
        EXPECT_EQ(rb(false), 0);
        EXPECT_EQ(read_file(path_of(name)), data);
        EXPECT_EQ(file_header_length, 0);
    }
}

// MAXBYTES counts the bytes written, also when no length was announced: the block that would
// pass the limit is not written and the file fails.
TEST_F(HostilePeer, ByteLimitHoldsWithoutAnAnnouncedLength) {
    Bytes data = pattern(5000, 51);
    std::vector<Bytes> b = wire_blocks(data, 128);
    struct Case {
        const char* name;
        bool ymodem;
        const char* text; // header text
        int32_t before;   // run_bytes of earlier files
        long written;
    } cases[] = {
        {"no length", true, "", 0, 896},
        {"the unknown value", true, "2000000000", 500, 384},
        {"xmodem", false, nullptr, 0, 896},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_case(std::to_string(&c - cases));
        byte_limit = 1000;
        run_bytes = c.before;
        std::string name = "m" + std::to_string(&c - cases) + ".bin";
        peer.wait_for(XY_C);
        if (c.ymodem) peer.send(make_header(name, c.text)).wait_for(XY_ACK).wait_for(XY_C);
        for (const Bytes& block : b)
            peer.send(block).wait_any({XY_ACK, XY_CAN});
        EXPECT_EQ(c.ymodem ? rb(false) : rx(name, true), -1);
        settle();
        std::vector<LogLine> lines = log_lines();
        ASSERT_EQ(lines.size(), 1u) << log_text();
        EXPECT_EQ(lines[0].letter, 'E');
        EXPECT_EQ(lines[0].bytes, c.written);
        EXPECT_EQ(static_cast<long>(read_file(path_of(name)).size()), c.written);
        EXPECT_TRUE(run_fails());
        EXPECT_GE(sent_count(XY_CAN), 8u);
        EXPECT_NE(row(16).find("MAXBYTES reached"), std::string::npos) << row(16);
    }
}

// A far end that sends one stray byte every 3 seconds must not keep the receiver waiting: the
// header limit runs from the start of the wait, whatever arrives meanwhile.
TEST_F(HostilePeer, StrayBytesDoNotHoldTheReceiver) {
    for (bool mid_file : {false, true}) {
        SCOPED_TRACE(mid_file ? "in the middle of the file" : "for the first header");
        fresh_case(mid_file ? "mid" : "first");
        Bytes data = pattern(128, 61);
        if (mid_file) {
            peer.wait_for(XY_C).send(make_header("b.bin", "1000")).wait_for(XY_ACK);
            peer.wait_for(XY_C).send(make_block(1, data, true)).wait_for(XY_ACK);
        }
        for (int i = 0; i < 100; ++i)
            peer.idle(300).send('x');
        int32_t before = elapsed_hundredths();
        EXPECT_EQ(rb(false), -1);
        int32_t took = elapsed_hundredths() - before;
        // Ten attempts of ten seconds, the abort sequence and its purge.
        EXPECT_LT(took, 130 * 100);
        EXPECT_FALSE(peer.done());
        EXPECT_TRUE(run_fails());
    }
}

// A peer that trickles a block one byte every three seconds, or babbles a byte every 50 ms
// for ever, ends in a logged failure within bounded time: a block must be whole within its
// deadline, and a purge ends at its own deadline when the line never goes quiet.
TEST_F(HostilePeer, TricklingOrBabblingPeerEndsInBoundedTime) {
    Bytes data = pattern(2048, 19);
    std::vector<Bytes> b = wire_blocks(data, 1024);
    struct Case {
        const char* name;
        int command;     // 0 rb, 1 rb -g, 2 rx, 3 sb
        uint8_t babble;  // 0: block 2 trickles, byte by byte
        size_t interval; // yields between bytes
        int32_t limit;   // seconds
    } cases[] = {
        {"rb, block 2 trickles", 0, 0, 300, 200},     {"rb, SOH every 50 ms", 0, XY_SOH, 5, 120},
        {"rb -g, SOH every 50 ms", 1, XY_SOH, 5, 60}, {"rx, SOH every 50 ms", 2, XY_SOH, 5, 120},
        {"sb, NAK every 50 ms", 3, XY_NAK, 5, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_case(std::to_string(&c - cases));
        std::string name = "t" + std::to_string(&c - cases) + ".bin";
        if (c.babble == 0) {
            peer.wait_for(XY_C).send(make_header(name, "2048")).wait_for(XY_ACK);
            peer.wait_for(XY_C).send(b[0]).wait_for(XY_ACK);
            for (int round = 0; round < 20; ++round)
                for (uint8_t x : b[1])
                    peer.send(x).idle(c.interval);
        } else {
            if (c.command == 0 || c.command == 2) peer.wait_for(XY_C);
            if (c.command == 1) peer.wait_for(XY_G);
            for (int i = 0; i < 20000; ++i)
                peer.send(c.babble).idle(c.interval);
        }
        int32_t before = elapsed_hundredths();
        int result = 0;
        if (c.command == 3) {
            ymodem_batch = BATCH_XMODEM;
            use_crc16 = 0;
            streaming_mode = STREAM_NORMAL;
            write_file(path_of(name), data);
            std::string path = path_of(name);
            char* words[] = {path.data()};
            result = send_command(1, words);
        } else if (c.command == 2) {
            streaming_mode = STREAM_NORMAL;
            result = rx(name, true);
        } else {
            result = rb(c.command == 1);
        }
        int32_t took = elapsed_hundredths() - before;
        EXPECT_EQ(result, -1);
        EXPECT_LT(took, c.limit * 100);
        EXPECT_FALSE(peer.done());
        EXPECT_TRUE(run_fails());
        if (c.babble == 0 || c.command == 2 || c.command == 3) {
            std::vector<LogLine> lines = log_lines();
            ASSERT_EQ(lines.size(), 1u) << log_text();
            EXPECT_NE(lines[0].letter, 'R');
            EXPECT_NE(lines[0].letter, 'S');
        }
    }
}

// The sender's waits are limits too: for the start character, for the answer to a block and
// for the answer to EOT, noise that is skipped does not start the wait again.
TEST_F(HostilePeer, StrayBytesDoNotHoldTheSender) {
    param_v = -1;
    ymodem_batch = BATCH_YMODEM;
    struct Case {
        const char* name;
        uint8_t stray;
        int32_t limit; // seconds
    } cases[] = {
        {"start character, noise", 'x', 60},
        {"answer to a block, XON", XY_XON, 10 * 60 + 30},
        {"answer to EOT, XON", XY_XON, 4 * 10 + 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_case(std::to_string(&c - cases));
        use_crc16 = 1;
        streaming_mode = STREAM_NORMAL;
        Bytes data = pattern(100, 71);
        write_file(path_of("o.bin"), data);
        ASSERT_EQ(open_send_file(path_of("o.bin").c_str()), FILE_OK);
        size_t index = static_cast<size_t>(&c - cases);
        if (index == 2) peer.send(XY_C).wait_count(3 + 128 + 2).send(XY_ACK).wait_for(XY_EOT);
        if (index == 1) peer.send(XY_C);
        for (int i = 0; i < 400; ++i)
            peer.idle(300).send(c.stray);
        int32_t before = elapsed_hundredths();
        int result = index == 0 ? int{wait_receiver_start()} : int{send_xy_file(100)};
        int32_t took = elapsed_hundredths() - before;
        EXPECT_NE(result, 0);
        EXPECT_LT(took, c.limit * 100);
        EXPECT_FALSE(peer.done());
    }
}

// A receiver that acknowledges block 1 and answers every later block with C: each step back
// to the previous block counts, so the sender gives up instead of going round for ever.
TEST_F(HostilePeer, StepBackToTheSameBlockEnds) {
    struct Answerer {
        ScriptPeer* peer;
        size_t seen = 0; // bytes of peer->in looked at
        size_t blocks = 0;
        static void hook(void* context) {
            auto* self = static_cast<Answerer*>(context);
            ScriptPeer& p = *self->peer;
            p.pump();
            while (self->blocks < 5000) {
                if (self->seen >= p.in.size()) return;
                uint8_t h = p.in[self->seen];
                if (h != XY_STX && h != XY_SOH) {
                    ++self->seen; // an EOT or a cancel: nothing to answer
                    continue;
                }
                size_t total = 3 + (h == XY_STX ? 1024 : 128) + 2;
                if (p.in.size() - self->seen < total) return;
                uint8_t number = p.in[self->seen + 1];
                self->seen += total;
                ++self->blocks;
                p.write_all(Bytes{number == 1 ? XY_ACK : XY_C});
            }
        }
    } answerer{&peer};
    platform_set_yield_hook(Answerer::hook, &answerer);
    ymodem_batch = BATCH_YMODEM;
    use_crc16 = 1;
    block_length = 1024;
    Bytes data = pattern(4096, 81);
    write_file(path_of("o.bin"), data);
    ASSERT_EQ(open_send_file(path_of("o.bin").c_str()), FILE_OK);
    peer.write_all({XY_C});
    EXPECT_EQ(send_xy_file(4096), XY_FAILED);
    // Each round: block 2 ten times and block 1 once; the rounds are limited like attempts.
    EXPECT_LE(answerer.blocks, 1u + 10u * 11u + 10u);
    EXPECT_GE(answerer.blocks, 1u + 10u);
}

} // namespace
