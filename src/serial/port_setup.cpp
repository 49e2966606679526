// port_setup.cpp - choosing, opening and closing the port; speed, FIFO and handshake.

#include <cstdio>
#include <cstring>

#include "display/display.h"
#include "core/core.h"
#include "serial/serial_internal.h"

namespace {

// Index = port number.  Entry 0 is never opened (0 means close); no UART crosses a multiple of
// 256 in the I/O space and every IRQ is on the master 8259.
#define PORT_TABLE_AT_LOAD                                                                         \
    {                                                                                              \
        {0x3F8, 4}, {0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}, {0x2B8, 3}, {0x2B8, 2},        \
            {0x2E8, 5}, {0x3E8, 5}, {0x3F8, 4}, {0x3F8, 4}, {0x3F8, 4}, {0x2F8, 3}, {0x3220, 3},   \
            {0x3228, 3}, {0x4220, 3}, {0x4228, 3}, {0x5220, 3}, {0x5228, 3},                       \
    }

constexpr PortTableEntry port_table_at_load[19] = PORT_TABLE_AT_LOAD;

constexpr SerialPort& sp = serial_port;

// Gives the open port back as it was found.  DTR and RTS stay as they are: dropping them after a
// lost carrier is the end of the run's decision.  Runs with interrupts off.
void release_open_port() {
    if (!keep_fifo) uart_out(UART_IIR, 0);
    uart_out(UART_IER, 0);
    uart_out(UART_LCR, sp.saved_lcr);
    // Only our IRQ's mask bit goes back; other bits may have changed since the open.
    uint8_t bit = static_cast<uint8_t>(1u << sp.irq);
    uint8_t mask = port_in(PIC_MASK);
    port_out(PIC_MASK, static_cast<uint8_t>((mask | bit) & (~bit | sp.saved_pic_mask)));
    uint8_t mcr = uart_in(UART_MCR);
    uart_out(UART_MCR, static_cast<uint8_t>((mcr & ~MCR_OUT2) | sp.saved_out2));
    hook_port_vector(0);
    interrupts_off();
    uart_out(UART_IER, sp.saved_ier);
    // Clear whatever the UART still has pending so it raises nothing on the way out.
    uart_in(UART_RBR);
    uart_in(UART_LSR);
    uart_in(UART_RBR);
    uart_in(UART_IIR);
    uart_in(UART_IIR);
    sp.base = 0;
    sp.saved_ier = 0;
}

// Lets what is queued leave before the port is given back: giving back the FIFO state empties
// the UART's FIFO, and with the interrupts off the ring would never move again, so a sender's
// last block or a cancel string queued just before the end of a run would be cut off and the
// remote would see a dead line instead.  A held output waits as in any drain (flow_timeout, a
// key, carrier loss); otherwise the wait ends when nothing has left for two seconds plus the
// time one FIFO load takes at this speed, so a line that takes nothing cannot keep the run from
// ending.
void drain_before_release() {
    int32_t speed = sp.speed < 50 ? 50 : sp.speed;
    int32_t patience = 200 + 16 * 1100 / speed; // hundredths
    uint16_t seen_out = sp.tx_out;
    int32_t moved_at = elapsed_hundredths();
    for (;;) {
        bool queued = sp.tx_in != sp.tx_out;
        if (!queued && (uart_in(UART_LSR) & LSR_TEMT)) return;
        if (queued) tx_wait_flow();
        int32_t now = elapsed_hundredths();
        if (sp.tx_out != seen_out) {
            seen_out = sp.tx_out;
            moved_at = now;
        } else if (now - moved_at > patience) {
            return;
        }
        yield_time_slice();
    }
}

} // namespace

PortTableEntry port_table[19] = PORT_TABLE_AT_LOAD;

void port_table_reset() {
    std::memcpy(port_table, port_table_at_load, sizeof port_table);
}

