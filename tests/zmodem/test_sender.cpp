// The ZMODEM sender against a receiver played on the virtual clock: clean files of every
// length, the start-up answers, receivers that lose data, skip, refuse, cancel, babble or go
// silent, windows and acknowledgement spacing, the receiver's buffer, subpacket growth and
// halving, and the options that change the endings (-s, -u).
#include <sys/stat.h>

#include <cstdlib>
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
        ymodem_batch = BATCH_ZMODEM_SEND;
        use_zmodem = ZMODEM_ON;
        block_length = 128;
    }

    // Starts the session if needed and sends one file; returns zs_send_file's result, or
    // START_FAILED when the receiver never answered.
    static constexpr int START_FAILED = -100;
    int send(const std::string& name, const Bytes& content) {
        std::string path = path_of(name);
        write_file(path, content);
        if (open_send_file(path.c_str()) != FILE_OK) return START_FAILED - 1;
        if (!session_active && wait_receiver_start(&zmodem_start) != START_DONE)
            return START_FAILED;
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
        {"asks for 1000 again after each of three ZEOFs",
         [](ReceiverPeer& p, const SentUnit& u, int& n) {
             if (!header(u, ZEOF) || n++ >= 3) return false;
             p.rpos(1000);
             return true;
         },
         ZS_DONE, true, 'z'},
        {"answers the user's ZSKIP with ZRPOS for ever",
         [](ReceiverPeer& p, const SentUnit& u, int&) {
             if (u.kind == SentUnit::SUBPACKET && u.of == ZFILE) skip_file = 1; // Alt-F
             if (!header(u, ZSKIP)) return false;
             p.hex_pos(ZRPOS, 0);
             return true;
         },
         ZS_FAILED, false, 'E'},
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

// A ZRINIT with the receiver's buffer in bytes 0..1 and, when given, a window in byte 8.
void long_rinit(ReceiverPeer& p, uint16_t buffer, uint8_t window_units) {
    Bytes d = {static_cast<uint8_t>(buffer), static_cast<uint8_t>(buffer >> 8),
               static_cast<uint8_t>(p.f1 | (window_units ? RX_WINDOW : 0)), p.caps};
    if (window_units) {
        d.resize(13, 0);
        d[8] = window_units;
    }
    p.write_all(reference_hex_header(d.size() > 4, ZRINIT, d, true));
}

// The frame ends follow the window, the receiver's buffer and -s: ZCRCQ on every subpacket
// of a small window, every ack_spacing bytes of a large one, none without full duplex; ZCRCW
// when the receiver's buffer is full and just before the end with -s.  The sender never runs
// more than a window (plus the subpacket under way) ahead of the acknowledgements, even from
// a receiver whose acknowledgements lag a subpacket behind.
TEST_F(Sender, FrameEndsFollowWindowBufferAndNearEnd) {
    struct Case {
        const char* what;
        int16_t w;       // option -w
        uint8_t caps;    // ZRINIT ZF0
        uint16_t buffer; // ZRINIT bytes 0..1
        uint8_t units;   // ZRINIT window byte (RX_WINDOW), 0 = none
        int16_t forgive; // option -s
        size_t size;
        const char* ends; // expected frame ends; nullptr: checked by `pattern_ok`
        int32_t window;   // window the sender must keep
    };
    const uint8_t duplex = CANFDX | CANOVIO | CANFC32;
    const Case cases[] = {
        {"-w 2048: every subpacket asks", 2048, duplex, 0, 0, 0, 5000, "QQQQQQQQQE", 2048},
        {"-w 16384: every 4096 bytes", 16384, duplex, 0, 0, 0, 12000, "QGGGQGGGQGGE", 16384},
        {"no full duplex: no window", 4096, CANOVIO | CANFC32, 0, 0, 0, 5000, "GGGGE", 0},
        {"window from the ZRINIT", 0, duplex, 0, 8, 0, 5000, "QQQQQQQQQE", 2048},
        {"buffer 2048", 0, duplex, 2048, 0, 0, 6000, "GWGWGE", 0},
        {"-s: a wait before the last 1024", 0, duplex, 0, 0, 1, 10000, "GGGGGGGGWE", 0},
        {"no -s: streamed to the end", 0, duplex, 0, 0, 0, 10000, "GGGGGGGGGE", 0},
    };
    for (const Case& c : cases) {
        SetUp();
        tx_window = c.w;
        forgive_errors = c.forgive;
        rp.caps = c.caps;
        rp.on_unit = [c](ReceiverPeer& p, const SentUnit& u) {
            if (header(u, ZRQINIT)) {
                long_rinit(p, c.buffer, c.units);
                return;
            }
            // Acknowledge ZCRCQ one subpacket late.
            if (data_subpacket(p, u) && u.good && !p.discarding && u.end == ZCRCQ) {
                int32_t before = p.expected;
                p.file.insert(p.file.end(), u.data.begin(), u.data.end());
                p.expected += static_cast<int32_t>(u.data.size());
                p.max_ahead = std::max(p.max_ahead, p.expected - p.acked);
                p.ack(before);
                return;
            }
            p.plain(u);
        };
        Bytes content = pattern(c.size, 11);
        ASSERT_EQ(send("f.bin", content), ZS_DONE) << c.what;
        EXPECT_TRUE(rp.file == content) << c.what;
        EXPECT_EQ(rp.frame_ends(), c.ends) << c.what;
        EXPECT_EQ(zsend_state.policy.window, c.window) << c.what;
        if (c.window) {
            EXPECT_LE(rp.max_ahead, c.window + zsend_state.policy.length) << c.what;
        }
        TearDown();
    }
    SetUp();
}

// With -s the file that was read to within 1024 bytes of its end is logged Q when the
// receiver never confirms the end; without -s it is a failure.  With -u a file the receiver
// confirmed is deleted, a skipped one is kept.
TEST_F(Sender, EndingsNearEndAndDeleteAfterSending) {
    struct Case {
        const char* what;
        int16_t forgive, remove;
        bool skip, silent_at_eof;
        int result;
        char letter;
        bool file_kept;
    };
    const Case cases[] = {
        {"-s, no answer to ZEOF", 1, 0, false, true, ZS_FAILED, 'Q', true},
        {"no -s, no answer to ZEOF", 0, 0, false, true, ZS_FAILED, 'E', true},
        {"-u, confirmed", 0, 1, false, false, ZS_DONE, 'z', false},
        {"-u, skipped", 0, 1, true, false, ZSKIP, 's', true},
    };
    for (const Case& c : cases) {
        SetUp();
        forgive_errors = c.forgive;
        delete_after_send = c.remove;
        rp.on_unit = [c](ReceiverPeer& p, const SentUnit& u) {
            if (c.skip && u.kind == SentUnit::SUBPACKET && p.data_of == ZFILE) {
                p.hex(ZSKIP, {0, 0, 0, 0});
                return;
            }
            if (c.silent_at_eof && header(u, ZEOF)) {
                p.gone = true;
                return;
            }
            p.plain(u);
        };
        int r = send("f.bin", pattern(5000, 5));
        settle();
        EXPECT_EQ(r, c.result) << c.what;
        EXPECT_EQ(log_letter(), c.letter) << c.what << ": " << log_text();
        struct stat st;
        EXPECT_EQ(stat(path_of("f.bin").c_str(), &st) == 0, c.file_kept) << c.what;
        TearDown();
    }
    SetUp();
}

// Clean stretches double a short subpacket up to 1024 (and drop the window above 512 without
// -w); a receiver that keeps asking for the same place halves it, down to 32, and the file
// still arrives intact.
TEST_F(Sender, SubpacketsGrowWhenCleanAndHalveAtRepeatedErrors) {
    link_speed = 2400;
    Bytes content = pattern(30000, 9);
    ASSERT_EQ(send("grow.bin", content), ZS_DONE);
    EXPECT_TRUE(rp.file == content);
    std::vector<size_t> v = subpacket_lengths();
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v.front(), 512u);
    EXPECT_NE(std::find(v.begin(), v.end(), 1024u), v.end());
    EXPECT_EQ(zsend_state.policy.window, 0);
    EXPECT_EQ(rp.frame_ends().find('Q'), std::string::npos);
    TearDown();

    SetUp();
    // Every subpacket that reaches past byte 6000 is refused, seven times over.  (The sender
    // streams on until it reads the refusal, so the later ones arrive after stretches.)
    rp.on_unit = except([](ReceiverPeer& p, const SentUnit& u, int& n) {
        if (!data_subpacket(p, u) || p.discarding || !u.good || n >= 7) return false;
        if (p.expected + static_cast<int32_t>(u.data.size()) <= 6000) return false;
        ++n;
        p.rpos(p.expected);
        return true;
    });
    ASSERT_EQ(send("halve.bin", content), ZS_DONE);
    EXPECT_TRUE(rp.file == content);
    v = subpacket_lengths();
    for (size_t length : {512u, 256u})
        EXPECT_NE(std::find(v.begin(), v.end(), length), v.end()) << length;
    EXPECT_GE(*std::min_element(v.begin(), v.end() - 1), 32u);
    EXPECT_EQ(rp.zrpos_sent, 7);
    // The first subpacket after each restart waits for its answer.
    std::string ends = rp.frame_ends();
    EXPECT_GE(std::count(ends.begin(), ends.end(), 'W'), 7) << ends;
    EXPECT_NE(log_text().find(" 7 errors"), std::string::npos) << log_text();
}

