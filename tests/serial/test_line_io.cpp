// Timed input, quick polls, purge, output drain and its flow-control wait, break, carrier and
// line-error reports -- on the virtual clock, one 10 ms tick per yield.

#include "serial_fixture.h"

namespace {

class LineIoTest : public SerialTest {
  protected:
    // The whole 80x25 screen as text, rows separated by newlines.
    static std::string screen_text() {
        std::string text;
        for (int row = 1; row <= 25; ++row) {
            for (int column = 1; column <= 80; ++column)
                text.push_back(con_cell(column, row).ch);
            text.push_back('\n');
        }
        return text;
    }

    void hang_up() {
        close(far);
        far = -1;
        pump();
    }
};

TEST_F(LineIoTest, ReadByteTimedResults) {
    open_com1("both");

    // A waiting byte comes back before any time passes, also with a limit of 0.
    far_send("xy");
    pump();
    {
        YieldScript script([](int) {});
        EXPECT_EQ(read_byte_timed(0), 'x');
        EXPECT_EQ(read_byte_timed(50), 'y');
        EXPECT_EQ(script.ticks, 0);
    }
    // Nothing: TIMEOUT once the clock has moved past the limit.
    struct Case {
        int16_t tenths;
        int ticks;
    } limits[] = {{0, 1}, {1, 11}, {10, 101}, {3276, 32761}};
    for (const Case& c : limits) {
        SCOPED_TRACE(c.tenths);
        YieldScript script([](int) {});
        int32_t before = elapsed_hundredths();
        EXPECT_EQ(read_byte_timed(c.tenths), TIMEOUT);
        EXPECT_EQ(script.ticks, c.ticks);
        EXPECT_EQ(elapsed_hundredths() - before, c.ticks);
    }
    // A byte that arrives while waiting.
    {
        YieldScript script([this](int tick) {
            if (tick == 30) far_send("\xE5");
        });
        EXPECT_EQ(read_byte_timed(100), 0xE5);
        EXPECT_EQ(script.ticks, 30);
    }
}

// Every limit a 16-bit parameter can hold waits the time it says: the deadline is 32-bit, and
// a limit above 32767 tenths (typed as pT40000, stored as -25536) counts as unsigned.  The far
// end's hook moves the clock on in one jump to just before the expected end, so even an hour's
// limit takes a handful of yields; a wrapped product would end the wait early or late.
TEST_F(LineIoTest, TimeLimitsOfEveryParameterValueWaitWhatTheySay) {
    open_com1("both");
    struct Case {
        int16_t tenths; // as the parameter stores it
        int32_t hundredths;
    } limits[] = {{3276, 32760},
                  {3277, 32770},
                  {5000, 50000},
                  {6554, 65540},
                  {32767, 327670},
                  {static_cast<int16_t>(40000), 400000},
                  {static_cast<int16_t>(65535), 655350}};
    for (const Case& c : limits) {
        SCOPED_TRACE(c.tenths);
        struct Jump {
            int32_t passed = 0, until = 0;
        } jump{0, c.hundredths - 1}; // TIMEOUT once the clock is past the deadline
        platform_set_yield_hook(
            [](void* context) {
                auto* j = static_cast<Jump*>(context);
                j->passed += 1; // the yield's own tick
                if (j->until - j->passed > 2) {
                    platform_advance_clock(static_cast<uint32_t>(j->until - j->passed - 2));
                    j->passed = j->until - 2;
                }
            },
            &jump);
        int32_t before = elapsed_hundredths();
        EXPECT_EQ(read_byte_timed(c.tenths), TIMEOUT);
        EXPECT_EQ(elapsed_hundredths() - before, c.hundredths + 1);
        platform_set_yield_hook(nullptr, nullptr);
    }
}

// An announced block changes no result: bytes come back as they would, the count runs down
// with each one taken, and a wait that brings nothing, or a purge, ends the announcement.
TEST_F(LineIoTest, AnnouncedInputIsCountedDownAndEndsWithATimeoutOrAPurge) {
    open_com1("both");
    rx_expect(5);
    far_send("abc");
    pump();
    EXPECT_EQ(read_byte_timed(10), 'a');
    EXPECT_EQ(read_byte_timed(10), 'b');
    EXPECT_EQ(read_byte_timed(10), 'c');
    EXPECT_EQ(serial_port.rx_expected, 2);
    EXPECT_EQ(read_byte_timed(1), TIMEOUT);
    EXPECT_EQ(serial_port.rx_expected, 0);
    rx_expect(100);
    far_send("de");
    pump();
    rx_purge();
    EXPECT_EQ(serial_port.rx_expected, 0);
}

TEST_F(LineIoTest, ReadByteTimedAbortAndKeys) {
    open_com1("both");
    abort_flag = 128; // Ctrl-Break
    EXPECT_EQ(read_byte_timed(100), TIMEOUT);
    abort_flag = 0;

    keyboard_inject(0x3B00); // F1: left to the caller
    EXPECT_EQ(read_byte_timed(100), 256 + 0x3B);

    {
        YieldScript script([](int tick) {
            if (tick == 5) keyboard_inject(0x0080); // the abort key, character code 128
        });
        EXPECT_EQ(read_byte_timed(100), 1);
        EXPECT_EQ(script.ticks, 5);
    }
    EXPECT_EQ(abort_flag, 1);
    EXPECT_EQ(read_byte_timed(100), TIMEOUT);
}

// Carrier loss is noticed at the first pass that finds no byte; bytes already here come first.
TEST_F(LineIoTest, ReadByteTimedCarrierLoss) {
    open_com1("both");
    far_send("z");
    pump();
    hang_up();
    YieldScript script([](int) {});
    EXPECT_EQ(carrier_present(), 0);
    EXPECT_EQ(read_byte_timed(100), 'z');
    EXPECT_EQ(read_byte_timed(100), RCDO);
    EXPECT_EQ(script.ticks, 0);

    ignore_carrier = 1;
    EXPECT_EQ(read_byte_timed(20), TIMEOUT);
    EXPECT_EQ(script.ticks, 201);
}

TEST_F(LineIoTest, ReadByteQuickSkipsFlowCharacters) {
    open_com1("both");
    set_speed(9600);
    far_send("\x11\x13\x91\x93\xC1");
    pump();
    EXPECT_EQ(read_byte_quick(), 0x41);
    EXPECT_EQ(read_byte_quick(), TIMEOUT);

    far_send("Q");
    pump();
    serial_port.line_errors = LINE_PARITY;
    EXPECT_EQ(read_byte_quick(), READ_LINE_ERROR);
    EXPECT_EQ(rx_get(), 'Q'); // a line error leaves the byte in the ring
    EXPECT_EQ(read_byte_quick(), READ_LINE_ERROR);
    serial_port.line_errors = 0;

    // A user's base of 0 or below still polls once and never hangs.
    for (int16_t base : {0, -5, 1}) {
        quick_poll_base = base;
        EXPECT_EQ(read_byte_quick(), TIMEOUT);
        far_send("k");
        pump();
        EXPECT_EQ(read_byte_quick(), 'k');
    }
}

// The poll stands for about a character time: at 9600 bps it never waits for a tick; at 300 bps
// (a character takes 33 ms) it spends three ticks and takes a byte that comes meanwhile.
TEST_F(LineIoTest, ReadByteQuickLastsAboutACharacterTime) {
    open_com1("both");
    struct Case {
        int32_t speed;
        int arrives_at; // tick at which the remote sends; 0 = never
        const char* bytes;
        int16_t result;
        int ticks;
    } cases[] = {
        {9600, 0, "", TIMEOUT, 0},    {1200, 0, "", TIMEOUT, 0}, {600, 0, "", TIMEOUT, 1},
        {300, 0, "", TIMEOUT, 3},     {300, 2, "N", 'N', 2},     {300, 1, "\x11\x93\x15", 0x15, 1},
        {300, 3, "\x13", TIMEOUT, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed);
        ASSERT_EQ(set_speed(c.speed), PORT_OK);
        YieldScript script([this, &c](int tick) {
            if (tick == c.arrives_at) far_send(c.bytes);
        });
        EXPECT_EQ(read_byte_quick(), c.result);
        EXPECT_EQ(script.ticks, c.ticks);
    }
}

TEST_F(LineIoTest, PurgeReleasesAThrottledRemote) {
    open_com1("both");
    far_send(std::string(1300, 'A'));
    pump(400);
    EXPECT_EQ(far_read(), "\x13");
    serial_port.line_errors = LINE_OVERRUN;
    rx_purge();
    EXPECT_EQ(rx_available(), 0);
    EXPECT_EQ(serial_port.line_errors, 0);
    EXPECT_EQ(serial_port.rx_credit, RX_CREDIT_START);
    EXPECT_EQ(far_read(), "\x11");
}

// The remote holds our output longer than flow_timeout: forced release with its message.
TEST_F(LineIoTest, DrainForcesReleaseAfterFlowTimeout) {
    open_com1("both");
    set_xoff_recognition(4);
    far_send("\x13");
    pump();
    rx_get();
    for (char c : std::string("payload"))
        tx_put(c);

    YieldScript script([](int) {});
    int32_t before = elapsed_hundredths();
    tx_drain();
    int32_t waited = elapsed_hundredths() - before;
    EXPECT_GE(waited, 1400); // clock_seconds resolution: 14..15 whole seconds
    EXPECT_LE(waited, 1510);
    EXPECT_EQ(serial_port.forced_release, 1);
    EXPECT_EQ(serial_port.tx_hold, 0);
    EXPECT_EQ(transfer_status.wait_mark, WAIT_IDLE);
    EXPECT_NE(screen_text().find("Output FLow Control Restraint RELEASED"), std::string::npos);
    EXPECT_EQ(far_read(), "payload");
}

TEST_F(LineIoTest, DrainWithoutFlowTimeoutWaitsForXonOrKey) {
    open_com1("both");
    set_xoff_recognition(4);
    flow_timeout = 0;

    // Released by the remote after a minute: no forced release.
    far_send("\x13");
    pump();
    rx_get();
    tx_put('a');
    {
        YieldScript script([this](int tick) {
            if (tick == 6000) far_send("\x11");
        });
        tx_drain();
        EXPECT_GE(script.ticks, 6000);
    }
    EXPECT_EQ(serial_port.forced_release, 0);
    EXPECT_EQ(far_read(), "a");

    // A key ends the wait; the key stays for the caller.
    while (rx_available())
        rx_get();
    far_send("\x13");
    pump();
    rx_get();
    tx_put('b');
    {
        YieldScript script([](int tick) {
            if (tick == 200) keyboard_inject(0x1E61);
        });
        tx_drain();
        EXPECT_LE(script.ticks, 201); // tx_drain's own yield may follow the release
        EXPECT_GE(script.ticks, 200);
    }
    EXPECT_EQ(serial_port.forced_release, 1);
    EXPECT_EQ(key_poll(), 'a');
    EXPECT_EQ(far_read(), "b");
}

// Carrier loss ends a held wait too.
TEST_F(LineIoTest, LostCarrierEndsAHeldDrain) {
    open_com1("both");
    set_xoff_recognition(4);
    flow_timeout = 0;
    far_send("\x13");
    pump();
    rx_get();
    tx_put('c');
    YieldScript script([this](int tick) {
        if (tick == 100) hang_up();
    });
    tx_drain();
    EXPECT_GE(script.ticks, 100);
    EXPECT_LT(script.ticks, 200);
    EXPECT_EQ(serial_port.forced_release, 1);
}

TEST_F(LineIoTest, SendBreakHoldsTheLineForBreakTenths) {
    open_com1("both");
    struct Sample {
        int on = 0, off = 0;
    } sample;
    YieldScript script([&sample](int) {
        if (port_in(0x3F8 + UART_LCR) & LCR_BREAK)
            ++sample.on;
        else
            ++sample.off;
    });
    send_break();
    EXPECT_NEAR(sample.on, 20, 1);
    EXPECT_NEAR(sample.off, 10, 1);
    EXPECT_EQ(reg(UART_LCR), LCR_8N1);
}

// A break from the remote arrives as framing error with break: reported, and the UART is set up
// again at the current speed.
TEST_F(LineIoTest, BreakFromTheRemoteReprogramsTheUart) {
    open_com1("both");
    ASSERT_EQ(set_speed(19200), PORT_OK);
    port_out(0x3F8 + UART_LCR, LCR_DLAB);
    port_out(0x3F8 + UART_RBR, 99);
    port_out(0x3F8 + UART_LCR, LCR_8N1);
    ASSERT_EQ(platform_inject_line_error(0x3F8, LINE_FRAMING | LINE_BREAK), 0);
    far_send(std::string(1, '\0'));
    pump();
    EXPECT_EQ(serial_port.line_errors, LINE_FRAMING | LINE_BREAK);
    report_line_errors();
    EXPECT_NE(screen_text().find("Serial Input Error: Line Status Register LSR 18"),
              std::string::npos);
    port_out(0x3F8 + UART_LCR, LCR_DLAB | LCR_8N1);
    EXPECT_EQ(reg(UART_RBR), 6);
    port_out(0x3F8 + UART_LCR, LCR_8N1);
    EXPECT_EQ(serial_port.line_errors, 0);
    EXPECT_EQ(rx_available(), 0); // the speed set-up purged the receive side
}

// Lost DCD as the modem reports it (not only end of file).
TEST_F(LineIoTest, CarrierFollowsDcd) {
    open_com1("both");
    EXPECT_EQ(carrier_present(), 1);
    ASSERT_EQ(platform_set_modem_lines(0x3F8, MSR_CTS | MSR_DSR), 0);
    pump();
    EXPECT_EQ(carrier_present(), 0);
    // DCD back: the check reads the UART itself, before any interrupt was delivered.
    ASSERT_EQ(platform_set_modem_lines(0x3F8, MSR_CTS | MSR_DSR | MSR_DCD), 0);
    EXPECT_EQ(carrier_present(), 1);
}

TEST_F(LineIoTest, ReportLineErrors) {
    open_com1("both");
    struct Case {
        uint8_t errors;
        int16_t overruns;
        const char* text; // nullptr: nothing shown
        bool reprogrammed;
    } cases[] = {
        {0x00, 0, nullptr, false},
        {0x02, 1, "Serial Input Error: Line Status Register LSR 02", false},
        {0x01, 0, "Serial Input Error: Line Status Register LSR 01", false},
        {0x18, 0, "Serial Input Error: Line Status Register LSR 18", true},
        {0x1A, 1, "Serial Input Error: Line Status Register LSR 1A", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.errors));
        overrun_count = 0;
        clear_message_line();
        // A disturbed UART: wrong divisor and line settings.
        port_out(0x3F8 + UART_LCR, LCR_DLAB);
        port_out(0x3F8 + UART_RBR, 99);
        port_out(0x3F8 + UART_LCR, 0x1A);
        serial_port.line_errors = c.errors;
        report_line_errors();
        EXPECT_EQ(serial_port.line_errors, 0);
        EXPECT_EQ(overrun_count, c.overruns);
        if (c.text) {
            EXPECT_NE(screen_text().find(c.text), std::string::npos);
        } else {
            EXPECT_EQ(screen_text().find("Serial Input Error"), std::string::npos);
        }
        EXPECT_EQ(reg(UART_LCR) == LCR_8N1, c.reprogrammed);
        preset_uart(0x3F8, 1, LCR_8N1);
    }
}

