// The byte readers on their own: frame ends, cancel chains, bad escapes, what each skips, and
// that every byte value survives both escaping senders.
#include "zmodem/zmodem_fixture.h"

namespace {

// Adds to the line fixture a helper that plays bytes from the peer and collects what one reader
// makes of them.
class ZmodemReaders : public ZmodemLine {
  protected:
    // Feeds `wire` and reads with `read` until a time-out; the results in order.
    std::vector<int> read_all(const Bytes& wire, int16_t (*read)()) {
        // Quiets and empties the line and restarts the peer's script, so nothing left over from an
        // earlier case reaches this read.
        settle();
        rx_purge();
        peer.restart();
        peer.send(wire);
        std::vector<int> out;
        for (;;) {
            int16_t c = read();
            out.push_back(c);
            // Stops at the first TIMEOUT. The size cap ends the loop even for a reader that never
            // times out: it stops once there is more than one result per wire byte plus the
            // closing TIMEOUT.
            if (c == TIMEOUT || out.size() > wire.size() + 1) return out;
        }
    }
};

} // namespace

// Each row names the reader (7-bit or not), the escape-all and encoding settings, the wire bytes,
// and the expected results. A frame end comes back as 0x100 plus its letter: ZDLE 'h' (0x68) reads
// as 0x168.
TEST_F(ZmodemReaders, ResultsOfEachEscape) {
    const int T = TIMEOUT;
    const struct {
        const char* what;
        bool seven;
        bool all;
        int16_t encoding; // received_encoding
        Bytes wire;
        std::vector<int> results;
    } cases[] = {
        {"frame ends",
         false,
         false,
         0,
         bytes_of("\x18h\x18i\x18j\x18k"),
         {0x168, 0x169, 0x16A, 0x16B, T}},
        {"frame ends, 7-bit", true, false, 4, bytes_of("\x18h\x18k"), {0x168, 0x16B, T}},
        {"ZDLE and four CANs", false, false, 0, Bytes(5, 0x18), {CANCEL_SEEN, T}},
        {"ZDLE and four CANs, 7-bit", true, false, 4, Bytes(5, 0x18), {CANCEL_SEEN, T}},
        {"a broken CAN chain",
         false,
         false,
         0,
         bytes_of("\x18\x18\x18"
                  "A"),
         {ZERROR, T}},
        {"bad escape letter",
         false,
         false,
         0,
         bytes_of("\x18"
                  "n"),
         {ZERROR, T}},
        {"bad escape letter, 7-bit",
         true,
         false,
         4,
         bytes_of("\x18"
                  "u"),
         {ZERROR, T}},
        {"DEL letters", false, false, 0, bytes_of("\x18l\x18m"), {0x7F, 0xFF, T}},
        {"flow bytes skipped, also after ZDLE",
         false,
         false,
         0,
         {0x11, 'a', 0x93, 0x18, 0x11, 0x4D},
         {'a', 0x0D, T}},
        {"Hyperlane passes flow bytes as data",
         false,
         false,
         3,
         {0x11, 0x13, 0x91, 0x93},
         {0x11, 0x13, 0x91, 0x93, T}},
        {"unescaped controls are data", false, false, 0, {0x01, 0x8D}, {0x01, 0x8D, T}},
        {"escape-all drops unescaped controls",
         false,
         true,
         0,
         {0x01, 'x', 0x8D, 0x18, 0x0A, 0x41},
         {'x', 0x01, T}},
        {"7-bit letters",
         true,
         false,
         4,
         bytes_of("\x18n\x18o\x18p\x18q\x18r\x18s\x18t"),
         {0x0E, 0x8E, 0x90, 0x91, 0x93, 0x80, 0x98, T}},
        {"7-bit SO sets bit 7 of one byte",
         true,
         false,
         4,
         {0x0E, 'A', 'A', 0x0E, 0x18, 0x41},
         {0xC1, 'A', 0x81, T}},
        {"7-bit line drops bit 7 and flow bytes",
         true,
         false,
         4,
         {0xC1, 0x91, 0x11, 0xB2},
         {'A', '2', T}},
        {"7-bit escape-all drops DEL and controls",
         true,
         true,
         4,
         {0x7F, 0x01, 'z', 0x0D},
         {'z', T}},
        {"timeout inside an escape", false, false, 0, {0x18}, {T}},
    };
    // SCOPED_TRACE tags any failure with the row's description.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The row's escape_all and received_encoding are set after zmodem_reset, so they are the
        // rules in force when the bytes are read.
        zmodem_reset();
        escape_all = c.all;
        received_encoding = c.encoding;
        // A short time-out makes each row end soon after its last byte, with the T every expected
        // list closes on.
        rx_timeout = 5;
        EXPECT_EQ(read_all(c.wire, c.seven ? read_escaped7 : read_escaped), c.results);
    }
}

// Every byte value, after every other (so CR after '@' occurs), through both senders and back,
// under each set of rules.
TEST_F(ZmodemReaders, EveryByteSurvivesBothSenders) {
    // 768 bytes: each value 0..255 followed by '@' and CR. Every value is checked both before '@'
    // and in a run with CR.
    Bytes all;
    for (int a = 0; a < 256; ++a) {
        all.push_back(static_cast<uint8_t>(a));
        all.push_back('@');
        all.push_back(0x0D);
    }
    // Eight combinations: 7-bit or 8-bit sender and reader, escape-all off or on, and encoding 0
    // or 3. Encoding 3 passes flow bytes as data in the table above.
    for (bool seven : {false, true}) {
        for (bool everything : {false, true}) {
            for (int16_t encoding : {0, 3}) {
                SCOPED_TRACE(::testing::Message() << "seven " << seven << " all " << everything
                                                  << " encoding " << encoding);
                zmodem_reset();
                escape_all = everything;
                sent_encoding = encoding;
                received_encoding = encoding;
                rx_timeout = 5;
                // The same encoding is set for sending and receiving, so the reader expects what
                // the sender produced.
                Bytes wire = wire_of([&] {
                    for (uint8_t b : all)
                        seven ? send_escaped7(b) : send_escaped(b);
                });
                // The 7-bit sender must never put a byte above 0x7F on the wire.
                if (seven) {
                    EXPECT_EQ(
                        std::count_if(wire.begin(), wire.end(), [](uint8_t b) { return b > 0x7F; }),
                        0);
                }
                std::vector<int> back = read_all(wire, seven ? read_escaped7 : read_escaped);
                // The read must end in a time-out. That last entry is dropped, so any lost, extra
                // or changed byte makes the comparison fail.
                ASSERT_EQ(back.back(), TIMEOUT);
                back.pop_back();
                EXPECT_EQ(back, std::vector<int>(all.begin(), all.end()));
            }
        }
    }
}
