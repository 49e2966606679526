// ZMODEM data subpackets: round trips of every encoding and frame end under every escape mode,
// the wire bytes of the run-length and base-88 edge cases, every failure with its report, long
// subpackets up to the transfer buffer, damaged and babbling input, and lrzsz's own subpackets.
#include <fstream>
#include <sstream>

#include "trace/trace.h"
#include "transfer/transfer.h"
#include "zmodem/subpacket_reference.h"

namespace {

const uint8_t FRAME_ENDS[] = {ZCRCE, ZCRCG, ZCRCQ, ZCRCW};

std::vector<EscapeRules> escape_modes() {
    EscapeRules plain;
    EscapeRules all;
    all.all = true;
    EscapeRules set; // as option -Q makes it, CR included (which must not reach CR)
    for (int c : {0x00, 0x01, 0x0D, 0x11, 0x13, 0x18, 0x1D})
        set.table[c] = true;
    return {plain, all, set};
}

// The first byte of a subpacket's wire that the active rules forbid, described, or "".  The
// XON after ZCRCW is the one plain flow byte a subpacket carries.
std::string wire_offence(const Bytes& w, int encoding, const EscapeRules& r, uint8_t letter) {
    size_t end = letter == ZCRCW ? w.size() - 1 : w.size();
    bool seven = encoding >= 4;
    bool hyperlane = encoding == 3;
    for (size_t i = 0; i < end; ++i) {
        uint8_t b = w[i];
        char where[64];
        snprintf(where, sizeof where, "byte %zu (0x%02x)", i, b);
        if (seven && b > 0x7F) return std::string(where) + " above 0x7F on a 7-bit path";
        if (encoding == 5 && (b < 0x21 || b > 0x79)) return std::string(where) + " not a digit";
        if ((b & 0x60) != 0) {
            if (seven && b == 0x7F && r.all) return std::string(where) + " plain DEL, escape-all";
            continue;
        }
        uint8_t low = b & 0x7F;
        if (b == 0x18) {
            if (i + 1 >= end) return std::string(where) + " ZDLE at the end";
            ++i;
            continue;
        }
        if (seven && b == 0x0E) continue; // SO
        if (!hyperlane && (low == 0x10 || low == 0x11 || low == 0x13))
            return std::string(where) + " unescaped DLE/XON/XOFF";
        if (r.all) return std::string(where) + " unescaped control with escape-all";
        if (low != 0x0D && r.table[low]) return std::string(where) + " unescaped byte of the set";
        if (low == 0x0D && i > 0 && (w[i - 1] & 0x7F) == '@')
            return std::string(where) + " CR after @";
    }
    return "";
}

class Subpackets : public ZmodemLine {
  protected:
    static constexpr size_t GUARD = 64;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(TRANSFER_BUFFER_BYTES + GUARD);

    Bytes sent_wire(int encoding, const Bytes& data, uint8_t letter) {
        sent_encoding = static_cast<int16_t>(encoding);
        return wire_of([&] { send_data(data.data(), static_cast<uint16_t>(data.size()), letter); });
    }

    // receive_data over `wire` (then a quiet line) into a buffer guarded past `max`.
    int16_t received(int encoding, const Bytes& wire, uint16_t max) {
        set_xoff_recognition(0); // as a receiver runs: Hyperlane's plain XOFF is data
        settle();
        rx_purge();
        peer.restart();
        peer.send(wire);
        received_encoding = static_cast<int16_t>(encoding);
        std::fill(buffer.begin(), buffer.end(), 0xA5);
        return receive_data(buffer.data(), max);
    }

    Bytes stored(size_t n) const { return Bytes(buffer.begin(), buffer.begin() + n); }

    bool guard_intact(size_t max) const {
        return std::all_of(buffer.begin() + max, buffer.end(), [](uint8_t b) { return b == 0xA5; });
    }

    // The attempt line report_byte_error showed last, or "".
    static std::string attempt_line() {
        for (int r = 1; r <= 25; ++r) {
            std::string s = row(r);
            size_t at = s.find("Byte ");
            if (at != std::string::npos && s.find(" attempt ") != std::string::npos)
                return s.substr(at);
        }
        return "";
    }
};

} // namespace