// What a path that keeps seven bits makes of bytes.
Bytes stripped(Bytes b) {
    for (uint8_t& c : b)
        c &= 0x7F;
    return b;
}

// The start of a session: what the receiver answers to "rz\r" and ZRQINIT, and what the
// sender takes from its ZRINIT.
TEST_F(Sender, StartUpAnswersAndCapabilities) {
    struct Case {
        const char* what;
        // Answers to the sender's ZRQINIT number 1, 2, ...; the last one repeats.
        std::vector<Bytes> answers;
        int16_t w, e; // option -w, escape-all (-e)
        int start;    // wait_receiver_start's result
        std::function<void(const ReceiverPeer&)> check;
    };
    auto hexh = [](int type, Bytes d) {
        return reference_hex_header(d.size() != 4, type, d, true);
    };
    const uint8_t duplex = CANFDX | CANOVIO | CANFC32;
    Bytes window_rinit = {0, 0, RX_VARHDR | RX_WINDOW, duplex, 0, 0, 0, 0, 16, 0, 0, 0, 0};
    Bytes mask_rinit = {0, 0, RX_VARHDR | RX_ESCMASK, duplex, 0, 0, 0, 0, 0, 0x02, 0, 0, 0x80};
    const Case cases[] = {
        {"a plain receiver",
         {hexh(ZRINIT, {0, 0, 0, duplex})},
         0,
         0,
         START_DONE,
         [](const ReceiverPeer& p) {
             EXPECT_EQ(send_encoding, 1);
             EXPECT_EQ(p.count(ZRQINIT), 1u);
         }},
        {"a CRC-16 receiver",
         {hexh(ZRINIT, {0, 0, 0, CANFDX})},
         0,
         0,
         START_DONE,
         [](const ReceiverPeer&) { EXPECT_EQ(send_encoding, 0); }},
        {"a challenge first",
         {hexh(ZCHALLENGE, le32(0x12345678)) + hexh(ZRINIT, {0, 0, 0, duplex})},
         0,
         0,
         START_DONE,
         [](const ReceiverPeer& p) {
             bool echoed = false;
             for (const SentUnit& u : p.units)
                 echoed |= u.type == ZACK && u.position() == 0x12345678;
             EXPECT_TRUE(echoed);
         }},
        {"a command first",
         {hexh(ZCOMMAND, {0, 0, 0, 0}), hexh(ZRINIT, {0, 0, 0, duplex})},
         0,
         0,
         START_DONE,
         [](const ReceiverPeer& p) { EXPECT_EQ(p.count(ZRQINIT), 2u); }},
        {"a short ZRINIT that announces a window, then the long one",
         {hexh(ZRINIT, {0, 0, RX_WINDOW, duplex}), hexh(ZRINIT, window_rinit)},
         4096,
         0,
         START_DONE,
         [](const ReceiverPeer& p) {
             EXPECT_EQ(p.count(ZRQINIT), 2u);
             EXPECT_EQ(zsend_state.policy.window, 4096); // byte 8 x 256, over -w
             EXPECT_EQ(variable_headers, 1);
         }},
        {"only short ZRINITs that announce a window",
         {hexh(ZRINIT, {0, 0, RX_WINDOW, duplex})},
         0,
         0,
         START_DONE,
         [](const ReceiverPeer& p) {
             EXPECT_EQ(p.count(ZRQINIT), 4u); // the fourth is taken as it is
             EXPECT_EQ(zsend_state.policy.window, 0);
         }},
        {"an escape mask",
         {hexh(ZRINIT, mask_rinit)},
         0,
         0,
         START_DONE,
         [](const ReceiverPeer&) {
             EXPECT_TRUE(escape_table[1]);
             EXPECT_TRUE(escape_table[31]);
             EXPECT_FALSE(escape_table[2]);
         }},
        {"no full duplex cancels -w",
         {hexh(ZRINIT, {0, 0, 0, CANOVIO | CANFC32})},
         4096,
         0,
         START_DONE,
         [](const ReceiverPeer&) { EXPECT_EQ(zsend_state.policy.window, 0); }},
        {"-e to a receiver that does not escape: ZSINIT",
         {hexh(ZRINIT, {0, 0, 0, duplex})},
         0,
         1,
         START_DONE,
         [](const ReceiverPeer& p) {
             ASSERT_EQ(p.count(ZSINIT), 1u);
             for (const SentUnit& u : p.units)
                 if (u.type == ZSINIT) {
                     EXPECT_EQ(u.data[ZF0], 0x40);
                 }
         }},
        {"a receiver that escapes all gets no ZSINIT",
         {hexh(ZRINIT, {0, 0, 0, duplex | ESCCTL})},
         0,
         0,
         START_DONE,
         [](const ReceiverPeer& p) {
             EXPECT_EQ(p.count(ZSINIT), 0u);
             EXPECT_EQ(escape_all, 1);
         }},
        {"a header of an unknown type",
         {hexh(30, {0, 0, 0, 0}), hexh(ZRINIT, {0, 0, 0, duplex})},
         0,
         0,
         START_DONE,
         [](const ReceiverPeer& p) {
             bool nak = false;
             for (const SentUnit& u : p.units)
                 nak |= u.type == ZNAK && u.data[3] == 1;
             EXPECT_TRUE(nak);
         }},
        // A receiver of this system's kind ends its hex ZRINIT with CR and 0x8A: a plain LF
        // says the path keeps seven bits, and the 7-bit encoding is chosen without -E.  A
        // published receiver (no RX_TRIMHDR) could not read it and keeps CRC-32.
        {"a ZRINIT of our kind that lost bit 7 of its LF: COMPRESSED-7",
         {stripped(hexh(ZRINIT, {0, 0, RX_VARHDR | RX_TRIMHDR | RX_PACK7, duplex}))},
         0,
         0,
         START_DONE,
         [](const ReceiverPeer&) { EXPECT_EQ(send_encoding, 4); }},
        {"the same ZRINIT intact: CRC-32",
         {hexh(ZRINIT, {0, 0, RX_VARHDR | RX_TRIMHDR | RX_PACK7, duplex})},
         0,
         0,
         START_DONE,
         [](const ReceiverPeer&) { EXPECT_EQ(send_encoding, 1); }},
        {"a published receiver's ZRINIT that lost bit 7: CRC-32",
         {stripped(hexh(ZRINIT, {0, 0, 0, duplex}))},
         0,
         0,
         START_DONE,
         [](const ReceiverPeer&) { EXPECT_EQ(send_encoding, 1); }},
        {"ZABORT", {hexh(ZABORT, {0, 0, 0, 0})}, 0, 0, START_GAVE_UP, nullptr},
        {"cancels", {Bytes(10, 0x18)}, 0, 0, START_GAVE_UP, nullptr},
        {"silent",
         {},
         0,
         0,
         START_GAVE_UP,
         [](const ReceiverPeer& p) {
             std::string text(p.in.begin(), p.in.end());
             size_t n = 0;
             for (size_t i = 0; (i = text.find("rz\r", i)) != std::string::npos; ++i)
                 ++n;
             EXPECT_EQ(n, 10u);
         }},
        {"babbles", {pattern(200, 4)}, 0, 0, START_GAVE_UP, nullptr},
    };
    for (const Case& c : cases) {
        SetUp();
        tx_window = c.w;
        escape_all = c.e;
        auto answers = c.answers;
        auto asked = std::make_shared<size_t>(0);
        rp.on_unit = [answers, asked](ReceiverPeer& p, const SentUnit& u) {
            if (header(u, ZRQINIT)) {
                if (!answers.empty()) p.write_all(answers[std::min(*asked, answers.size() - 1)]);
                ++*asked;
                return;
            }
            p.plain(u);
        };
        write_file(path_of("s.bin"), pattern(10));
        ASSERT_EQ(open_send_file(path_of("s.bin").c_str()), FILE_OK);
        EXPECT_EQ(wait_receiver_start(&zmodem_start), c.start) << c.what;
        settle();
        if (c.check) {
            SCOPED_TRACE(c.what);
            c.check(rp);
        }
        TearDown();
    }
    SetUp();
}

