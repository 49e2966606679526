// The ZMODEM receiver against a scripted sender on the virtual clock: whole sessions, a hostile
// or broken sender's faults in the data phase, the start-up exchange, the file decisions and
// resume.  Frames are built from the published rules with the bitwise reference CRCs, and what
// the receiver sent is read back from the wire.
#include "zmodem/receiver_script.h"

namespace {

class Receiver : public ZmodemLine {
  protected:
    void SetUp() override {
        ZmodemLine::SetUp();
        zreceiver_reset();
        variable_forms = false;
        sender_rules = EscapeRules{};
        rx_timeout = zparam_t;
    }

    // A table's next row: the line quiet and empty, the peer's script and the receiver fresh.
    void next_case() {
        settle();
        rx_purge();
        peer.restart();
        zreceiver_reset();
    }

    std::vector<SentHeader> sent() const { return sent_headers(peer.in); }
    std::vector<SentHeader> sent_of(int type) const {
        std::vector<SentHeader> out;
        for (const SentHeader& h : sent())
            if (h.type == type) out.push_back(h);
        return out;
    }

    // The end of a session after a file: the receiver's next ZRINIT, ZFIN, its ZFIN, "OO".
    void finish_script() {
        peer.wait_for(0x8A).send(hex(ZFIN, 0)).wait_for(0x8A).send(bytes_of("OO"));
    }

    // zr_start and zr_file for one offer; the script must end the session.
    int16_t one_file(const char* name = nullptr) {
        int16_t r = zr_start();
        EXPECT_EQ(r, ZR_FILE_OFFERED);
        if (r != ZR_FILE_OFFERED) return r;
        return zr_file(name);
    }
    int16_t session_end() { return zr_start(); }

    std::string log_letter_of(const std::string& name) const {
        std::string text = log_text();
        size_t at = text.find("/" + name + " ");
        if (at == std::string::npos) at = text.find(" " + name + " ");
        if (at == std::string::npos) return "";
        size_t line = text.rfind('\n', at);
        return text.substr(line == std::string::npos ? 0 : line + 1, 1);
    }
};

// ---------------------------------------------------------------------------------------------
// Whole sessions

TEST_F(Receiver, SessionOfTwoFilesWithTimesAndTheEndExchange) {
    Bytes a = pattern(5000, 3);
    Bytes b = pattern(1, 4);
    const uint32_t mtime = 1262304000; // 2010-01-01 00:00:00 UTC
    peer.wait_for(0x8A)
        .send(zfile("a.bin", info_of(a.size(), mtime)))
        .wait_for(0x8A)
        .send(cat({zdata(0, a, 1024, ZCRCE), hex(ZEOF, 5000)}))
        .wait_for(0x8A)
        .send(zfile("b.bin", info_of(1)))
        .wait_for(0x8A)
        .send(cat({zdata(0, b, 1024, ZCRCW)}))
        .wait_for(0x8A)
        .send(hex(ZEOF, 1));
    finish_script();

    EXPECT_EQ(one_file(), ZR_FILE_DONE);
    EXPECT_EQ(one_file(), ZR_FILE_DONE);
    EXPECT_EQ(session_end(), ZR_SESSION_DONE);
    EXPECT_EQ(read_file(path_of("a.bin")), a);
    EXPECT_EQ(read_file(path_of("b.bin")), b);
    EXPECT_EQ(log_letter_of("a.bin"), "Z");
    EXPECT_EQ(log_letter_of("b.bin"), "Z");
    struct stat st;
    ASSERT_EQ(stat(path_of("a.bin").c_str(), &st), 0);
    EXPECT_NEAR(static_cast<double>(st.st_mtime), mtime, 2.0);

    // The ZCRCW subpacket was acknowledged with the position and an XON; the end was answered.
    auto acks = sent_of(ZACK);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].position(), 1u);
    EXPECT_EQ(sent_of(ZFIN).size(), 1u);
    EXPECT_EQ(sent_of(ZRPOS).size(), 2u);
    EXPECT_EQ(sent_of(ZRPOS)[0].position(), 0u);

    // The status screen followed: the encoding on the protocol tag, the last subpacket.
    EXPECT_NE(row(18).find("CRC-32"), std::string::npos) << row(18);
    EXPECT_EQ(transfer_status.subpacket_length, 1);
    EXPECT_EQ(transfer_status.state, STATE_FINISH);
}

