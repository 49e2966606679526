// ZMODEM frame headers: every form round trip with random contents and escape rules, the wire
// bytes of the published forms and of the edge cases, the reader's search, cancel and garbage
// rules, and headers that lrzsz wrote.
#include <fstream>
#include <sstream>

#include "trace/trace.h"
#include "zmodem/zmodem_fixture.h"

namespace {

struct Form {
    int16_t encoding; // send_encoding; -1 for a hex header
    bool variable;
    char format;
    int16_t received_encoding;
};

const Form FORMS[] = {
    {-1, false, 'B', 0}, {-1, true, 'b', 0}, {0, false, 'A', 0}, {0, true, 'a', 0},
    {1, false, 'C', 1},  {1, true, 'c', 1},  {2, false, 'D', 2}, {2, true, 'd', 2},
    {3, true, '3', 3},   {4, false, '1', 4}, {4, true, '1', 4},  {5, true, '2', 5},
};

std::vector<EscapeRules> escape_modes() {
    EscapeRules plain;
    EscapeRules all;
    all.all = true;
    EscapeRules set; // an escape set as -Q gives it, CR included (which it must not reach)
    for (int c : {0x01, 0x0D, 0x11, 0x13, 0x18, 0x1D})
        set.table[c] = true;
    return {plain, all, set};
}

// What the active rules forbid on the line after the lead-in (start): a description of the
// first offence, or "".
std::string wire_offence(const Bytes& w, size_t start, const EscapeRules& r, bool seven_bit,
                         bool hex) {
    for (size_t i = start; i < w.size(); ++i) {
        uint8_t b = w[i];
        char where[64];
        snprintf(where, sizeof where, "byte %zu (0x%02x)", i, b);
        if (seven_bit && b > 0x7F) return std::string(where) + " above 0x7F on a 7-bit form";
        if (hex) continue;
        uint8_t low = b & 0x7F;
        if ((b & 0x60) != 0) continue;
        if (b == 0x18) {
            if (i + 1 >= w.size()) return std::string(where) + " ZDLE at the end";
            ++i;
            continue;
        }
        if (seven_bit && b == 0x0E) continue; // SO
        if (!r.hyperlane && (low == 0x10 || low == 0x11 || low == 0x13))
            return std::string(where) + " unescaped DLE/XON/XOFF";
        if (r.all) return std::string(where) + " unescaped control with escape-all";
        if (low != 0x0D && r.table[low]) return std::string(where) + " unescaped byte of the set";
        if (low == 0x0D && i > 0 && (w[i - 1] & 0x7F) == '@')
            return std::string(where) + " CR after @";
    }
    return "";
}

} // namespace

