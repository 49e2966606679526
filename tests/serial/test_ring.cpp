// Rings, receive credits, XON/XOFF and the transmit side of the interrupt routine, driven through
// the virtual 16550A with the test playing the remote.

#include "serial_fixture.h"

namespace {

using RingTest = SerialTest;

// The remote sends 1300 bytes that nobody reads: the routine throttles it (XOFF and RTS off);
// 199 reads change nothing, the 200th queues the XON and raises RTS again.
TEST_F(RingTest, ThrottleAfter1300UnreadAndReleaseOnThe200thRead) {
    open_com1("both");
    ASSERT_EQ(serial_port.mcr_throttled, MCR_DTR | MCR_OUT2);
    uint16_t events = serial_port.flow_events;

    far_send(std::string(1299, 'A'));
    pump(400);
    EXPECT_EQ(rx_count(), 1299);
    EXPECT_EQ(far_read(), "");
    EXPECT_EQ(reg(UART_MCR) & MCR_RTS, MCR_RTS);

    far_send("B");
    EXPECT_EQ(far_read(), "\x13");
    EXPECT_EQ(rx_count(), 1300);
    EXPECT_EQ(reg(UART_MCR), MCR_DTR | MCR_OUT2);
    EXPECT_EQ(serial_port.rx_credit, -200);
    EXPECT_EQ(serial_port.flow_events, events + 1);

    for (int i = 0; i < 199; ++i)
        ASSERT_EQ(rx_get(), 'A');
    EXPECT_EQ(far_read(), "");
    EXPECT_EQ(reg(UART_MCR), MCR_DTR | MCR_OUT2);

    rx_get();
    EXPECT_EQ(far_read(), "\x11");
    EXPECT_EQ(reg(UART_MCR), MCR_DTR | MCR_RTS | MCR_OUT2);
    EXPECT_EQ(serial_port.rx_credit, 200);
    EXPECT_EQ(rx_count(), 1100);
}

// Without software flow the throttle moves RTS only; an empty ring releases at once.
TEST_F(RingTest, HardwareOnlyThrottleSendsNothingAndDryRingReleases) {
    open_com1("on");
    far_send(std::string(1300, 'A'));
    pump(400);
    EXPECT_EQ(rx_count(), 1300);
    EXPECT_EQ(reg(UART_MCR), MCR_DTR | MCR_OUT2);
    while (rx_available())
        rx_get();
    EXPECT_EQ(serial_port.rx_credit, RX_CREDIT_START);
    EXPECT_EQ(reg(UART_MCR), MCR_DTR | MCR_RTS | MCR_OUT2);
    EXPECT_EQ(far_read(), "");
}

// RTS off stops the UART taking bytes from the host: the remote's excess waits in the host.
TEST_F(RingTest, RtsOffHoldsTheRemotesExcessOutsideTheRing) {
    open_com1("on");
    far_send(std::string(1400, 'A'));
    pump(400);
    uint16_t held = rx_count();
    EXPECT_GE(held, 1300);
    EXPECT_LT(held, 1300 + 16); // at most the FIFO that was being served
    for (int i = 0; i < 300; ++i)
        rx_get();
    pump(400);
    EXPECT_EQ(rx_count() + 300, 1400);
    EXPECT_EQ(serial_port.line_errors, 0);
}

// With no flow control at all, the 1501st unread byte overruns the ring: bit 0 of line_errors
// and the ring reads as empty.
TEST_F(RingTest, The1501stByteOverflowsTheRing) {
    open_com1("off");
    far_send(std::string(1500, 'A'));
    pump(400);
    EXPECT_EQ(rx_count(), 1500);
    EXPECT_EQ(serial_port.line_errors, 0);
    far_send("Z");
    pump(200);
    EXPECT_EQ(serial_port.line_errors & LINE_RX_OVERFLOW, LINE_RX_OVERFLOW);
    EXPECT_EQ(rx_available(), 0);
    rx_purge();
    EXPECT_EQ(serial_port.line_errors, 0);
}

// The routine takes a FIFO load at a time; the 1300th byte and the 1501st may fall anywhere in
// one.  The throttle comes at the 1300th whatever the load around it, and the byte that overflows
// the ring costs no credit while those after it do (they are the ring's content now).
TEST_F(RingTest, CreditAndOverflowCountInsideAFifoLoad) {
    for (int before : {1290, 1293, 1297}) {
        SCOPED_TRACE(before);
        open_com1("both");
        far_send(std::string(size_t(before), 'A'));
        pump(400);
        ASSERT_EQ(rx_count(), before);
        far_send(std::string(20, 'B'));
        EXPECT_EQ(far_read(), "\x13");
        EXPECT_EQ(reg(UART_MCR), MCR_DTR | MCR_OUT2);
        EXPECT_GE(rx_count(), 1300);
        EXPECT_EQ(serial_port.rx_credit, -200 - (rx_count() - 1300));
        TearDown();
        SetUp();
    }
    for (int before : {1490, 1495, 1499}) {
        SCOPED_TRACE(before);
        open_com1("off");
        far_send(std::string(size_t(before), 'A'));
        pump(400);
        int16_t credit = serial_port.rx_credit;
        far_send("0123456789ABCDEF");
        pump(400);
        EXPECT_EQ(serial_port.line_errors & LINE_RX_OVERFLOW, LINE_RX_OVERFLOW);
        EXPECT_EQ(credit - serial_port.rx_credit, 15);
        int lost = 1501 - before; // the bytes up to and including the overflowing one
        std::string rest;
        while (rx_available())
            rest += char(rx_get());
        EXPECT_EQ(rest, std::string("0123456789ABCDEF").substr(size_t(lost)));
        TearDown();
        SetUp();
    }
}

// XOFF is matched on the low 7 bits while recognised; XON (either parity) always releases.  The
// flow bytes stay in the ring as data.
TEST_F(RingTest, XoffAndXonMatchEitherParity) {
    open_com1("both");
    struct Case {
        int16_t mode;
        uint8_t hold_before;
        char byte;
        uint8_t hold_after;
    } cases[] = {
        {4, 0, '\x13', 1}, {4, 0, static_cast<char>(0x93), 1},
        {4, 1, '\x11', 0}, {4, 1, static_cast<char>(0x91), 0},
        {5, 0, '\x13', 0}, {5, 0, static_cast<char>(0x93), 0},
        {5, 1, '\x11', 0}, {5, 1, static_cast<char>(0x91), 0},
        {4, 1, 'A', 1},    {1, 1, '\x12', 1},
    };
    for (const Case& c : cases) {
        set_xoff_recognition(c.mode);
        serial_port.tx_hold = c.hold_before;
        far_send(std::string(1, c.byte));
        pump();
        EXPECT_EQ(serial_port.tx_hold, c.hold_after)
            << "mode " << c.mode << " byte " << int(uint8_t(c.byte));
        ASSERT_TRUE(rx_available());
        EXPECT_EQ(rx_get(), uint8_t(c.byte));
    }
}

TEST_F(RingTest, XoffRecognitionNeedsSendingModeAndSoftwareFlow) {
    open_com1("both");
    set_xoff_recognition(4);
    EXPECT_EQ(serial_port.xoff_match, 0x13);
    set_xoff_recognition(5);
    EXPECT_EQ(serial_port.xoff_match, 0xFF);
    set_handshake("on");
    set_xoff_recognition(4);
    EXPECT_EQ(serial_port.xoff_match, 0xFF);
}

// A held transmitter still sends the flow character the receive side queued, and nothing else.
TEST_F(RingTest, FlowCharacterLeavesWhileOutputIsHeld) {
    open_com1("both");
    set_xoff_recognition(4);
    far_send("\x13");
    pump();
    ASSERT_EQ(serial_port.tx_hold, 1);
    for (char c : std::string("held data"))
        tx_put(c);
    tx_push();
    EXPECT_EQ(far_read(), "");

    rx_get();
    far_send(std::string(1300, 'A'));
    pump(400);
    EXPECT_EQ(far_read(), "\x13");
    EXPECT_EQ(tx_count(), 9);

    // RTS is down now, so the remote's XON could not even arrive: read first.
    while (rx_available())
        rx_get();
    EXPECT_EQ(far_read(), "\x11");
    far_send("\x11");
    pump();
    EXPECT_EQ(serial_port.tx_hold, 0);
    tx_drain();
    EXPECT_EQ(far_read(), "held data");
}

// One transmit service writes up to 14 bytes with a working FIFO, one without.
class BurstTest : public SerialTest, public ::testing::WithParamInterface<int> {};

TEST_P(BurstTest, OneTransmitServiceWritesTheBurst) {
    int16_t mode = static_cast<int16_t>(GetParam());
    wire();
    preset_uart(0x3F8, 1, LCR_8N1);
    ASSERT_EQ(open_port(1), PORT_OK);
    fifo_mode = mode;
    ASSERT_EQ(set_speed(115200), PORT_OK);
    EXPECT_EQ(serial_port.burst_pattern, mode < 0 ? 0 : 16383);
    pump();
    far_read();

    for (int i = 0; i < 20; ++i)
        tx_put('a' + i);
    interrupts_off(); // no delivery point may serve the UART again before we look
    port_service();
    EXPECT_EQ(tx_count(), mode < 0 ? 19 : 6);
    EXPECT_EQ(serial_port.tx_busy, 1);
    interrupts_on();
    tx_drain();
    EXPECT_EQ(far_read(), "abcdefghijklmnopqrst");
}

INSTANTIATE_TEST_SUITE_P(FifoProbedOrNever, BurstTest, ::testing::Values(0, -1));

// With CTS as the hold line, CTS off holds output; CTS on again counts a flow event and the
// routine restarts sending by itself (only delivery points in between, no main-line call).
TEST_F(RingTest, CtsHoldAndReleaseByTheRoutineAlone) {
    open_com1("both");
    const uint8_t all = MSR_CTS | MSR_DSR | MSR_DCD;
    ASSERT_EQ(platform_set_modem_lines(0x3F8, all), 0);
    pump();
    uint16_t events = serial_port.flow_events;

    ASSERT_EQ(platform_set_modem_lines(0x3F8, MSR_DSR | MSR_DCD), 0);
    pump();
    EXPECT_EQ(serial_port.tx_hold, MSR_CTS);
    EXPECT_EQ(serial_port.flow_events, events);
    for (char c : std::string("after cts"))
        tx_put(c);
    tx_push();
    EXPECT_EQ(far_read(), "");

    ASSERT_EQ(platform_set_modem_lines(0x3F8, all), 0);
    EXPECT_EQ(far_read(), "after cts");
    EXPECT_EQ(serial_port.tx_hold, 0);
    EXPECT_EQ(serial_port.flow_events, events + 1);

    // A modem-status change that holds nothing still counts (DSR is not watched here).
    ASSERT_EQ(platform_set_modem_lines(0x3F8, MSR_CTS | MSR_DCD), 0);
    pump();
    EXPECT_EQ(serial_port.flow_events, events + 2);

    // An XOFF hold survives CTS coming back.
    set_xoff_recognition(4);
    far_send("\x13");
    pump();
    ASSERT_EQ(platform_set_modem_lines(0x3F8, MSR_DCD), 0);
    pump();
    EXPECT_EQ(serial_port.tx_hold, MSR_CTS | 0x01);
    ASSERT_EQ(platform_set_modem_lines(0x3F8, all), 0);
    pump();
    EXPECT_EQ(serial_port.tx_hold, 0x01);
}

// Without hold lines the modem status is only recorded.
TEST_F(RingTest, ModemStatusWithoutHoldLinesIsOnlyRecorded) {
    open_com1("sw");
    uint16_t events = serial_port.flow_events;
    ASSERT_EQ(platform_set_modem_lines(0x3F8, MSR_DSR), 0);
    pump();
    EXPECT_EQ(serial_port.last_msr & (MSR_CTS | MSR_DSR | MSR_DCD), MSR_DSR);
    EXPECT_EQ(serial_port.tx_hold, 0);
    EXPECT_EQ(serial_port.flow_events, events);
}

// The line status service accumulates the UART's error bits for the main line.
TEST_F(RingTest, LineStatusErrorsAccumulate) {
    open_com1("both");
    ASSERT_EQ(platform_inject_line_error(0x3F8, LINE_PARITY), 0);
    far_send("p");
    pump();
    ASSERT_EQ(platform_inject_line_error(0x3F8, LINE_OVERRUN), 0);
    far_send("o");
    pump();
    EXPECT_EQ(serial_port.line_errors, LINE_PARITY | LINE_OVERRUN);
    EXPECT_EQ(rx_count(), 2);
}

// Kicking an idle transmitter re-arms the UART; the service finds the ring empty and goes idle.
TEST_F(RingTest, KickOnIdleTransmitterRearmsAndGoesIdle) {
    open_com1("both");
    serial_port.tx_busy = 1;
    serial_port.kick_count = 0;
    tx_purge();
    EXPECT_EQ(serial_port.tx_busy, 0);
    tx_kick();
    pump();
    EXPECT_EQ(serial_port.tx_busy, 0);
    EXPECT_EQ(serial_port.kick_count, 1);
    EXPECT_EQ(far_read(), "");
}

// A lost transmit interrupt: busy, bytes queued, UART idle.  255 kicks change nothing; the 256th
// serves the UART by software and output resumes.
TEST_F(RingTest, The256thKickRecoversALostTransmitInterrupt) {
    open_com1("both");
    for (char c : std::string("stuck"))
        tx_put(c);
    serial_port.tx_busy = 1; // what a lost THRE interrupt leaves behind
    serial_port.kick_count = 0;
    for (int i = 0; i < 255; ++i)
        tx_kick();
    EXPECT_EQ(far_read(), "");
    EXPECT_EQ(serial_port.kick_count, 255);
    tx_kick();
    tx_drain();
    EXPECT_EQ(far_read(), "stuck");
    EXPECT_EQ(serial_port.kick_count, 0);
}

// A held, idle transmitter is not re-armed by kicks (the release does that).
TEST_F(RingTest, KickDoesNothingWhileHeldAndIdle) {
    open_com1("both");
    serial_port.tx_hold = 1;
    serial_port.tx_busy = 0;
    serial_port.kick_count = 0;
    tx_put('x');
    for (int i = 0; i < 300; ++i)
        tx_kick();
    EXPECT_EQ(far_read(), "");
    EXPECT_EQ(serial_port.kick_count, 0);
    tx_release_hold();
    tx_drain();
    EXPECT_EQ(far_read(), "x");
}

// tx_put on a full ring does not return before the routine has sent a byte.
TEST_F(RingTest, FullTxRingBlocksUntilAByteLeaves) {
    open_com1("both");
    set_xoff_recognition(4);
    far_send("\x13");
    pump();
    rx_get();
    for (int i = 0; i < 192; ++i)
        tx_put('0' + i % 10);
    ASSERT_EQ(tx_count(), 192);

    int released_at = 0;
    YieldScript script([&](int tick) {
        if (tick == 50) {
            released_at = tick;
            far_send("\x11");
        }
    });
    tx_put('!');
    EXPECT_EQ(released_at, 50);
    EXPECT_GE(script.ticks, 50);
    EXPECT_EQ(serial_port.forced_release, 0);
    tx_drain();
    std::string got = far_read();
    ASSERT_EQ(got.size(), 193u);
    EXPECT_EQ(got.back(), '!');
}

// The ZMODEM fast path takes bytes without credits; the next dry ring restores the accounting.
TEST_F(RingTest, DirectReadsAreSettledWhenTheRingRunsDry) {
    open_com1("both");
    far_send(std::string(1300, 'A'));
    pump(400);
    EXPECT_EQ(far_read(), "\x13");
    int taken = 0;
    while (rx_direct_get() >= 0)
        ++taken;
    EXPECT_EQ(taken, 1300);
    EXPECT_EQ(serial_port.rx_credit, -200);
    EXPECT_EQ(rx_available(), 0);
    EXPECT_EQ(serial_port.rx_credit, RX_CREDIT_START);
    EXPECT_EQ(far_read(), "\x11");
    EXPECT_EQ(reg(UART_MCR), MCR_DTR | MCR_RTS | MCR_OUT2);
}

// Misuse and a missing port never corrupt the rings or hang.
TEST_F(RingTest, EmptyRingAndNoPortAreHarmless) {
    open_com1("both");
    EXPECT_EQ(rx_get(), TIMEOUT);
    EXPECT_EQ(rx_count(), 0);
    far_send("ok");
    EXPECT_EQ(read_byte_timed(10), 'o');
    EXPECT_EQ(read_byte_timed(10), 'k');

    close_port();
    for (int i = 0; i < 500; ++i)
        tx_put('n'); // no UART to empty the ring: dropped
    tx_drain();
    EXPECT_EQ(tx_count(), 0);
    EXPECT_EQ(far_read(), "");
}

// Bytes keep their order and values across the ring's wrap in both directions.
TEST_F(RingTest, AllByteValuesSurviveSeveralWraps) {
    open_com1("off");
    set_xoff_recognition(5);
    std::string pattern;
    for (int i = 0; i < 4000; ++i)
        pattern.push_back(static_cast<char>(i * 7 + i / 256));
    far_send(pattern);
    std::string got;
    while (got.size() < pattern.size()) {
        int16_t c = read_byte_timed(10);
        ASSERT_GE(c, 0);
        got.push_back(static_cast<char>(c));
    }
    EXPECT_EQ(got, pattern);
    for (char c : pattern)
        tx_put(c);
    tx_drain();
    EXPECT_EQ(far_read(), pattern);
}

} // namespace

