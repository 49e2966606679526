// The bus, the 8259, vectors, the interrupt flag and delivery points, with a UART on IRQ 4 as
// the interrupting device.
#include "test_machine_fixture.h"

#include <cstdlib>
#include <string>

namespace {

// What the interrupt routine saw, and what it should do.
struct HandlerLog {
    int calls = 0;
    bool flag_seen_on = false;
    // When send_eoi is false, the routine leaves level 4 in service. InServiceLevelBlocksUntilEoi
    // relies on this to block a second delivery.
    bool send_eoi = true;
    std::string received;
};
// The routine takes no arguments, so what it records lives at namespace scope. SetUp replaces it
// with a fresh HandlerLog before each test.
HandlerLog handler_log;

// Serves the UART at 0x3F8 the way a driver's routine does: loop on IIR, then EOI.
void uart_routine() {
    handler_log.calls++;
    // Because of |=, a single entry with interrupts enabled leaves this true for the rest of the
    // test.
    handler_log.flag_seen_on |= interrupts_enabled();
    // IIR bit 0 set means nothing is pending, so the loop serves causes until the UART reports
    // none. Each case clears its cause: received data or timeout reads RBR, line status reads LSR
    // (0x3FD), and modem status reads MSR (0x3FE).
    for (uint8_t iir; ((iir = port_in(0x3FA)) & 0x01) == 0;) {
        switch (iir & 0x0E) {
        case 0x04:
        case 0x0C: handler_log.received += char(port_in(0x3F8)); break;
        case 0x06: port_in(0x3FD); break;
        case 0x00: port_in(0x3FE); break;
        default: break; // THRE: acknowledged by the IIR read
        }
    }
    if (handler_log.send_eoi) port_out(0x20, 0x20);
}

} // namespace

class Machine8259 : public WiredUartTest {
  protected:
    void SetUp() override {
        WiredUartTest::SetUp();
        handler_log = HandlerLog();
        // Vector 0x0C is IRQ 4 on a master 8259 based at vector 8 (8 + 4).
        set_vector(0x0C, uart_routine);
        // The 8259 mask register is at 0x21, and a set bit masks its line. Clearing bit 4 (0x10)
        // lets the UART's IRQ 4 through.
        port_out(0x21, port_in(0x21) & ~0x10); // unmask IRQ 4
        // FCR 0x01 turns the FIFO on with a trigger of 1. IER 0x01 enables only the received-data
        // interrupt.
        program(0x01, 0x01);                   // received data only
    }
    void byte_waiting() {
        peer_send("k");
        // The loop tries up to 200 slices while LSR data-ready is clear. Each byte arrives while
        // the flag is off, so it must be delivered by interrupts_on. The loop returns as soon as
        // the routine has run once.
        for (int i = 0; i < 200 && !(in(5) & 0x01); i++) {
            interrupts_off();
            yield_time_slice(); // the byte arrives, but the flag is off
            interrupts_on();    // ...so here is where it is delivered
            if (handler_log.calls) return;
        }
    }
};

TEST_F(Machine8259, HandlerRunsAtDeliveryPointWithFlagOff) {
    byte_waiting();
    EXPECT_EQ(handler_log.calls, 1);
    EXPECT_FALSE(handler_log.flag_seen_on);
    EXPECT_TRUE(interrupts_enabled()); // restored as by IRET
    EXPECT_EQ(handler_log.received, "k");
    // OCW3 0x0B makes the next read of 0x20 return the in-service register. Zero means the
    // routine's EOI cleared level 4.
    port_out(0x20, 0x0B); // OCW3: read ISR
    EXPECT_EQ(port_in(0x20), 0);
}

TEST_F(Machine8259, FlagOffDefersDelivery) {
    interrupts_off();
    peer_send("k");
    for (int i = 0; i < 100; i++)
        yield_time_slice();
    EXPECT_EQ(handler_log.calls, 0);
    EXPECT_EQ(in(5) & 0x01, 0x01);
    interrupts_on();
    EXPECT_EQ(handler_log.calls, 1);
}

TEST_F(Machine8259, MaskDefersDeliveryAndIrrShowsTheRequest) {
    port_out(0x21, port_in(0x21) | 0x10);
    peer_send("k");
    for (int i = 0; i < 100 && !(in(5) & 0x01); i++)
        yield_time_slice();
    deliver_interrupts();
    EXPECT_EQ(handler_log.calls, 0);
    port_out(0x20, 0x0A); // OCW3: read IRR
    EXPECT_EQ(port_in(0x20) & 0x10, 0x10);
    port_out(0x21, port_in(0x21) & ~0x10);
    deliver_interrupts();
    EXPECT_EQ(handler_log.calls, 1);
    EXPECT_EQ(port_in(0x20) & 0x10, 0);
}