// Bytes on the reverse channel while data flow: noise makes the next subpacket wait for an
// answer; CR LF (a receiver that echoes or talks) ends the frame at once when parameter P
// allows it, and is only noise with P = 0.
TEST_F(Sender, ReverseChannelNoiseAndEcho) {
    struct Case {
        const char* what;
        int16_t P;
        const char* noise;
        const char* ends_prefix;
    };
    const Case cases[] = {
        {"five noise bytes", 2, "abcde", "GW"},
        {"three noise bytes", 2, "abc", "GG"},
        {"flow bytes are not noise", 2, "\x11\x13\x91\x93\x11", "GG"},
        {"CR LF with P = 0 is noise", 0, "ab\r\n", "GW"},
        {"CR LF with P = 2 ends the frame", 2, "\r\n", "E"},
        {"CR LF with P = 1 ends the frame", 1, "\r\n", "GE"},
    };
    for (const Case& c : cases) {
        SetUp();
        zparam_P = c.P;
        std::string noise = c.noise;
        rp.on_unit = [noise](ReceiverPeer& p, const SentUnit& u) {
            p.plain(u);
            if (u.kind == SentUnit::SUBPACKET && u.of == ZFILE) p.write_all(bytes_of(noise));
            // The empty subpacket that ends the frame early asks for a new start.
            if (data_subpacket(p, u) && u.end == ZCRCE && u.data.empty() && !p.discarding)
                p.rpos(p.expected);
        };
        Bytes content = pattern(8000, 21);
        EXPECT_EQ(send("n.bin", content), ZS_DONE) << c.what;
        EXPECT_TRUE(rp.file == content) << c.what;
        EXPECT_EQ(rp.frame_ends().rfind(c.ends_prefix, 0), 0u) << c.what << ": " << rp.frame_ends();
        TearDown();
    }
    SetUp();
}