PortResult open_port(uint16_t n) {
    if (n > 18) return PORT_REFUSED;
    if (sp.base != 0 && interrupts_enabled()) drain_before_release();
    interrupts_off();
    if (sp.base != 0) {
        TRACE(TRACE_SERIAL, "close COM%d base %X errors %02X flow events %u", port_number, sp.base,
              sp.line_errors, static_cast<unsigned>(sp.flow_events));
        release_open_port();
    }
    if (n == 0) {
        interrupts_on();
        return PORT_OK;
    }

    sp.base = port_table[n].base;
    sp.irq = port_table[n].irq;
    sp.lsr_port = static_cast<uint16_t>(sp.base + UART_LSR);
    sp.iir_port = static_cast<uint16_t>(sp.base + UART_IIR);

    sp.saved_ier = uart_in(UART_IER);
    uart_out(UART_IER, 0);
    sp.saved_out2 = uart_in(UART_MCR) & MCR_OUT2;
    sp.saved_lcr = uart_in(UART_LCR);
    sp.saved_pic_mask = port_in(PIC_MASK);

    // The vector is ours before the IRQ can reach it.
    hook_port_vector(static_cast<uint8_t>(sp.irq + 8));
    interrupts_off();
    port_out(PIC_MASK, static_cast<uint8_t>(sp.saved_pic_mask & ~(1u << sp.irq)));

    fifo_mode = 0;
    read_port_settings();
    TRACE(TRACE_SERIAL, "open COM%u base %X irq %u speed found %ld msr %02X", n, sp.base, sp.irq,
          static_cast<long>(sp.speed), sp.last_msr);

    if (static_cast<int16_t>(n) != port_number) {
        // A new port: a modem that shows CTS gets hardware flow (with XON/XOFF on top up to
        // 38400 bps), a cable without CTS software flow alone.
        const char* word;
        if (uart_in(UART_MSR) & MSR_CTS)
            word = sp.speed > 38400 ? "on" : "both";
        else
            word = "sw";
        set_handshake(word);
    }
    port_number = static_cast<int16_t>(n);
    interrupts_on();

    int32_t s = sp.speed < 50 ? 300 : sp.speed;
    link_speed = s;
    set_speed(s);

    if (error_count != 0) {
        std_printf("Wait...\a");
        wait_tenths(100);
    }
    return PORT_OK;
}

PortResult close_port() {
    return open_port(0);
}

PortResult open_port_text(const char* text) {
    if (text == nullptr) return PORT_REFUSED;
    unsigned int address = 0;
    int irq = 0;
    int got = std::sscanf(text, "%x,%d", &address, &irq);
    if (got == 2) {
        // The driver serves only the master 8259 and does its register arithmetic on the whole
        // address, but a UART whose registers cross a 256-port boundary or an IRQ above 7 cannot
        // work on the interrupt path: refuse them like any bad port instead of hooking a wrong
        // vector or shifting a mask bit out of the byte.
        if (address == 0 || address > 0xFFFF || ((address & 0xFF) + UART_MSR) > 0xFF || irq < 0 ||
            irq > 7)
            return PORT_REFUSED;
        port_table[9].base = static_cast<uint16_t>(address);
        port_table[9].irq = static_cast<uint8_t>(irq);
        return open_port(9);
    }
    if (got == 1) {
        // Users type 10..18 in decimal; read as hex they arrive as 0x10..0x18.
        long n = static_cast<long>(address);
        if (n >= 16) n -= 6;
        if (n > 0 && n <= 0xFFFF) return open_port(static_cast<uint16_t>(n));
        return PORT_REFUSED;
    }
    return PORT_REFUSED;
}

int32_t clock_base_in_force() {
    if (clock_base_given || sp.base == 0) return static_cast<uint16_t>(clock_base);
    // D x 10 / divisor x 2 is the speed: D is the crystal / 320.
    return static_cast<int32_t>((platform_uart_crystal(sp.base) + 160) / 320);
}

void read_port_settings() {
    uint8_t lcr = uart_in(UART_LCR);
    uart_out(UART_LCR, lcr | LCR_DLAB);
    uint16_t divisor = static_cast<uint16_t>(uart_in(UART_RBR) | uart_in(UART_IER) << 8);
    uart_out(UART_LCR, lcr);

    int32_t s = clock_base_in_force() * 10;
    sp.speed = divisor == 0 ? 0 : (s / divisor) * 2;

    uart_out(UART_MCR, MCR_DTR | MCR_RTS | MCR_OUT2);
    sp.last_msr = uart_in(UART_MSR);
    uart_out(UART_IER, IER_ALL);

    if ((lcr & LCR_TWO_STOP) && sp.speed != 110) sp.speed += 1;
    talk_8bit = 0;
}

