// The 16550A model, register by register, driven through the I/O bus with a socketpair as the
// far end of the line.
#include "test_machine_fixture.h"

#include "platform/uart.h"

#include <cstdio>
#include <vector>

class Uart16550 : public WiredUartTest {};

TEST_F(Uart16550, DivisorLatchAndScratchAreSeparateFromDataRegisters) {
    // A socket has no speed: the latch starts at 115200 bps (divisor 1), 8N1.
    out(3, 0x80);
    EXPECT_EQ(in(0), 1);
    EXPECT_EQ(in(1), 0);
    out(0, 0x0C);
    out(1, 0x01);
    out(3, 0x03);
    out(1, 0x05); // IER, not the latch
    EXPECT_EQ(in(1), 0x05);
    out(3, 0x83);
    EXPECT_EQ(in(0), 0x0C);
    EXPECT_EQ(in(1), 0x01);
    out(3, 0x1B);
    EXPECT_EQ(in(3), 0x1B);
    out(7, 0x5A);
    EXPECT_EQ(in(7), 0x5A);
    EXPECT_EQ(peer_receive(), ""); // none of it went out as data
}

TEST_F(Uart16550, InterruptSourcesComeInPriorityOrderAndClearByTheirOwnRules) {
    program(0x01); // FIFO, trigger 1
    platform_set_modem_lines(base, 0x30 | 0x80);
    in(6);
    peer_send("x");
    deliver_until_data();
    platform_set_modem_lines(base, 0x30); // DCD drops: a modem status source
    platform_inject_line_error(base, 0x08);
    // Every source is now pending; each read clears exactly one, revealing the next.
    EXPECT_EQ(in(2), 0xC6);        // line status
    EXPECT_EQ(in(5) & 0x9E, 0x88); // framing error, error-in-FIFO; the read clears them
    EXPECT_EQ(in(2), 0xC4);        // received data
    EXPECT_EQ(in(0), 'x');
    EXPECT_EQ(in(2), 0xC2); // THR empty: this read acknowledges it
    EXPECT_EQ(in(2), 0xC0); // modem status
    EXPECT_EQ(in(6), 0x38); // CTS DSR, DDCD
    EXPECT_EQ(in(2), 0xC1); // nothing
    EXPECT_EQ(in(6), 0x30); // deltas were cleared by the read
}

TEST_F(Uart16550, SourcesAreReportedOnlyWhenEnabledInIer) {
    program(0x01, 0x00);
    peer_send("ab");
    deliver_until_data();
    platform_inject_line_error(base, 0x02);
    EXPECT_EQ(in(2), 0xC1);
    out(1, 0x01);
    EXPECT_EQ(in(2), 0xC4); // line status still masked
    out(1, 0x05);
    EXPECT_EQ(in(2), 0xC6);
}

TEST_F(Uart16550, FifoOffReportsNoFifoBitsAndHoldsOneByte) {
    program(0x00);
    EXPECT_EQ(in(2) & 0xC0, 0);
    peer_send("abc");
    deliver_until_data();
    EXPECT_EQ(in(2), 0x04);
    EXPECT_EQ(drain_rbr(), "a"); // one byte per delivery point without a FIFO
    deliver_interrupts();
    EXPECT_EQ(drain_rbr(), "b");
}

TEST_F(Uart16550, TriggerLevelDecidesBetweenReceivedDataAndCharacterTimeout) {
    struct Case {
        uint8_t fcr;
        int level;
    } cases[] = {{0x01, 1}, {0x41, 4}, {0x81, 8}, {0xC1, 14}};
    for (const Case& c : cases) {
        for (int count : {c.level - 1, c.level}) {
            if (count == 0) continue;
            SCOPED_TRACE(testing::Message() << "FCR " << int(c.fcr) << ", " << count << " bytes");
            program(c.fcr);
            out(2, uint8_t(c.fcr | 0x06)); // both FIFOs reset
            in(2);                         // THRE acknowledged
            peer_send(std::string(size_t(count), 'z'));
            deliver_until_data();
            EXPECT_EQ(in(2), count >= c.level ? 0xC4 : 0xCC);
            EXPECT_EQ(drain_rbr(), std::string(size_t(count), 'z'));
            EXPECT_EQ(in(2), 0xC1);
        }
    }
}

