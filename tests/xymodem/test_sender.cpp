// The XMODEM/YMODEM sender against a scripted receiver.
#include "common/line_fixture.h"
#include "xymodem/xymodem.h"

namespace {

// One element of what the sender put on the line: a whole block, an EOT, or any other single byte.
struct WireItem {
    int kind; // XY_SOH / XY_STX block, XY_EOT, or 0 for a stray byte
    // The block number byte as sent; -1 for EOT and stray bytes.
    int number;
    Bytes data;
    // For a block, true only when the number and its complement add to 255 and the check bytes
    // match the data; EOT and stray bytes are always marked true.
    bool check_ok;
};

// Splits what the sender put on the line into blocks and EOTs.
std::vector<WireItem> parse_wire(const Bytes& in, bool crc) {
    std::vector<WireItem> items;
    size_t i = 0;
    while (i < in.size()) {
        uint8_t h = in[i];
        if (h == XY_SOH || h == XY_STX) {
            // STX announces a 1024-byte block and SOH a 128-byte one; the check form is not on the
            // wire, so the caller must say whether to expect CRC.
            size_t length = h == XY_STX ? 1024 : 128;
            // Header byte, block number and complement, then data, then two CRC bytes or one
            // checksum byte: a 128-byte CRC block is 3 + 128 + 2 = 133 bytes.
            size_t total = 3 + length + (crc ? 2 : 1);
            // A block cut short at the end of the capture ends the parse; its bytes are not
            // reported as stray bytes.
            if (i + total > in.size()) break;
            WireItem item{h, in[i + 1], Bytes(in.begin() + i + 3, in.begin() + i + 3 + length),
                          false};
            // Both bytes are promoted to int, so the sum does not wrap: block 1 with complement
            // 254 gives exactly 255.
            bool number_ok = in[i + 1] + in[i + 2] == 255;
            if (crc) {
                // The CRC goes high byte first, so it is compared byte by byte in that order.
                uint16_t c = reference_crc16(item.data.data(), length);
                item.check_ok =
                    number_ok && in[i + 3 + length] == (c >> 8) && in[i + 4 + length] == (c & 0xFF);
            } else {
                item.check_ok =
                    number_ok && reference_sum8(item.data.data(), length) == in[i + 3 + length];
            }
            items.push_back(item);
            i += total;
        } else {
            items.push_back({h == XY_EOT ? XY_EOT : 0, -1, {}, true});
            ++i;
        }
    }
    return items;
}

// Sets the sender's globals directly, scripts the receiver through `peer`, and reads what was sent
// from `peer.in`.
class Sender : public LineTest {
  protected:
    Bytes data;

    void SetUp() override {
        LineTest::SetUp();
        set_xoff_recognition(4); // as the send driver does
    }

    // The pattern is seeded with the size, so files of different sizes hold different bytes; the
    // ASSERT only returns from this helper, not from the test.
    void open_file_of(size_t size, const char* name = "out.bin") {
        data = pattern(size, static_cast<uint32_t>(size));
        write_file(path_of(name), data);
        ASSERT_EQ(open_send_file(path_of(name).c_str()), FILE_OK);
    }
    // Must agree with parse_wire's block size so the scripted waits match what the sender writes.
    static size_t block_bytes(size_t length, bool crc) { return 3 + length + (crc ? 2 : 1); }