PortResult set_speed(int32_t s) {
    if (s < 44) return PORT_REFUSED;
    uart_out(UART_IER, 0);
    tx_purge();

    int32_t divisor = (clock_base_in_force() * 10) / ((s & ~int32_t{1}) / 2);
    if (divisor == 0 || divisor > 0xFFFF) return PORT_REFUSED;

    uart_out(UART_LCR, LCR_DLAB | LCR_8N1);
    uart_out(UART_RBR, static_cast<uint8_t>(divisor));
    uart_out(UART_IER, static_cast<uint8_t>(divisor >> 8));

    uint8_t line = LCR_8N1;
    if ((s & 1) || s == 110) line |= LCR_TWO_STOP;
    uart_out(UART_LCR, line);
    if (uart_in(UART_LCR) != line) {
        std_printf("\aPort COM%d (%X) defective\a\n", port_number, sp.base);
        ++error_count;
    }
    // A line that cannot run at the speed (a device that refuses it) leaves the latch as it was.
    uart_out(UART_LCR, static_cast<uint8_t>(line | LCR_DLAB));
    uint16_t latched = static_cast<uint16_t>(uart_in(UART_RBR) | uart_in(UART_IER) << 8);
    uart_out(UART_LCR, line);
    if (latched != static_cast<uint16_t>(divisor)) return PORT_REFUSED;

    uart_in(UART_LSR);
    uart_in(UART_RBR);
    uart_in(UART_IIR);

    bool was_on = save_and_disable();
    sp.burst_pattern = 0;
    if (fifo_mode < 0) {
        uart_out(UART_IIR, 0);
    } else {
        uint8_t mcr = uart_in(UART_MCR);
        uart_out(UART_IIR, static_cast<uint8_t>(fifo_control));
        if ((uart_in(UART_IIR) & IIR_FIFO_ON) == IIR_FIFO_ON) {
            fifo_mode = 1;
            sp.burst_pattern = static_cast<uint16_t>(fifo_burst);
        } else {
            uart_out(UART_IIR, 0x40);
            if (uart_in(UART_MCR) != mcr) {
                fifo_mode = 2;
                uart_out(UART_MCR, MCR_OUT2);
            }
            uart_out(UART_IIR, 0);
        }
    }
    sp.mcr_normal |= MCR_DTR | MCR_RTS;
    sp.mcr_throttled |= MCR_DTR;
    uart_out(UART_MCR, sp.mcr_normal);
    uart_out(UART_IER, IER_ALL);
    sp.speed = s;
    restore_flag(was_on);
    rx_purge();
    TRACE(TRACE_SERIAL, "speed %ld fifo mode %d burst %04X", static_cast<long>(s), fifo_mode,
          sp.burst_pattern);
    return PORT_OK;
}

namespace {

struct HandshakeRow {
    char letter;        // second character of the word
    uint8_t hold_lines; // MSR bits that must be on to send
    bool xon_xoff;      // XOFF/XON sent while throttling
    bool rts_flow;      // RTS dropped while throttling
    int16_t sw_flow;    // a received XOFF holds output while sending
    bool slow;          // RTS dropped around disk writes
    bool dcd;           // DCD handshake: carrier loss not watched
};

constexpr HandshakeRow handshake_rows[] = {
    {'o', MSR_CTS, true, true, 1, false, false},  {'r', MSR_CTS, true, true, 1, true, false},
    {'n', MSR_CTS, false, true, 0, false, false}, {'l', MSR_CTS, false, true, 0, true, false},
    {'t', MSR_CTS, true, false, 0, false, false}, {'s', MSR_DSR, true, false, 0, false, false},
    {'c', MSR_DCD, true, false, 0, false, true},  {'w', 0, true, false, 1, false, false},
    {'f', 0, false, false, 0, false, false},
};

} // namespace

void set_handshake(const char* word) {
    sp.sw_flow = 0;
    sp.xoff_send = 0x13;
    sp.xon_send = 0x11;
    tx_release_hold();
    if (sp.hold_lines & MSR_DCD) ignore_carrier = 0;
    sp.mcr_throttled = MCR_DTR | MCR_RTS | MCR_OUT2;
    if (sp.base != 0) uart_out(UART_MCR, sp.mcr_throttled);

    if (word == nullptr) word = "";
    size_t length = std::strlen(word);
    if (length >= sizeof handshake_word)
        fatal_error(ERROR_TOO_LONG, word, static_cast<int>(sizeof handshake_word));
    std::memcpy(handshake_word, word, length + 1);

    const HandshakeRow* row = nullptr;
    if (length >= 2)
        for (const HandshakeRow& r : handshake_rows)
            if (r.letter == word[1]) row = &r;
    if (row == nullptr) fatal_error(ERROR_BAD_ARGUMENT);

    sp.hold_lines = row->hold_lines;
    sp.xoff_send = row->xon_xoff ? 0x13 : 0;
    sp.xon_send = row->xon_xoff ? 0x11 : 0;
    if (row->rts_flow) sp.mcr_throttled = MCR_DTR | MCR_OUT2;
    sp.sw_flow = row->sw_flow;
    if (row->slow) disk_pause = -1;
    if (row->dcd) ignore_carrier = 1;
    TRACE(TRACE_SERIAL, "handshake %s hold lines %02X xoff %02X rts flow %d", handshake_word,
          sp.hold_lines, sp.xoff_send, row->rts_flow ? 1 : 0);
}

void tx_release_hold() {
    sp.tx_hold = 0;
    tx_kick();
}

void set_xoff_recognition(int16_t mode) {
    sp.xoff_match = (mode == 4 && sp.sw_flow) ? 0x13 : 0xFF;
}