// Byte 6 of ZRPOS asks for an encoding (it travels only in the variable form, which a ZFILE with
// ZF3 bit 0 asks for): Hyperlane only when an XON came through intact before the ZFILE and
// someone asked for it, COMPRESSED with -Z, nothing otherwise.
TEST_F(Receiver, EncodingRequestInZrpos) {
    struct Case {
        const char* name;
        bool xon;
        uint8_t zf3;
        int16_t request_hyperlane, no_hyperlane, transport;
        uint8_t wanted;
    } cases[] = {
        {"plain", true, 0, 0, 0, 0, 0},
        {"-Z: COMPRESSED", false, 0, 0, 0, 3, 4},
        {"sender asks for Hyperlane", true, 0x04, 0, 0, 0, 1},
        {"-m asks for Hyperlane", true, 0, 1, 0, 0, 1},
        {"-M refuses it", true, 0x04, 0, 1, 0, 0},
        {"no XON seen: the path may eat flow bytes", false, 0x04, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        request_hyperlane = c.request_hyperlane;
        no_hyperlane = c.no_hyperlane;
        transport_option = c.transport;
        variable_forms = true;
        Bytes offer = zfile(std::string("h") + std::to_string(&c - cases) + ".bin", info_of(10),
                            flags(1, 0, 0, c.zf3 | 0x01));
        if (c.xon) offer.insert(offer.begin(), uint8_t{0x11});
        peer.wait_for(0x8A).send(offer).wait_for(0x8A).send(hex(ZSKIP, 0));
        EXPECT_EQ(one_file(), ZR_SKIPPED);
        auto rpos = sent_of(ZRPOS);
        ASSERT_EQ(rpos.size(), 1u);
        ASSERT_EQ(rpos[0].data.size(), 7u);
        EXPECT_EQ(rpos[0].data[6], c.wanted);
        close_receive_file(CLOSE_FAILED);
    }
}

// Every subpacket end and every encoding this receiver offers, and 8 KiB subpackets.
TEST_F(Receiver, EncodingsAndSubpacketEnds) {
    struct Case {
        char format;
        int encoding;
        size_t piece;
        uint8_t letter;
        size_t size;
    } cases[] = {{'A', 0, 1024, ZCRCE, 20000},
                 {'C', 1, 8192, ZCRCQ, 20000},
                 {'D', 2, 700, ZCRCW, 20000},
                 {'C', 1, 1, ZCRCG, 300}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        std::mt19937 rng(static_cast<unsigned>(n));
        Bytes data = tricky_data(rng, c.size);
        std::string name = "e" + std::to_string(n++) + ".bin";
        Bytes frame = reference_binary_header(c.format, ZDATA, le32(0), {});
        for (size_t i = 0; i < data.size(); i += c.piece) {
            size_t k = std::min(c.piece, data.size() - i);
            uint8_t letter = i + c.piece >= data.size() ? uint8_t{ZCRCE} : c.letter;
            Bytes s = reference_subpacket(c.encoding, slice(data, i, k), letter, {});
            frame.insert(frame.end(), s.begin(), s.end());
            if ((letter == ZCRCW || letter == ZCRCE) && i + c.piece < data.size()) {
                // ZCRCW and ZCRCE end the frame: the data go on in a new one.
                Bytes next = reference_binary_header(c.format, ZDATA,
                                                     le32(static_cast<uint32_t>(i + k)), {});
                frame.insert(frame.end(), next.begin(), next.end());
            }
        }
        next_case();
        peer.wait_for(0x8A)
            .send(zfile(name, info_of(data.size())))
            .wait_for(0x8A)
            .send(cat({frame, hex(ZEOF, static_cast<uint32_t>(data.size()))}));
        EXPECT_EQ(one_file(), ZR_FILE_DONE);
        EXPECT_EQ(read_file(path_of(name)), data);
    }
}

// ---------------------------------------------------------------------------------------------
// A broken or hostile sender in the data phase.  Each case plays the first ZDATA frame as the
// fault has it, then (when the receiver asks again) the rest; the file is identical and logged
// Z, or the transfer fails and nothing is logged as received.

struct DataFault {
    const char* name;
    // The frames after the ZFILE, given the file's data; the script waits for the ZRPOS first.
    std::function<void(ScriptPeer&, const Bytes&)> play;
    int16_t result;
    uint32_t rpos_at; // a ZRPOS the receiver must have sent (0: only the first)
};

TEST_F(Receiver, DataPhaseFaults) {
    const Bytes d = pattern(4096, 9);
    auto rest = [&](ScriptPeer& p, uint32_t from) {
        p.wait_for(0x8A).send(cat({zdata(from, slice(d, from, d.size() - from)), hex(ZEOF, 4096)}));
    };
    Bytes bad_crc = zdata(0, slice(d, 0, 2048));
    bad_crc[bad_crc.size() - 3] ^= 0x01; // the check of the second subpacket
    Bytes truncated = zdata(0, slice(d, 0, 2048));
    truncated.resize(truncated.size() - 700);
    Bytes huge = bin32_at(ZDATA, 0);
    Bytes oversized = sub32(pattern(9000, 5), ZCRCG);
    huge.insert(huge.end(), oversized.begin(), oversized.end());

    const DataFault faults[] = {
        {"bad CRC in the second subpacket: asked again from 1024",
         [&](ScriptPeer& p, const Bytes&) {
             p.send(bad_crc);
             rest(p, 1024);
         },
         ZR_FILE_DONE, 1024},
        {"subpacket cut short, then silence: the time-out asks again",
         [&](ScriptPeer& p, const Bytes&) {
             p.send(truncated);
             rest(p, 1024);
         },
         ZR_FILE_DONE, 1024},
        {"a subpacket over 8 KiB is refused",
         [&](ScriptPeer& p, const Bytes&) {
             p.send(huge);
             rest(p, 0);
         },
         ZR_FILE_DONE, 0},
        {"repeated data: the sender goes back to 0 after 2048",
         [&](ScriptPeer& p, const Bytes&) {
             p.send(cat({zdata(0, slice(d, 0, 2048)), zdata(0, d), hex(ZEOF, 4096)}));
         },
         ZR_FILE_DONE, 0},
        {"data ahead of the position (a gap) is not taken",
         [&](ScriptPeer& p, const Bytes&) {
             p.send(cat({zdata(0, slice(d, 0, 1024)), zdata(2048, slice(d, 2048, 1024))}));
             rest(p, 1024);
         },
         ZR_FILE_DONE, 1024},
        {"ZEOF at the wrong position is ignored",
         [&](ScriptPeer& p, const Bytes&) {
             p.send(cat({zdata(0, d), hex(ZEOF, 3000), hex(ZEOF, 4096)}));
         },
         ZR_FILE_DONE, 0},
        {"ZEOF before the announced length: never received",
         [&](ScriptPeer& p, const Bytes&) {
             p.send(cat({zdata(0, slice(d, 0, 2048)), hex(ZEOF, 2048)}));
         },
         ZR_FILE_REFUSED, 0},
        {"the sender cancels in mid-subpacket",
         [&](ScriptPeer& p, const Bytes&) {
             Bytes cut = zdata(0, slice(d, 0, 2048));
             cut.resize(cut.size() / 2);
             p.send(cat({cut, Bytes(8, 0x18), Bytes(8, 0x08)}));
         },
         ZR_FAILED, 0},
        {"the sender goes silent for good", [&](ScriptPeer& p, const Bytes&) { (void)p; },
         ZR_FAILED, 0},
        {"the sender babbles without a header",
         [&](ScriptPeer& p, const Bytes&) {
             for (int i = 0; i < 40; ++i)
                 p.send(pattern(4000, static_cast<uint32_t>(i))).idle(5);
         },
         ZR_FAILED, 0},
        {"ZRPOS from the sender", [&](ScriptPeer& p, const Bytes&) { p.send(hex(ZRPOS, 0)); },
         ZR_FAILED, 0},
        {"ZSKIP from the sender", [&](ScriptPeer& p, const Bytes&) { p.send(hex(ZSKIP, 0)); },
         ZR_SKIPPED, 0},
        {"ZCRC headers for ever hold nobody",
         [&](ScriptPeer& p, const Bytes&) {
             for (int i = 0; i < 80; ++i)
                 p.send(hex(ZCRC, 0));
         },
         ZR_FAILED, 0},
    };
    int n = 0;
    for (const DataFault& f : faults) {
        SCOPED_TRACE(f.name);
        std::string name = "f" + std::to_string(n++) + ".bin";
        next_case();
        zparam_W = 1400;
        const int32_t started = elapsed_hundredths();
        peer.wait_for(0x8A).send(zfile(name, info_of(d.size()))).wait_for(0x8A);
        f.play(peer, d);
        int16_t r = one_file();
        EXPECT_EQ(r, f.result);
        // Bounded by the receiver's own limits: ten time-outs of 10 s, or thirty attempts.
        EXPECT_LT(elapsed_hundredths() - started, 200 * 100);
        if (f.result == ZR_FILE_DONE) {
            EXPECT_EQ(read_file(path_of(name)), d);
            EXPECT_EQ(log_letter_of(name), "Z");
        } else {
            EXPECT_NE(log_letter_of(name), "Z");
            close_receive_file(CLOSE_FAILED);
            EXPECT_NE(log_letter_of(name), "Z");
        }
        if (f.rpos_at != 0) {
            bool asked = false;
            for (const SentHeader& h : sent_of(ZRPOS))
                asked = asked || h.position() == f.rpos_at;
            EXPECT_TRUE(asked) << "no ZRPOS at " << f.rpos_at;
        }
    }
}

// Noise on the line: every subpacket of a file is sent, some with one byte changed, and the
// sender answers each ZRPOS by going back.  The file arrives intact, or (never here) fails.
TEST_F(Receiver, NoisyLineDeliversAnIdenticalFile) {
    const Bytes d = pattern(16384, 21);
    std::mt19937 rng(5);
    Bytes frames;
    // First pass: every second subpacket hit; the receiver's ZRPOS are answered below.
    for (uint32_t at = 0; at < d.size(); at += 1024) {
        Bytes f = zdata(at, slice(d, at, 1024), 1024, ZCRCE);
        if ((at / 1024) % 2 == 1)
            f[10 + rng() % (f.size() - 12)] ^= static_cast<uint8_t>(1 + rng() % 255);
        frames.insert(frames.end(), f.begin(), f.end());
    }
    peer.wait_for(0x8A).send(zfile("noisy.bin", info_of(d.size()))).wait_for(0x8A).send(frames);
    // Then whatever it asks for again, clean, from each damaged place.
    for (uint32_t at = 1024; at < d.size(); at += 2048)
        peer.idle(50).send(zdata(at, slice(d, at, d.size() - at), 1024, ZCRCE));
    peer.idle(50).send(hex(ZEOF, static_cast<uint32_t>(d.size())));
    EXPECT_EQ(one_file(), ZR_FILE_DONE);
    EXPECT_EQ(read_file(path_of("noisy.bin")), d);
    EXPECT_EQ(log_letter_of("noisy.bin"), "Z");
}

// The sender's attention string (ZSINIT) goes out before the ZRPOS that follows a damaged
// subpacket, so a sender busy streaming stops to read it.
TEST_F(Receiver, AttentionStringBeforeTheNewPosition) {
    const Bytes d = pattern(3000, 12);
    Bytes damaged = zdata(0, slice(d, 0, 2048));
    damaged[damaged.size() - 3] ^= 0x01;
    Bytes attention = bytes_of("ATN");
    attention.push_back(0);
    peer.wait_for(0x8A)
        .send(cat({hex_flags(ZSINIT, flags(0)), reference_subpacket(0, attention, ZCRCW, {})}))
        .wait_for(0x8A)
        .send(zfile("n.bin", info_of(d.size())))
        .wait_for(0x8A)
        .send(damaged)
        .wait_for(0x8A)
        .send(cat({zdata(1024, slice(d, 1024, 1976)), hex(ZEOF, 3000)}));
    EXPECT_EQ(one_file(), ZR_FILE_DONE);
    EXPECT_EQ(read_file(path_of("n.bin")), d);
    std::string wire(peer.in.begin(), peer.in.end());
    size_t at = wire.find("ATN");
    ASSERT_NE(at, std::string::npos);
    Bytes after(peer.in.begin() + static_cast<long>(at), peer.in.end());
    auto headers = sent_headers(after);
    ASSERT_FALSE(headers.empty());
    EXPECT_EQ(headers[0].type, ZRPOS);
    EXPECT_EQ(headers[0].position(), 1024u);
}

// Without resume, ten time-outs waiting for data end the file; with resume, thirty.
TEST_F(Receiver, TimeOutLimitsWithAndWithoutResume) {
    peer.wait_for(0x8A).send(zfile("t.bin", info_of(5000))).wait_for(0x8A);
    EXPECT_EQ(one_file(), ZR_FAILED);
    EXPECT_EQ(sent_of(ZRPOS).size(), 10u); // the first and one after each of nine time-outs

    settle();
    rx_purge();
    peer.restart();
    close_receive_file(CLOSE_FAILED);
    write_file(path_of("r.bin"), pattern(3000, 1));
    peer.wait_for(0x8A).send(zfile("r.bin", info_of(5000), flags(3))).wait_for(0x8A);
    EXPECT_EQ(one_file(), ZR_FAILED);
    EXPECT_EQ(sent_of(ZRPOS).size(), 30u);
}

// A text file (ZCNL) cannot be repositioned: data from an earlier position brings a new ZRPOS.
TEST_F(Receiver, TextFileIsNotRepositioned) {
    Bytes text = bytes_of(std::string(3000, 'x'));
    peer.wait_for(0x8A)
        .send(zfile("t.txt", info_of(3000), flags(2)))
        .wait_for(0x8A)
        .send(cat({zdata(0, slice(text, 0, 2048)), zdata(1024, slice(text, 1024, 1976))}))
        .wait_for(0x8A)
        .wait_for(0x8A)
        .send(cat({zdata(2048, slice(text, 2048, 952)), hex(ZEOF, 3000)}));
    EXPECT_EQ(one_file(), ZR_FILE_DONE);
    auto rpos = sent_of(ZRPOS);
    ASSERT_GE(rpos.size(), 2u);
    EXPECT_EQ(rpos[1].position(), 2048u);
    EXPECT_EQ(read_file(path_of("t.txt")).size(), 3000u);
}

// ---------------------------------------------------------------------------------------------
// Start-up

TEST_F(Receiver, SessionOptionsAndRequests) {
    // ZSINIT with an attention string whose cancel string starts at 3; ZFREECNT; then a file.
    // The sender asks for every control character escaped, and escapes its own from then on.
    Bytes attention = bytes_of("AT\x01\x18\x18\x18");
    attention.push_back(0);
    Bytes zsinit = hex_flags(ZSINIT, flags(0x40, 3));
    sender_rules.all = true;
    peer.wait_for(0x8A)
        .send(cat({zsinit, reference_subpacket(0, attention, ZCRCW, sender_rules)}))
        .wait_for(0x8A)
        .send(hex(ZFREECNT, 0))
        .wait_for(0x8A)
        .send(zfile("x.bin", info_of(0)));
    EXPECT_EQ(zr_start(), ZR_FILE_OFFERED);
    EXPECT_STREQ(zmodem_state.attention, "AT\x01\x18\x18\x18");
    EXPECT_EQ(zmodem_state.cancel_offset, 3);
    EXPECT_EQ(escape_all, 1);
    auto acks = sent_of(ZACK);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].position(), 0u);
    EXPECT_EQ(acks[1].position(), static_cast<uint32_t>(disk_free_bytes()));
}