// Every form, with random types and data (rich in bytes the escaping treats specially), with and
// without escape-all and an escape set, trimmed and not: what goes out reads back identically,
// and the line carries nothing the active rules forbid.
TEST_F(ZmodemLine, EveryFormRoundTripsAndKeepsTheWireClean) {
    std::mt19937 rng(20261213);
    for (const EscapeRules& rules : escape_modes()) {
        for (const Form& form : FORMS) {
            for (int round = 0; round < 40; ++round) {
                SCOPED_TRACE(::testing::Message() << "form " << form.format << " round " << round
                                                  << " all " << rules.all);
                apply(rules);
                bool seven = form.encoding >= 4;
                int16_t length = 4;
                if (form.variable && form.format != 'B') length = static_cast<int16_t>(rng() % 17);
                if (seven) length = static_cast<int16_t>(rng() % 17);
                Bytes data = tricky_bytes(rng, HEADER_BYTES);
                if (round % 5 == 0) std::fill(data.begin() + 1, data.end(), 0); // for trimming
                int16_t type = static_cast<int16_t>(rng() % 20);
                if (type == ZDATA && round % 2) type = ZACK;
                trim_headers = round % 5 == 0;
                variable_headers = form.variable;
                bool hex = form.encoding < 0;
                if (!hex) send_encoding = form.encoding;
                EscapeRules active = rules;
                active.hyperlane = form.encoding == 3;
                Bytes wire = wire_of([&] {
                    if (hex)
                        send_hex_header(length, type, data.data());
                    else
                        send_binary_header(length, type, data.data());
                });
                ASSERT_GT(wire.size(), 4u);
                size_t lead = hex ? 4 : 3;
                EXPECT_EQ(wire_offence(wire, lead, active, seven, hex), "") << hex_text(wire);
                EXPECT_EQ(wire[lead - 1], static_cast<uint8_t>(form.format));

                int16_t expected_length = length;
                if (trim_headers && length == 4 && (form.variable || seven)) {
                    while (expected_length > 0 && data[expected_length - 1] == 0)
                        --expected_length;
                }
                if (!form.variable && !seven) expected_length = 4;

                variable_headers = form.variable && !seven ? 1 : 0;
                session_active = 0;
                ASSERT_EQ(receive(wire), type) << hex_text(wire);
                EXPECT_EQ(rx_header_length, expected_length);
                EXPECT_EQ(received_encoding, form.received_encoding);
                EXPECT_EQ(rx_format, form.format);
                EXPECT_EQ(session_active, 1);
                Bytes expected(data.begin(), data.begin() + expected_length);
                expected.resize(HEADER_BYTES, 0);
                EXPECT_EQ(Bytes(rx_header, rx_header + HEADER_BYTES), expected);
                EXPECT_EQ(rx_position,
                          static_cast<int32_t>(expected[0] | expected[1] << 8 | expected[2] << 16 |
                                               static_cast<uint32_t>(expected[3]) << 24));
            }
        }
    }
}

// The 8-bit binary forms and the hex forms are byte for byte what the framing requires: checks
// from the bitwise references, the key text after the body for form 3.
TEST_F(ZmodemLine, BinaryAndHexFormsAreByteExact) {
    std::mt19937 rng(7);
    const struct {
        int16_t encoding;
        bool variable;
        char format;
    } cases[] = {{0, false, 'A'}, {0, true, 'a'}, {1, false, 'C'}, {1, true, 'c'},
                 {2, false, 'D'}, {2, true, 'd'}, {3, true, '3'}};
    for (const EscapeRules& rules : escape_modes()) {
        for (const auto& c : cases) {
            for (int round = 0; round < 30; ++round) {
                apply(rules);
                EscapeRules active = rules;
                active.hyperlane = c.encoding == 3;
                Bytes data = tricky_bytes(rng, c.variable ? rng() % 17 : 4);
                if (!c.variable) data.resize(4);
                int16_t type = static_cast<int16_t>(rng() % 19);
                if (type == ZDATA) type = ZEOF;
                send_encoding = c.encoding;
                variable_headers = c.variable;
                last_sent = 0;
                Bytes wire = wire_of([&] {
                    send_binary_header(static_cast<int16_t>(data.size()), type, data.data());
                });
                EXPECT_EQ(hex_text(wire),
                          hex_text(reference_binary_header(c.format, type, data, active)))
                    << "form " << c.format;
                EXPECT_EQ(sent_encoding, c.encoding);
            }
        }
    }
    for (bool variable : {false, true}) {
        for (int round = 0; round < 20; ++round) {
            variable_headers = variable;
            Bytes data = tricky_bytes(rng, variable ? rng() % 17 : 4);
            int16_t type = static_cast<int16_t>(rng() % 19);
            send_encoding = 1;
            Bytes wire = wire_of(
                [&] { send_hex_header(static_cast<int16_t>(data.size()), type, data.data()); });
            bool xon = type != ZFIN && type != ZACK;
            EXPECT_EQ(wire, reference_hex_header(variable, type, data, xon));
            EXPECT_EQ(sent_encoding, 0);
        }
    }
}

