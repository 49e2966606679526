// Port table, opening and closing, speed and FIFO set-up, handshake words.

#include "serial_fixture.h"

namespace {

using PortTest = SerialTest;

void dummy_handler() {}

TEST_F(PortTest, PortTextsChooseTableEntries) {
    struct Case {
        const char* text;
        PortResult result;
        uint16_t base;
        uint8_t irq;
        int16_t number;
    } cases[] = {
        {"1", PORT_OK, 0x3F8, 4, 1},      {"2", PORT_OK, 0x2F8, 3, 2},
        {"4", PORT_OK, 0x2E8, 3, 4},      {"6", PORT_OK, 0x2B8, 2, 6},
        {"7", PORT_OK, 0x2E8, 5, 7},      {"10", PORT_OK, 0x3F8, 4, 10},
        {"a", PORT_OK, 0x3F8, 4, 10},     {"12", PORT_OK, 0x2F8, 3, 12},
        {"13", PORT_OK, 0x3220, 3, 13},   {"16", PORT_OK, 0x4228, 3, 16},
        {"18", PORT_OK, 0x5228, 3, 18},   {"2f8,3", PORT_OK, 0x2F8, 3, 9},
        {"2B8,7", PORT_OK, 0x2B8, 7, 9},  {"19", PORT_REFUSED, 0, 0, 0},
        {"0", PORT_REFUSED, 0, 0, 0},     {"", PORT_REFUSED, 0, 0, 0},
        {"x1", PORT_REFUSED, 0, 0, 0},    {"10006", PORT_REFUSED, 0, 0, 0},
        {"2fc,3", PORT_REFUSED, 0, 0, 0}, {"2f8,9", PORT_REFUSED, 0, 0, 0},
        {"0,4", PORT_REFUSED, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        close_port();
        port_number = 0;
        if (c.result == PORT_OK) wire(c.base, c.irq);
        EXPECT_EQ(open_port_text(c.text), c.result);
        if (c.result != PORT_OK) {
            EXPECT_EQ(serial_port.base, 0);
            continue;
        }
        EXPECT_EQ(serial_port.base, c.base);
        EXPECT_EQ(serial_port.irq, c.irq);
        EXPECT_EQ(port_number, c.number);
        EXPECT_EQ(get_vector(c.irq + 8), &port_interrupt);
        EXPECT_EQ(port_in(PIC_MASK) & (1 << c.irq), 0);
        EXPECT_EQ(error_count, 0);
    }
    EXPECT_EQ(open_port(19), PORT_REFUSED);
}

// Closing gives back the vector, our mask bit only, LCR, OUT2 and the FIFO; DTR and RTS stay.
// What the far end sent before the port was opened (a TCP or telnet peer greets the moment it
// is connected, before wuf opens its port) is still there after the open's purge: the purge
// clears what the UART held, and the host's bytes enter only from the first yield on.
TEST_F(PortTest, BytesQueuedBeforeTheOpenSurviveItsPurge) {
    wire(0x3F8, 4);
    far_send("Welcome\r\n");
    preset_uart(0x3F8, 1, LCR_8N1);
    ASSERT_EQ(open_port(1), PORT_OK);
    std::string got;
    for (int i = 0; i < 9; ++i) {
        int16_t c = read_byte_timed(10);
        ASSERT_GE(c, 0) << "after " << got;
        got += static_cast<char>(c);
    }
    EXPECT_EQ(got, "Welcome\r\n");
}

TEST_F(PortTest, CloseRestoresWhatOpenFound) {
    wire(0x3F8, 4);
    set_vector(0x0C, dummy_handler);
    port_out(PIC_MASK, 0xFF);
    preset_uart(0x3F8, 12, LCR_8N1 | LCR_TWO_STOP);
    port_out(0x3F8 + UART_MCR, 0);

    ASSERT_EQ(open_port(1), PORT_OK);
    EXPECT_EQ(get_vector(0x0C), &port_interrupt);
    EXPECT_EQ(port_in(PIC_MASK), 0xEF);
    EXPECT_EQ(reg(UART_IER), IER_ALL);
    EXPECT_EQ(reg(UART_MCR), MCR_DTR | MCR_RTS | MCR_OUT2);
    EXPECT_EQ(reg(UART_IIR) & IIR_FIFO_ON, IIR_FIFO_ON);

    port_out(PIC_MASK, 0xEE); // someone else unmasked IRQ 0 meanwhile
    ASSERT_EQ(close_port(), PORT_OK);
    EXPECT_EQ(serial_port.base, 0);
    EXPECT_EQ(get_vector(0x0C), &dummy_handler);
    EXPECT_EQ(serial_port.hooked_vector, 0);
    EXPECT_EQ(port_in(PIC_MASK), 0xFE);
    EXPECT_EQ(port_in(0x3F8 + UART_LCR), LCR_8N1 | LCR_TWO_STOP);
    EXPECT_EQ(port_in(0x3F8 + UART_MCR), MCR_DTR | MCR_RTS);
    EXPECT_EQ(port_in(0x3F8 + UART_IER), 0);
    EXPECT_EQ(port_in(0x3F8 + UART_IIR) & IIR_FIFO_ON, 0);
}

TEST_F(PortTest, KeepFifoLeavesTheFifoOnAtClose) {
    wire(0x3F8, 4);
    ASSERT_EQ(open_port(1), PORT_OK);
    keep_fifo = 1;
    close_port();
    EXPECT_EQ(port_in(0x3F8 + UART_IIR) & IIR_FIFO_ON, IIR_FIFO_ON);
}

// Re-opening through entry 9 with another IRQ restores the mask bit of the IRQ the old port was
// opened with, not the one now in the table.
TEST_F(PortTest, ReopenRestoresTheOldIrqBit) {
    port_out(PIC_MASK, 0xFF);
    wire(0x2F8, 3);
    ASSERT_EQ(open_port_text("2f8,3"), PORT_OK);
    EXPECT_EQ(port_in(PIC_MASK), 0xF7);
    wire(0x3E8, 5);
    ASSERT_EQ(open_port_text("3e8,5"), PORT_OK);
    EXPECT_EQ(port_in(PIC_MASK), 0xDF);
    EXPECT_EQ(get_vector(11), nullptr);
    EXPECT_EQ(get_vector(13), &port_interrupt);
}

// The speed a UART is already set to becomes the speed of the open port.
TEST_F(PortTest, OpenReadsTheDivisorLatch) {
    struct Case {
        uint16_t divisor;
        uint8_t lcr;
        int32_t speed; // as the open applies it
        uint16_t divisor_after;
        uint8_t lcr_after;
    } cases[] = {
        {12, LCR_8N1, 9600, 12, LCR_8N1},
        {12, LCR_8N1 | LCR_TWO_STOP, 9601, 12, LCR_8N1 | LCR_TWO_STOP},
        {1047, LCR_8N1 | LCR_TWO_STOP, 110, 1047, LCR_8N1 | LCR_TWO_STOP},
        {0, LCR_8N1, 300, 384, LCR_8N1},
        {1, LCR_8N1, 115200, 1, LCR_8N1},
        {2400, LCR_8N1, 300, 384, LCR_8N1}, // 48 bps: taken as unset
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.divisor);
        close_port();
        wire(0x3F8, 4);
        preset_uart(0x3F8, c.divisor, c.lcr);
        ASSERT_EQ(open_port(1), PORT_OK);
        EXPECT_EQ(serial_port.speed, c.speed);
        EXPECT_EQ(link_speed, c.speed);
        port_out(0x3F8 + UART_LCR, reg(UART_LCR) | LCR_DLAB);
        EXPECT_EQ(reg(UART_RBR) | reg(UART_IER) << 8, c.divisor_after);
        port_out(0x3F8 + UART_LCR, reg(UART_LCR) & ~LCR_DLAB);
        EXPECT_EQ(reg(UART_LCR), c.lcr_after);
    }
}

TEST_F(PortTest, SetSpeedDivisorAndStopBits) {
    wire(0x3F8, 4);
    ASSERT_EQ(open_port(1), PORT_OK);
    ASSERT_EQ(set_speed(2400), PORT_OK);
    struct Case {
        int32_t speed;
        PortResult result;
        uint16_t divisor; // what the latch holds afterwards
        uint8_t lcr;
    } cases[] = {
        {9600, PORT_OK, 12, LCR_8N1},
        {9601, PORT_OK, 12, LCR_8N1 | LCR_TWO_STOP},
        {19201, PORT_OK, 6, LCR_8N1 | LCR_TWO_STOP},
        {110, PORT_OK, 1047, LCR_8N1 | LCR_TWO_STOP},
        {115200, PORT_OK, 1, LCR_8N1},
        {115201, PORT_OK, 1, LCR_8N1 | LCR_TWO_STOP},
        {44, PORT_OK, 2618, LCR_8N1},
        {43, PORT_REFUSED, 2618, LCR_8N1},     // refused before anything is touched
        {230400, PORT_REFUSED, 2618, LCR_8N1}, // divisor 0: refused
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed);
        EXPECT_EQ(set_speed(c.speed), c.result);
        if (c.result == PORT_OK) {
            EXPECT_EQ(serial_port.speed, c.speed);
        }
        port_out(0x3F8 + UART_LCR, reg(UART_LCR) | LCR_DLAB);
        EXPECT_EQ(reg(UART_RBR) | reg(UART_IER) << 8, c.divisor);
        port_out(0x3F8 + UART_LCR, reg(UART_LCR) & ~LCR_DLAB);
        EXPECT_EQ(reg(UART_LCR), c.lcr);
    }
    EXPECT_EQ(error_count, 0);
}