TEST_F(Uart16550, CharacterTimeoutStaysUntilTheFifoIsEmpty) {
    // An interrupt routine that loops on IIR must get every byte in one pass, or the rest would
    // wait for bytes that may never come.
    program(0x41);
    in(2);
    peer_send("abc");
    deliver_until_data();
    std::string got;
    for (uint8_t iir; ((iir = in(2)) & 0x01) == 0;) {
        ASSERT_EQ(iir & 0x0E, 0x0C);
        got += char(in(0));
    }
    EXPECT_EQ(got, "abc");
}

TEST_F(Uart16550, FifoControlResetsAndModeChangesEmptyTheFifos) {
    program(0x01);
    peer_send("abcd");
    deliver_until_data();
    out(2, 0x03); // receive FIFO reset
    EXPECT_EQ(in(5) & 0x01, 0);
    out(1, 0x00);
    for (char c : std::string("12345"))
        out(0, uint8_t(c));
    EXPECT_EQ(in(5) & 0x60, 0); // held in the transmit FIFO until a delivery point
    out(2, 0x05);               // transmit FIFO reset
    EXPECT_EQ(in(5) & 0x60, 0x60);
    deliver_interrupts();
    EXPECT_EQ(peer_receive(), "");
    // The 16550 ignores trigger and reset bits written without FIFO enable, and turning the
    // FIFO off empties it.
    peer_send("xy");
    for (int i = 0; i < 200; i++)
        deliver_interrupts();
    out(2, 0xC0);
    EXPECT_EQ(in(2) & 0xC0, 0);
    EXPECT_EQ(in(5) & 0x01, 0);
}

TEST_F(Uart16550, LineErrorsShowInLsrAndClearWhenRead) {
    struct Case {
        uint8_t injected;
        uint8_t lsr_fifo_on;
    } cases[] = {{0x02, 0x82}, {0x04, 0x84}, {0x08, 0x88}, {0x10, 0x90}, {0x18, 0x98}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.injected));
        program(0x01);
        platform_inject_line_error(base, c.injected);
        EXPECT_EQ(in(2), 0xC6);
        EXPECT_EQ(in(5) & 0x9E, c.lsr_fifo_on);
        EXPECT_EQ(in(5) & 0x9E, 0);
        EXPECT_EQ(in(2) & 0x0F, 0x02); // next source: THR empty
    }
    program(0x00); // without FIFOs there is no error-in-FIFO bit
    platform_inject_line_error(base, 0x04);
    EXPECT_EQ(in(5) & 0x9E, 0x04);
}

TEST_F(Uart16550, ModemStatusDeltas) {
    program(0x01, 0x08);
    platform_set_modem_lines(base, 0x00);
    in(6);
    struct Step {
        uint8_t lines;
        uint8_t msr;
    } steps[] = {
        {0x10, 0x11}, // CTS on: DCTS
        {0x30, 0x32}, // DSR on: DDSR
        {0x70, 0x70}, // RI rises: no delta (only the trailing edge counts)
        {0x30, 0x34}, // RI falls: TERI
        {0xB0, 0xB8}, // DCD on: DDCD
        {0xB0, 0xB0}, // no change
        {0x00, 0x0B}, // CTS, DSR, DCD off together
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(int(s.lines));
        platform_set_modem_lines(base, s.lines);
        EXPECT_EQ(in(2) & 0x0F, (s.msr & 0x0F) ? 0x00 : 0x01);
        EXPECT_EQ(in(6), s.msr);
        EXPECT_EQ(in(6), s.lines); // deltas clear on read
    }
}

TEST_F(Uart16550, LineWithoutModemLinesShowsCtsDsrDcd) {
    EXPECT_EQ(in(6) & 0xF0, 0xB0);
}

