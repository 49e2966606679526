// The trace points of a transfer: what a field trace shows of a receive with one damaged block,
// of a send, and of the port; and that with tracing off a whole transfer writes nothing.
#include "common/line_fixture.h"
#include "xymodem/xymodem.h"
#include "trace/trace.h"

#include <regex>

namespace {

class TracePoints : public LineTest {
  protected:
    std::string trace_path;

    void SetUp() override {
        LineTest::SetUp();
        trace_path = path_of("trace.txt");
    }
    void TearDown() override {
        trace_reset();
        LineTest::TearDown();
    }

    std::string trace_text() const {
        Bytes b = read_file(trace_path);
        return std::string(b.begin(), b.end());
    }
    // The trace's lines without their time stamps, checking that each has one.
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        std::string text = trace_text();
        static const std::regex line("^ *[0-9]+ ([a-z]+ +.*)$");
        size_t at = 0;
        for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            std::smatch m;
            std::string one = text.substr(at, end - at);
            if (std::regex_match(one, m, line))
                out.push_back(m[1]);
            else
                ADD_FAILURE() << "no time stamp: " << one;
        }
        EXPECT_EQ(at, text.size()) << "the trace ends with a whole line";
        return out;
    }
    // Index of the first event at or after `from` that starts with `prefix`, or -1.
    static int find(const std::vector<std::string>& ev, const std::string& prefix, int from = 0) {
        for (size_t i = static_cast<size_t>(from); i < ev.size(); ++i)
            if (ev[i].compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i);
        return -1;
    }

    // XMODEM-CRC receive of two blocks; the first copy of block 2 arrives with a flipped byte.
    XyResult receive_with_damaged_block(const char* name = "r.bin") {
        Bytes data = pattern(256);
        Bytes second(data.begin() + 128, data.end());
        Bytes damaged = make_block(2, second, true);
        damaged[10] ^= 0x40;
        peer.wait_for(XY_C)
            .send(make_block(1, Bytes(data.begin(), data.begin() + 128), true))
            .wait_for(XY_ACK)
            .send(damaged)
            .wait_for(XY_NAK)
            .send(make_block(2, second, true))
            .wait_for(XY_ACK)
            .send(XY_EOT)
            .wait_for(XY_NAK)
            .send(XY_EOT)
            .wait_for(XY_ACK);
        set_xoff_recognition(5);
        ymodem_batch = BATCH_XMODEM;
        use_crc16 = 1;
        start_char = XY_C;
        parse_file_header(nullptr);
        XyResult result = receive_xy_file(name);
        settle();
        return result;
    }
};

TEST_F(TracePoints, ReceiveShowsEachBlockItsCheckTheRetryAndTheEnd) {
    ASSERT_EQ(trace_configure("xymodem,files", trace_path.c_str()), TRACE_OK);
    ASSERT_EQ(receive_with_damaged_block(), XY_DONE);
    EXPECT_TRUE(peer.done());
    std::vector<std::string> ev = events();
    std::string all;
    for (const std::string& e : ev)
        all += e + "\n";

    int open = find(ev, "files   open receive " + path_of("r.bin") + " ok");
    int first = find(ev, "xymodem recv SOH block 1 length 128 crc ok ");
    int bad = find(ev, "xymodem recv SOH block 2 length 128 crc bad ");
    int why = find(ev, "xymodem error unit 2 attempt 1: Bad CRC");
    int nak = find(ev, "xymodem send answer NAK", bad);
    int good = find(ev, "xymodem recv SOH block 2 length 128 crc ok ");
    int eot = find(ev, "xymodem recv EOT count 1");
    int close = find(ev, "files   close receive " + path_of("r.bin") + " status 82 bytes 256");
    for (int i : {open, first, bad, why, nak, good, eot, close})
        ASSERT_GE(i, 0) << all;
    EXPECT_LT(open, first);
    EXPECT_LT(first, bad);
    EXPECT_LT(bad, why);
    EXPECT_LT(why, good);
    EXPECT_LT(good, eot);
    EXPECT_LT(eot, close);
    // The bytes that matter: the head of the block's data, as it was received.
    Bytes data = pattern(256);
    char head[8];
    snprintf(head, sizeof head, " %02x %02x", data[0], data[1]);
    EXPECT_NE(ev[static_cast<size_t>(first)].find(std::string("ok") + head), std::string::npos)
        << ev[static_cast<size_t>(first)];
    // The serial area was not asked for.
    EXPECT_EQ(find(ev, "serial"), -1) << all;
}