TEST_F(Machine8259, InServiceLevelBlocksUntilEoi) {
    handler_log.send_eoi = false;
    byte_waiting();
    ASSERT_EQ(handler_log.calls, 1);
    port_out(0x20, 0x0B);
    EXPECT_EQ(port_in(0x20), 0x10); // IRQ 4 in service
    peer_send("m");
    for (int i = 0; i < 100; i++)
        yield_time_slice();
    EXPECT_EQ(handler_log.calls, 1);
    // 0x60 | 4 is a specific EOI that clears only level 4, and that lets the pending "m" through.
    port_out(0x20, 0x64); // specific EOI for level 4
    deliver_interrupts();
    EXPECT_EQ(handler_log.calls, 2);
    EXPECT_EQ(handler_log.received, "km");
    port_out(0x20, 0x20); // non-specific EOI
    EXPECT_EQ(port_in(0x20), 0);
}

TEST_F(Machine8259, Out2GatesTheIrqLine) {
    // MCR 0x03 sets DTR and RTS but not OUT2 (0x08). Without OUT2 the UART's interrupt does not
    // reach the 8259 until 0x0B sets it again.
    out(4, 0x03); // DTR, RTS, no OUT2
    peer_send("k");
    for (int i = 0; i < 100 && !(in(5) & 0x01); i++)
        yield_time_slice();
    deliver_interrupts();
    EXPECT_EQ(handler_log.calls, 0);
    out(4, 0x0B);
    deliver_interrupts();
    EXPECT_EQ(handler_log.calls, 1);
}

TEST_F(Machine8259, IrqWithoutHandlerStaysPending) {
    set_vector(0x0C, nullptr);
    EXPECT_EQ(get_vector(0x0C), nullptr);
    peer_send("k");
    for (int i = 0; i < 100 && !(in(5) & 0x01); i++)
        yield_time_slice();
    deliver_interrupts();
    set_vector(0x0C, uart_routine);
    EXPECT_EQ(get_vector(0x0C), uart_routine);
    deliver_interrupts();
    EXPECT_EQ(handler_log.calls, 1);
    EXPECT_EQ(handler_log.received, "k");
}

TEST_F(Machine8259, NothingAnswersAtAnEmptySlot) {
    // An address with nothing wired reads 0xFF, and writes to it are not kept.
    EXPECT_EQ(port_in(0x2B8), 0xFF);
    port_out(0x2BB, 0x83);
    EXPECT_EQ(port_in(0x2BB), 0xFF);
    EXPECT_EQ(bios_model_byte(), 0xFC);
    EXPECT_TRUE(multitasker_present());
}

TEST_F(Machine8259, ReceivePacingIsOneFifoPerDeliveryPoint) {
    // IER 0 means no interrupts, so the test reads RBR itself at each delivery point. The bytes
    // are i*7 truncated to a char, which covers a range of byte values. At most 16 bytes per point
    // across 200 points gives room for all 1000.
    out(1, 0x00);
    out(2, 0x01); // FIFO, trigger 1
    std::string sent(1000, '\0');
    for (size_t i = 0; i < sent.size(); i++)
        sent[i] = char(i * 7);
    peer_send(sent);
    std::string got;
    while (!(in(5) & 0x01))
        yield_time_slice();
    for (int point = 0; point < 200 && got.size() < sent.size(); point++) {
        std::string now = drain_rbr();
        EXPECT_LE(now.size(), 16u);
        got += now;
        deliver_interrupts();
    }
    EXPECT_EQ(got, sent);
}

TEST_F(Machine8259, NoBytesTakenWhileRtsIsOff) {
    out(1, 0x00);
    // MCR 0x09 is DTR and OUT2 without RTS. The line takes no bytes from the peer until 0x0B sets
    // RTS again.
    out(4, 0x09); // DTR, OUT2: RTS off
    peer_send("held");
    for (int i = 0; i < 300; i++)
        deliver_interrupts();
    yield_time_slice();
    EXPECT_EQ(in(5) & 0x01, 0);
    out(4, 0x0B);
    deliver_interrupts();
    EXPECT_EQ(drain_rbr(), "held");
}