TEST_F(Uart16550, LoopModeTurnsTheUartBackOnItself) {
    program(0x01);
    in(2);
    peer_send("host");
    out(4, 0x10 | 0x0B); // loop, DTR, RTS, OUT2
    // Inputs follow the outputs: RTS->CTS, DTR->DSR, OUT1->RI, OUT2->DCD.
    EXPECT_EQ(in(6) & 0xF0, 0xB0);
    out(4, 0x10 | 0x04);
    EXPECT_EQ(in(6), 0x40 | 0x0B); // RI on; CTS, DSR, DCD went off
    out(4, 0x10 | 0x0B);
    in(6);
    out(0, 'L');
    out(0, 'P');
    for (int i = 0; i < 200; i++)
        deliver_interrupts();
    EXPECT_EQ(drain_rbr(), "LP"); // the host's bytes were not taken while looped
    EXPECT_EQ(peer_receive(), "");
    for (int i = 0; i < 17; i++)
        out(0, uint8_t('a' + i));
    EXPECT_EQ(in(5) & 0x03, 0x03); // the 17th byte overran the FIFO
    drain_rbr();
    out(4, 0x0B); // back to normal: the host's lines and bytes return
    EXPECT_EQ(in(6) & 0xF0, 0xB0);
    deliver_until_data();
    EXPECT_EQ(drain_rbr(), "host");
}

TEST_F(Uart16550, WritingIerWithThriWhileEmptyRaisesThreAgain) {
    program(0x01);
    EXPECT_EQ(in(2), 0xC2);
    EXPECT_EQ(in(2), 0xC1); // acknowledged by the read
    out(1, 0x00);
    out(1, 0x0F); // the re-arm of the serial driver
    EXPECT_EQ(in(2), 0xC2);
    in(2);
    out(0, 'q'); // not empty: enabling raises nothing until it is sent
    out(1, 0x00);
    out(1, 0x0F);
    EXPECT_EQ(in(2), 0xC1);
    deliver_interrupts();
    EXPECT_EQ(in(2), 0xC2); // sent: THR empty again
    deliver_interrupts();   // the sender paused: the byte goes to the host
    EXPECT_EQ(peer_receive(), "q");
}