// A receiver that lost the offer answers it with ZRINIT and then repeats ZRINIT every 9 s while
// it waits (a little less than the sender's quiet-line wait of 10 s, as a receiver whose timer
// started first; six repeats, where a real one gives up after ten attempts).  The sender offers
// again after the first repeat, not once the repeats stop.  A ZRINIT with ESC8 (the receiver
// found the path 7-bit only after the sender took its first ZRINIT) brings the offer in
// COMPRESSED-7 at once.
TEST_F(Sender, ARepeatedOrSevenBitZrinitDuringTheOfferBringsTheOfferAgainAtOnce) {
    struct Case {
        const char* what;
        bool esc8;
        char format;      // header form of the offer looked for
        int32_t within;   // hundredths after the first ZRINIT
        int16_t encoding; // send_encoding afterwards
    } cases[] = {
        {"lost offer, plain ZRINITs", false, 'c', 1100, 1},
        {"ESC8 in the ZRINIT", true, '1', 100, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        struct Repeater {
            ReceiverPeer* rp;
            int32_t asked_at = -1;   // when the first ZRINIT answered the offer
            int32_t offered_at = -1; // when the offer looked for arrived
            int repeats = 0;
            int32_t last = 0;
            static void hook(void* context) {
                Repeater& r = *static_cast<Repeater*>(context);
                r.rp->pump();
                const int32_t now = elapsed_hundredths();
                if (r.asked_at >= 0 && r.offered_at < 0 && r.repeats < 6 && now - r.last >= 900) {
                    r.rp->rinit();
                    r.last = now;
                    ++r.repeats;
                }
            }
        } repeater{&rp};
        platform_set_yield_hook(Repeater::hook, &repeater);
        rp.f1 = RX_VARHDR | RX_TRIMHDR | RX_PACK7;
        int offers = 0;
        rp.on_unit = [&](ReceiverPeer& p, const SentUnit& u) {
            const bool offer = u.kind == SentUnit::HEADER && (u.format == '1' || header(u, ZFILE));
            if (offer && ++offers == 1) {
                repeater.asked_at = repeater.last = elapsed_hundredths();
                p.in_data = false; // its subpacket is not read: the receiver lost it
                if (c.esc8)
                    p.write_all(reference_hex_header(
                        true, ZRINIT, {0, 0, p.f1, static_cast<uint8_t>(p.caps | ESC8)}, true));
                p.rinit();
                return;
            }
            if (offer && u.format == c.format) {
                repeater.offered_at = elapsed_hundredths();
                p.in_data = false;
                p.hex(ZSKIP, {0, 0, 0, 0});
                p.gone = true;
                return;
            }
            p.plain(u);
        };
        EXPECT_EQ(send("f.bin", pattern(3000, 7)), ZSKIP);
        EXPECT_EQ(send_encoding, c.encoding);
        ASSERT_GE(repeater.asked_at, 0);
        ASSERT_GE(repeater.offered_at, 0) << "no second offer in form " << c.format;
        EXPECT_LT(repeater.offered_at - repeater.asked_at, c.within)
            << repeater.repeats << " repeats";
        TearDown();
    }
    SetUp();
}

// A receiver that answers the ZEOF with nothing but a byte of noise every 3 s: the sender's
// wait for its answer ends within one whole header search (the 60 s limit of parameter T plus
// twice the garbage allowance at the line's speed), and the file is logged as failed, although
// the trickle would go on for 15 minutes.
TEST_F(Sender, TricklingReceiverAfterTheEndOfFileIsGivenUpInBoundedTime) {
    struct Trickler {
        ReceiverPeer* rp;
        int32_t eof_at = -1; // when the ZEOF arrived
        int32_t last = 0;
        static void hook(void* context) {
            Trickler& t = *static_cast<Trickler*>(context);
            t.rp->pump();
            const int32_t now = elapsed_hundredths();
            if (t.eof_at >= 0 && now - t.eof_at < 90000 && now - t.last >= 300) {
                t.rp->write_all(bytes_of("x"));
                t.last = now;
            }
        }
    } trickler{&rp};
    platform_set_yield_hook(Trickler::hook, &trickler);
    rp.on_unit = [&](ReceiverPeer& p, const SentUnit& u) {
        if (header(u, ZEOF)) {
            if (trickler.eof_at < 0) trickler.eof_at = trickler.last = elapsed_hundredths();
            return;
        }
        p.plain(u);
    };
    const Bytes content = pattern(3000, 9);
    EXPECT_EQ(send("t.bin", content), ZS_FAILED);
    ASSERT_GE(trickler.eof_at, 0);
    EXPECT_LT(elapsed_hundredths() - trickler.eof_at, (60 + 9 + 2) * 100);
    EXPECT_TRUE(rp.file == content);
    close_send_file(CLOSE_FAILED); // as the send driver does with a file left open
    EXPECT_EQ(log_letter(), 'E') << log_text();
}

} // namespace