// Closing the port lets queued output leave first (the end of every run closes it): a free
// line gets every byte, also the last ones still in the UART's FIFO; a remote holding the output
// gets it after the flow time limit; a line that takes nothing cannot keep the close waiting.
TEST_F(LineIoTest, CloseSendsWhatIsQueued) {
    struct Case {
        const char* name;
        bool xoff;      // the remote has held our output
        bool host_full; // the host side takes nothing at all
        int min_wait;   // hundredths
        int max_wait;
        bool all_arrive;
    };
    const Case cases[] = {
        {"free line", false, false, 0, 50, true},
        {"held by XOFF", true, false, 300, 420, true},
        {"host takes nothing", false, true, 200, 400, false},
    };
    std::string payload;
    for (int i = 0; i < TX_SLOTS - 1; ++i) // a full ring
        payload.push_back(static_cast<char>('A' + i % 26));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        if (c.host_full) {
            fcntl(sv[0], F_SETFL, O_NONBLOCK);
            char junk[4096] = {};
            while (write(sv[0], junk, sizeof junk) > 0) {
            }
        }
        char text[32];
        std::snprintf(text, sizeof text, "fd:%d", sv[0]);
        ASSERT_EQ(platform_wire_line(0x3F8, 4, text), 0);
        far = sv[1];
        fcntl(far, F_SETFL, O_NONBLOCK);
        preset_uart(0x3F8, 1, LCR_8N1);
        ASSERT_EQ(open_port(1), PORT_OK);
        yield_time_slice(); // a port just opened takes host input from its first yield on
        set_handshake("both");
        set_xoff_recognition(4);
        flow_timeout = 3;
        if (c.xoff) {
            far_send("\x13");
            while (!rx_available())
                yield_time_slice();
            rx_get();
            ASSERT_NE(serial_port.tx_hold, 0);
        }
        for (char ch : payload)
            tx_put(static_cast<uint8_t>(ch));

        int32_t before = elapsed_hundredths();
        ASSERT_EQ(close_port(), PORT_OK);
        int32_t waited = elapsed_hundredths() - before;
        EXPECT_GE(waited, c.min_wait);
        EXPECT_LE(waited, c.max_wait);
        EXPECT_EQ(serial_port.base, 0);
        if (c.all_arrive) {
            std::string got;
            char buffer[4096];
            ssize_t n;
            while ((n = read(far, buffer, sizeof buffer)) > 0)
                got.append(buffer, n);
            EXPECT_EQ(got, payload);
        }
        platform_reset(); // closes the lent descriptor's line before it goes
        close(sv[0]);
    }
}

} // namespace