// Wire bytes fixed by the framing's own rules.
TEST_F(ZmodemLine, EdgeCasesOfTheWire) {
    // A 13-byte hex ZRINIT: "**", ZDLE, 'b', "0d", "01", 26 digits, 4 CRC digits, CR, 0x8A, XON.
    Bytes zrinit = {0, 0, 0x27, 0x0F, 0, 0, 0, 0, 4, 1, 0, 0, 0};
    variable_headers = 1;
    Bytes wire = wire_of([&] { send_hex_header(13, ZRINIT, zrinit.data()); });
    ASSERT_EQ(wire.size(), 41u);
    EXPECT_EQ(std::string(wire.begin(), wire.begin() + 8), "**\x18"
                                                           "b0d01");
    EXPECT_EQ(wire, reference_hex_header(true, ZRINIT, zrinit, true));
    EXPECT_EQ(hex_text(Bytes(wire.end() - 3, wire.end())), "0d8a11");

    // ZFIN and ZACK end with CR, 0x8A and no XON, fixed and variable.
    Bytes zeros(4, 0);
    for (int16_t type : {ZFIN, ZACK, ZRPOS}) {
        for (int16_t v : {0, 1}) {
            variable_headers = v;
            wire = wire_of([&] { send_hex_header(4, type, zeros.data()); });
            bool xon = type == ZRPOS;
            EXPECT_EQ(wire.back(), xon ? 0x11 : 0x8A) << frame_name(type);
            EXPECT_EQ(wire[wire.size() - (xon ? 3 : 2)], 0x0D);
        }
    }

    // Trimmed zero headers go out with length 0 in the variable forms, whole in the fixed ones.
    trim_headers = 1;
    variable_headers = 1;
    wire = wire_of([&] { send_hex_header(4, ZRPOS, zeros.data()); });
    EXPECT_EQ(wire, reference_hex_header(true, ZRPOS, {}, true));
    send_encoding = 1;
    wire = wire_of([&] { send_binary_header(4, ZRPOS, zeros.data()); });
    EXPECT_EQ(wire, reference_binary_header('c', ZRPOS, {}, {}));
    Bytes trailing = {7, 0, 0, 0};
    wire = wire_of([&] { send_binary_header(4, ZACK, trailing.data()); });
    EXPECT_EQ(wire, reference_binary_header('c', ZACK, {7}, {}));
    variable_headers = 0;
    wire = wire_of([&] { send_binary_header(4, ZRPOS, zeros.data()); });
    EXPECT_EQ(wire, reference_binary_header('C', ZRPOS, zeros, {}));
    trim_headers = 0;

    // Parameter n NULs go before ZDATA headers only.
    zparam_n = 3;
    send_encoding = 0;
    wire = wire_of([&] { send_binary_header(4, ZDATA, zeros.data()); });
    EXPECT_EQ(hex_text(Bytes(wire.begin(), wire.begin() + 5)), "0000002a18");
    wire = wire_of([&] { send_binary_header(4, ZEOF, zeros.data()); });
    EXPECT_EQ(wire[0], 0x2A);

    // The 7-bit forms send their length as a raw printable byte whatever variable_headers says.
    send_encoding = 5;
    wire = wire_of([&] { send_binary_header(4, ZACK, trailing.data()); });
    EXPECT_EQ(hex_text(Bytes(wire.begin(), wire.begin() + 5)), "2a18322603");
}

