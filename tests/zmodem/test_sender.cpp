// The ZMODEM sender against a receiver played on the virtual clock: clean files of every
// length, the start-up answers, receivers that lose data, skip, refuse, cancel, babble or go
// silent, windows and acknowledgement spacing, the receiver's buffer, subpacket growth and
// halving, and the options that change the endings (-s, -u).
#include <sys/stat.h>

#include <memory>

#include "zmodem/receiver_peer.h"

namespace {

class Sender : public ZmodemLine {
  protected:
    ReceiverPeer rp;

    void SetUp() override {
        ZmodemLine::SetUp();
        rp = ReceiverPeer{};
        rp.fd = peer.fd;
        platform_set_yield_hook(ReceiverPeer::hook, &rp);
        ymodem_batch = -2;
        use_zmodem = 1;
        block_length = 128;
    }

    // Starts the session if needed and sends one file; returns zs_send_file's result, or
    // START_FAILED when the receiver never answered.
    static constexpr int START_FAILED = -100;
    int send(const std::string& name, const Bytes& content) {
        std::string path = path_of(name);
        write_file(path, content);
        if (open_send_file(path.c_str()) != FILE_OK) return START_FAILED - 1;
        if (!session_active && wait_receiver_start() != XY_DONE) return START_FAILED;
        SendEntry entry{};
        snprintf(entry.path, sizeof entry.path, "%s", name.c_str());
        snprintf(entry.name, sizeof entry.name, "%s", name.c_str());
        entry.size = static_cast<int32_t>(content.size());
        int length = build_file_header(&entry);
        return zs_send_file(transfer_buffer, length);
    }