// The serial driver rewrites MCR with the value it holds whenever its ring runs dry: such a write
// must change nothing (no modem status deltas in loop mode, the undefined top bits still
// dropped), while a write that differs only in the loop bit or one modem output still acts.
TEST_F(Uart16550, RewritingMcrWithItsOwnValueChangesNothing) {
    program(0x01);
    struct Step {
        uint8_t mcr;
        uint8_t reads_back;
        uint8_t msr; // as read once after the write
    } steps[] = {
        {0x1B, 0x1B, 0xB0}, // into loop mode: DTR, RTS, OUT2 show as DSR, CTS, DCD
        {0x19, 0x19, 0xA1}, // RTS off: CTS follows
        {0x19, 0x19, 0xA0}, // the same value again: no deltas
        {0xF9, 0x19, 0xA0}, // top bits are not part of MCR
        {0x09, 0x09, 0xB1}, // out of loop mode: the host's lines (CTS, DSR, DCD) return
        {0x09, 0x09, 0xB0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(int(s.mcr));
        out(4, s.mcr);
        EXPECT_EQ(in(4), s.reads_back);
        EXPECT_EQ(in(6), s.msr);
    }
}

// port_in_received stands in for an interrupt routine's loop of IIR and RBR reads.  Each case
// sets the UART up twice, from a fresh wiring: once it is served by the pairs, once with the
// call wherever IIR names received data or a time-out; the two transcripts (the bytes, the
// other sources as IIR shows them, what LSR and an empty RBR show after) must be the same.
class ReceivedLoop : public Uart16550 {
  protected:
    // Serves every source until IIR shows none.  max bounds each call (and each run of pairs).
    std::string serve(bool with_call, size_t max) {
        std::string log;
        for (int guard = 0; guard < 200; guard++) {
            uint8_t iir = in(2);
            if ((iir & 0x0E) == 0x04 || (iir & 0x0E) == 0x0C) {
                if (with_call) {
                    uint8_t bytes[64];
                    size_t n = port_in_received(base, bytes, max);
                    EXPECT_GT(n, 0u) << "IIR said " << int(iir);
                    EXPECT_LE(n, max);
                    log.append(reinterpret_cast<char*>(bytes), n);
                } else {
                    log += char(in(0)); // the next pass reads IIR again
                }
                continue;
            }
            char text[16];
            snprintf(text, sizeof text, "<%02X>", iir);
            log += text;
            if (iir & 0x01) break;
            if ((iir & 0x0E) == 0x06) log += "<LSR " + std::to_string(in(5) & 0x9F) + ">";
            if ((iir & 0x0E) == 0x00) in(6);
        }
        char text[40];
        uint8_t lsr = in(5);
        std::string rest = drain_rbr();
        snprintf(text, sizeof text, " LSR %02X RBR %02X", lsr, in(0));
        return log + text + " rest " + rest;
    }

    void rewire() {
        TearDown();
        SetUp();
    }
};

TEST_F(ReceivedLoop, TakesWhatTheLoopOfPairsTakes) {
    const std::string twenty = "0123456789ABCDEFGHIJ";
    struct Case {
        const char* name;
        uint8_t fcr;
        const char* sent; // by the far end before one delivery point
        uint8_t error;    // injected after the bytes arrived
        int looped;       // bytes written to THR in loop mode instead
        std::vector<size_t> maxima;
    } cases[] = {
        {"trigger 1", 0x01, "0123456789ABCDEFGHIJ", 0, 0, {1, 3, 64}},
        {"trigger 4", 0x41, "0123456789ABCDEFGHIJ", 0, 0, {2, 64}},
        {"trigger 8", 0x81, "0123456789ABCDEFGHIJ", 0, 0, {3, 64}},
        {"trigger 14", 0xC1, "0123456789ABCDEFGHIJ", 0, 0, {1, 64}},
        {"time-out below the trigger", 0xC1, "abcde", 0, 0, {2, 64}},
        {"received data down to below the trigger", 0x81, "0123456789A", 0, 0, {2, 64}},
        {"no FIFO", 0x00, "xyz", 0, 0, {1, 64}},
        {"framing error first", 0x41, "0123456789ABCDEFGHIJ", 0x08, 0, {4, 64}},
        {"break with a time-out", 0xC1, "ab", 0x10, 0, {64}},
        {"overrun in loop mode", 0x81, "", 0, 17, {5, 64}},
    };
    for (const Case& c : cases) {
        for (size_t max : c.maxima) {
            SCOPED_TRACE(testing::Message() << c.name << ", at most " << max);
            std::string transcript[2];
            for (int with_call = 0; with_call < 2; with_call++) {
                rewire();
                program(c.fcr);
                if (c.looped) {
                    out(4, 0x1B);
                    for (int i = 0; i < c.looped; i++)
                        out(0, uint8_t(twenty[size_t(i) % twenty.size()]));
                } else {
                    peer_send(c.sent);
                    deliver_until_data();
                }
                if (c.error) platform_inject_line_error(base, c.error);
                transcript[with_call] = serve(with_call == 1, max);
            }
            EXPECT_EQ(transcript[1], transcript[0]);
        }
    }
}

TEST_F(ReceivedLoop, TakesNothingUnlessIirNamesReceivedDataAtThatBase) {
    program(0x01, 0x02); // received data not enabled: IIR names THRE
    peer_send("abc");
    deliver_until_data();
    uint8_t bytes[16];
    EXPECT_EQ(port_in_received(base, bytes, sizeof bytes), 0u);
    EXPECT_EQ(in(2), 0xC2); // and the THRE source is still there for the caller's IIR read
    out(1, 0x0F);
    EXPECT_EQ(port_in_received(uint16_t(base + 1), bytes, sizeof bytes), 0u); // not a base
    EXPECT_EQ(port_in_received(0x100, bytes, sizeof bytes), 0u);              // nothing there
    EXPECT_EQ(drain_rbr(), "abc");
}

// port_out_string against the single writes it stands for, from the same start: what LSR and
// IIR show at once, what the far end gets, the divisor, and in loop mode what comes back.
TEST_F(ReceivedLoop, StringOutputWritesAsSingleWritesDo) {
    const std::string text = "The quick brown fox jumps";
    struct Case {
        const char* name;
        uint8_t fcr;
        uint8_t lcr;
        uint8_t mcr;
        size_t before; // single writes first
        size_t run;    // then this many as one string
    } cases[] = {
        {"into an empty FIFO", 0x01, 0x03, 0x0B, 0, 14},
        {"after single writes", 0x01, 0x03, 0x0B, 5, 9},
        {"past a full FIFO: the rest is lost", 0x01, 0x03, 0x0B, 3, 20},
        {"without a FIFO", 0x00, 0x03, 0x0B, 0, 3},
        {"into the divisor latch", 0x01, 0x83, 0x0B, 0, 2},
        {"in loop mode, into an overrun", 0xC1, 0x03, 0x1B, 2, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string transcript[2];
        for (int as_string = 0; as_string < 2; as_string++) {
            rewire();
            program(c.fcr);
            out(4, c.mcr);
            out(3, c.lcr);
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
            for (size_t i = 0; i < c.before; i++)
                out(0, bytes[i]);
            if (as_string) {
                port_out_string(base, bytes + c.before, c.run);
            } else {
                for (size_t i = 0; i < c.run; i++)
                    out(0, bytes[c.before + i]);
            }
            char text_now[40];
            snprintf(text_now, sizeof text_now, "LSR %02X IIR %02X", in(5), in(2));
            std::string got = text_now;
            out(3, 0x83);
            snprintf(text_now, sizeof text_now, " latch %02X%02X", in(1), in(0));
            got += text_now;
            out(3, 0x03);
            got += " looped " + drain_rbr();
            out(4, 0x0B);
            for (int i = 0; i < 8; i++)
                deliver_interrupts();
            got += " sent " + peer_receive();
            transcript[as_string] = got;
        }
        EXPECT_EQ(transcript[1], transcript[0]);
    }
}

// The model's part of a string output, wherever the transmit FIFO starts (a telnet line takes
// the FIFO a piece at a time, so its head moves): the same state as the single THR writes.
TEST(UartModel, ThrRunLeavesTheStateOfSingleWrites) {
    auto state = [](const Uart& u) {
        std::string s;
        for (const UartFifo* f : {&u.tx, &u.rx}) {
            for (int i = 0; i < f->count; i++)
                s += char(f->data[(f->head + i) % UART_FIFO_SIZE]);
            s += '|';
        }
        char text[48];
        snprintf(text, sizeof text, "THRE %d LSR %02X latch %04X", u.thr_ipending, u.lsr_errors,
                 u.divisor);
        return s + text;
    };
    const uint8_t bytes[24] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l',
                               'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v', 'w', 'x'};
    struct Mode {
        uint8_t fcr, lcr, mcr;
    } modes[] = {{0x01, 0x03, 0x0B}, {0x00, 0x03, 0x0B}, {0x01, 0x83, 0x0B}, {0x01, 0x03, 0x1B}};
    for (const Mode& m : modes) {
        for (uint8_t head : {0, 5, 13}) {
            for (size_t before : {0, 3, 10}) {
                for (size_t run : {1, 2, 7, 16, 24}) {
                    SCOPED_TRACE(testing::Message() << "FCR " << int(m.fcr) << " LCR " << int(m.lcr)
                                                    << " MCR " << int(m.mcr) << " head "
                                                    << int(head) << " " << before << "+" << run);
                    Uart single{}, string{};
                    for (Uart* u : {&single, &string}) {
                        uart_reset(u);
                        uart_write_register(u, REG_IIR, m.fcr);
                        uart_write_register(u, REG_LCR, m.lcr);
                        uart_write_register(u, REG_MCR, m.mcr);
                        u->tx.head = head;
                        for (size_t i = 0; i < before; i++)
                            uart_write(u, REG_RBR, '0');
                    }
                    for (size_t i = 0; i < run; i++)
                        uart_write(&single, REG_RBR, bytes[i]);
                    size_t n = uart_write_thr_run(&string, bytes, run);
                    for (size_t i = n; i < run; i++)
                        uart_write(&string, REG_RBR, bytes[i]);
                    EXPECT_EQ(state(string), state(single));
                }
            }
        }
    }
}