namespace {

std::string pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s.push_back(static_cast<char>(' ' + (i * 7) % 95));
    return s;
}

} // namespace

// A run put at once reaches the line whole and in order from any ring position, also when it
// wraps the ring's end or is longer than the ring (it then waits for the UART as tx_put does).
TEST_F(RingTest, TransmitRunsWrapAndWaitForRoom) {
    const int starts[] = {0, 100, TX_SLOTS - 2, TX_SLOTS - 1};
    const size_t lengths[] = {1, TX_SLOTS - 2, TX_SLOTS - 1, TX_SLOTS, 1000};
    open_com1("off");
    for (int start : starts) {
        for (size_t length : lengths) {
            SCOPED_TRACE(testing::Message() << "start " << start << " length " << length);
            // Move the ring to the start position with single bytes, and let them leave.
            int shift = (start - serial_port.tx_in + TX_SLOTS) % TX_SLOTS;
            for (int i = 0; i < shift; ++i)
                tx_put('.');
            tx_drain();
            EXPECT_EQ(far_read(), std::string(shift, '.'));
            ASSERT_EQ(serial_port.tx_in, start);

            std::string run = pattern(length);
            tx_put_span(reinterpret_cast<const uint8_t*>(run.data()), run.size());
            tx_drain();
            EXPECT_EQ(far_read(), run);
            EXPECT_EQ(tx_count(), 0);
        }
    }
}