TEST_F(Receiver, StartUpFaults) {
    struct Case {
        const char* name;
        std::function<void(ScriptPeer&)> play;
        int16_t result;
        int nak; // ZNAKs the receiver must have sent
    } cases[] = {
        {"an attention string over 32 bytes is refused, and never kept",
         [](ScriptPeer& p) {
             p.send(cat({hex_flags(ZSINIT, flags(0)),
                         reference_subpacket(0, Bytes(40, 'A'), ZCRCW, {})}))
                 .wait_for(0x8A)
                 .send(zfile("a", info_of(1)));
         },
         ZR_FILE_OFFERED, 1},
        {"a ZFILE with a damaged subpacket is refused with ZNAK, then taken",
         [](ScriptPeer& p) {
             Bytes bad = zfile("a", info_of(1));
             bad[bad.size() - 3] ^= 0x20;
             p.send(bad).wait_for(0x8A).send(zfile("a", info_of(1)));
         },
         ZR_FILE_OFFERED, 1},
        {"ZRINIT from the peer: two receivers", [](ScriptPeer& p) { p.send(hex(ZRINIT, 0)); },
         ZR_FAILED, 0},
        {"ZABORT", [](ScriptPeer& p) { p.send(hex(ZABORT, 0)); }, ZR_FAILED, 0},
        {"five CANs", [](ScriptPeer& p) { p.send(Bytes(5, 0x18)); }, ZR_FAILED, 0},
        {"ZCOMMAND is not executed: eleven of them end the start",
         [](ScriptPeer& p) {
             for (int i = 0; i < 11; ++i)
                 p.send(hex(ZCOMMAND, 0)).wait_for(0x8A);
         },
         ZR_GAVE_UP, 0},
        {"silence", [](ScriptPeer&) {}, ZR_GAVE_UP, 0},
        {"ZRQINIT for ever",
         [](ScriptPeer& p) {
             for (int i = 0; i < 60; ++i)
                 p.send(hex(ZRQINIT, 0)).wait_for(0x8A);
         },
         ZR_GAVE_UP, 0},
        {"ZFIN ends the session",
         [](ScriptPeer& p) { p.send(hex(ZFIN, 0)).wait_for(0x8A).send(bytes_of("OO")); },
         ZR_SESSION_DONE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        set_attention(nullptr, 0, -1);
        peer.wait_for(0x8A);
        c.play(peer);
        const int32_t started = elapsed_hundredths();
        EXPECT_EQ(zr_start(), c.result);
        EXPECT_LT(elapsed_hundredths() - started, 150 * 100);
        EXPECT_EQ(static_cast<int>(sent_of(ZNAK).size()), c.nak);
        EXPECT_EQ(zmodem_state.attention[0], 0);
    }
}

// How the receiver learns that the path keeps only seven bits, and what it asks for then:
// ESC8 in the ZRINIT, and escape_8bit (kept for the rest of the run) where the sender is of
// this system's kind or the failures go on.  A ZFILE of a published sender (no ZF3 bit 1)
// is taken as it comes.
TEST_F(Receiver, SevenBitPathIsAskedFor) {
    // Bit 7 set on ZPAD (0xAA), as a path with mark parity gives it.
    auto marked = [](Bytes b) {
        b[0] = 0xAA;
        return b;
    };
    auto damaged = [&](Bytes b) {
        b = marked(b);
        b[b.size() - 1] ^= 0x01;
        return b;
    };
    struct Case {
        const char* name;
        std::function<void(ScriptPeer&)> play;
        int16_t escape;         // escape_8bit afterwards
        std::vector<bool> esc8; // ESC8 in each ZRINIT sent
        bool said;              // "Requesting 7-BIT transfer." on the error line
    } cases[] = {
        {"a ZFILE of our kind with ZPAD as 0xAA",
         [&](ScriptPeer& p) {
             p.wait_for(0x8A)
                 .send(marked(zfile("s.bin", info_of(1), flags(1, 0, 0, 0x02))))
                 .wait_for(0x8A)
                 .send(zfile("s.bin", info_of(1)));
         },
         1,
         {false, true},
         false},
        {"a ZRQINIT whose CR 0x8A came as CR LF",
         [](ScriptPeer& p) {
             Bytes rq = hex_flags(ZRQINIT, {0x80, 0, 0, 0});
             rq[rq.size() - 2] = 0x0A;
             variable_forms = true; // the ZRQINIT asks for variable headers from then on
             Bytes offer = zfile("s.bin", info_of(1));
             variable_forms = false;
             p.wait_for(0x8A).send(rq).wait_for(0x8A).send(offer);
         },
         0,
         {false, true},
         true},
        {"a published sender's ZFILE with ZPAD as 0xAA",
         [&](ScriptPeer& p) { p.wait_for(0x8A).send(marked(zfile("s.bin", info_of(1)))); },
         0,
         {false},
         false},
        {"three damaged headers with ZPAD as 0xAA, then a plain ZRQINIT",
         [&](ScriptPeer& p) {
             Bytes bad = damaged(bin32(ZFILE, flags(1)));
             for (int i = 0; i < 3; ++i)
                 p.wait_for(0x8A).send(bad);
             p.wait_for(0x8A).send(hex(ZRQINIT, 0)).wait_for(0x8A).send(zfile("s.bin", info_of(1)));
         },
         1,
         {false, true, true, true, true},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        zmodem_reset();
        rx_timeout = zparam_t;
        escape_8bit = 0;
        show_error("%s", "");
        c.play(peer);
        EXPECT_EQ(zr_start(), ZR_FILE_OFFERED);
        EXPECT_EQ(escape_8bit, c.escape);
        auto inits = sent_of(ZRINIT);
        ASSERT_EQ(inits.size(), c.esc8.size());
        for (size_t i = 0; i < inits.size(); ++i)
            EXPECT_EQ((inits[i].data[ZF0] & ESC8) != 0, c.esc8[i]) << "ZRINIT " << i;
        EXPECT_EQ(row(17).find("Requesting 7-BIT transfer.") != std::string::npos, c.said)
            << row(17);
    }
}

// What the ZRINIT announces follows the options: the buffer length (z pl), CRC-32 unless -o,
// ESCCTL with -e, ESC8 with -E, the escape mask with -Q and the window with -W.  A sender of
// this system's kind (ZRQINIT 0x80) reads all 13 bytes.
TEST_F(Receiver, ZrinitContents) {
    struct Case {
        const char* name;
        void (*set)();
        uint8_t zf0, zf1;
        std::vector<std::pair<int, uint8_t>> bytes; // further bytes that must hold a value
    } cases[] = {
        {"defaults", [] {}, 0x2F, 0x07, {{0, 0}, {1, 0}}},
        {"-o: no CRC-32", [] { streaming_mode = STREAM_SURGE; }, 0x0F, 0x07, {}},
        {"-e: escape all", [] { escape_all = 1; }, 0x6F, 0x07, {}},
        {"-E: 7-bit path", [] { escape_8bit = 1; }, 0xAF, 0x07, {}},
        {"z pl4096", [] { zparam_l = 4096; }, 0x2F, 0x07, {{0, 0x00}, {1, 0x10}}},
        {"-W8192", [] { rx_window = 256 + 32; }, 0x2F, 0x0F, {{8, 32}}},
        {"-Q with SOH and 0x1F",
         [] { escape_set[0] = 0x02, escape_set[3] = 0x80; },
         0x2F,
         0x17,
         {{9, 0x02}, {12, 0x80}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        zmodem_reset();
        rx_timeout = zparam_t;
        streaming_mode = STREAM_NORMAL;
        escape_8bit = 0;
        zparam_l = 0;
        rx_window = 0;
        memset(escape_set, 0, sizeof escape_set);
        c.set();
        variable_forms = true;
        peer.wait_for(0x8A)
            .send(hex_flags(ZRQINIT, {0x80, 0, 0, 0}))
            .wait_for(0x8A)
            .send(hex(ZFIN, 0));
        peer.wait_for(0x8A).send(bytes_of("OO"));
        variable_forms = false;
        EXPECT_EQ(zr_start(), ZR_SESSION_DONE);
        auto inits = sent_of(ZRINIT);
        ASSERT_EQ(inits.size(), 2u);
        const Bytes& d = inits[1].data;
        ASSERT_EQ(d.size(), 13u);
        EXPECT_EQ(d[ZF0], c.zf0);
        EXPECT_EQ(d[ZF1], c.zf1);
        for (auto [at, value] : c.bytes)
            EXPECT_EQ(d[static_cast<size_t>(at)], value) << "byte " << at;
    }
}

// A ZRQINIT with byte 0 = 0x80 (a sender of this system's kind) asks for variable headers: the
// next ZRINIT is a 13-byte "b" header, and ZFILE's ZF3 bit 0 makes the ZRPOS one of 7 bytes.
TEST_F(Receiver, VariableHeadersFromTheSender) {
    Bytes zrqinit = hex_flags(ZRQINIT, {0x80, 0, 0, 0});
    variable_forms = true;
    peer.wait_for(0x8A)
        .send(zrqinit)
        .wait_for(0x8A)
        .send(zfile("v.bin", info_of(0), flags(1, 0, 0, 0x01)))
        .wait_for(0x8A)
        .send(cat({zdata(0, {}), hex(ZEOF, 0)}));
    rx_window = 256 + 16;
    EXPECT_EQ(one_file(), ZR_FILE_DONE);
    EXPECT_EQ(variable_headers, 2);
    auto inits = sent_of(ZRINIT);
    ASSERT_EQ(inits.size(), 2u);
    EXPECT_EQ(inits[0].data.size(), 4u);
    ASSERT_EQ(inits[1].data.size(), 13u);
    EXPECT_EQ(inits[1].data[ZF1] & (RX_VARHDR | RX_TRIMHDR | RX_PACK7 | RX_WINDOW),
              RX_VARHDR | RX_TRIMHDR | RX_PACK7 | RX_WINDOW);
    EXPECT_EQ(inits[1].data[8], 16);
    auto rpos = sent_of(ZRPOS);
    ASSERT_EQ(rpos.size(), 1u);
    EXPECT_EQ(rpos[0].data.size(), 7u);
}

// ---------------------------------------------------------------------------------------------
// File decisions

TEST_F(Receiver, FileDecisions) {
    const uint32_t t0 = 1262304000;
    struct Case {
        const char* name;
        bool local;       // a local file of 100 bytes, time t0, exists
        uint8_t zf0, zf1; // offered options
        uint32_t offered_time;
        int16_t result;
        bool replaced; // the local file now holds the offered data
        void (*setup)();
    } cases[] = {
        {"new file", false, 1, 0, t0, ZR_FILE_DONE, true, nullptr},
        {"existing, no management: refused", true, 1, 0, t0, ZR_FILE_REFUSED, false, nullptr},
        {"ZMCLOB replaces", true, 1, 4, t0, ZR_FILE_DONE, true, nullptr},
        {"ZMPROT protects", true, 1, 7, t0 + 100, ZR_SKIPPED, false, nullptr},
        {"ZMNEW, 1 s newer: skipped", true, 1, 5, t0 + 1, ZR_SKIPPED, false, nullptr},
        {"ZMNEW, 2 s newer: taken", true, 1, 5, t0 + 2, ZR_FILE_DONE, true, nullptr},
        {"ZMNEWL, longer: taken", true, 1, 1, t0 - 100, ZR_FILE_DONE, true, nullptr},
        {"ZMDIFF, other length: taken", true, 1, 6, t0, ZR_FILE_DONE, true, nullptr},
        {"ZMSKNOLOC, absent: skipped", false, 1, 0x80, t0, ZR_SKIPPED, false, nullptr},
        {"option -Y, absent: skipped", false, 1, 0, t0, ZR_SKIPPED, false,
         [] { skip_if_absent = 1; }},
        {"option -y replaces", true, 1, 0, t0, ZR_FILE_DONE, true, [] { file_management = 4; }},
        {"MAXBYTES below the length: refused", false, 1, 0, t0, ZR_FILE_REFUSED, false,
         [] { byte_limit = 1000; }},
    };
    const Bytes offered = pattern(3000, 77);
    const Bytes old = pattern(100, 78);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = "d" + std::to_string(n++) + ".bin";
        next_case();
        skip_if_absent = 0;
        file_management = 0;
        byte_limit = 0;
        conversion_option = 0;
        if (c.setup) c.setup();
        if (c.local) {
            write_file(path_of(name), old);
            struct timespec times[2] = {{t0, 0}, {t0, 0}};
            utimensat(AT_FDCWD, path_of(name).c_str(), times, 0);
        }
        peer.wait_for(0x8A).send(
            zfile(name, info_of(offered.size(), c.offered_time), flags(c.zf0, c.zf1)));
        if (c.result == ZR_FILE_DONE)
            peer.wait_for(0x8A).send(cat({zdata(0, offered), hex(ZEOF, 3000)}));
        EXPECT_EQ(one_file(), c.result);
        Bytes now = read_file(path_of(name));
        if (c.replaced)
            EXPECT_EQ(now, offered);
        else
            EXPECT_EQ(now, c.local ? old : Bytes{});
        // A refusal is told to the sender by the next ZRINIT's type; no file, so no log line.
        if (c.result == ZR_FILE_REFUSED) {
            EXPECT_EQ(log_letter_of(name), "");
            EXPECT_EQ(next_init_type, ZFERR);
        }
        if (c.result == ZR_SKIPPED) {
            EXPECT_EQ(next_init_type, ZSKIP);
        }
    }
}

// Names that break the path rules are refused; a sender that offers the refused file again
// (lrzsz does) is told ZSKIP the second time, within the start-up.  Neither is logged or
// counted as a failure.
TEST_F(Receiver, RefusedNameAndTheRepeatedOffer) {
    peer.wait_for(0x8A)
        .send(zfile("up.bin/..", info_of(10)))
        .wait_for(0x8A)
        .send(zfile("up.bin/..", info_of(10)))
        .wait_for(0x8A)
        .send(hex(ZFIN, 0))
        .wait_for(0x8A)
        .send(bytes_of("OO"));
    EXPECT_EQ(one_file(), ZR_FILE_REFUSED);
    EXPECT_EQ(session_end(), ZR_SESSION_DONE);
    auto inits = sent();
    ASSERT_EQ(inits.size(), 4u);
    EXPECT_EQ(inits[1].type, ZFERR);
    EXPECT_EQ(inits[2].type, ZSKIP);
    EXPECT_EQ(inits[3].type, ZFIN);
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(error_count, 0);
    EXPECT_EQ(access((dir + "/up.bin").c_str(), F_OK), -1);
}

// ---------------------------------------------------------------------------------------------
// Resume

TEST_F(Receiver, PlainResume) {
    const Bytes full = pattern(6000, 31);
    struct Case {
        size_t local;
        uint32_t restart;   // expected first ZRPOS
        bool spoil_overlap; // the local copy differs inside the compared bytes
        size_t first_piece; // length of the first subpacket the sender sends from there
        bool rewound;       // "Common section mismatch": the file starts again from 0
    } cases[] = {
        {1500, 1024, false, 1024, false}, // r = 476: overlap 445
        {1100, 512, false, 1024, false},  // r = 76: back another 512, overlap 173
        {900, 0, false, 1024, false},     // 1024 or less: from the start
        {1500, 1024, true, 1024, true},
        {1500, 1024, false, 100, true}, // a first subpacket shorter than the overlap
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        std::string name = "r" + std::to_string(n++) + ".bin";
        next_case();
        Bytes local = slice(full, 0, c.local);
        if (c.spoil_overlap) local[c.restart + 100] ^= 0xFF;
        write_file(path_of(name), local);
        peer.wait_for(0x8A)
            .send(zfile(name, info_of(full.size()), flags(3)))
            .wait_for(0x8A)
            .send(cat(
                {zdata(c.restart, slice(full, c.restart, full.size() - c.restart), c.first_piece),
                 hex(ZEOF, 6000)}));
        if (c.rewound) peer.wait_for(0x8A).send(cat({zdata(0, full), hex(ZEOF, 6000)}));
        EXPECT_EQ(one_file(), ZR_FILE_DONE);
        EXPECT_EQ(read_file(path_of(name)), full);
        auto rpos = sent_of(ZRPOS);
        ASSERT_FALSE(rpos.empty());
        EXPECT_EQ(rpos[0].position(), c.restart);
        EXPECT_EQ(rpos.back().position(), c.rewound ? 0u : c.restart);
    }
}

TEST_F(Receiver, NoResumeForShortOrLongerOffers) {
    struct Case {
        size_t local, offered;
    } cases[] = {{1500, 2048}, {5000, 4000}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        std::string name = "n" + std::to_string(n++) + ".bin";
        next_case();
        Bytes full = pattern(c.offered, 41);
        write_file(path_of(name), pattern(c.local, 42));
        peer.wait_for(0x8A)
            .send(zfile(name, info_of(full.size()), flags(3)))
            .wait_for(0x8A)
            .send(cat({zdata(0, full), hex(ZEOF, static_cast<uint32_t>(full.size()))}));
        EXPECT_EQ(one_file(), ZR_FILE_DONE);
        EXPECT_EQ(read_file(path_of(name)), full);
        EXPECT_EQ(sent_of(ZRPOS)[0].position(), 0u);
    }
}

// ZMCRC resume (with variable headers): the first 8 KiB, then the whole common part, are
// compared with the sender's ZCRC replies; one reply that does not match is a rewind.
TEST_F(Receiver, FileCompareResume) {
    const Bytes full = pattern(40000, 51);
    const size_t local_length = 20000; // compared: 19456 (rounded to 1 KiB)
    auto crc_of = [&](size_t n) { return reference_crc32(full.data(), n); };
    for (bool match : {true, false}) {
        SCOPED_TRACE(match);
        next_case();
        variable_headers = 1;
        variable_forms = true;
        write_file(path_of("c.bin"), slice(full, 0, local_length));
        peer.wait_for(0x8A).send(zfile("c.bin", info_of(full.size()), flags(3, 2))).wait_for(0x8A);
        uint32_t from = 0;
        if (match) {
            peer.send(bin32_at(ZCRC, crc_of(8192)))
                .wait_for(0x8A)
                .send(bin32_at(ZCRC, crc_of(19456)));
            from = 19456;
        } else {
            peer.send(bin32_at(ZCRC, crc_of(8192) ^ 1));
        }
        peer.wait_for(0x8A).send(
            cat({zdata(from, slice(full, from, full.size() - from)), hex(ZEOF, 40000)}));
        EXPECT_EQ(one_file(), ZR_FILE_DONE);
        EXPECT_EQ(read_file(path_of("c.bin")), full);
        auto crcs = sent_of(ZCRC);
        ASSERT_EQ(crcs.size(), match ? 2u : 1u);
        EXPECT_EQ(crcs[0].position(), 8192u);
        if (match) {
            EXPECT_EQ(crcs[1].position(), 19456u);
        }
        EXPECT_EQ(sent_of(ZRPOS).back().position(), from);
    }
}

// A sender that trickles a byte now and then, each inside the per-byte limit, or floods bytes
// the readers pass over: before the ZFILE, inside a data subpacket and between the headers of
// the data phase.  Noise never starts a wait again, so the receiver gives up within its attempt
// limits of whole header searches (10 s each plus twice the garbage allowance at the line's
// speed, about 19 s at 115,200 bps) and subpackets; the trickle itself would go on for 15
// minutes.
TEST_F(Receiver, TricklingOrFloodingSenderIsGivenUpInBoundedTime) {
    const Bytes d = pattern(3000, 71);
    auto trickle = [](ScriptPeer& p, uint8_t byte) {
        for (int i = 0; i < 300; ++i)
            p.send(byte).idle(300); // one byte every 3 s
    };
    auto flood = [](ScriptPeer& p, uint8_t byte) {
        for (int i = 0; i < 3000; ++i)
            p.send(Bytes(1000, byte)).idle(30);
    };
    Bytes open_subpacket = bin32_at(ZDATA, 0);
    open_subpacket.insert(open_subpacket.end(), d.begin(), d.begin() + 100);
    struct Case {
        const char* name;
        std::function<void(ScriptPeer&)> play;
        bool offered;  // the ZFILE arrives before the fault
        int32_t limit; // seconds the receiver may take in all
    } cases[] = {
        {"garbage trickles before the ZFILE", [&](ScriptPeer& p) { trickle(p, 'x'); }, false,
         11 * 19 + 5},
        {"data bytes trickle inside a subpacket",
         [&](ScriptPeer& p) {
             p.wait_for(0x8A).send(open_subpacket);
             trickle(p, 'y');
         },
         true, 10 * 19 + 5},
        {"garbage trickles between data-phase headers",
         [&](ScriptPeer& p) {
             p.wait_for(0x8A).send(zdata(0, slice(d, 0, 1024)));
             trickle(p, 'z');
         },
         true, 10 * 19 + 5},
        {"XON floods a subpacket",
         [&](ScriptPeer& p) {
             p.wait_for(0x8A).send(open_subpacket);
             flood(p, 0x11);
         },
         true, 10 * 19 + 5},
        {"SYN floods the header search", [&](ScriptPeer& p) { flood(p, 0x16); }, false,
         11 * 19 + 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "slow" + std::to_string(&c - cases) + ".bin";
        next_case();
        if (c.offered) peer.wait_for(0x8A).send(zfile(name, info_of(d.size())));
        c.play(peer);
        const int32_t started = elapsed_hundredths();
        int16_t r = zr_start();
        if (c.offered) {
            ASSERT_EQ(r, ZR_FILE_OFFERED);
            r = zr_file(nullptr);
        }
        EXPECT_EQ(r, c.offered ? ZR_FAILED : ZR_GAVE_UP);
        EXPECT_LT(elapsed_hundredths() - started, c.limit * 100);
        EXPECT_NE(log_letter_of(name), "Z");
        close_receive_file(CLOSE_FAILED);
    }
}

// ---------------------------------------------------------------------------------------------
// The byte limit and the endings

TEST_F(Receiver, ByteLimitStopsAFileOfUnknownLength) {
    byte_limit = 3000;
    const Bytes d = pattern(8192, 61);
    peer.wait_for(0x8A)
        .send(zfile("u.bin", "")) // no length announced
        .wait_for(0x8A)
        .send(cat({zdata(0, d), hex(ZEOF, 8192)}));
    EXPECT_EQ(one_file(), ZR_FAILED);
    EXPECT_LE(rx_file_bytes, 3000);
    close_receive_file(CLOSE_FAILED);
    EXPECT_EQ(log_letter_of("u.bin"), "E");
}

TEST_F(Receiver, AbortSendsZabortUntilTheSenderAnswers) {
    set_attention(reinterpret_cast<const uint8_t*>("ATT"), 3, -1);
    abort_flag = 1;
    peer.wait_for(0x8A)
        .send(hex(ZABORT, 0))
        .wait_for(0x8A)
        .send(hex(ZFIN, 0))
        .wait_for(0x8A)
        .send(bytes_of("OO"));
    zr_abort();
    EXPECT_EQ(abort_flag, 0);
    EXPECT_EQ(sent_of(ZABORT).size(), 2u);
    EXPECT_EQ(sent_of(ZFIN).size(), 1u);
    std::string wire(peer.in.begin(), peer.in.end());
    EXPECT_EQ(wire.rfind("ATT", 0), 0u) << "the attention string goes first";

    // A silent sender gets three tries and no more.
    settle();
    rx_purge();
    peer.restart();
    const int32_t started = elapsed_hundredths();
    zr_abort();
    EXPECT_EQ(sent_of(ZABORT).size(), 3u);
    EXPECT_LT(elapsed_hundredths() - started, 40 * 100);
}

} // namespace