TEST_F(TracePoints, SendShowsBlocksAnswersAndEot) {
    ASSERT_EQ(trace_configure("xymodem", trace_path.c_str()), TRACE_OK);
    Bytes data = pattern(200);
    write_file(path_of("s.bin"), data);
    ASSERT_EQ(open_send_file(path_of("s.bin").c_str()), FILE_OK);
    set_xoff_recognition(4);
    ymodem_batch = BATCH_XMODEM;
    block_length = 128;
    peer.send(XY_C).wait_count(133).send(XY_ACK).wait_count(133).send(XY_ACK).wait_for(XY_EOT).send(
        XY_ACK);
    ASSERT_EQ(send_xy_file(LENGTH_UNKNOWN), XY_DONE);
    settle();
    std::vector<std::string> ev = events();
    std::string all;
    for (const std::string& e : ev)
        all += e + "\n";
    int start = find(ev, "xymodem recv start C");
    int one = find(ev, "xymodem send SOH block 1 length 128 crc attempt 1 ");
    int ack1 = find(ev, "xymodem recv ACK block 1");
    int two = find(ev, "xymodem send SOH block 2 length 128 crc attempt 1 ");
    int eot = find(ev, "xymodem send EOT try 1");
    int done = find(ev, "xymodem recv ACK EOT");
    for (int i : {start, one, ack1, two, eot, done})
        ASSERT_GE(i, 0) << all;
    EXPECT_LT(start, one);
    EXPECT_LT(one, ack1);
    EXPECT_LT(ack1, two);
    EXPECT_LT(two, eot);
    EXPECT_LT(eot, done);
    // 16 bytes shown, then "...".
    EXPECT_EQ(ev[static_cast<size_t>(one)].substr(ev[static_cast<size_t>(one)].size() - 4), " ...");
}

TEST_F(TracePoints, PortEvents) {
    ASSERT_EQ(trace_configure("serial", trace_path.c_str()), TRACE_OK);
    ASSERT_EQ(set_speed(9600), PORT_OK);
    set_handshake("sw");
    ASSERT_EQ(close_port(), PORT_OK);
    ASSERT_EQ(open_port(1), PORT_OK);
    std::vector<std::string> ev = events();
    std::string all;
    for (const std::string& e : ev)
        all += e + "\n";
    EXPECT_GE(find(ev, "serial  speed 9600 "), 0) << all;
    EXPECT_GE(find(ev, "serial  handshake sw hold lines 00 xoff 13 rts flow 0"), 0) << all;
    EXPECT_GE(find(ev, "serial  close COM1 base 3F8 "), 0) << all;
    EXPECT_GE(find(ev, "serial  open COM1 base 3F8 irq 4 "), 0) << all;
}

TEST_F(TracePoints, OffAWholeTransferWritesNothing) {
    // The file is open for the trace, but no area is on.
    ASSERT_EQ(trace_configure("", trace_path.c_str()), TRACE_OK);
    ASSERT_EQ(receive_with_damaged_block(), XY_DONE);
    EXPECT_TRUE(peer.done());
    EXPECT_EQ(trace_text(), "");
    // And the zmodem area alone sees nothing of an XMODEM transfer.
    trace_reset();
    ASSERT_EQ(trace_configure("zmodem", trace_path.c_str()), TRACE_OK);
    peer.restart();
    ASSERT_EQ(receive_with_damaged_block("z.bin"), XY_DONE);
    EXPECT_EQ(trace_text(), "");
}

} // namespace