// Without a UART nothing empties the ring: a run, like single bytes, never waits, and the ring
// ends up exactly as tx_put would leave it.
TEST_F(RingTest, TransmitRunWithoutUartLeavesTheRingAsSingleBytesDo) {
    ASSERT_EQ(serial_port.base, 0);
    for (size_t length : {size_t{5}, size_t{TX_SLOTS - 1}, size_t{TX_SLOTS}, size_t{700}}) {
        SCOPED_TRACE(length);
        std::string run = pattern(length);
        tx_purge();
        serial_port.tx_in = serial_port.tx_out = 50;
        for (char c : run)
            tx_put(static_cast<uint8_t>(c));
        uint16_t in = serial_port.tx_in, out = serial_port.tx_out;
        std::string by_byte(reinterpret_cast<const char*>(serial_port.tx.slot), TX_SLOTS);

        tx_purge();
        std::memset(serial_port.tx.slot, 0, TX_SLOTS);
        serial_port.tx_in = serial_port.tx_out = 50;
        tx_put_span(reinterpret_cast<const uint8_t*>(run.data()), run.size());
        EXPECT_EQ(serial_port.tx_in, in);
        EXPECT_EQ(serial_port.tx_out, out);
        // Only the queued bytes count: tx_put's purges leave older bytes behind in free slots.
        for (uint16_t i = out; i != in; i = static_cast<uint16_t>((i + 1) % TX_SLOTS))
            ASSERT_EQ(serial_port.tx.slot[i], static_cast<uint8_t>(by_byte[i])) << "slot " << i;
    }
}

