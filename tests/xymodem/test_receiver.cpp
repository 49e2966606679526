// The XMODEM/YMODEM receiver against a scripted sender.
#include "common/line_fixture.h"
#include "xymodem/xymodem.h"

namespace {

class Receiver : public LineTest {
  protected:
    void SetUp() override {
        LineTest::SetUp();
        set_xoff_recognition(5); // as the receive driver does: XOFF in the data is data
    }

    // Runs an XMODEM receive of `name` with the given start character.
    XyResult receive_x(const char* name, bool crc) {
        ymodem_batch = BATCH_XMODEM;
        use_crc16 = crc;
        start_char = crc ? XY_C : XY_NAK;
        parse_file_header(nullptr);
        return receive_xy_file(name);
    }
    XyResult receive_batch(int n = 0, char** words = nullptr) {
        ymodem_batch = BATCH_YMODEM;
        use_crc16 = 1;
        start_char = XY_C;
        first_header_pending = 1;
        return receive_ymodem_batch(n, words);
    }
};

TEST_F(Receiver, XmodemChecksumAndCrcKeepFillerOfUnknownLength) {
    for (bool crc : {false, true}) {
        SCOPED_TRACE(crc ? "crc" : "checksum");
        peer.restart();
        Bytes data = pattern(228);
        Bytes first(data.begin(), data.begin() + 128), second(data.begin() + 128, data.end());
        peer.wait_for(crc ? XY_C : XY_NAK)
            .send(make_block(1, first, crc))
            .wait_for(XY_ACK)
            .send(make_block(2, second, crc))
            .wait_for(XY_ACK)
            .send(XY_EOT)
            .wait_for(XY_NAK)
            .send(XY_EOT)
            .wait_for(XY_ACK);
        std::string name = crc ? "c.bin" : "s.bin";
        ASSERT_EQ(receive_x(name.c_str(), crc), XY_DONE);
        settle();
        EXPECT_TRUE(peer.done());
        Bytes expected = data;
        expected.resize(256, 0x1A); // XMODEM cannot tell the filler from data
        EXPECT_EQ(read_file(path_of(name)), expected);
    }
    std::string text = log_text();
    EXPECT_EQ(text.substr(0, 8), "R    256");
    EXPECT_NE(text.find("\nR    256"), std::string::npos) << text;
}

TEST_F(Receiver, YmodemBatchWritesAnnouncedLengthTimeAndEndsOnEmptyHeader) {
    Bytes data = pattern(300);
    peer.wait_for(XY_C).send(make_header("a.bin", "300 4740345500 0 0 2 1300 0")).wait_for(XY_ACK);
    peer.wait_for(XY_C);
    for (int i = 0; i < 3; ++i) {
        Bytes part(data.begin() + i * 128, data.begin() + std::min<size_t>(300, (i + 1) * 128));
        peer.send(make_block(i + 1, part, true)).wait_for(XY_ACK);
    }
    // The first lone EOT is refused once; the repeated one is accepted.
    peer.send(XY_EOT).wait_for(XY_NAK).send(XY_EOT).wait_for(XY_ACK);
    // Second file: 1000 bytes in one 1024-byte block.
    Bytes big = pattern(1000, 7);
    peer.wait_for(XY_C).send(make_header("b.bin", "1000")).wait_for(XY_ACK);
    peer.wait_for(XY_C).send(make_block(1, big, true)).wait_for(XY_ACK);
    peer.send(XY_EOT).wait_for(XY_NAK).send(XY_EOT).wait_for(XY_ACK);
    peer.wait_for(XY_C).send(make_block(0, Bytes(128, 0), true)).wait_for(XY_ACK);

    ASSERT_EQ(receive_batch(), XY_DONE);
    settle();
    EXPECT_TRUE(peer.done());
    EXPECT_EQ(read_file(path_of("a.bin")), data);
    EXPECT_EQ(read_file(path_of("b.bin")), big);
    EXPECT_EQ(transfer_status.file_count, 2);
    EXPECT_EQ(transfer_status.file_number, 2);

    struct stat st;
    ASSERT_EQ(stat(path_of("a.bin").c_str(), &st), 0);
    uint16_t date, time;
    ASSERT_TRUE(unix_to_dos_time(662817600, &date, &time));
    EXPECT_EQ(st.st_mtime, dos_unpack_time(date, time));
    EXPECT_NE(log_text().find("R    300"), std::string::npos) << log_text();
    EXPECT_NE(log_text().find("R   1000"), std::string::npos) << log_text();
}

TEST_F(Receiver, ZeroByteFileAndLocalNamesReplaceHeaderNames) {
    peer.wait_for(XY_C).send(make_header("remote.bin", "0")).wait_for(XY_ACK);
    // Before any data block the receiver asks with its start character, not NAK.
    peer.wait_for(XY_C).send(XY_EOT).wait_for(XY_C).send(XY_EOT).wait_for(XY_ACK);
    peer.wait_for(XY_C).send(make_header("second.bin", "5")).wait_for(XY_ACK);
    std::string local = path_of("mine.bin");
    char* words[] = {local.data()};
    // One local name, two files offered: the second header is acknowledged, then the batch fails.
    EXPECT_EQ(receive_batch(1, words), XY_FAILED);
    settle();
    EXPECT_TRUE(peer.done());
    struct stat st;
    ASSERT_EQ(stat(local.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_NE(stat(path_of("remote.bin").c_str(), &st), 0);
}

// Each fault is followed by the good block; the file must come out intact and the fault must
// be reported and answered as the protocol says.
TEST_F(Receiver, RecoversFromDamagedBlocks) {
    Bytes data = pattern(256, 3);
    Bytes b1(data.begin(), data.begin() + 128), b2(data.begin() + 128, data.end());
    Bytes good2 = make_block(2, b2, true);

    Bytes bad_crc = good2;
    bad_crc[50] ^= 0x01;
    Bytes garbled = good2;
    garbled[2] = 0;
    Bytes truncated(good2.begin(), good2.begin() + 60);
    Bytes wrong_number = make_block(3, b2, true);

    struct Case {
        const char* name;
        Bytes fault;
        uint8_t answer; // what the receiver must send back
        const char* message;
    } cases[] = {
        {"bad crc", bad_crc, XY_NAK, "Bad CRC"},
        {"garbled number", garbled, XY_NAK, "Sector number garbled"},
        {"short block", truncated, XY_NAK, "SHORT BLOCK TIMEOUT"},
        {"out of sequence", wrong_number, XY_C, "Sync Error: got 3 wanted 2"},
        {"duplicate", make_block(1, b1, true), XY_ACK, "Received dup Sector"},
        // Noise where a header belongs is skipped; the retry after the timeout asks again.
        {"noise", Bytes{0x55, 0x55}, XY_NAK, "TIMEOUT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.restart();
        peer.wait_for(XY_C)
            .send(make_block(1, b1, true))
            .wait_for(XY_ACK)
            .send(c.fault)
            .wait_for(c.answer)
            .send(good2)
            .wait_for(XY_ACK)
            .send(XY_EOT)
            .wait_for(XY_NAK)
            .send(XY_EOT)
            .wait_for(XY_ACK);
        std::string name = std::string("f") + std::to_string(&c - cases) + ".bin";
        ASSERT_EQ(receive_x(name.c_str(), true), XY_DONE);
        settle();
        EXPECT_TRUE(peer.done());
        EXPECT_EQ(read_file(path_of(name)), data);
        if (c.message) {
            EXPECT_NE(row(16).find(c.message), std::string::npos) << row(16);
        }
    }
}

TEST_F(Receiver, ChecksumModeCatchesABadSum) {
    Bytes data = pattern(128, 9);
    Bytes bad = make_block(1, data, false);
    bad.back() ^= 0x80;
    peer.wait_for(XY_NAK)
        .send(bad)
        .idle(2)
        .wait_for(XY_NAK)
        .send(make_block(1, data, false))
        .wait_for(XY_ACK)
        .send(XY_EOT)
        .wait_for(XY_NAK)
        .send(XY_EOT)
        .wait_for(XY_ACK);
    ASSERT_EQ(receive_x("k.bin", false), XY_DONE);
    EXPECT_EQ(read_file(path_of("k.bin")), data);
    // The bad sum; the confirmation of the lone EOT is no error.
    EXPECT_NE(log_text().find("  1 errors"), std::string::npos) << log_text();
}

TEST_F(Receiver, SilentSenderGetsTenStartCharactersAndNoFallbackToChecksum) {
    EXPECT_EQ(receive_x("none.bin", true), XY_FAILED);
    EXPECT_EQ(sent_count(XY_C), 10u);
    EXPECT_EQ(sent_count(XY_NAK), 0u);
    // An XON went out after the third timeout, for a sender held by a lost XOFF.
    EXPECT_EQ(sent_count(XY_XON), 1u);
    EXPECT_NE(row(16).find("TIMEOUT"), std::string::npos);
}

TEST_F(Receiver, TwoCancelCharactersEndTheFileOneCostsAnAttempt) {
    Bytes data = pattern(128);
    peer.wait_for(XY_C).send(XY_CAN).idle(1).send(make_block(1, data, true)).wait_for(XY_ACK);
    peer.send(Bytes{XY_CAN, XY_CAN});
    EXPECT_EQ(receive_x("can.bin", true), XY_FAILED);
    EXPECT_NE(row(16).find("Sender CANceled"), std::string::npos) << row(16);
}

TEST_F(Receiver, EndOfFileRules) {
    struct Case {
        const char* name;
        int16_t batch;
        Bytes eots;  // what the sender sends at the end
        size_t naks; // NAKs the receiver must answer before accepting
        int errors;  // the file's error count in its log line
    } cases[] = {
        // A lone EOT may be noise (a damaged block header): both protocols ask once more.
        // XMODEM's question is this receiver's own caution, not a fault of the transfer, so
        // a clean XMODEM file logs no error; YMODEM's refusal of the first EOT is part of the
        // protocol and counts as the attempt it is.
        {"xmodem lone EOT refused once", 0, Bytes{XY_EOT}, 1, 0},
        {"ymodem lone EOT refused once", 1, Bytes{XY_EOT}, 1, 1},
        // The pair is refused, and so is the lone EOT that follows it.
        {"double EOT at the first EOT is refused", 0, Bytes{XY_EOT, XY_EOT}, 2, 1},
        {"ymodem double EOT at the first EOT", 1, Bytes{XY_EOT, XY_EOT}, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.restart();
        Bytes data = pattern(128, 5);
        peer.wait_for(XY_NAK).send(make_block(1, data, false)).wait_for(XY_ACK).send(c.eots);
        for (size_t i = 0; i < c.naks; ++i)
            peer.wait_for(XY_NAK).send(XY_EOT);
        peer.wait_for(XY_ACK);
        ymodem_batch = static_cast<BatchMode>(c.batch);
        use_crc16 = 0;
        start_char = XY_NAK;
        parse_file_header(nullptr);
        std::string name = "e" + std::to_string(&c - cases);
        ASSERT_EQ(receive_xy_file(name.c_str()), XY_DONE);
        settle();
        EXPECT_TRUE(peer.done());
        EXPECT_EQ(read_file(path_of(name)), data);
        std::string text = log_text();
        std::string last = text.substr(text.rfind("R    128"));
        char errors[16];
        snprintf(errors, sizeof errors, "%3d errors", c.errors);
        EXPECT_NE(last.find(errors), std::string::npos) << last;
    }
}

TEST_F(Receiver, SurgeAcknowledgesTheFirstBlockFiveTimes) {
    streaming_mode = STREAM_SURGE;
    Bytes data = pattern(256);
    peer.wait_for(XY_C)
        .send(make_block(1, Bytes(data.begin(), data.begin() + 128), true))
        .send(make_block(2, Bytes(data.begin() + 128, data.end()), true))
        .send(XY_EOT)
        .wait_for(XY_NAK)
        .send(XY_EOT)
        .idle(50);
    ASSERT_EQ(receive_x("surge.bin", true), XY_DONE);
    EXPECT_EQ(read_file(path_of("surge.bin")), data);
    // 5 for the first block, 1 for the second, 1 for the EOT.
    EXPECT_EQ(sent_count(XY_ACK), 7u);
}

TEST_F(Receiver, SurgeEarlyAcknowledgementLeavesInsideTheBlock) {
    streaming_mode = STREAM_SURGE;
    param_O = 100;
    Bytes data = pattern(1024);
    Bytes block = make_block(1, data, true);
    // Send the block up to 3 + 924 bytes, then wait for the early ACK before the rest.
    peer.wait_for(XY_C)
        .send(Bytes(block.begin(), block.begin() + 3 + 924))
        .wait_for(XY_ACK)
        .send(Bytes(block.begin() + 3 + 924, block.end()))
        .send(XY_EOT)
        .wait_for(XY_NAK)
        .send(XY_EOT)
        .wait_for(XY_ACK);
    ASSERT_EQ(receive_x("early.bin", true), XY_DONE) << row(16) << row(17);
    settle();
    EXPECT_TRUE(peer.done());
    EXPECT_EQ(read_file(path_of("early.bin")), data);
}

TEST_F(Receiver, MaxBytesRefusesAnAnnouncedFileBeforeItsData) {
    byte_limit = 10000;
    run_bytes = 8000;
    peer.wait_for(XY_C).send(make_header("big.bin", "3000")).wait_for(XY_ACK);
    EXPECT_EQ(receive_batch(), XY_FAILED);
    struct stat st;
    EXPECT_NE(stat(path_of("big.bin").c_str(), &st), 0);
}

} // namespace

// A sender that missed the ACK of its EOT repeats the EOT where the next header belongs: the
// file is complete, so the receiver acknowledges it again and the batch goes on.  A second
// repetition, or an EOT before any file, still fails the batch.
TEST_F(Receiver, YmodemBatchAnswersAnEotRepeatedAfterALostAck) {
    Bytes data = pattern(100);
    peer.wait_for(XY_C).send(make_header("a.bin", "100")).wait_for(XY_ACK);
    peer.wait_for(XY_C).send(make_block(1, data, true)).wait_for(XY_ACK);
    peer.send(XY_EOT).wait_for(XY_NAK).send(XY_EOT).wait_for(XY_ACK);
    peer.wait_for(XY_C).send(XY_EOT).wait_for(XY_C).send(XY_EOT).wait_for(XY_ACK);
    peer.wait_for(XY_C).send(make_block(0, Bytes(128, 0), true)).wait_for(XY_ACK);
    EXPECT_EQ(receive_batch(), XY_DONE);
    settle();
    EXPECT_TRUE(peer.done());
    EXPECT_EQ(read_file(path_of("a.bin")), data);
    EXPECT_NE(log_text().find("R    100"), std::string::npos) << log_text();
}

TEST_F(Receiver, YmodemBatchFailsOnAnEotThatRepeatsAgain) {
    Bytes data = pattern(100);
    peer.wait_for(XY_C).send(make_header("a.bin", "100")).wait_for(XY_ACK);
    peer.wait_for(XY_C).send(make_block(1, data, true)).wait_for(XY_ACK);
    peer.send(XY_EOT).wait_for(XY_NAK).send(XY_EOT).wait_for(XY_ACK);
    for (int i = 0; i < 2; ++i)
        peer.wait_for(XY_C).send(XY_EOT).wait_for(XY_C).send(XY_EOT).wait_for(XY_ACK);
    EXPECT_EQ(receive_batch(), XY_FAILED);
    EXPECT_EQ(read_file(path_of("a.bin")), data) << "the file before stays received";
}

TEST_F(Receiver, YmodemBatchFailsOnAnEotBeforeAnyFile) {
    peer.wait_for(XY_C).send(XY_EOT).wait_for(XY_C).send(XY_EOT);
    EXPECT_EQ(receive_batch(), XY_FAILED);
}
