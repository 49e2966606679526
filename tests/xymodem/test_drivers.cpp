// The send and receive drivers for XMODEM and YMODEM: what reaches the far end as a whole.
#include "line_fixture.h"

namespace {

class Drivers : public LineTest {};

TEST_F(Drivers, EmptyYmodemBatchStillEndsTheReceiversBatch) {
    ymodem_batch = 1;
    use_crc16 = 1;
    std::string pattern_word = path_of("nothing*.zip");
    char* words[] = {pattern_word.data()};
    // The driver waits for the start once, then the header waits for it again.
    peer.send(Bytes{XY_C, XY_C}).wait_count(133).send(XY_ACK);
    EXPECT_EQ(send_command(1, words), 0);
    settle();
    ASSERT_EQ(peer.in.size(), 133u);
    EXPECT_EQ(peer.in[0], XY_SOH);
    EXPECT_EQ(peer.in[1], 0);
    EXPECT_EQ(Bytes(peer.in.begin() + 3, peer.in.begin() + 131), Bytes(128, 0));
    EXPECT_EQ(files_logged, 0); // nothing was sent: the run ends with the failure code
}

TEST_F(Drivers, YmodemBatchSendWithPrefixAndCancelOnFailure) {
    write_file(path_of("a.txt"), bytes_of("hello"));
    ymodem_batch = 1;
    use_crc16 = 1;
    std::string prefix = "PREFIX=in/";
    std::string file = path_of("a.txt");
    char* words[] = {prefix.data(), file.data()};
    peer.send(XY_C).wait_count(133).send(XY_ACK); // header
    peer.send(XY_C).wait_count(133).send(XY_ACK); // data
    peer.wait_for(XY_EOT).send(XY_ACK);           // end of file
    peer.send(XY_C).wait_count(133).send(XY_ACK); // end of batch
    EXPECT_EQ(send_command(2, words), 0);
    settle();
    EXPECT_TRUE(peer.done());
    EXPECT_STREQ(reinterpret_cast<const char*>(peer.in.data() + 3), "in/a.txt");
    EXPECT_EQ(log_text().substr(0, 1), "S");

    // A receiver that refuses the header: the batch fails and the cancel string follows.
    peer.restart();
    peer.send(XY_C);
    for (int i = 0; i < 10; ++i)
        peer.wait_count(133).send(XY_NAK);
    char* one[] = {file.data()};
    EXPECT_EQ(send_command(1, one), -1);
    settle();
    Bytes tail(peer.in.end() - 18, peer.in.end());
    EXPECT_EQ(tail, bytes_of(std::string(8, '\x18') + std::string(10, '\x08')));
}

TEST_F(Drivers, DirectoryWordAndStreamingFailureRepeatsTheAbort) {
    // rb DIR: the files go under the directory the word names.
    ASSERT_EQ(mkdir(path_of("sub").c_str(), 0755), 0);
    download_dir = "";
    ymodem_batch = 1;
    use_crc16 = 1;
    std::string word = path_of("sub") + "\\"; // a backslash and a trailing separator are fine
    char* words[] = {word.data()};
    Bytes data = pattern(100);
    peer.wait_for(XY_C).send(make_header("a.bin", "100")).wait_for(XY_ACK);
    peer.wait_for(XY_C).send(make_block(1, data, true)).wait_for(XY_ACK);
    peer.send(XY_EOT).wait_for(XY_NAK).send(XY_EOT).wait_for(XY_ACK);
    peer.wait_for(XY_C).send(make_block(0, Bytes(128, 0), true)).wait_for(XY_ACK);
    ASSERT_EQ(receive_command(1, words), 0);
    EXPECT_EQ(read_file(path_of("sub/a.bin")), data);

    // rb -g against a sender that keeps talking: the abort sequence goes out until the line
    // is quiet (at most 7 times); against a silent one twice.
    struct Case {
        bool noisy;
        size_t cancels;
    } cases[] = {{false, 2}, {true, 7}};
    for (const Case& c : cases) {
        peer.restart();
        xymodem_reset();
        ymodem_batch = 1;
        streaming_mode = 1;
        if (c.noisy) {
            // A repeated control character costs an attempt each, so the receive fails
            // quickly, and the line stays busy long after.
            for (int i = 0; i < 200; ++i)
                peer.send(Bytes(200, 0x05)).idle(10);
        }
        EXPECT_EQ(receive_command(0, nullptr), -1);
        settle();
        EXPECT_EQ(sent_count(XY_CAN), 8 * c.cancels) << (c.noisy ? "noisy" : "silent");
    }
}

TEST_F(Drivers, StartCharacterAndProtocolByCommand) {
    // rx without a name is a YMODEM batch with CRC-16; rx with a name is XMODEM with NAK; rc
    // with a name asks with C.  A silent sender gets the start character ten times.
    struct Case {
        int16_t crc;
        bool named;
        uint8_t start;
        const char* title;
    } cases[] = {
        {0, false, XY_C, "YMODEM RECEIVE"},
        {0, true, XY_NAK, "XMODEM RECEIVE"},
        {1, true, XY_C, "XMODEM RECEIVE"},
    };
    for (const Case& c : cases) {
        peer.restart();
        ymodem_batch = 0;
        use_crc16 = c.crc;
        std::string name =
            path_of("x" + std::to_string(&c - cases) + ".bin"); // a failed file stays
        char* words[] = {name.data()};
        EXPECT_EQ(receive_command(c.named ? 1 : 0, words), -1);
        settle();
        EXPECT_EQ(sent_count(c.start), 10u) << c.title;
        EXPECT_STREQ(transfer_status.title, c.title);
        EXPECT_EQ(ymodem_batch, c.named ? 0 : 1);
    }
}

// A receiver started before the sender has already asked and stays silent until its retry
// time (ten seconds for rb -g).  Its start character must survive the sender's purges, at the
// port's opening and at the start of the send, but only when it ended the stale input.
TEST_F(Drivers, StartRequestThatCameBeforeTheSendIsAnswered) {
    write_file(path_of("a.txt"), bytes_of("hello"));
    std::string file = path_of("a.txt");
    struct Case {
        const char* name;
        Bytes early;      // what the line brought before the command
        bool reopen;      // it was waiting at the host when the port was opened
        int32_t min_wait; // hundredths until the batch has ended
        int32_t max_wait;
    } cases[] = {
        {"G in the ring", {XY_G}, false, 0, 100},
        {"C at the opening", bytes_of("x\r\nC"), true, 0, 100},
        {"G then noise", {XY_G, 'x'}, false, 300, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.restart();
        xymodem_reset();
        files_logged = 0;
        if (c.reopen) {
            // As at the start of a run: RTS off, the bytes wait at the host, not in the UART.
            close_port();
            port_out(0x3F8 + UART_MCR, 0);
        }
        peer.write_all(c.early);
        if (c.reopen) {
            for (int i = 0; i < 200; ++i)
                deliver_interrupts();
            ASSERT_EQ(open_port(1), 0);
            ASSERT_EQ(set_speed(115200), 0);
        } else {
            settle();
            ASSERT_TRUE(rx_available());
        }
        ymodem_batch = 1;
        streaming_mode = 0;
        use_crc16 = 1;
        if (c.min_wait > 0) peer.idle(static_cast<size_t>(c.min_wait)).send(c.early[0]);
        const uint8_t start = c.early[c.reopen ? c.early.size() - 1 : 0];
        if (start == XY_G) {
            peer.wait_count(133).send(XY_G).wait_count(133);
        } else {
            peer.wait_count(133).send(Bytes{XY_ACK, start}).wait_count(133).send(XY_ACK);
        }
        peer.wait_for(XY_EOT).send(XY_ACK).send(start).wait_count(133);
        if (start != XY_G) peer.send(XY_ACK);
        char* words[] = {file.data()};
        int32_t before = elapsed_hundredths();
        EXPECT_EQ(send_command(1, words), 0);
        int32_t waited = elapsed_hundredths() - before;
        tx_drain(); // streaming: the end of the batch is not answered
        settle();
        EXPECT_TRUE(peer.done());
        EXPECT_GE(waited, c.min_wait);
        EXPECT_LE(waited, c.max_wait);
        EXPECT_EQ(files_logged, 1);
    }
}

} // namespace