    // Data subpacket lengths in the order sent.
    std::vector<size_t> subpacket_lengths() const {
        std::vector<size_t> v;
        int of = -1;
        for (const SentUnit& u : rp.units) {
            if (u.kind == SentUnit::HEADER && u.good) of = u.type;
            if (u.kind == SentUnit::SUBPACKET && of == ZDATA) v.push_back(u.data.size());
        }
        return v;
    }
    char log_letter() const {
        std::string t = log_text();
        return t.empty() ? 0 : t[0];
    }
};

// Files of every length around the subpacket sizes arrive intact; the first subpacket length
// follows the line speed; the session ends with ZFIN answered and "OO".
TEST_F(Sender, CleanFilesArriveIntactAndTheFirstSubpacketFollowsTheSpeed) {
    struct Case {
        int32_t speed;
        size_t size;
        size_t first; // length of the first data subpacket
    };
    const Case cases[] = {{115200, 0, 0},       {115200, 1, 1},       {115200, 1023, 1023},
                          {115200, 1024, 1024}, {115200, 1025, 1024}, {115200, 70000, 1024},
                          {2400, 3000, 512},    {1100, 3000, 256},    {300, 700, 256}};
    for (const Case& c : cases) {
        SetUp();
        link_speed = c.speed;
        Bytes content = pattern(c.size, static_cast<uint32_t>(c.size));
        ASSERT_EQ(send("f.bin", content), ZS_DONE) << c.speed << " " << c.size;
        zs_finish();
        settle();
        EXPECT_TRUE(rp.file == content) << c.speed << " " << c.size << ": " << rp.file.size();
        ASSERT_FALSE(subpacket_lengths().empty());
        EXPECT_EQ(subpacket_lengths()[0], c.first) << c.speed << " " << c.size;
        EXPECT_EQ(log_letter(), 'z') << log_text();
        EXPECT_EQ(rp.count(ZFIN), 1u);
        EXPECT_NE(std::string(rp.in.begin(), rp.in.end()).find("OO"), std::string::npos);
        std::string offered(rp.offer.begin(), rp.offer.end());
        EXPECT_EQ(offered.substr(0, 6), std::string("f.bin\0", 6));
        TearDown();
    }
    SetUp(); // for the fixture's own TearDown
}

// A policy that plays `plain` except where `odd` returns true (it handled the unit itself).
using Odd = std::function<bool(ReceiverPeer&, const SentUnit&, int& state)>;
std::function<void(ReceiverPeer&, const SentUnit&)> except(Odd odd) {
    auto state = std::make_shared<int>(0);
    return [odd, state](ReceiverPeer& p, const SentUnit& u) {
        if (!odd(p, u, *state)) p.plain(u);
    };
}
bool data_subpacket(const ReceiverPeer& p, const SentUnit& u) {
    return u.kind == SentUnit::SUBPACKET && p.data_of == ZDATA;
}
bool header(const SentUnit& u, int type) {
    return u.kind == SentUnit::HEADER && u.good && u.type == type;
}
Bytes garbled(Bytes b) {
    b[b.size() / 2] ^= 0x01; // a hex digit changes: the check fails
    return b;
}

// Receivers that lose data, skip, refuse, cancel, babble, repeat or go silent: every run either
// delivers the file intact and logs it "z", or ends with the result named and logs the file
// as failed (or skipped).  Never a short file logged as sent.
TEST_F(Sender, HostileReceiversGetTheFileIntactOrAFailureThatSaysSo) {
    struct Case {
        const char* what;
        Odd odd;
        int result;
        bool intact;
        char letter;
        int32_t buffer = 0; // receiver buffer announced in the ZRINIT (bytes 0..1)
    };
    const Case cases[] = {
        {"loses the third subpacket",
         [](ReceiverPeer& p, const SentUnit& u, int& n) {
             if (!data_subpacket(p, u) || p.discarding || ++n != 3) return false;
             p.rpos(p.expected);
             return true;
         },
         ZS_DONE, true, 'z'},
        {"asks for 1000 again after the ZEOF",
         [](ReceiverPeer& p, const SentUnit& u, int& n) {
             if (!header(u, ZEOF) || n++ != 0) return false;
             p.rpos(1000);
             return true;
         },
         ZS_DONE, true, 'z'},
        {"asks for a position beyond the end",
         [](ReceiverPeer& p, const SentUnit& u, int& n) {
             if (!data_subpacket(p, u) || n++ != 1) return false;
             p.hex_pos(ZRPOS, 900000);
             p.discarding = true;
             return true;
         },
         ZS_FAILED, false, 'E'},
        {"skips the file",
         [](ReceiverPeer& p, const SentUnit& u, int&) {
             if (u.kind != SentUnit::SUBPACKET || p.data_of != ZFILE) return false;
             p.hex(ZSKIP, {0, 0, 0, 0});
             return true;
         },
         ZSKIP, false, 's'},
        {"cannot open the file",
         [](ReceiverPeer& p, const SentUnit& u, int&) {
             if (u.kind != SentUnit::SUBPACKET || p.data_of != ZFILE) return false;
             p.hex(ZFERR, {0, 0, 0, 0});
             return true;
         },
         ZFERR, false, 'E'},
        {"cancels during the data",
         [](ReceiverPeer& p, const SentUnit& u, int& n) {
             if (!data_subpacket(p, u) || n++ != 2) return false;
             p.write_all(Bytes(10, 0x18));
             p.gone = true;
             return true;
         },
         ZS_FAILED, false, 'E'},
        {"aborts during the data",
         [](ReceiverPeer& p, const SentUnit& u, int& n) {
             if (!data_subpacket(p, u) || n++ != 2) return false;
             p.hex(ZABORT, {0, 0, 0, 0});
             p.gone = true;
             return true;
         },
         ZABORT, false, 'E'},
        {"goes silent after the offer",
         [](ReceiverPeer& p, const SentUnit& u, int&) {
             if (u.kind != SentUnit::SUBPACKET || p.data_of != ZFILE) return false;
             p.gone = true;
             return true;
         },
         ZS_FAILED, false, 'E'},
        {"goes silent in a ZCRCW wait",
         [](ReceiverPeer& p, const SentUnit& u, int&) {
             if (!data_subpacket(p, u) || u.end != ZCRCW) return false;
             p.gone = true;
             return true;
         },
         ZS_FAILED, false, 'E', 2048},
        {"stops in the middle of a header",
         [](ReceiverPeer& p, const SentUnit& u, int& n) {
             if (!data_subpacket(p, u) || n++ != 4) return false;
             p.write_all(bytes_of("**\x18"
                                  "B0900"));
             p.gone = true;
             return true;
         },
         ZS_FAILED, false, 'E'},
        {"babbles after every subpacket",
         [](ReceiverPeer& p, const SentUnit& u, int&) {
             if (data_subpacket(p, u)) p.write_all(bytes_of("hello"));
             return false;
         },
         ZS_DONE, true, 'z'},
        {"says every answer twice",
         [](ReceiverPeer& p, const SentUnit& u, int&) {
             p.last_answer.clear();
             p.plain(u);
             if (!p.last_answer.empty()) p.write_all(p.last_answer);
             return true;
         },
         ZS_DONE, true, 'z', 2048},
        {"garbles its first acknowledgement",
         [](ReceiverPeer& p, const SentUnit& u, int& n) {
             if (!data_subpacket(p, u) || u.end != ZCRCW || p.discarding || n++ != 0) return false;
             p.file.insert(p.file.end(), u.data.begin(), u.data.end());
             p.expected += static_cast<int32_t>(u.data.size());
             p.last_answer = reference_hex_header(false, ZACK, le32(p.expected), true);
             p.write_all(garbled(p.last_answer));
             return true;
         },
         ZS_DONE, true, 'z', 2048},
        {"sends 3000 bytes of noise before its ZRPOS",
         [](ReceiverPeer& p, const SentUnit& u, int&) {
             if (u.kind != SentUnit::SUBPACKET || p.data_of != ZFILE) return false;
             p.write_all(pattern(3000, 7));
             p.plain(u);
             return true;
         },
         ZS_DONE, true, 'z'},
    };
    for (const Case& c : cases) {
        SetUp();
        rp.on_unit = except(c.odd);
        Bytes content = pattern(20000, 3);
        // The receiver's buffer rides in bytes 0..1 of its ZRINIT.
        if (c.buffer) {
            rp.on_unit = [odd = c.odd, buffer = c.buffer,
                          state = std::make_shared<int>(0)](ReceiverPeer& p, const SentUnit& u) {
                if (header(u, ZRQINIT)) {
                    p.hex(ZRINIT, {static_cast<uint8_t>(buffer), static_cast<uint8_t>(buffer >> 8),
                                   0, p.caps});
                    return;
                }
                if (!odd(p, u, *state)) p.plain(u);
            };
        }
        int r = send("f.bin", content);
        settle();
        EXPECT_EQ(r, c.result) << c.what;
        if (c.intact) {
            EXPECT_TRUE(rp.file == content) << c.what << ": " << rp.file.size() << " bytes";
        }
        EXPECT_EQ(log_letter(), c.letter) << c.what << ": " << log_text();
        if (c.letter == 'z') {
            EXPECT_EQ(tx_open, 0) << c.what;
        }
        TearDown();
    }
    SetUp();
}

} // namespace