// A direct run takes ring bytes up to max, to the ring's end of data, or to the first byte the
// caller stops at, which stays in the ring; it wraps the ring's end and settles no credit.
TEST_F(RingTest, DirectReceiveRunsStopWhereTheyMust) {
    struct Case {
        const char* name;
        int start;         // ring position of the first byte
        std::string input; // what the remote sent
        size_t max;
        size_t taken; // bytes the run returns
    };
    const std::string text = pattern(300);
    const Case cases[] = {
        {"ring runs dry", 0, text, 1000, 300},
        {"max ends it", 0, text, 120, 120},
        {"stop byte", 0, text.substr(0, 40) + "\x18" + "more", 1000, 40},
        {"stop byte first", 0,
         "\x18"
         "abc",
         1000, 0},
        {"wraps the end", RX_SLOTS - 10, text, 1000, 300},
        {"stop byte after the wrap", RX_SLOTS - 10, text.substr(0, 25) + "\x11" + "x", 1000, 25},
        {"max at the wrap", RX_SLOTS - 10, text, 10, 10},
        {"empty ring", 5, "", 1000, 0},
    };
    open_com1("off");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int shift = (c.start - serial_port.rx_out + RX_SLOTS) % RX_SLOTS;
        while (shift > 0) {
            int piece = shift < 1000 ? shift : 1000;
            far_send(std::string(piece, '.'));
            pump(400);
            for (int i = 0; i < piece; ++i)
                ASSERT_EQ(rx_get(), '.');
            shift -= piece;
        }
        ASSERT_EQ(serial_port.rx_out, c.start);
        ASSERT_FALSE(rx_available()); // the credit is whole again
        if (!c.input.empty()) far_send(c.input);
        pump(400);
        ASSERT_EQ(rx_count(), c.input.size());
        int16_t credit = serial_port.rx_credit;

        uint8_t out[1000] = {};
        size_t n = rx_direct_span(out, c.max, [](uint8_t b) { return (b & 0x60) == 0; });
        EXPECT_EQ(n, c.taken);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.input.substr(0, c.taken));
        EXPECT_EQ(rx_count(), c.input.size() - c.taken);
        EXPECT_EQ(serial_port.rx_credit, credit);
        // What is left comes next, the stop byte first.
        for (size_t i = c.taken; i < c.input.size(); ++i)
            ASSERT_EQ(rx_get(), static_cast<uint8_t>(c.input[i])) << "byte " << i;
    }
}
