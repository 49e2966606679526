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

} // namespace