// Every encoding, frame end and escape mode with random buffers of 0..1024 bytes: the wire is
// exactly what the coding rules make, carries nothing the rules forbid, and reads back to the
// same bytes with rx_count and the frame end.
TEST_F(Subpackets, EveryEncodingRoundTripsByteExact) {
    std::mt19937 rng(1213);
    for (const EscapeRules& rules : escape_modes()) {
        for (int encoding = 0; encoding <= 5; ++encoding) {
            for (int round = 0; round < 12; ++round) {
                uint8_t letter = FRAME_ENDS[round % 4];
                static const size_t fixed[] = {0, 1, 2, 1024};
                size_t length = round < 4 ? fixed[round] : rng() % 1025;
                Bytes data = round % 3 == 2 ? pattern(length, static_cast<uint32_t>(round))
                                            : tricky_data(rng, length);
                SCOPED_TRACE(::testing::Message()
                             << "encoding " << encoding << " length " << length << " end " << letter
                             << " all " << rules.all << " set " << rules.table[1]);
                apply(rules);
                Bytes wire = sent_wire(encoding, data, letter);
                ASSERT_EQ(hex_text(wire),
                          hex_text(reference_subpacket(encoding, data, letter, rules)));
                EXPECT_EQ(wire_offence(wire, encoding, rules, letter), "");

                rx_count = 999;
                ASSERT_EQ(received(encoding, wire, TRANSFER_BUFFER_BYTES), frame_end_code(letter));
                EXPECT_EQ(rx_count, length);
                EXPECT_TRUE(stored(length) == data);
            }
        }
    }
}

// A sender in the wild may use subpackets up to the transfer buffer (sz -8 sends 8 KiB); every
// encoding takes them, and one byte more is garbled without a write past the limit.
TEST_F(Subpackets, ReceivesUpToTheBufferAndNeverPastTheLimit) {
    std::mt19937 rng(88);
    for (int encoding = 0; encoding <= 5; ++encoding) {
        for (size_t length : {size_t{1025}, size_t{4096} + rng() % 4096, size_t{8192}}) {
            SCOPED_TRACE(::testing::Message() << "encoding " << encoding << " length " << length);
            Bytes data = tricky_data(rng, length);
            Bytes wire = reference_subpacket(encoding, data, ZCRCG, {});
            ASSERT_EQ(received(encoding, wire, TRANSFER_BUFFER_BYTES), frame_end_code(ZCRCG));
            EXPECT_EQ(rx_count, length);
            EXPECT_TRUE(stored(length) == data);
            EXPECT_TRUE(guard_intact(TRANSFER_BUFFER_BYTES));
        }
        // The coders themselves take longer buffers than any caller passes.
        Bytes data = tricky_data(rng, 3000);
        Bytes wire = sent_wire(encoding, data, ZCRCE);
        EXPECT_EQ(hex_text(wire), hex_text(reference_subpacket(encoding, data, ZCRCE, {})));

        // One byte over the limit, for the buffer and for a ZSINIT attention string.  Runs and
        // groups that would cross the limit are refused whole.
        for (auto [length, max] : {std::pair<size_t, uint16_t>{8193, 8192}, {33, 32}, {200, 32}}) {
            SCOPED_TRACE(::testing::Message() << "encoding " << encoding << " over " << max);
            Bytes over = reference_subpacket(encoding, Bytes(length, 'x'), ZCRCW, {});
            rx_timeout = 3;
            EXPECT_EQ(received(encoding, over, max), ZERROR);
            EXPECT_EQ(attempt_line(), "Byte 0 attempt 1: Garbled data subpacket");
            EXPECT_EQ(rx_count, 0);
            EXPECT_TRUE(guard_intact(max));
        }
    }
}