namespace {

// The log line's byte count (the number after the letter).
long logged_bytes(const std::string& log) {
    return log.size() < 2 ? -1 : std::strtol(log.c_str() + 1, nullptr, 10);
}

// Data bytes that went out in ZDATA subpackets.
size_t data_bytes_sent(const ReceiverPeer& p) {
    size_t n = 0;
    for (const SentUnit& u : p.units)
        if (u.kind == SentUnit::SUBPACKET && u.of == ZDATA) n += u.data.size();
    return n;
}

// Headers the sender sent from unit `from` on.
std::vector<int> headers_from(const ReceiverPeer& p, size_t from) {
    std::vector<int> v;
    for (size_t i = from; i < p.units.size(); ++i)
        if (p.units[i].kind == SentUnit::HEADER) v.push_back(p.units[i].type);
    return v;
}

// A receiver that believes everything: it takes the data of every ZDATA wherever it starts and
// answers every ZEOF with ZRINIT, so only the sender can keep a position the file does not
// have out of the log.  It asks for `position` (as the wire carries it, unsigned) in answer to
// the offer, or instead of taking data subpacket number `at` (from 1).
struct Believer {
    uint32_t position;
    int at;                // 0: the offer is answered with `position`
    int32_t asked_at = -1; // hundredths when the position was asked for
    size_t units_then = 0; // units the sender had sent by then
    int subpackets = 0;

    void operator()(ReceiverPeer& p, const SentUnit& u) {
        if (header(u, ZDATA)) {
            p.expected = u.position();
            p.discarding = false;
            return;
        }
        if (header(u, ZEOF)) {
            p.rinit();
            return;
        }
        const bool offer = u.kind == SentUnit::SUBPACKET && p.data_of == ZFILE && u.good;
        const bool data = data_subpacket(p, u) && u.good;
        if ((offer && at == 0) || (data && ++subpackets == at && asked_at < 0)) {
            if (offer) p.offer = u.data;
            p.hex(ZRPOS, le32(position));
            p.discarding = true;
            asked_at = elapsed_hundredths();
            units_then = p.units.size();
            return;
        }
        if (data && !p.discarding) {
            p.take(u);
            return;
        }
        p.plain(u);
    }
};

} // namespace