    // The data blocks of what was sent, in order, filler included.
    std::vector<WireItem> blocks(bool crc) const {
        std::vector<WireItem> out;
        // Only blocks are kept; EOTs and stray bytes are dropped. `crc` must match the form
        // actually sent, or the lengths misalign and later blocks parse wrongly.
        for (WireItem& w : parse_wire(peer.in, crc))
            if (w.kind == XY_SOH || w.kind == XY_STX) out.push_back(w);
        return out;
    }
};

// The receiver's start byte picks the check: NAK gives a checksum, C gives CRC-16. A C sent in
// answer to a checksum block moves the sender to CRC for the retry.
TEST_F(Sender, StartCharacterDecidesTheCheck) {
    struct Case {
        const char* name;
        uint8_t start;
        uint8_t first_answer; // answer to the first transmission of block 1
        bool crc_after;       // check form from the second transmission on
    } cases[] = {
        {"NAK: checksum", XY_NAK, XY_ACK, false},
        {"C: CRC-16", XY_C, XY_ACK, true},
        {"NAK, then C on the first block: CRC-16 from the retry", XY_NAK, XY_C, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.restart();
        ymodem_batch = BATCH_XMODEM;
        block_length = 128;
        use_crc16 = 0;
        open_file_of(200, "x.bin");
        bool crc_first = c.start == XY_C;
        // The first block's size follows the start byte: 132 bytes with a checksum, 133 with CRC.
        peer.send(c.start).wait_count(block_bytes(128, crc_first)).send(c.first_answer);
        // In the retry case block 1 goes once more, in the CRC form, before block 2.
        if (c.first_answer != XY_ACK) peer.wait_count(block_bytes(128, c.crc_after)).send(XY_ACK);
        peer.wait_count(block_bytes(128, c.crc_after)).send(XY_ACK).wait_for(XY_EOT).send(XY_ACK);
        ASSERT_EQ(send_xy_file(LENGTH_UNKNOWN), XY_DONE);
        settle();
        EXPECT_TRUE(peer.done());
        // In the retry case, parsing starts at `peer.marks[0]`, so only transmissions in the
        // `crc_after` form are read.
        Bytes wire(peer.in.begin() + (c.first_answer != XY_ACK ? peer.marks[0] : 0), peer.in.end());
        std::vector<WireItem> items = parse_wire(wire, c.crc_after);
        ASSERT_GE(items.size(), 3u);
        EXPECT_TRUE(items[0].check_ok && items[1].check_ok);
        Bytes sent = items[0].data;
        sent.insert(sent.end(), items[1].data.begin(), items[1].data.end());
        Bytes expected = data;
        // 200 file bytes are padded with 0x1A to two 128-byte blocks, 256 bytes in all.
        expected.resize(256, 0x1A);
        EXPECT_EQ(sent, expected);
        EXPECT_EQ(items.back().kind, XY_EOT);
        EXPECT_FALSE(tx_open);
    }
    // Checked once after all cases: the log records 256, the padded total, not the file's 200.
    EXPECT_NE(log_text().find("S    256"), std::string::npos) << log_text();
}

// With the length known, the tail goes in 128-byte blocks when the script says so. 2500 = 2048 +
// 452, sent as four 128-byte blocks (512). For 3000, the 952 left go as a third 1024-byte block. A
// size of 0 sends no block, only EOT.
TEST_F(Sender, KnownLengthFinishesInShortBlocks) {
    struct Case {
        size_t size;
        std::vector<size_t> lengths;
    } cases[] = {
        {2500, {1024, 1024, 128, 128, 128, 128}},
        {3000, {1024, 1024, 1024}},
        {0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        peer.restart();
        ymodem_batch = BATCH_YMODEM;
        block_length = 1024;
        open_file_of(c.size);
        peer.send(XY_C);
        for (size_t length : c.lengths)
            peer.wait_count(block_bytes(length, true)).send(XY_ACK);
        peer.wait_for(XY_EOT).send(XY_ACK);
        ASSERT_EQ(send_xy_file(static_cast<int32_t>(c.size)), XY_DONE);
        settle();
        EXPECT_TRUE(peer.done());
        std::vector<WireItem> sent = blocks(true);
        ASSERT_EQ(sent.size(), c.lengths.size());
        Bytes joined;
        for (size_t k = 0; k < sent.size(); ++k) {
            EXPECT_EQ(sent[k].data.size(), c.lengths[k]);
            EXPECT_EQ(sent[k].number, static_cast<int>(k + 1));
            EXPECT_TRUE(sent[k].check_ok);
            joined.insert(joined.end(), sent[k].data.begin(), sent[k].data.end());
        }
        Bytes expected = data;
        size_t total = 0;
        for (size_t l : c.lengths)
            total += l;
        // Padding goes up to the sum of the block lengths: 2500 becomes 2560, 3000 becomes 3072.
        expected.resize(total, 0x1A);
        EXPECT_EQ(joined, expected);
    }
}

// Each answer makes block 1 go a second time with the same bytes and number, shows its message on
// row 16 and raises the retry count.
TEST_F(Sender, AnswersThatMakeTheBlockGoAgain) {
    struct Case {
        const char* name;
        Bytes answer; // to the first transmission of block 1
        size_t idle;  // yields before answering (T is 60 s: 6000 yields)
        const char* message;
    } cases[] = {
        {"NAK", Bytes{XY_NAK}, 0, "NAK on sector"},
        {"ACK then NAK", Bytes{XY_ACK, XY_NAK}, 0, "Got ACK/NAK on sector"},
        {"garbage then a clean ACK", Bytes{'x'}, 0, "Got 78 for sector ACK"},
        {"no answer", Bytes{}, 6200, "TIMEOUT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.restart();
        ymodem_batch = BATCH_XMODEM;
        block_length = 128;
        open_file_of(100);
        peer.send(XY_C).wait_count(block_bytes(128, true));
        if (c.idle) peer.idle(c.idle);
        if (!c.answer.empty()) peer.send(c.answer);
        // 'x' is 0x78, shown in the message as 78; the ACK that follows three yields later still
        // does not save the first transmission.
        if (c.answer == Bytes{'x'}) peer.idle(3).send(XY_ACK); // the clean ACK after garbage
        peer.wait_count(block_bytes(128, true)).send(XY_ACK).wait_for(XY_EOT).send(XY_ACK);
        // The count is compared with its value before this case, not with zero.
        int16_t before = transfer_status.retries;
        ASSERT_EQ(send_xy_file(LENGTH_UNKNOWN), XY_DONE);
        settle();
        EXPECT_TRUE(peer.done());
        std::vector<WireItem> sent = blocks(true);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].data, sent[1].data);
        EXPECT_EQ(sent[1].number, 1);
        EXPECT_NE(row(16).find(c.message), std::string::npos) << row(16);
        EXPECT_GT(transfer_status.retries, before);
    }
}

// Each transmission of block 1 is answered ACK then NAK; after the tenth the sender gives up with
// exactly ten copies on the line.
TEST_F(Sender, TenRefusalsEndTheFile) {
    ymodem_batch = BATCH_XMODEM;
    block_length = 128;
    open_file_of(100);
    peer.send(XY_C);
    for (int i = 0; i < 10; ++i)
        peer.wait_count(block_bytes(128, true)).send(Bytes{XY_ACK, XY_NAK});
    EXPECT_EQ(send_xy_file(LENGTH_UNKNOWN), XY_FAILED);
    EXPECT_EQ(blocks(true).size(), 10u);
    EXPECT_NE(row(16).find("No ACK on sector"), std::string::npos) << row(16);
    EXPECT_TRUE(tx_open); // the driver's failure path closes it
}

// After block 1 is acknowledged, three CANs in answer to block 2 end the send as failed.
TEST_F(Sender, CancelFromTheReceiver) {
    ymodem_batch = BATCH_XMODEM;
    block_length = 128;
    open_file_of(1000);
    peer.send(XY_C).wait_count(block_bytes(128, true)).send(XY_ACK);
    peer.wait_count(block_bytes(128, true)).send(Bytes{XY_CAN, XY_CAN, XY_CAN});
    EXPECT_EQ(send_xy_file(LENGTH_UNKNOWN), XY_FAILED);
    EXPECT_NE(row(16).find("Receiver CANceled"), std::string::npos) << row(16);
}

// G turns on streaming: although 128 was asked for, the sender moves to 1024-byte blocks and sends
// all four without waiting for ACKs. 4096 is exactly 4 × 1024, so there is no filler.
TEST_F(Sender, StreamingAfterGAndNoiseEndsIt) {
    ymodem_batch = BATCH_XMODEM;
    block_length = 128;
    open_file_of(4096);
    peer.send(XY_G).wait_count(4 * block_bytes(1024, true)).wait_for(XY_EOT).send(XY_ACK);
    ASSERT_EQ(send_xy_file(LENGTH_UNKNOWN), XY_DONE) << row(16) << row(17);
    EXPECT_EQ(block_length, 1024);
    EXPECT_EQ(streaming_mode, 1);
    std::vector<WireItem> sent = blocks(true);
    ASSERT_EQ(sent.size(), 4u);
    Bytes joined;
    for (auto& w : sent)
        joined.insert(joined.end(), w.data.begin(), w.data.end());
    EXPECT_EQ(joined, data);

    // Noise while streaming: the receiver cannot be trusted to have seen the data.
    peer.restart();
    open_file_of(8192);
    peer.send(Bytes{XY_G, 'x'}); // the noise is waiting when the first block has gone
    // Noise during streaming fails the send and is reported as a cancel by the receiver.
    EXPECT_EQ(send_xy_file(LENGTH_UNKNOWN), XY_FAILED);
    EXPECT_NE(row(16).find("Receiver CANceled"), std::string::npos) << row(16);
}

// A BEL from the receiver makes the sender wait about four seconds; the elapsed time is in
// hundredths, so it is bounded between 400 and 600.
TEST_F(Sender, BellFromTheReceiverPausesFourSeconds) {
    ymodem_batch = BATCH_XMODEM;
    block_length = 128;
    open_file_of(100);
    // The BEL is waiting when the block has gone: the early check sees it.
    peer.send(Bytes{XY_C, XY_BEL}).wait_count(block_bytes(128, true)).send(XY_ACK);
    peer.wait_for(XY_EOT).send(XY_ACK);
    int32_t before = elapsed_hundredths();
    ASSERT_EQ(send_xy_file(LENGTH_UNKNOWN), XY_DONE) << row(16);
    int32_t took = elapsed_hundredths() - before;
    EXPECT_GE(took, 400);
    EXPECT_LT(took, 600);
}

// NAK as the start byte gives checksum blocks of 132 bytes. Four NAKs on EOT fail the send, close
// the file itself and write a log line starting with Q.
TEST_F(Sender, NoAckOnEotClosesWithQ) {
    ymodem_batch = BATCH_XMODEM;
    block_length = 128;
    open_file_of(128);
    peer.send(XY_NAK).wait_count(block_bytes(128, false)).send(XY_ACK);
    for (int i = 0; i < 4; ++i)
        peer.wait_for(XY_EOT).send(XY_NAK);
    EXPECT_EQ(send_xy_file(LENGTH_UNKNOWN), XY_FAILED);
    std::vector<WireItem> items = parse_wire(peer.in, false);
    EXPECT_EQ(std::count_if(items.begin(), items.end(),
                            [](const WireItem& w) { return w.kind == XY_EOT; }),
              4);
    EXPECT_NE(row(16).find("No ACK on EOT"), std::string::npos) << row(16);
    EXPECT_FALSE(tx_open);
    EXPECT_EQ(log_text().substr(0, 1), "Q");
}

// A receiver that answers C to a data block has lost the block before it: the sender steps
// back one block.  Across the switch to 128-byte blocks the block before is a 1024-byte block
// that starts 1024 bytes back, not 2 x 128.
TEST_F(Sender, StepBackAfterCResendsThePreviousBlockAcrossTheSizeSwitch) {
    // 2500 bytes give blocks 1 and 2 of 1024 bytes, then 128-byte blocks. Block 3 is answered C on
    // all ten tries; the script then expects block 2 again, 1024 bytes from offset 1024.
    ymodem_batch = BATCH_YMODEM;
    block_length = 1024;
    open_file_of(2500);
    peer.send(XY_C);
    peer.wait_count(block_bytes(1024, true)).send(XY_ACK);
    peer.wait_count(block_bytes(1024, true)).send(XY_ACK);
    for (int i = 0; i < 10; ++i)
        peer.wait_count(block_bytes(128, true)).send(XY_C);
    peer.wait_count(block_bytes(1024, true)).send(XY_ACK); // block 2 again
    for (int i = 0; i < 4; ++i)
        peer.wait_count(block_bytes(128, true)).send(XY_ACK);
    peer.wait_for(XY_EOT).send(XY_ACK);
    ASSERT_EQ(send_xy_file(2500), XY_DONE);
    settle();
    EXPECT_TRUE(peer.done());

    std::vector<WireItem> sent = blocks(true);
    // Indices 0–1 are blocks 1 and 2, 2–11 are the ten tries of block 3, 12 is block 2 again, and
    // 13–16 are blocks 3 to 6, so block k is numbered k − 10.
    ASSERT_EQ(sent.size(), 2u + 10u + 1u + 4u);
    EXPECT_EQ(sent[12].number, 2);
    EXPECT_EQ(sent[12].data, sent[1].data);
    Bytes tail;
    for (size_t k = 13; k < sent.size(); ++k) {
        EXPECT_EQ(sent[k].number, static_cast<int>(k - 10));
        tail.insert(tail.end(), sent[k].data.begin(), sent[k].data.end());
    }
    Bytes expected(data.begin() + 2048, data.end());
    expected.resize(512, 0x1A);
    EXPECT_EQ(tail, expected);
    // 2048 + 4 × 128 = 2560: the log counts the padded bytes.
    EXPECT_NE(log_text().find("S   2560"), std::string::npos) << log_text();
}

// A step back between two 128-byte blocks after the switch: the block before starts 128 bytes
// back from where the switch left the file, not at the file's start.
TEST_F(Sender, StepBackBetweenShortBlocksAfterTheSwitchResendsTheRightBytes) {
    // Block 3 (the first 128-byte block, at offset 2048) is acknowledged. Block 4 is then answered
    // C ten times, so the sender resends from block 3, not from the file's start.
    ymodem_batch = BATCH_YMODEM;
    block_length = 1024;
    open_file_of(2500);
    peer.send(XY_C);
    peer.wait_count(block_bytes(1024, true)).send(XY_ACK);
    peer.wait_count(block_bytes(1024, true)).send(XY_ACK);
    peer.wait_count(block_bytes(128, true)).send(XY_ACK);
    for (int i = 0; i < 10; ++i) // block 4, every attempt: block 3 was lost
        peer.wait_count(block_bytes(128, true)).send(XY_C);
    for (int i = 0; i < 4; ++i) // blocks 3 to 6
        peer.wait_count(block_bytes(128, true)).send(XY_ACK);
    peer.wait_for(XY_EOT).send(XY_ACK);
    ASSERT_EQ(send_xy_file(2500), XY_DONE);
    settle();
    EXPECT_TRUE(peer.done());

    std::vector<WireItem> sent = blocks(true);
    // Indices 0–1 are blocks 1 and 2, 2 is block 3, 3–12 are the tries of block 4, and 13–16 are
    // blocks 3 to 6 again.
    ASSERT_EQ(sent.size(), 2u + 1u + 10u + 4u);
    Bytes tail;
    for (size_t k = 13; k < sent.size(); ++k) {
        EXPECT_EQ(sent[k].number, static_cast<int>(k - 10));
        EXPECT_TRUE(sent[k].check_ok);
        tail.insert(tail.end(), sent[k].data.begin(), sent[k].data.end());
    }
    Bytes expected(data.begin() + 2048, data.end());
    expected.resize(512, 0x1A);
    EXPECT_EQ(tail, expected) << "the resent blocks carry the bytes of their own positions";
}

// The unit tests run with the code's assertions live: a block of a length no receiver can take
// stops the sender before a byte of it goes out.
TEST(SenderAssertions, ABlockOfNoWireLengthStops) {
    // The threadsafe style runs the dying call in a freshly started copy of the test program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint8_t block[128] = {};
    // The buffer holds 128 bytes, but a length of 100 trips the assertion whose text includes
    // "length == 128".
    EXPECT_DEATH(send_block(block, 1, 100), "length == 128");
}

// Header block 0 carries the file name. The wire reads "h.bin" although the entry's path ends in
// "H.BIN".
TEST_F(Sender, FileHeaderBlockAndEndOfBatch) {
    ymodem_batch = BATCH_YMODEM;
    files_left = 1;
    bytes_left = 10;
    open_file_of(10, "h.bin");
    SendEntry e{};
    snprintf(e.path, sizeof e.path, "%s", path_of("H.BIN").c_str());
    e.size = 10;
    peer.send(XY_C).wait_count(block_bytes(128, true)).send(XY_ACK);
    ASSERT_EQ(send_file_header(&e), XY_DONE);
    std::vector<WireItem> sent = blocks(true);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].number, 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(sent[0].data.data()), "h.bin");