// The escaping senders' own edge cases.
TEST_F(ZmodemLine, EscapingRulesAtTheirEdges) {
    const struct {
        const char* what;
        bool seven;
        bool all;
        int table_entry; // -1 none
        int16_t encoding;
        Bytes in;
        Bytes out;
    } cases[] = {
        {"CR after @ without escape-all", false, false, -1, 0, {'@', 0x0D}, {'@', 0x18, 0x4D}},
        {"CR after other byte, CR in the set", false, false, 0x0D, 0, {'A', 0x0D}, {'A', 0x0D}},
        {"CR with escape-all", false, true, -1, 0, {'A', 0x0D}, {'A', 0x18, 0x4D}},
        {"0x98 plain by default", false, false, -1, 0, {0x98}, {0x98}},
        {"0x98 with entry 0x18", false, false, 0x18, 0, {0x98}, {0x18, 0xD8}},
        {"0x18 always", false, false, -1, 0, {0x18}, {0x18, 0x58}},
        {"XON, XOFF, DLE both parities",
         false,
         false,
         -1,
         0,
         {0x11, 0x13, 0x10, 0x91, 0x93, 0x90},
         {0x18, 0x51, 0x18, 0x53, 0x18, 0x50, 0x18, 0xD1, 0x18, 0xD3, 0x18, 0xD0}},
        {"Hyperlane passes XON and XOFF",
         false,
         false,
         -1,
         3,
         {0x11, 0x93, 0x10},
         {0x11, 0x93, 0x10}},
        {"Hyperlane with XON in the set", false, false, 0x11, 3, {0x11, 0x13}, {0x18, 0x51, 0x13}},
        {"Hyperlane with escape-all", false, true, -1, 3, {0x11}, {0x18, 0x51}},
        {"other control plain by default", false, false, -1, 0, {0x01, 0x81}, {0x01, 0x81}},
        {"other control with escape-all",
         false,
         true,
         -1,
         0,
         {0x01, 0x81},
         {0x18, 0x41, 0x18, 0xC1}},
        {"printables and DEL plain",
         false,
         true,
         -1,
         0,
         {0x20, 0x7F, 0xFF, 0xA0},
         {0x20, 0x7F, 0xFF, 0xA0}},
        {"7-bit letters",
         true,
         false,
         -1,
         5,
         {0x80, 0x8E, 0x90, 0x91, 0x93, 0x98, 0xFF, 0x0E, 0x18},
         bytes_of("\x18s\x18o\x18p\x18q\x18r\x18t\x18m\x18n\x18X")},
        {"7-bit high byte via SO", true, false, -1, 5, {0xC1, 0x81}, {0x0E, 0x41, 0x0E, 0x01}},
        {"7-bit high control in the set", true, false, 0x01, 5, {0x81}, {0x0E, 0x18, 0x41}},
        {"7-bit CR after @", true, false, -1, 5, {'@', 0x0D, 0x0D}, {'@', 0x18, 0x4D, 0x0D}},
        {"7-bit XON", true, false, -1, 5, {0x11}, {0x18, 0x51}},
        {"7-bit DEL with escape-all", true, true, -1, 5, {0x7F}, {0x18, 'l'}},
        {"7-bit DEL plain otherwise", true, false, -1, 5, {0x7F}, {0x7F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zmodem_reset();
        for (auto& e : escape_table)
            e = 0;
        escape_all = c.all;
        if (c.table_entry >= 0) escape_table[c.table_entry] = 1;
        sent_encoding = c.encoding;
        Bytes wire = wire_of([&] {
            for (uint8_t b : c.in)
                c.seven ? send_escaped7(b) : send_escaped(b);
            tx_drain();
        });
        EXPECT_EQ(hex_text(wire), hex_text(c.out));
    }
}

// Headers as lrzsz writes them (hex, binary CRC-16 and CRC-32, captured from sz and rz) are read
// with their types, positions and encodings.
TEST_F(ZmodemLine, ReadsHeadersThatLrzszWrote) {
    std::ifstream in(std::string(WUF_SOURCE_DIR) + "/tests/zmodem/fixtures/lrzsz_headers.txt");
    ASSERT_TRUE(in.good());
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string text;
        int type;
        long position;
        int encoding;
        fields >> text >> type >> position >> encoding;
        SCOPED_TRACE(text);
        zmodem_reset();
        // A peer that sends a hex header without its XON leaves nothing to wait for.
        EXPECT_EQ(receive(from_hex_text(text)), type);
        EXPECT_EQ(rx_position, static_cast<int32_t>(position));
        EXPECT_EQ(received_encoding, encoding);
        EXPECT_EQ(not_8bit_clean, 0);
        ++count;
    }
    EXPECT_EQ(count, 10);
}

// The search: what it skips, counts, remembers and refuses.
TEST_F(ZmodemLine, SearchCancelsGarbageAndTrailers) {
    Bytes zeros(4, 0);
    Bytes good = reference_hex_header(false, ZRPOS, {5, 0, 0, 0}, true);
    Bytes can4(4, 0x18);
    Bytes can5(5, 0x18);

    // Five CANs end the search with ZCAN; four and a pause continue it.
    EXPECT_EQ(receive(can5), ZCAN);
    peer.restart();
    peer.send(can4).idle(20).send(good);
    EXPECT_EQ(receive_header(rx_header), ZRPOS);
    EXPECT_EQ(rx_position, 5);
    peer.restart();
    peer.send(0x18).idle(20).send(can4);
    EXPECT_EQ(receive_header(rx_header), ZCAN) << "the count is not restored by a pause";
    // Garbage between CANs starts the count again.
    Bytes broken = {0x18, 0x18, 0x18, 'x', 0x18, 0x18};
    broken.insert(broken.end(), good.begin(), good.end());
    EXPECT_EQ(receive(broken), ZRPOS);
    // ZDLE and four CANs inside a body.
    Bytes in_body = bytes_of("*\x18"
                             "C\x03\x18\x18\x18\x18\x18");
    EXPECT_EQ(receive(in_body), ZCAN);
    // CAN 'k' and silence: the tail of a subpacket, an error.
    EXPECT_EQ(receive({0x18, 'k'}), ZERROR);
    // Nothing at all.
    EXPECT_EQ(receive({}), TIMEOUT);

    // A good hex header without its CR, or with CR and no LF: a time-out, though the header was
    // good.  CR LF with LF stripped of bit 7 marks the path.
    Bytes no_cr(good.begin(), good.end() - 3);
    session_active = 0;
    EXPECT_EQ(receive(no_cr), TIMEOUT);
    EXPECT_EQ(session_active, 1);
    EXPECT_EQ(rx_position, 5);
    Bytes no_lf(good.begin(), good.end() - 2);
    EXPECT_EQ(receive(no_lf), TIMEOUT);
    Bytes plain_lf(good.begin(), good.end() - 2);
    plain_lf.push_back(0x0A);
    not_8bit_clean = 0;
    EXPECT_EQ(receive(plain_lf), ZRPOS);
    EXPECT_EQ(not_8bit_clean, 0x0A);

    // Bit-7 forms of the lead-in and XON are remembered.
    Bytes marked = {0x91, 0x11, 0xAA, 0x2A, 0x98};
    marked.insert(marked.end(), good.begin() + 3, good.end());
    not_8bit_clean = 0;
    xon_seen = 0;
    EXPECT_EQ(receive(marked), ZRPOS);
    EXPECT_EQ(not_8bit_clean, 0x98);
    EXPECT_EQ(xon_seen, 0x91);
    Bytes high_cr(good.begin(), good.end() - 3);
    high_cr.insert(high_cr.end(), {0x8D, 0x0A});
    EXPECT_EQ(receive(high_cr), ZRPOS);
    EXPECT_EQ(not_8bit_clean, 0x8D | 0x0A);

    // Refused forms are garbage, not errors: the good header after them is found.
    struct Refusal {
        const char* what;
        int16_t variable;
        Bytes lead;
    };
    const Refusal refusals[] = {
        {"A while variable", 1, reference_binary_header('A', ZACK, zeros, {})},
        {"C while variable", 1, reference_binary_header('C', ZACK, zeros, {})},
        {"B while 2", 2, reference_hex_header(false, ZACK, zeros, false)},
        {"7-bit length byte below 34", 0,
         bytes_of("*\x18"
                  "1!")},
        {"length above 16", 0,
         bytes_of("*\x18"
                  "a@")},
        {"hex length above 16", 0,
         bytes_of("*\x18"
                  "b11")},
        {"unknown format", 0, bytes_of("*\x18Z")},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        Bytes w = r.lead;
        Bytes tail = reference_hex_header(true, ZRPOS, {9}, true);
        w.insert(w.end(), tail.begin(), tail.end());
        variable_headers = r.variable;
        EXPECT_EQ(receive(w), ZRPOS);
        EXPECT_EQ(rx_position, 9);
    }

    // The garbage allowance is parameter W plus the low 16 bits of the link speed.
    link_speed = 0x10000;
    zparam_W = 10;
    variable_headers = 0;
    Bytes nine(9, 'x');
    nine.insert(nine.end(), good.begin(), good.end());
    EXPECT_EQ(receive(nine), ZRPOS);
    Bytes ten(10, 'x');
    ten.insert(ten.end(), good.begin(), good.end());
    EXPECT_EQ(receive(ten), GARBAGE_LIMIT);
}

// Checks, results and the state a header leaves behind.
TEST_F(ZmodemLine, ResultsAndStateTransitions) {
    Bytes data = {1, 2, 3, 4};
    // A damaged check is ERROR; a header above 19 is its number.
    Bytes bad = reference_binary_header('C', ZACK, data, {});
    bad[5] ^= 1;
    EXPECT_EQ(receive(bad), ZERROR);
    Bytes bad16 = reference_binary_header('A', ZACK, data, {});
    bad16[4] ^= 0x20;
    EXPECT_EQ(receive(bad16), ZERROR);
    EXPECT_EQ(receive(reference_binary_header('C', 42, data, {})), 42);
    EXPECT_STREQ(frame_name(42), "xxxxx");
    EXPECT_STREQ(frame_name(20), "xxxxx");
    EXPECT_STREQ(frame_name(-5), "xxxxx");
    EXPECT_STREQ(frame_name(-4), "No Response to Error Correction Request");
    EXPECT_STREQ(frame_name(ZCAN), "Cancelled");
    EXPECT_STREQ(frame_name(ZSTDERR), "ZSTDERR");

    // Form 3 without the key (a plain CRC-32 over the body) is refused.
    Bytes unkeyed = reference_binary_header('c', ZACK, data, {});
    unkeyed[2] = '3';
    EXPECT_EQ(receive(unkeyed), ZERROR);

    // Upper-case forms leave variable_headers alone; lower-case and digit forms set it.
    const struct {
        Bytes wire;
        int16_t after;
    } transitions[] = {
        {reference_hex_header(false, ZACK, data, false), 0},
        {reference_binary_header('C', ZACK, data, {}), 0},
        {reference_hex_header(true, ZACK, data, false), 1},
        {reference_binary_header('d', ZACK, data, {}), 1},
        {reference_binary_header('3', ZACK, data, {}), 1},
    };
    for (const auto& t : transitions) {
        variable_headers = 0;
        EXPECT_EQ(receive(t.wire), ZACK) << hex_text(t.wire);
        EXPECT_EQ(variable_headers, t.after) << hex_text(t.wire);
    }
    // A 7-bit header sets it too, whoever sent it.
    send_encoding = 4;
    variable_headers = 0;
    Bytes seven = wire_of([&] { send_binary_header(4, ZACK, data.data()); });
    variable_headers = 0;
    EXPECT_EQ(receive(seven), ZACK);
    EXPECT_EQ(variable_headers, 1);
    EXPECT_EQ(received_encoding, 4);

    // A failed body still zeroes the header beyond its length; an early end leaves it alone.
    Bytes short_body = bytes_of("*\x18"
                                "c\x02\x0a\x07");
    memset(rx_header, 0xEE, HEADER_BYTES);
    EXPECT_EQ(receive(short_body), TIMEOUT);
    EXPECT_EQ(rx_header[0], 7);
    EXPECT_EQ(rx_header[2], 0);
    memset(rx_header, 0xEE, HEADER_BYTES);
    EXPECT_EQ(receive({}), TIMEOUT);
    EXPECT_EQ(rx_header[0], 0xEE);
}

// The field trace shows every header sent and received with its form, type, position and flags,
// and the failures of the reader by name.
TEST_F(ZmodemLine, TraceShowsHeadersBothWays) {
    std::string path = path_of("trace.txt");
    ASSERT_EQ(trace_configure("zmodem", path.c_str()), TRACE_OK);
    Bytes flags = {0x00, 0x00, 0x07, 0x2F};
    send_encoding = 1;
    wire_of([&] { send_binary_header(4, ZRINIT, flags.data()); });
    variable_headers = 1;
    wire_of([&] { send_hex_header(4, ZFIN, Bytes(4, 0).data()); });
    variable_headers = 0;
    EXPECT_EQ(receive(reference_binary_header('C', ZRPOS, {0x10, 0x27, 0, 0}, {})), ZRPOS);
    EXPECT_EQ(receive({}), TIMEOUT);
    trace_reset();
    Bytes b = read_file(path);
    std::string text(b.begin(), b.end());
    for (const char* expected :
         {"zmodem  send C ZRINIT len 4 pos 788987904 flags 2f 07 00 00",
          "zmodem  send b ZFIN len 4 pos 0",
          "zmodem  recv C ZRPOS len 4 pos 10000 flags 00 00 27 10", "zmodem  recv TIMEOUT (-2)"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;
}

// A noisy, hostile line: headers of every form cut short, with a byte changed, and babble
// between them.  The reader never believes a header that was not sent (the good results are a
// subsequence of the headers sent, content included), always comes back, leaves the header zero
// beyond its length, and ends each stream with TIMEOUT once the line is quiet.
TEST_F(ZmodemLine, NoisyStreamsYieldOnlyHeadersThatWereSent) {
    std::mt19937 rng(424242);
    size_t intact_total = 0;
    size_t got_total = 0;
    for (int stream = 0; stream < 60; ++stream) {
        SCOPED_TRACE(::testing::Message() << "stream " << stream);
        zmodem_reset();
        // Every header sent, damaged or not: a cut that only lost the trailing CR or XON, or a
        // changed byte that was skipped anyway, leaves a header that is still good.
        std::vector<std::pair<int, Bytes>> sent;
        Bytes line;
        for (int n = 0; n < 12; ++n) {
            const Form& form = FORMS[rng() % (sizeof FORMS / sizeof FORMS[0])];
            Bytes data = tricky_bytes(rng, 4);
            int16_t type = static_cast<int16_t>(rng() % 20);
            if (type == ZDATA) type = ZRPOS;
            variable_headers = form.variable;
            if (form.encoding >= 0) send_encoding = form.encoding;
            Bytes wire = wire_of([&] {
                if (form.encoding < 0)
                    send_hex_header(4, type, data.data());
                else
                    send_binary_header(4, type, data.data());
            });
            sent.push_back({type, data});
            switch (rng() % 4) {
            case 0: wire.resize(rng() % wire.size()); break;
            case 1: wire[rng() % wire.size()] ^= static_cast<uint8_t>(1 + rng() % 255); break;
            default: ++intact_total; break;
            }
            line.insert(line.end(), wire.begin(), wire.end());
            size_t babble = rng() % 12;
            for (size_t i = 0; i < babble; ++i)
                line.push_back(static_cast<uint8_t>(rng()));
        }
        rx_timeout = 3;
        settle();
        rx_purge();
        peer.restart();
        peer.send(line);
        std::vector<std::pair<int, Bytes>> got;
        int16_t result = 0;
        for (int call = 0; call < 400 && result != TIMEOUT; ++call) {
            variable_headers = 0;
            result = receive_header(rx_header);
            if (result >= 0 && result <= 0xFF)
                got.push_back({result, Bytes(rx_header, rx_header + 4)});
            for (size_t i = static_cast<size_t>(rx_header_length); i < HEADER_BYTES; ++i)
                ASSERT_EQ(rx_header[i], 0);
        }
        EXPECT_EQ(result, TIMEOUT);
        size_t matched = 0;
        for (const auto& s : sent)
            if (matched < got.size() && got[matched] == s) ++matched;
        EXPECT_EQ(matched, got.size()) << "a good header that was never sent";
        got_total += got.size();
    }
    // Most intact headers survive the damage around them.
    EXPECT_GE(got_total * 2, intact_total) << got_total << " of " << intact_total;
}