// A position is four unsigned bytes on the wire.  One the file does not have (beyond its end,
// or beyond what a signed 32-bit position holds) is refused at once: the file fails, logged E
// with no more than the bytes that went out, and the sender sends no ZDATA or ZEOF for it.  A
// request for exactly the end is a file the receiver already has.
TEST_F(Sender, APositionBeyondTheFileFailsItAndIsNeverLogged) {
    struct Case {
        const char* what;
        uint32_t position;
        int at;
    };
    const Case cases[] = {
        {"25000 for the offer", 25000, 0},
        {"one beyond the end for the offer", 20001, 0},
        {"0xFFFFFFFF for the offer", 0xFFFFFFFFu, 0},
        {"0x80000000 for the offer", 0x80000000u, 0},
        {"0x7FFFFFF0 in the data", 0x7FFFFFF0u, 2},
        {"0xFFFFFFFF in the data", 0xFFFFFFFFu, 2},
        {"0x80000000 in the data", 0x80000000u, 2},
        {"25000 in the data", 25000, 3},
    };
    const Bytes content = pattern(20000, 13);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        auto believer = std::make_shared<Believer>(Believer{c.position, c.at});
        rp.on_unit = [believer](ReceiverPeer& p, const SentUnit& u) { (*believer)(p, u); };
        EXPECT_EQ(send("f.bin", content), ZS_FAILED);
        const int32_t took = elapsed_hundredths() - believer->asked_at;
        settle();
        ASSERT_GE(believer->asked_at, 0);
        EXPECT_EQ(log_letter(), 'E') << log_text();
        EXPECT_EQ(logged_bytes(log_text()), static_cast<long>(data_bytes_sent(rp))) << log_text();
        EXPECT_LE(data_bytes_sent(rp), content.size());
        // No stretch starts after the request, and nothing goes out at the refused position (a
        // ZEOF already under way when the request came is the end of the data sent before it).
        for (int type : headers_from(rp, believer->units_then))
            EXPECT_NE(type, ZDATA);
        for (const SentUnit& u : rp.units) {
            if (u.kind == SentUnit::HEADER && (u.type == ZDATA || u.type == ZEOF)) {
                EXPECT_NE(static_cast<uint32_t>(u.position()), c.position) << u.type;
            }
        }
        EXPECT_LT(took, 300) << "hundredths from the request to the failure";
        EXPECT_EQ(tx_open, 0);
        TearDown();
    }

    SetUp();
    auto believer = std::make_shared<Believer>(Believer{20000, 0});
    rp.on_unit = [believer](ReceiverPeer& p, const SentUnit& u) { (*believer)(p, u); };
    EXPECT_EQ(send("f.bin", content), ZS_DONE);
    settle();
    EXPECT_EQ(log_letter(), 'z') << log_text();
    EXPECT_EQ(logged_bytes(log_text()), 20000) << log_text();
    EXPECT_EQ(data_bytes_sent(rp), 0u);
    std::vector<int> after = headers_from(rp, believer->units_then);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], ZDATA);
    EXPECT_EQ(after[1], ZEOF);
}

// A receiver that keeps asking for places it has had already never lets the file end: after a
// bounded run of such requests without a step past the furthest position it confirmed, the file
// fails (E, no more bytes than went out) in bounded time on the virtual clock.  Requests that
// come with progress (a receiver that loses data now and then) never count against it.
TEST_F(Sender, RepositionsWithoutProgressEndTheFile) {
    struct Case {
        const char* what;
        std::function<void(ReceiverPeer&, const SentUnit&)> policy;
    };
    // Answers every new stretch with the next position of `cycle`, taking no data.
    auto bouncing = [](std::vector<int32_t> cycle) {
        auto k = std::make_shared<size_t>(0);
        return [cycle, k](ReceiverPeer& p, const SentUnit& u) {
            if (header(u, ZDATA)) {
                p.rpos(cycle[(*k)++ % cycle.size()]);
                return;
            }
            if (data_subpacket(p, u)) return;
            p.plain(u);
        };
    };
    const Case cases[] = {
        {"ping-pong between 0 and 1024", bouncing({1024, 0})},
        {"0 again and again", bouncing({0})},
        {"takes 4096 bytes, then 4096 again and again",
         [](ReceiverPeer& p, const SentUnit& u) {
             if (data_subpacket(p, u) && !p.discarding && u.good &&
                 p.expected + static_cast<int32_t>(u.data.size()) > 4096) {
                 p.rpos(p.expected);
                 return;
             }
             p.plain(u);
         }},
        {"answers every ZEOF with 1000",
         [](ReceiverPeer& p, const SentUnit& u) {
             if (header(u, ZEOF)) {
                 p.rpos(1000);
                 return;
             }
             p.plain(u);
         }},
    };
    const Bytes content = pattern(20000, 17);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Where the sender stood at the last request.
        auto last = std::make_shared<size_t>(0);
        rp.on_unit = [policy = c.policy, last](ReceiverPeer& p, const SentUnit& u) {
            const int before = p.zrpos_sent;
            if (before >= 200) { // a sender that never gives up: end the case
                p.gone = true;
                return;
            }
            policy(p, u);
            if (p.zrpos_sent != before) *last = p.units.size();
        };
        const int32_t start = elapsed_hundredths();
        EXPECT_EQ(send("f.bin", content), ZS_FAILED);
        const int32_t took = elapsed_hundredths() - start;
        settle();
        EXPECT_EQ(log_letter(), 'E') << log_text();
        EXPECT_LE(logged_bytes(log_text()), static_cast<long>(content.size())) << log_text();
        EXPECT_LE(logged_bytes(log_text()), static_cast<long>(data_bytes_sent(rp))) << log_text();
        // Fifty without progress end it (a few more may have made progress first); each costs
        // the sender's half-second purge of the line, or after a ZEOF a second's wait.
        EXPECT_LE(rp.zrpos_sent, 55);
        EXPECT_LT(took, 12000) << "hundredths, " << rp.zrpos_sent << " ZRPOS";
        // The last request is refused: no new stretch, no ZEOF after it.
        ASSERT_GT(*last, 0u);
        EXPECT_TRUE(headers_from(rp, *last).empty())
            << headers_from(rp, *last).size() << " headers after the last request";
        TearDown();
    }
    SetUp();
}