// A refused high speed has already stopped the UART's interrupts and dropped queued output.
TEST_F(PortTest, RefusedHighSpeedHasDisabledInterruptsAndPurged) {
    wire(0x3F8, 4);
    ASSERT_EQ(open_port(1), PORT_OK);
    tx_put('x');
    EXPECT_EQ(set_speed(230400), PORT_REFUSED);
    EXPECT_EQ(reg(UART_IER), 0);
    EXPECT_EQ(tx_count(), 0);
}

// A faster card is a faster crystal: the divisor base D follows the crystal of the open port's
// line unless a p word set it, so the same arithmetic reaches the card's speeds, and the
// speed read back at open is the line's own.
TEST_F(PortTest, DivisorBaseFollowsTheCrystalUnlessGiven) {
    struct Speed {
        int32_t speed;
        PortResult result;
        uint16_t divisor; // in the latch afterwards
    };
    struct Case {
        const char* options;
        int32_t d_given; // 0: D not set
        int32_t d_in_force;
        int32_t found; // the speed the open reads from the latch (divisor 1 for a socket)
        Speed speeds[4];
    } cases[] = {
        {"",
         0,
         5760,
         115200,
         {{230400, PORT_REFUSED, 1}, {115200, PORT_OK, 1}, {9600, PORT_OK, 12}}},
        {",clock=8x",
         0,
         46080,
         921600,
         {{921600, PORT_OK, 1},
          {460800, PORT_OK, 2},
          {115200, PORT_OK, 8},
          {1843200, PORT_REFUSED, 8}}},
        {",clock=48000000",
         0,
         150000,
         3000000,
         {{3000000, PORT_OK, 1}, {1500000, PORT_OK, 2}, {4000000, PORT_REFUSED, 2}}},
        {",clock=64000000", 0, 200000, 4000000, {{4000000, PORT_OK, 1}, {2000000, PORT_OK, 2}}},
        // A p word wins over the crystal, and its 16 bits count unsigned: 46080 is 921,600 bps.
        {",clock=8x", 5760, 5760, 115200, {{921600, PORT_REFUSED, 1}, {57600, PORT_OK, 2}}},
        {"", 46080, 46080, 921600, {{921600, PORT_OK, 1}, {230400, PORT_OK, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.options) + " D " + std::to_string(c.d_given));
        close_port();
        reset_all();
        platform_use_virtual_clock(2026, 12, 12, 12, 0, 0);
        if (c.d_given) {
            clock_base = static_cast<int16_t>(static_cast<uint16_t>(c.d_given));
            clock_base_given = true;
        }
        wire(0x3F8, 4, c.options);
        ASSERT_EQ(open_port(1), PORT_OK);
        EXPECT_EQ(clock_base_in_force(), c.d_in_force);
        EXPECT_EQ(serial_port.speed, c.found);
        EXPECT_EQ(link_speed, c.found);
        for (const Speed& s : c.speeds) {
            if (s.speed == 0) break;
            SCOPED_TRACE(s.speed);
            EXPECT_EQ(set_speed(s.speed), s.result);
            if (s.result == PORT_OK) {
                EXPECT_EQ(serial_port.speed, s.speed);
            }
            port_out(0x3F8 + UART_LCR, reg(UART_LCR) | LCR_DLAB);
            EXPECT_EQ(reg(UART_RBR) | reg(UART_IER) << 8, s.divisor);
            port_out(0x3F8 + UART_LCR, reg(UART_LCR) & ~LCR_DLAB);
        }
    }
    close_port();
    EXPECT_EQ(clock_base_in_force(), 46080); // no port: D as given (the last case's)
    EXPECT_EQ(error_count, 0);
}

TEST_F(PortTest, FifoProbeAndNegativeFifoMode) {
    wire(0x3F8, 4);
    ASSERT_EQ(open_port(1), PORT_OK);
    EXPECT_EQ(fifo_mode, 1);
    EXPECT_EQ(serial_port.burst_pattern, 16383);

    fifo_mode = -1;
    ASSERT_EQ(set_speed(9600), PORT_OK);
    EXPECT_EQ(reg(UART_IIR) & IIR_FIFO_ON, 0);
    EXPECT_EQ(serial_port.burst_pattern, 0);
    EXPECT_EQ(fifo_mode, -1);

    fifo_burst = 7;                   // G: three bytes per service
    ASSERT_EQ(open_port(1), PORT_OK); // every open probes again
    EXPECT_EQ(fifo_mode, 1);
    EXPECT_EQ(serial_port.burst_pattern, 7);
}

// An address where no UART answers: the line control does not read back.  The run is marked
// failed and the open ends with a 10-second pause (shortened by a key).
TEST_F(PortTest, DefectivePortIsCountedAndPauses) {
    int32_t before = elapsed_hundredths();
    EXPECT_EQ(open_port(5), PORT_OK);
    EXPECT_EQ(error_count, 1);
    int32_t waited = elapsed_hundredths() - before;
    EXPECT_GE(waited, 1000);
    EXPECT_LT(waited, 1100);

    error_count = 0;
    keyboard_inject(0x1C0D);
    before = elapsed_hundredths();
    EXPECT_EQ(open_port(5), PORT_OK);
    EXPECT_EQ(error_count, 1);
    EXPECT_LT(elapsed_hundredths() - before, 20);
}

TEST_F(PortTest, HandshakeWords) {
    wire(0x3F8, 4);
    ASSERT_EQ(open_port(1), PORT_OK);
    struct Case {
        const char* word;
        uint8_t hold_lines;
        uint8_t xoff_send, xon_send;
        uint8_t mcr_throttled;
        int16_t sw_flow;
        int16_t disk_pause;
        int16_t ignore_carrier;
    } cases[] = {
        {"both", MSR_CTS, 0x13, 0x11, 0x09, 1, 1, 0}, {"xoxox", MSR_CTS, 0x13, 0x11, 0x09, 1, 1, 0},
        {"on", MSR_CTS, 0, 0, 0x09, 0, 1, 0},         {"slow", MSR_CTS, 0, 0, 0x09, 0, -1, 0},
        {"rr", MSR_CTS, 0x13, 0x11, 0x09, 1, -1, 0},  {"rts", MSR_CTS, 0x13, 0x11, 0x0B, 0, 1, 0},
        {"dsr", MSR_DSR, 0x13, 0x11, 0x0B, 0, 1, 0},  {"dcd", MSR_DCD, 0x13, 0x11, 0x0B, 0, 1, 1},
        {"sw", 0, 0x13, 0x11, 0x0B, 1, 1, 0},         {"off", 0, 0, 0, 0x0B, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        disk_pause = 1;
        set_handshake("both"); // leaves any DCD handshake first
        ignore_carrier = 0;
        set_handshake(c.word);
        EXPECT_STREQ(handshake_word, c.word);
        EXPECT_EQ(serial_port.hold_lines, c.hold_lines);
        EXPECT_EQ(serial_port.xoff_send, c.xoff_send);
        EXPECT_EQ(serial_port.xon_send, c.xon_send);
        EXPECT_EQ(serial_port.mcr_throttled, c.mcr_throttled);
        EXPECT_EQ(serial_port.sw_flow, c.sw_flow);
        EXPECT_EQ(disk_pause, c.disk_pause);
        EXPECT_EQ(ignore_carrier, c.ignore_carrier);
        EXPECT_EQ(reg(UART_MCR), MCR_DTR | MCR_RTS | MCR_OUT2);
    }
}

TEST_F(PortTest, HandshakeSideEffectsThatLast) {
    wire(0x3F8, 4);
    ASSERT_EQ(open_port(1), PORT_OK);
    set_handshake("dcd");
    EXPECT_EQ(ignore_carrier, 1);
    set_handshake("both"); // away from DCD: carrier watched again
    EXPECT_EQ(ignore_carrier, 0);
    ignore_carrier = 1;  // the d word
    set_handshake("sw"); // not from DCD: left alone
    EXPECT_EQ(ignore_carrier, 1);

    set_handshake("slow");
    set_handshake("both");
    EXPECT_EQ(disk_pause, -1); // RTS stays dropped around disk writes for the run
    ASSERT_EQ(set_speed(9600), PORT_OK);
    EXPECT_EQ(serial_port.mcr_throttled, MCR_DTR | MCR_OUT2);
    EXPECT_EQ(serial_port.mcr_normal, MCR_DTR | MCR_RTS | MCR_OUT2);

    serial_port.tx_hold = 1;
    set_handshake("on"); // a new handshake never starts out held
    EXPECT_EQ(serial_port.tx_hold, 0);
}

// A new port number chooses the handshake from CTS and the speed; the same number keeps it.
TEST_F(PortTest, AutomaticHandshakeOnANewPort) {
    struct Case {
        uint16_t divisor;
        const char* word;
    } cases[] = {{1, "on"}, {2, "on"}, {3, "both"}, {12, "both"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.divisor);
        close_port();
        port_number = 0;
        wire(0x3F8, 4); // a line without modem lines: CTS on while it is open
        preset_uart(0x3F8, c.divisor, LCR_8N1);
        ASSERT_EQ(open_port(1), PORT_OK);
        EXPECT_STREQ(handshake_word, c.word);
    }
    close_port();
    port_number = 0;
    ASSERT_EQ(platform_set_modem_lines(0x3F8, MSR_DSR | MSR_DCD), 0);
    ASSERT_EQ(open_port(1), PORT_OK);
    EXPECT_STREQ(handshake_word, "sw");

    set_handshake("slow");
    ASSERT_EQ(open_port(1), PORT_OK);
    EXPECT_STREQ(handshake_word, "slow");
    EXPECT_EQ(serial_port.xoff_send, 0);
}

// The failing words end the run through the numbered errors (stdout is sent to stderr so the
// death test can read the message).
TEST_F(PortTest, BadHandshakeWordsAreFatal) {
    wire(0x3F8, 4);
    ASSERT_EQ(open_port(1), PORT_OK);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            set_handshake("b");
        },
        ::testing::ExitedWithCode(1), "WUF Error 5: Bad Argument");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            set_handshake("bothxx");
        },
        ::testing::ExitedWithCode(1), "WUF Error 6: String 'bothxx' too long \\(>=6\\)");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            set_handshake("");
        },
        ::testing::ExitedWithCode(1), "WUF Error 5");
}

} // namespace