TEST_F(Machine8259, AutomaticIrqIsTheLowestHookedUnmaskedLine) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string text = "fd:" + std::to_string(sv[0]);
    // The test expects the routine on whichever hooked vector (0x0A for IRQ 2, 0x0D for IRQ 5) is
    // unmasked and lowest.
    ASSERT_EQ(platform_wire_line(0x2B8, 0xFF, text.c_str()), 0);
    // calls is static because the routines are lambdas with no captures. It is zeroed here so each
    // run starts from nothing.
    static int calls[8];
    for (int& c : calls)
        c = 0;
    set_vector(0x0A, [] {
        calls[2]++;
        port_in(0x2BA);
        port_out(0x20, 0x20);
    });
    set_vector(0x0D, [] {
        calls[5]++;
        port_in(0x2BA);
        port_out(0x20, 0x20);
    });
    port_out(0x21, 0xFF & ~0x20); // only IRQ 5 open
    port_out(0x2BC, 0x0B);
    // IER 0x02 enables the transmitter-empty interrupt. The transmitter is idle, so the interrupt
    // is pending at once. Each routine's read of IIR at 0x2BA acknowledges it.
    port_out(0x2B9, 0x02); // THRE: pending at once
    deliver_interrupts();
    EXPECT_EQ(calls[5], 1);
    EXPECT_EQ(calls[2], 0);
    port_out(0x21, 0xFF & ~0x24); // IRQ 2 too: the lower one wins
    port_out(0x2B9, 0x02);
    deliver_interrupts();
    EXPECT_EQ(calls[2], 1);
    EXPECT_EQ(calls[5], 1);
    close(sv[1]);
    // The reset comes before sv[0] is closed, which is the descriptor the line was wired to.
    machine_reset();
    close(sv[0]);
}

class MachineWiring : public ::testing::Test {
  protected:
    void SetUp() override { machine_reset(); }
    void TearDown() override {
        machine_reset();
        // Both variables are removed so that later tests do not wire these addresses when they
        // first touch them.
        unsetenv("WUFUART_2B8");
        unsetenv("WUFCOM2");
    }
};

TEST_F(MachineWiring, EnvironmentWiresAnAddressWhenFirstTouched) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string text = "fd:" + std::to_string(sv[0]) + ",irq=5";
    setenv("WUFUART_2B8", text.c_str(), 1);
    port_out(0x2BF, 0x42); // scratch register: the UART answers
    EXPECT_EQ(port_in(0x2BF), 0x42);
    EXPECT_EQ(port_in(0x2BE) & 0xB0, 0xB0);
    // Bytes go out through the wired descriptor.
    port_out(0x2B8, 'w');
    deliver_interrupts();
    deliver_interrupts();
    char c = 0;
    EXPECT_EQ(recv(sv[1], &c, 1, MSG_DONTWAIT), 1);
    EXPECT_EQ(c, 'w');
    machine_reset();
    close(sv[0]);
    close(sv[1]);
}

TEST_F(MachineWiring, LineThatCannotOpenIsReportedOnceAndShowsNoCarrier) {
    struct Case {
        const char* value;
        const char* why;
    } cases[] = {{"/nonexistent/ttyS9", "No such file"}, {"", "no line given"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Each case resets the machine so that COM2's variable is read again on the first port
        // access.
        machine_reset();
        setenv("WUFCOM2", c.value, 1);
        testing::internal::CaptureStderr();
        port_out(0x2FB, 0x03);
        EXPECT_EQ(port_in(0x2FB), 0x03);        // a UART answers...
        EXPECT_EQ(port_in(0x2FE) & 0xB0, 0x00); // ...with no CTS, DSR, DCD
        port_out(0x2F8, 'x');
        std::string said = testing::internal::GetCapturedStderr();
        std::string line = std::string("WUFCOM2=") + c.value + ": cannot open the line";
        EXPECT_NE(said.find(line), std::string::npos) << said;
        EXPECT_NE(said.find(c.why), std::string::npos) << said;
        // A message found at the same place from both ends appears once, even after several
        // accesses to the port.
        EXPECT_EQ(said.find(line), said.rfind(line)) << said;
        EXPECT_NE(std::string(platform_line_error(0x2F8)), "");
    }
}

TEST_F(MachineWiring, ResetForgetsWiringAndVectors) {
    set_vector(0x23, [] {});
    interrupts_off();
    port_out(0x21, 0x00);
    machine_reset();
    EXPECT_EQ(get_vector(0x23), nullptr);
    EXPECT_TRUE(interrupts_enabled());
    EXPECT_EQ(port_in(0x21), 0xB8);
}