// After a ZRPOS the sender waits for a quiet line only as long as what can still be on its way:
// a header or two at the line's speed plus what the receiver took to answer the offer, never
// more than half a second.  Measured from the ZRPOS that answers a ZCRCW (the sender waits for
// it, so it reads it at once) to the next ZDATA.
TEST_F(Sender, TheQuietWaitAfterARepositionFollowsTheLine) {
    struct Case {
        int32_t speed;
        int32_t offer_answer; // hundredths the receiver lets the offer wait for its ZRPOS
        int32_t least, most;  // hundredths from the ZRPOS to the next ZDATA
    };
    const Case cases[] = {{115200, 0, 4, 15},
                          {9600, 0, 6, 17},
                          {1200, 0, 29, 40},
                          {300, 0, 50, 60},
                          {115200, 30, 34, 46}};
    for (const Case& c : cases) {
        SetUp();
        SCOPED_TRACE(testing::Message()
                     << c.speed << " bps, offer answered after " << c.offer_answer);
        link_speed = c.speed;
        struct Timing {
            ReceiverPeer* rp;
            int32_t answer_due = -1; // when the held ZRPOS to the offer goes out
            int32_t asked = -1, restarted = -1;
            int zrpos = 0;
        };
        auto t = std::make_shared<Timing>();
        t->rp = &rp;
        const int32_t hold = c.offer_answer;
        rp.on_unit = [t, hold](ReceiverPeer& p, const SentUnit& u) {
            if (hold > 0 && p.data_of == ZFILE && u.kind == SentUnit::SUBPACKET && u.good &&
                t->answer_due < 0) {
                p.offer = u.data;
                t->answer_due = elapsed_hundredths() + hold;
                return;
            }
            if (header(u, ZDATA) && t->asked >= 0 && t->restarted < 0)
                t->restarted = elapsed_hundredths();
            // The second subpacket is lost; the ZCRCW that starts again is lost once more.
            if (data_subpacket(p, u) && !p.discarding && t->zrpos < 2 &&
                (p.expected > 0 || u.end == ZCRCW)) {
                if (++t->zrpos == 2) t->asked = elapsed_hundredths();
                p.rpos(p.expected);
                return;
            }
            p.plain(u);
        };
        platform_set_yield_hook(
            [](void* context) {
                Timing& k = *static_cast<Timing*>(context);
                if (k.answer_due >= 0 && elapsed_hundredths() >= k.answer_due) {
                    k.answer_due = INT32_MAX;
                    k.rp->file.clear();
                    k.rp->expected = 0;
                    k.rp->discarding = false;
                    k.rp->hex_pos(ZRPOS, 0);
                }
                k.rp->pump();
            },
            t.get());
        const Bytes content = pattern(12000, 5);
        ASSERT_EQ(send("f.bin", content), ZS_DONE);
        settle();
        EXPECT_TRUE(rp.file == content);
        ASSERT_GE(t->asked, 0);
        ASSERT_GE(t->restarted, 0);
        EXPECT_GE(t->restarted - t->asked, c.least);
        EXPECT_LE(t->restarted - t->asked, c.most);
        TearDown();
    }
    SetUp();
}

// An answer the sender cannot read during the data.  lrzsz's rz passes over our ZNAK while it
// waits for the data it asked for (or for the next subpacket), so the sender must not wait for
// it: it goes back to the last position the receiver confirmed, asking for an answer at once.
// A receiver that answers the ZNAK (wuf rz) is answered as before, without going back.
TEST_F(Sender, AnUnreadableAnswerDuringTheDataIsNotWaitedOut) {
    struct Case {
        const char* what;
        bool lost_data;   // the ZCRCW subpacket was damaged: the garbled answer is a ZRPOS
        bool answers_nak; // the receiver sends its answer again after a ZNAK
        bool goes_back;   // the sender's next ZDATA is at the position confirmed before
    };
    const Case cases[] = {
        {"a garbled ZACK, ZNAK passed over", false, false, true},
        {"a garbled ZRPOS, ZNAK passed over", true, false, true},
        {"a garbled ZACK, ZNAK answered", false, true, false},
    };
    const Bytes content = pattern(6000, 9);
    for (const Case& c : cases) {
        SetUp();
        SCOPED_TRACE(c.what);
        struct Seen {
            size_t garbled_at = 0;  // units seen when the garbled answer went out
            int32_t confirmed = -1; // the last position the sender had confirmed then
            int32_t when = -1;
        };
        auto seen = std::make_shared<Seen>();
        const bool lost = c.lost_data, answers = c.answers_nak;
        rp.on_unit = [seen, lost, answers](ReceiverPeer& p, const SentUnit& u) {
            // The ZCRCW after the first loss is the one whose answer is garbled.
            if (data_subpacket(p, u) && !p.discarding && p.zrpos_sent == 1 && u.end == ZCRCW &&
                seen->garbled_at == 0) {
                seen->garbled_at = p.units.size();
                seen->confirmed = p.expected;
                seen->when = elapsed_hundredths();
                int type = ZRPOS;
                if (lost) {
                    p.discarding = true;
                } else {
                    type = ZACK;
                    p.file.insert(p.file.end(), u.data.begin(), u.data.end());
                    p.expected += static_cast<int32_t>(u.data.size());
                    p.acked = p.expected;
                }
                p.last_answer = reference_hex_header(false, type,
                                                     le32(static_cast<uint32_t>(p.expected)), true);
                p.write_all(garbled(p.last_answer));
                return;
            }
            if (header(u, ZNAK) && !answers) return;
            // The second subpacket is lost, so that the sender starts again with a ZCRCW.
            if (data_subpacket(p, u) && !p.discarding && p.zrpos_sent == 0 && p.expected > 0) {
                p.rpos(p.expected);
                return;
            }
            p.plain(u);
        };
        const int32_t start = elapsed_hundredths();
        ASSERT_EQ(send("f.bin", content), ZS_DONE);
        settle();
        EXPECT_TRUE(rp.file == content);
        EXPECT_EQ(log_letter(), 'z') << log_text();
        ASSERT_GT(seen->garbled_at, 0u);
        // On the wire: the ZNAK, then a ZDATA; going back starts where the receiver had
        // confirmed, with a subpacket that asks for an answer.
        std::vector<int> after = headers_from(rp, seen->garbled_at);
        ASSERT_GE(after.size(), 2u);
        EXPECT_EQ(after[0], ZNAK);
        EXPECT_EQ(after[1], ZDATA);
        for (size_t i = seen->garbled_at; i + 1 < rp.units.size(); ++i) {
            if (header(rp.units[i], ZDATA)) {
                if (c.goes_back) {
                    EXPECT_EQ(rp.units[i].position(), seen->confirmed);
                    EXPECT_EQ(rp.units[i + 1].end, ZCRCW);
                } else {
                    EXPECT_GT(rp.units[i].position(), seen->confirmed);
                }
                break;
            }
        }
        EXPECT_LT(elapsed_hundredths() - start, 200) << "hundredths for 6000 bytes";
        TearDown();
    }
    SetUp();
}