// What an unescaped control character inside the data means to the 8-bit readers: flow bytes are
// skipped (data in Hyperlane), other controls are data, and with escape-all every control is
// dropped.  `noise` enters the wire after its fourth byte; each subpacket must read back as the
// data sent, so noise that is kept, or data that is dropped, shows as a bad check.
TEST_F(Subpackets, UnescapedControlsInsideTheDataReadAsTheModeSays) {
    const Bytes letters = bytes_of("abcdefghijklmnopqrstuvwxyz0123456789");
    const Bytes controls = {0x00, 0x01, 0x0D, 0x1F, 0x80, 0x8D, 0x98, 0x9F};
    struct Case {
        const char* what;
        int encoding;
        bool all;
        Bytes data_controls; // put between the letters, as the sender's rules send them
        Bytes noise;
    } cases[] = {
        {"CRC-32: controls are data", 1, false, controls, {}},
        {"CRC-32: flow bytes are skipped", 1, false, controls, {0x11, 0x13, 0x91, 0x93}},
        {"CRC-32, escape-all: controls are dropped", 1, true, controls, {0x01, 0x8D, 0x98, 0x11}},
        {"Hyperlane: flow bytes are data", 3, false, {0x11, 0x13, 0x91, 0x93, 0x01}, {}},
        {"Hyperlane, escape-all: controls are dropped", 3, true, {0x11, 0x93}, {0x01, 0x9F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes data;
        for (size_t i = 0; i < letters.size(); ++i) {
            data.push_back(letters[i]);
            if (i % 4 == 3) data.push_back(c.data_controls[(i / 4) % c.data_controls.size()]);
        }
        EscapeRules rules;
        rules.all = c.all;
        rules.hyperlane = c.encoding == 3;
        Bytes wire = reference_subpacket(c.encoding, data, ZCRCG, rules);
        wire.insert(wire.begin() + 4, c.noise.begin(), c.noise.end());
        zmodem_reset();
        escape_all = c.all;
        rx_timeout = 3;
        ASSERT_EQ(received(c.encoding, wire, 1024), frame_end_code(ZCRCG)) << attempt_line();
        EXPECT_EQ(hex_text(stored(rx_count)), hex_text(data));
    }
}

// The edge cases that fix the run-length and base-88 bytes.  `body` is the line before the frame
// end; the frame end and check follow as the rules make them (over the code bytes).
TEST_F(Subpackets, RunLengthAndGroupWireBytes) {
    auto rep = [](size_t n, uint8_t b) { return Bytes(n, b); };
    const struct {
        const char* what;
        int encoding;
        Bytes data;
        Bytes body;
    } cases[] = {
        {"empty CRC-32", 1, {}, {}},
        {"200 equal bytes, 8-bit", 2, rep(200, 'A'), {0x7E, 0xBF, 'A', 0x7E, 0x89, 'A'}},
        {"200 equal bytes, 7-bit",
         4,
         rep(200, 'A'),
         {0x7E, 0x7F, 'A', 0x7E, 0x7F, 'A', 0x7E, 0x7F, 'A', 0x7E, 0x4B, 'A'}},
        {"two spaces", 2, rep(2, ' '), {' ', ' '}},
        {"three spaces", 2, rep(3, ' '), {0x7E, 0x20}},
        {"34 spaces", 2, rep(34, ' '), {0x7E, 0x3F}},
        {"35 spaces", 2, rep(35, ' '), {0x7E, 0x63, 0x20}},
        {"a single 0x7E alone", 2, {0x7E}, {0x7E, 0x40}},
        {"a single 0x7E among others", 4, {'a', 0x7E, 'b'}, {'a', 0x7E, 0x40, 'b'}},
        {"two 0x7E", 2, {0x7E, 0x7E}, {0x7E, 0x42, 0x7E}},
        {"a plain pair", 4, {'a', 'a'}, {'a', 'a'}},
        {"a bit-7 pair, 7-bit", 4, {0xC1, 0xC1}, {0x7E, 0x42, 0x0E, 'A'}},
        {"a bit-7 pair, 8-bit", 2, {0xC1, 0xC1}, {0xC1, 0xC1}},
        {"a run of 0x91 escapes its count", 2, rep(81, 0x91), {0x7E, 0x18, 0xD1, 0x18, 0xD1}},
        {"4 bytes packed", 5, {0, 0, 0, 0}, bytes_of("\"\"\"\"\"")},
        {"5 bytes packed", 5, {0, 0, 0, 0, 1}, bytes_of("\"\"\"\"\"\"#")},
        {"8 bytes packed", 5, rep(8, 0), rep(10, '"')},
        {"0xFFFFFFFF packed", 5, rep(4, 0xFF), bytes_of("iXL`Q")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes wire = sent_wire(c.encoding, c.data, ZCRCE);
        Bytes code = c.data;
        if (c.encoding == 2 || c.encoding == 4) code = reference_run_code(c.data, c.encoding == 4);
        Bytes check = le32(reference_crc32_with(code, ZCRCE));
        Bytes expected = c.body;
        uint8_t last = 0;
        if (c.encoding == 5) {
            expected.insert(expected.end(), {'!', ZCRCE});
            reference_group(expected, check.data(), 4);
        } else if (c.encoding == 4) {
            expected.insert(expected.end(), {0x18, ZCRCE});
            for (uint8_t b : check)
                reference_escape7(expected, b, {}, last);
        } else {
            expected.insert(expected.end(), {0x18, ZCRCE});
            reference_escape8(expected, check, {}, last);
        }
        EXPECT_EQ(hex_text(wire), hex_text(expected));
        ASSERT_EQ(received(c.encoding, wire, 1024), frame_end_code(ZCRCE));
        EXPECT_TRUE(stored(rx_count) == c.data) << hex_text(stored(rx_count));
    }
    // The groups of 4 and 5 bytes as counted: 5 digits, '!', the letter, 5 check digits; 7 digits.
    EXPECT_EQ(sent_wire(5, Bytes(4, 0x55), ZCRCE).size(), 5u + 2 + 5);
    EXPECT_EQ(sent_wire(5, Bytes(5, 0x55), ZCRCE).size(), 7u + 2 + 5);
}

// Whatever goes wrong inside a subpacket: the result, the attempt line, rx_count 0.
TEST_F(Subpackets, FailuresAndTheirReports) {
    const Bytes data = bytes_of("ZMODEM data, 0x18 \x18 and ~~ runs    of spaces");
    auto wire_of_data = [&](int encoding, uint8_t letter = ZCRCW) {
        return reference_subpacket(encoding, data, letter, {});
    };
    auto flipped = [&](int encoding, size_t from_end) {
        Bytes w = wire_of_data(encoding, ZCRCE);
        w[w.size() - from_end] ^= 0x01; // a check byte (or a digit of the check group)
        return w;
    };
    auto cut = [&](int encoding, size_t keep) {
        Bytes w = wire_of_data(encoding);
        w.resize(keep);
        return w;
    };
    auto with = [](Bytes w, size_t at, const Bytes& inserted) {
        w.insert(w.begin() + static_cast<long>(at), inserted.begin(), inserted.end());
        return w;
    };
    const Bytes cancel = {0x18, 0x18, 0x18, 0x18, 0x18};

    // A frame end where a check byte belongs starts the check over after it, the CRC running on:
    // ZDLE 'i', one check byte, then ZDLE 'k' and the check of everything before it.
    Bytes restart = data;
    restart.push_back(ZCRCG);
    restart.push_back(0x42);
    restart.push_back(ZCRCW);
    Bytes restarted;
    uint8_t last = 0;
    reference_escape8(restarted, data, {}, last);
    restarted.insert(restarted.end(), {0x18, ZCRCG, 0x42, 0x18, ZCRCW});
    reference_escape8(restarted, le32(reference_crc32(restart.data(), restart.size())), {}, last);

    // A check group of three bytes whose missing fourth is the last data byte, the one a reader
    // that kept the bytes of the group before would use.
    Bytes stale;
    for (int d0 = 0; stale.empty(); ++d0) {
        for (int d3 = 0; d3 < 256 && stale.empty(); ++d3) {
            Bytes d = {static_cast<uint8_t>(d0), 1, 2, static_cast<uint8_t>(d3)};
            Bytes check = le32(reference_crc32_with(d, ZCRCE));
            if (check[3] != d[3]) continue;
            reference_group(stale, d.data(), 4);
            stale.insert(stale.end(), {'!', ZCRCE});
            reference_group(stale, check.data(), 3);
            stale.push_back('!');
        }
    }

    const struct {
        const char* what;
        int encoding;
        Bytes wire;
        uint16_t max;
        int16_t result;
        const char* report; // nullptr: none
    } cases[] = {
        {"bad check, CRC-16", 0, flipped(0, 1), 1024, ZERROR, "Bad CRC"},
        {"bad check, CRC-32", 1, flipped(1, 2), 1024, ZERROR, "Bad CRC"},
        {"bad check, COMPRESSED", 2, flipped(2, 3), 1024, ZERROR, "Bad CRC"},
        {"bad check, Hyperlane", 3, flipped(3, 4), 1024, ZERROR, "Bad CRC"},
        {"bad check, COMPRESSED-7", 4, flipped(4, 1), 1024, ZERROR, "Bad CRC"},
        {"bad check, PACKED-7", 5, flipped(5, 2), 1024, ZERROR, "Bad CRC"},
        {"a data byte changed, CRC-32", 1, with(wire_of_data(1), 3, {'q'}), 1024, ZERROR,
         "Bad CRC"},
        {"time-out in the data", 0, cut(0, 10), 1024, TIMEOUT, "TIMEOUT"},
        {"time-out in the check", 1, cut(1, wire_of_data(1).size() - 3), 1024, TIMEOUT, "TIMEOUT"},
        {"time-out in a group", 5, cut(5, 13), 1024, TIMEOUT, "TIMEOUT"},
        {"time-out before the letter", 5, cut(5, wire_of_data(5).size() - 7), 1024, TIMEOUT,
         "TIMEOUT"},
        {"time-out in a run", 2, bytes_of("ab~"), 1024, TIMEOUT, "TIMEOUT"},
        {"ZDLE and four CANs, CRC-32", 1, with(wire_of_data(1), 5, cancel), 1024, ZCAN,
         "Sender Canceled"},
        {"ZDLE and four CANs, 7-bit", 4, with(wire_of_data(4), 5, cancel), 1024, ZCAN,
         "Sender Canceled"},
        {"ZDLE and four CANs, PACKED-7", 5, with(wire_of_data(5), 7, cancel), 1024, ZCAN,
         "Sender Canceled"},
        {"ZDLE and four CANs in the check", 0, with(wire_of_data(0), data.size() + 4, cancel), 1024,
         ZCAN, "Sender Canceled"},
        {"a broken CAN chain", 1, bytes_of("ab\x18\x18\x18x"), 1024, ZERROR,
         "Garbled data subpacket"},
        {"bad escape", 1,
         bytes_of("ab\x18"
                  "n"),
         1024, ZERROR, "Garbled data subpacket"},
        {"bad escape, COMPRESSED", 2, bytes_of("ab\x18\x30"), 1024, ZERROR,
         "Garbled data subpacket"},
        {"ZSINIT string over 32", 1, reference_subpacket(1, Bytes(33, 'A'), ZCRCW, {}), 32, ZERROR,
         "Garbled data subpacket"},
        {"run count below 1", 2, bytes_of("ab~\x05x"), 1024, ZERROR, "Garbled data subpacket"},
        {"run count 0x00", 4, bytes_of("ab~\x18@x"), 1024, ZERROR, "Garbled data subpacket"},
        {"a run cut by the frame end", 2, bytes_of("ab~\x18k1234"), 1024, ZERROR,
         "Garbled data subpacket"},
        {"a count cut by the frame end", 2, bytes_of("ab~\x45\x18k1234"), 1024, ZERROR,
         "Garbled data subpacket"},
        {"PACKED-7 short check group", 5, bytes_of("\"\"\"\"\"!h\"\"\"\"!"), 1024, ZERROR,
         "Bad CRC"},
        {"PACKED-7 stale fourth check byte", 5, stale, 1024, ZERROR, "Bad CRC"},
        {"PACKED-7 skips line breaks and high noise", 5,
         with(with(wire_of_data(5), 8, {0x0E, 'z'}), 3, {0x0D, 0x0A}), 1024, frame_end_code(ZCRCW),
         nullptr},
        {"PACKED-7 no letter after '!'", 5, bytes_of("\"\"\"\"\"!x"), 1024, ZERROR,
         "Garbled data subpacket"},
        {"PACKED-7 ZDLE frame end", 5, bytes_of("\"\"\x18h\"\"\"\""), 1024, ZERROR,
         "Garbled data subpacket"},
        {"check restarted by a frame end", 1, restarted, 1024, frame_end_code(ZCRCW), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear_message_line(); // no attempt line left from the case before
        rx_timeout = 3;
        rx_count = 77;
        EXPECT_EQ(received(c.encoding, c.wire, c.max), c.result) << hex_text(c.wire);
        std::string expected = c.report ? std::string("Byte 0 attempt 1: ") + c.report : "";
        EXPECT_EQ(attempt_line(), expected);
        if (c.report) {
            EXPECT_EQ(rx_count, 0);
        } else {
            EXPECT_EQ(rx_count, data.size());
            EXPECT_TRUE(stored(data.size()) == data);
        }
        EXPECT_TRUE(guard_intact(c.max));
    }
}

// Subpackets that lrzsz's sz wrote (CRC-16 and CRC-32, the ZFILE information and file data rich
// in escapes, with and without escaping every control character) read back to their contents,
// and wuf writes the same contents byte for byte as sz did: the escaping rules of both agree for
// every byte value, CR after '@' included.
TEST_F(Subpackets, ReadsAndWritesWhatLrzszWrites) {
    std::ifstream in(std::string(WUF_SOURCE_DIR) + "/tests/zmodem/fixtures/lrzsz_subpackets.txt");
    ASSERT_TRUE(in.good());
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        int encoding;
        char letter;
        std::string wire_text, content_text;
        int all;
        fields >> encoding >> letter >> wire_text >> content_text >> all;
        SCOPED_TRACE(line.substr(0, 40));
        Bytes wire = from_hex_text(wire_text);
        Bytes content = from_hex_text(content_text);
        uint8_t end = static_cast<uint8_t>(letter);
        zmodem_reset();
        escape_all = static_cast<int16_t>(all);
        ASSERT_EQ(received(encoding, wire, 1024), frame_end_code(end));
        EXPECT_EQ(rx_count, content.size());
        EXPECT_EQ(hex_text(stored(rx_count)), content_text);
        EXPECT_EQ(hex_text(sent_wire(encoding, content, end)), wire_text);
        ++count;
    }
    EXPECT_EQ(count, 6);
}

// A hostile or broken line: subpackets cut short, with bytes changed, with babble let in, with a
// piece repeated, under a random limit.  receive_data always comes back; what it calls good is
// exactly what was sent; a failure leaves rx_count 0; nothing is written past the limit.  Endless
// babble without a frame end ends at the limit.
TEST_F(Subpackets, DamagedAndBabblingInputNeverPassesAsData) {
    std::mt19937 rng(5150);
    rx_timeout = 3;
    int good = 0;
    for (int encoding = 0; encoding <= 5; ++encoding) {
        for (int round = 0; round < 60; ++round) {
            Bytes data = tricky_data(rng, rng() % 600);
            uint8_t letter = FRAME_ENDS[rng() % 4];
            EscapeRules rules;
            rules.all = round % 5 == 0;
            Bytes wire = reference_subpacket(encoding, data, letter, rules);
            int damage = round % 5;
            switch (damage) {
            case 0: wire.resize(rng() % wire.size()); break;
            case 1:
                for (int n = 1 + rng() % 3; n > 0; --n)
                    wire[rng() % wire.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
                break;
            case 2: {
                Bytes babble(1 + rng() % 8);
                for (auto& b : babble)
                    b = static_cast<uint8_t>(rng());
                wire.insert(wire.begin() + static_cast<long>(rng() % wire.size()), babble.begin(),
                            babble.end());
                break;
            }
            case 3: {
                size_t from = rng() % wire.size();
                size_t n = 1 + rng() % std::min<size_t>(16, wire.size() - from);
                Bytes piece(wire.begin() + static_cast<long>(from),
                            wire.begin() + static_cast<long>(from + n));
                wire.insert(wire.begin() + static_cast<long>(from), piece.begin(), piece.end());
                break;
            }
            default: break; // intact, but perhaps over the limit
            }
            uint16_t max = round % 7 == 0 ? static_cast<uint16_t>(rng() % (data.size() + 1)) : 1024;
            SCOPED_TRACE(::testing::Message() << "encoding " << encoding << " round " << round
                                              << " damage " << damage << " max " << max);
            escape_all = rules.all;
            int16_t result = received(encoding, wire, max);
            if (result == frame_end_code(letter) && rx_count == data.size() &&
                stored(data.size()) == data) {
                ++good;
            } else {
                EXPECT_TRUE(result == ZERROR || result == TIMEOUT || result == ZCAN)
                    << result << " " << hex_text(wire);
                EXPECT_EQ(rx_count, 0);
                EXPECT_NE(attempt_line(), "");
            }
            if (damage == 4 && data.size() <= max) {
                EXPECT_EQ(result, frame_end_code(letter));
            }
            EXPECT_TRUE(guard_intact(max));
        }
        // Endless babble of plain data bytes (digits for PACKED-7): garbled at the limit.
        Bytes babble(20000);
        for (auto& b : babble)
            b = static_cast<uint8_t>(0x22 + rng() % 88);
        EXPECT_EQ(received(encoding, babble, 1024), ZERROR);
        EXPECT_EQ(attempt_line(), "Byte 0 attempt 1: Garbled data subpacket");
        EXPECT_TRUE(guard_intact(1024));
    }
    EXPECT_GT(good, 50); // the intact and the harmlessly damaged ones
}

// A subpacket sent twice is read twice; ZCRCG subpackets back to back are read one by one.
TEST_F(Subpackets, SubpacketsInARow) {
    std::mt19937 rng(31);
    for (int encoding = 0; encoding <= 5; ++encoding) {
        SCOPED_TRACE(::testing::Message() << "encoding " << encoding);
        std::vector<Bytes> parts;
        Bytes line;
        for (int i = 0; i < 4; ++i) {
            parts.push_back(tricky_data(rng, i == 1 ? 0 : rng() % 300));
            Bytes w = reference_subpacket(encoding, parts.back(), i == 3 ? ZCRCW : ZCRCG, {});
            line.insert(line.end(), w.begin(), w.end());
            if (i == 2) line.insert(line.end(), w.begin(), w.end()); // repeated
        }
        parts.insert(parts.begin() + 3, parts[2]);
        ASSERT_EQ(received(encoding, line, 1024), frame_end_code(ZCRCG));
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) {
                std::fill(buffer.begin(), buffer.end(), 0xA5);
                ASSERT_EQ(receive_data(buffer.data(), 1024),
                          frame_end_code(i + 1 == parts.size() ? ZCRCW : ZCRCG));
            }
            EXPECT_EQ(rx_count, parts[i].size());
            EXPECT_TRUE(stored(rx_count) == parts[i]) << i;
        }
    }
}

// With disk_pause negative (the handshakes that drop RTS around disk writes) the peer is held
// before the CRC of a CRC-32 buffer is formed; otherwise RTS stays up.
TEST_F(Subpackets, HoldsThePeerWhileCheckingWhenAsked) {
    serial_port.mcr_throttled = MCR_DTR | MCR_OUT2; // as the RTS handshakes set it
    Bytes data = pattern(1024);
    for (int16_t pause : {1, 0, -1}) {
        for (int encoding : {1, 3}) {
            SCOPED_TRACE(::testing::Message()
                         << "disk_pause " << pause << " encoding " << encoding);
            disk_pause = pause;
            rts_release();
            ASSERT_EQ(received(encoding, reference_subpacket(encoding, data, ZCRCW, {}), 1024),
                      frame_end_code(ZCRCW));
            bool rts = port_in(static_cast<uint16_t>(serial_port.base + 4)) & MCR_RTS;
            EXPECT_EQ(rts, pause >= 0);
        }
    }
}

// WUFTRACE=zmodem shows each subpacket sent and received: encoding, length, frame end, check.
TEST_F(Subpackets, TraceShowsSubpacketsBothWays) {
    std::string path = path_of("trace.txt");
    ASSERT_EQ(trace_configure("zmodem", path.c_str()), TRACE_OK);
    sent_wire(1, pattern(1024), ZCRCG);
    Bytes wire = sent_wire(5, bytes_of("hello"), ZCRCW);
    EXPECT_EQ(received(5, wire, 1024), frame_end_code(ZCRCW));
    wire = reference_subpacket(2, bytes_of("abc"), ZCRCQ, {});
    wire[wire.size() - 1] ^= 1;
    EXPECT_EQ(received(2, wire, 1024), ZERROR);
    rx_timeout = 2;
    EXPECT_EQ(received(0, bytes_of("ab"), 1024), TIMEOUT);
    trace_reset();
    Bytes b = read_file(path);
    std::string text(b.begin(), b.end());
    for (const char* expected :
         {"zmodem  send data CRC-32 len 1024 ZCRCG", "zmodem  send data PACKED-7 len 5 ZCRCW",
          "zmodem  recv data PACKED-7 len 5 ZCRCW good",
          "zmodem  recv data COMPRESSED len 3 ZCRCQ Bad CRC",
          "zmodem  recv data CRC-16 len 2 - TIMEOUT"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;
}

// The attention string of a ZSINIT (read with the limit of 32) reaches the serial driver's abort
// sequence, with the sender's own cancel string inside it; a string that is too long, has no
// NUL, or names a cancel string outside itself is cut or ignored, never read past.
TEST_F(Subpackets, AttentionStringReachesTheAbortSequence) {
    Bytes zsinit = bytes_of("\xde\x03"
                            "ab\x18\x18\x18\x18\x18");
    zsinit.push_back(0);
    ASSERT_EQ(received(1, reference_subpacket(1, zsinit, ZCRCW, {}), ATTENTION_MAX),
              frame_end_code(ZCRCW));
    set_attention(buffer.data(), rx_count, 2);
    EXPECT_STREQ(attention, "\xde\x03"
                            "ab\x18\x18\x18\x18\x18");
    EXPECT_EQ(cancel_string_at, attention + 2);
    Bytes line = wire_of([] { send_abort_sequence(); });
    // 0xDE is a one-second pause, not a byte; then the rest, then the cancel string from 2 on.
    EXPECT_EQ(hex_text(line), hex_text(bytes_of("\x03"
                                                "ab\x18\x18\x18\x18\x18"
                                                "ab\x18\x18\x18\x18\x18")));

    const struct {
        Bytes text;
        int16_t offset;
        std::string kept;
        int cancel_at; // -1: none
    } cases[] = {
        {Bytes(40, 'x'), 5, std::string(32, 'x'), 5},
        {Bytes(40, 'x'), 32, std::string(32, 'x'), -1},
        {bytes_of("ab\0cd"), 3, "ab", -1},
        {bytes_of("abc"), -1, "abc", -1},
        {{}, 0, "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kept);
        set_attention(c.text.data(), static_cast<uint16_t>(c.text.size()), c.offset);
        EXPECT_EQ(std::string(attention), c.kept);
        EXPECT_EQ(std::string(zmodem_state.attention), c.kept);
        if (c.cancel_at < 0)
            EXPECT_EQ(cancel_string_at, nullptr);
        else
            EXPECT_EQ(cancel_string_at, attention + c.cancel_at);
    }
    set_attention(nullptr, 0, -1);
    EXPECT_STREQ(attention, "");
    EXPECT_EQ(zmodem_state.cancel_offset, -1);
}

// What starts the transmitter: ZCRCE, ZCRCQ and ZCRCW reach the line without anyone draining
// (a receiver would otherwise wait for a subpacket still queued here); the CRC-32 encodings start
// it before forming the check; ZCRCG in the other encodings stays queued for the next subpacket.
TEST_F(Subpackets, FrameEndsStartTheLine) {
    Bytes data = pattern(100);
    for (int encoding = 0; encoding <= 5; ++encoding) {
        for (uint8_t letter : FRAME_ENDS) {
            SCOPED_TRACE(::testing::Message() << "encoding " << encoding << " end " << letter);
            settle();
            peer.restart();
            sent_encoding = static_cast<int16_t>(encoding);
            send_data(data.data(), static_cast<uint16_t>(data.size()), letter);
            for (int i = 0; i < 100; ++i) // a second of line time, far more than 200 bytes need
                yield_time_slice();
            bool started = letter != ZCRCG || encoding == 1 || encoding == 3;
            Bytes expected = reference_subpacket(encoding, data, letter, {});
            if (started)
                EXPECT_EQ(hex_text(peer.in), hex_text(expected));
            else
                EXPECT_EQ(peer.in.size(), 0u);
            tx_drain();
        }
    }
}

// Keys pressed while a subpacket arrives are not line data: Alt-O (256 + 0x18) is not the cancel
// sequence, Alt-F1 (256 + 0x68) not a frame end, F1 not a garbled byte.
TEST_F(Subpackets, KeysDuringASubpacketAreNotData) {
    Bytes data = pattern(300);
    for (uint16_t key : {uint16_t{0x1800}, uint16_t{0x6800}, uint16_t{0x3B00}}) {
        for (int encoding : {0, 1, 4, 5}) {
            SCOPED_TRACE(::testing::Message()
                         << "key " << std::hex << key << " encoding " << std::dec << encoding);
            Bytes wire = reference_subpacket(encoding, data, ZCRCW, {});
            size_t half = wire.size() / 2;
            settle();
            rx_purge();
            peer.restart();
            peer.send(Bytes(wire.begin(), wire.begin() + static_cast<long>(half)))
                .idle(20)
                .send(Bytes(wire.begin() + static_cast<long>(half), wire.end()));
            keyboard_inject(key);
            received_encoding = static_cast<int16_t>(encoding);
            ASSERT_EQ(receive_data(buffer.data(), 1024), frame_end_code(ZCRCW));
            EXPECT_TRUE(stored(rx_count) == data);
            EXPECT_FALSE(bios_key_peek(&key)) << "the key was read";
        }
    }
}