    // The end of the batch: 128 zero bytes, acknowledged with ACK or 0x86 once no file is open.
    close_send_file('S');
    peer.restart();
    peer.send(XY_C).wait_count(block_bytes(128, true)).send(0x86);
    // An entry with no path sends the end-of-batch block.
    SendEntry none{};
    ASSERT_EQ(send_file_header(&none), XY_DONE);
    sent = blocks(true);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, Bytes(128, 0));

    // A receiver that never acknowledges the header.
    peer.restart();
    // The file was closed above, so it is opened again before the header that gets no answer.
    open_file_of(10, "h.bin");
    peer.send(XY_C);
    for (int i = 0; i < 10; ++i)
        peer.wait_count(block_bytes(128, true)).send(XY_NAK);
    // Ten NAKs to block 0 fail the header.
    EXPECT_EQ(send_file_header(&e), XY_FAILED);
    EXPECT_NE(row(16).find("Can't send pathname"), std::string::npos) << row(16);
}

// The tag is read from row 18 at column 39; each case starts from `xymodem_reset`, so the tag is
// drawn afresh.
TEST_F(Sender, ProtocolTag) {
    struct Case {
        int16_t batch, length, crc, streaming;
        const char* tag;
    } cases[] = {
        {1, 1024, 1, 0, "YMODEM-k CRC"},   {1, 128, 1, 0, "YMODEM   CRC"},
        {0, 128, 0, 0, "XMODEM   csum"},   {1, 1024, 1, 1, "YMODEM-k-g"},
        {0, 1024, 1, -1, "XMODEM-k Srge"},
    };
    for (const Case& c : cases) {
        xymodem_reset();
        ymodem_batch = static_cast<BatchMode>(c.batch);
        block_length = c.length;
        use_crc16 = c.crc;
        streaming_mode = static_cast<StreamingMode>(c.streaming);
        show_mode_tag();
        EXPECT_EQ(row(18).substr(39, strlen(c.tag)), c.tag);
    }
    // Only a change of block size redraws the tag; -q never shows it.
    use_crc16 = 0;
    show_mode_tag();
    EXPECT_EQ(row(18).substr(39, 13), "XMODEM-k Srge");
    // After a reset, with `quick_list` set, the twelve tag columns stay blank.
    xymodem_reset();
    show_transport("");
    quick_list = 1;
    show_mode_tag();
    EXPECT_EQ(row(18).substr(39, 12), std::string(12, ' '));
}

} // namespace
