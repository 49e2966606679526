// sz through the send driver: a batch with its log letters and the end of the session, a file
// the receiver skips, the user ending the batch between files, and a receiver that cancels.
#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <functional>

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
        use_zmodem = ZMODEM_ON;
        ymodem_batch = BATCH_ZMODEM_SEND;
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

namespace {

std::jmp_buf run_end;
int run_code;

// sz of `name` as wuf runs it, then the end of the run: the exit code a BBS would see.
int run_sz_to_the_end(const std::string& name) {
    static std::string word;
    word = name;
    frame_exit_hook = [](int code) {
        run_code = code;
        std::longjmp(run_end, 1);
    };
    run_code = -1;
    if (setjmp(run_end) == 0) {
        char* words[] = {word.data()};
        send_command(1, words);
        finish_run();
    }
    frame_exit_hook = nullptr;
    return run_code;
}

// Receivers that ask for what the file does not have, or for the same place for ever: the run
// ends with the failure exit code, the file logged E with no more bytes than went out, and
// the receiver told with the cancel string; in bounded time on the virtual clock.
TEST_F(ZmodemSend, ImpossibleOrEndlessRepositionsFailTheRun) {
    struct Case {
        const char* what;
        std::function<void(ReceiverPeer&, const SentUnit&)> policy;
        long bytes; // logged
    };
    const Case cases[] = {
        {"25000 of a 20000-byte file",
         [](ReceiverPeer& p, const SentUnit& u) {
             if (u.kind == SentUnit::SUBPACKET && u.of == ZFILE && u.good) {
                 p.hex_pos(ZRPOS, 25000);
                 p.on_unit = [](ReceiverPeer&, const SentUnit&) {};
                 return;
             }
             p.plain(u);
         },
         0},
        {"0xFFFFFFFF for the offer",
         [](ReceiverPeer& p, const SentUnit& u) {
             if (u.kind == SentUnit::SUBPACKET && u.of == ZFILE && u.good) {
                 p.hex(ZRPOS, le32(0xFFFFFFFFu));
                 p.on_unit = [](ReceiverPeer&, const SentUnit&) {};
                 return;
             }
             p.plain(u);
         },
         0},
        {"ping-pong between 0 and 1024",
         [](ReceiverPeer& p, const SentUnit& u) {
             if (p.zrpos_sent >= 200) { // a sender that never gives up: end the case
                 p.gone = true;
                 return;
             }
             if (u.kind == SentUnit::HEADER && u.good && u.type == ZDATA) {
                 p.rpos(p.zrpos_sent % 2 == 0 ? 1024 : 0);
                 return;
             }
             if (u.kind == SentUnit::SUBPACKET && u.of == ZDATA) return;
             p.plain(u);
         },
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        rp.on_unit = c.policy;
        write_file(path_of("a.bin"), pattern(20000, 1));
        const int32_t start = elapsed_hundredths();
        EXPECT_EQ(run_sz_to_the_end(path_of("a.bin")), 1);
        EXPECT_LT(elapsed_hundredths() - start, 12000);
        settle();
        EXPECT_EQ(letters(), "E") << log_text();
        const long logged = std::strtol(log_text().c_str() + 1, nullptr, 10);
        size_t sent = 0;
        for (const SentUnit& u : rp.units)
            if (u.kind == SentUnit::SUBPACKET && u.of == ZDATA) sent += u.data.size();
        if (c.bytes >= 0) {
            EXPECT_EQ(logged, c.bytes) << log_text();
        }
        EXPECT_LE(logged, static_cast<long>(sent)) << log_text();
        EXPECT_LE(rp.zrpos_sent, 55);
        EXPECT_TRUE(cancelled());
        TearDown();
    }
    SetUp();
}

} // namespace
