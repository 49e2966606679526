// sz through the send driver: a batch with its log letters and the end of the session, a file
// the receiver skips, the user ending the batch between files, and a receiver that cancels.
#include <algorithm>

#include "frame/frame.h"
#include "frame/frame_internal.h"
#include "zmodem/receiver_peer.h"

namespace {

class ZmodemSend : public ZmodemLine {
  protected:
    ReceiverPeer rp;

    void SetUp() override {
        ZmodemLine::SetUp();
        fatal_error_hook = end_run_after_error;
        zsend_reset();
        rp = ReceiverPeer{};
        rp.fd = peer.fd;
        platform_set_yield_hook(ReceiverPeer::hook, &rp);
        use_zmodem = 1;
        ymodem_batch = -2;
        block_length = 128;
    }
    CommandResult send(std::vector<std::string> names) {
        std::vector<char*> words;
        for (std::string& n : names)
            words.push_back(n.data());
        return send_command(static_cast<int>(words.size()), words.data());
    }
    std::string letters() const {
        std::string s, t = log_text();
        for (size_t at = 0; at < t.size(); at = t.find('\n', at) + 1) {
            s += t[at];
            if (t.find('\n', at) == std::string::npos) break;
        }
        return s;
    }
    // The cancel string: at least five CANs in a row (escapes never put two together).
    bool cancelled() const {
        return std::search_n(rp.in.begin(), rp.in.end(), 5, uint8_t{0x18}) != rp.in.end();
    }
};

TEST_F(ZmodemSend, BatchIsLoggedAndTheSessionEndsWithZfin) {
    Bytes a = pattern(5000, 1), b = pattern(0, 2), c = pattern(1500, 3);
    write_file(path_of("a.bin"), a);
    write_file(path_of("b.bin"), b);
    write_file(path_of("c.bin"), c);
    EXPECT_EQ(send({path_of("a.bin"), path_of("b.bin"), "ONAME=x", path_of("c.bin")}),
              COMMAND_DONE);
    settle();
    ASSERT_EQ(rp.received.size(), 3u);
    EXPECT_EQ(rp.received[0].first, "a.bin");
    EXPECT_TRUE(rp.received[0].second == a);
    EXPECT_TRUE(rp.received[1].second == b);
    EXPECT_EQ(rp.received[2].first, "c.bin");
    EXPECT_TRUE(rp.received[2].second == c);
    // "ONAME=x" in the middle is a file name that does not exist: reported and counted, so
    // the run fails although every file it could send arrived.
    EXPECT_EQ(letters(), "zzz") << log_text();
    EXPECT_GT(error_count, 0);
    EXPECT_EQ(rp.count(ZFIN), 1u);
    EXPECT_FALSE(cancelled());
}

TEST_F(ZmodemSend, ASkippedFileIsLoggedSAndTheBatchGoesOn) {
    write_file(path_of("a.bin"), pattern(3000, 1));
    write_file(path_of("b.bin"), pattern(3000, 2));
    rp.on_unit = [](ReceiverPeer& p, const SentUnit& u) {
        if (u.kind == SentUnit::SUBPACKET && u.of == ZFILE && u.good &&
            std::string(reinterpret_cast<const char*>(u.data.data())) == "a.bin") {
            p.hex(ZSKIP, {0, 0, 0, 0});
            return;
        }
        p.plain(u);
    };
    EXPECT_EQ(send({path_of("a.bin"), path_of("b.bin")}), COMMAND_DONE);
    EXPECT_EQ(letters(), "sz") << log_text();
    EXPECT_EQ(error_count, 0);
    ASSERT_EQ(rp.received.size(), 1u);
    EXPECT_EQ(rp.received[0].first, "b.bin");
}

// Alt-B while the first file ends: the second is not offered, and the session ends with the
// ZFIN exchange instead of the cancel string.
TEST_F(ZmodemSend, BatchEndedBetweenFilesFinishesTheSession) {
    write_file(path_of("a.bin"), pattern(3000, 1));
    write_file(path_of("b.bin"), pattern(3000, 2));
    rp.on_unit = [](ReceiverPeer& p, const SentUnit& u) {
        if (u.kind == SentUnit::HEADER && u.good && u.type == ZEOF) skip_batch = 1;
        p.plain(u);
    };
    EXPECT_EQ(send({path_of("a.bin"), path_of("b.bin")}), COMMAND_FAILED);
    settle();
    EXPECT_EQ(letters(), "z") << log_text();
    EXPECT_EQ(rp.count(ZFILE), 1u);
    EXPECT_EQ(rp.count(ZFIN), 1u);
    EXPECT_FALSE(cancelled());
}

// A receiver that cancels in the middle: the file is logged as failed, the run fails, and the
// cancel string goes out.
TEST_F(ZmodemSend, CancellingReceiverFailsTheFileAndTheRun) {
    write_file(path_of("a.bin"), pattern(30000, 1));
    rp.on_unit = [](ReceiverPeer& p, const SentUnit& u) {
        if (u.kind == SentUnit::SUBPACKET && u.of == ZDATA && p.expected > 5000) {
            p.write_all(Bytes(10, 0x18));
            p.on_unit = [](ReceiverPeer&, const SentUnit&) {};
            return;
        }
        p.plain(u);
    };
    EXPECT_EQ(send({path_of("a.bin")}), COMMAND_FAILED);
    settle();
    EXPECT_EQ(letters(), "E") << log_text();
    EXPECT_GT(error_count, 0);
    EXPECT_TRUE(cancelled());
}

} // namespace