// A ZDATA header hit by noise: the receiver still looks for a header and never sees the ZCRCW
// that follows it, so it says nothing (lrzsz's rz until its own ten-second time-out).  The
// sender goes back to the last confirmed position after a second of silence instead of failing
// the file at its own time-out.  With a window, the same for the ZCRCQ it waits on.
TEST_F(Sender, ARequestTheReceiverNeverSawIsNotWaitedOut) {
    struct Case {
        const char* what;
        int32_t window; // -w
    };
    const Case cases[] = {{"ZCRCW after a restart", 0}, {"ZCRCQ of a full window", 2048}};
    const Bytes content = pattern(9000, 3);
    for (const Case& c : cases) {
        SetUp();
        SCOPED_TRACE(c.what);
        tx_window = c.window;
        auto ignored_at = std::make_shared<size_t>(0);
        auto position = std::make_shared<int32_t>(-1);
        rp.on_unit = [ignored_at, position](ReceiverPeer& p, const SentUnit& u) {
            // The restart's ZDATA header does not arrive whole.
            if (header(u, ZDATA) && p.zrpos_sent == 1 && *ignored_at == 0) {
                *ignored_at = p.units.size();
                *position = u.position();
                return;
            }
            if (data_subpacket(p, u) && !p.discarding && p.zrpos_sent == 0 && p.expected > 0) {
                p.rpos(p.expected);
                return;
            }
            p.plain(u);
        };
        const int32_t start = elapsed_hundredths();
        ASSERT_EQ(send("f.bin", content), ZS_DONE);
        const int32_t took = elapsed_hundredths() - start;
        settle();
        EXPECT_TRUE(rp.file == content);
        EXPECT_EQ(log_letter(), 'z') << log_text();
        ASSERT_GT(*ignored_at, 0u);
        // The next header is the same ZDATA again, followed by a subpacket that asks.
        size_t i = *ignored_at;
        while (i < rp.units.size() && rp.units[i].kind != SentUnit::HEADER)
            ++i;
        ASSERT_LT(i + 1, rp.units.size());
        EXPECT_TRUE(header(rp.units[i], ZDATA));
        EXPECT_EQ(rp.units[i].position(), *position);
        EXPECT_EQ(rp.units[i + 1].end, ZCRCW);
        EXPECT_LT(took, 300) << "hundredths for 9000 bytes";
        TearDown();
    }
    SetUp();
}

// At 9,600 bps a request can sit behind seconds of data the host line still holds, so an answer
// three seconds late is waited for: no second stretch from the same place goes out meanwhile.
TEST_F(Sender, ALateAnswerOnASlowLineIsWaitedFor) {
    link_speed = 9600;
    struct Late {
        ReceiverPeer* rp;
        int32_t due = -1;
        int32_t position = -1;
    };
    auto late = std::make_shared<Late>();
    late->rp = &rp;
    rp.on_unit = [late](ReceiverPeer& p, const SentUnit& u) {
        // The ZCRCW that starts again after a loss is answered 300 hundredths late.
        if (data_subpacket(p, u) && !p.discarding && p.zrpos_sent == 1 && u.end == ZCRCW &&
            late->due < 0) {
            late->position = p.expected;
            p.file.insert(p.file.end(), u.data.begin(), u.data.end());
            p.expected += static_cast<int32_t>(u.data.size());
            late->due = elapsed_hundredths() + 300;
            return;
        }
        if (data_subpacket(p, u) && !p.discarding && p.zrpos_sent == 0 && p.expected > 0) {
            p.rpos(p.expected);
            return;
        }
        p.plain(u);
    };
    platform_set_yield_hook(
        [](void* context) {
            Late& k = *static_cast<Late*>(context);
            if (k.due >= 0 && elapsed_hundredths() >= k.due) {
                k.due = INT32_MAX;
                k.rp->ack(k.rp->expected);
            }
            k.rp->pump();
        },
        late.get());
    const Bytes content = pattern(6000, 11);
    ASSERT_EQ(send("f.bin", content), ZS_DONE);
    settle();
    EXPECT_TRUE(rp.file == content);
    ASSERT_GE(late->position, 0);
    int stretches = 0;
    for (const SentUnit& u : rp.units)
        if (header(u, ZDATA) && u.position() == late->position) ++stretches;
    EXPECT_EQ(stretches, 1) << "stretches from " << late->position;
}
