// interrupt.cpp - the UART interrupt routine, the two rings and the byte operations on them.
//
// On the virtual PC the routine runs on the main thread at delivery points (interrupts_on,
// yield_time_slice, clock reads, ...), with the interrupt flag off.  So the main line sees the
// routine's stores only across a platform call, and every "with interrupts off" block below is
// what keeps the routine out of a half-done register or ring update.

#include "serial/serial_internal.h"

namespace {

// Values at load: empty rings, full receive credit, XON/XOFF in both directions, DTR, RTS and
// OUT2 whether throttled or not, no hold lines, no vector taken.
constexpr SerialPort load_values() {
    SerialPort p{};
    p.rx_credit = RX_CREDIT_START;
    p.xoff_match = 0x13;
    p.xon_match = 0x11;
    p.xoff_send = 0x13;
    p.xon_send = 0x11;
    p.mcr_throttled = MCR_DTR | MCR_RTS | MCR_OUT2;
    p.mcr_normal = MCR_DTR | MCR_RTS | MCR_OUT2;
    p.sw_flow = 1;
    return p;
}

} // namespace

SerialPort serial_port = load_values();
int32_t link_speed;
int16_t port_number;

void serial_reset() {
    serial_port = load_values();
    link_speed = 0;
    port_number = 0;
    rx_purged_last = -1;
    port_table_reset();
    line_checks_reset();
}

namespace {

constexpr SerialPort& sp = serial_port;

// Restart transmission: with THRE enabled again while the holding register is empty the UART
// raises a fresh transmit interrupt.
inline void rearm() {
    uart_out(UART_IER, 0);
    io_pause();
    uart_out(UART_IER, IER_ALL);
}

inline uint16_t rx_next(uint16_t pos) {
    return pos + 1 == RX_SLOTS ? 0 : pos + 1;
}
inline uint16_t tx_next(uint16_t pos) {
    return pos + 1 == TX_SLOTS ? 0 : pos + 1;
}

// A received XOFF holds our output, an XON below it releases it.  The matches come as values:
// a loop over ring bytes (which may alias anything) keeps them in registers.
inline void flow_received(uint8_t byte, uint8_t xoff, uint8_t xon) {
    uint8_t low = byte & 0x7F;
    if (low == xoff) {
        TRACE(TRACE_SERIAL, "flow XOFF received %02X", byte);
        sp.tx_hold |= 0x01;
        ++sp.flow_events;
    } else if (low < xoff && low == xon) {
        if (sp.tx_hold & 0x01) TRACE(TRACE_SERIAL, "flow XON received %02X", byte);
        sp.tx_hold &= static_cast<uint8_t>(~0x01);
    }
}

inline void throttle_remote() {
    // The re-arm makes the transmit service run on the next dispatch pass, so the XOFF leaves
    // ahead of any further ring data.
    uart_out(UART_IER, 0);
    io_pause();
    uart_out(UART_IER, IER_ALL);
    sp.rx_credit -= RX_RELEASE_GAP;
    sp.pending_flow = sp.xoff_send;
    uart_out(UART_MCR, sp.mcr_throttled);
    ++sp.flow_events;
    TRACE(TRACE_SERIAL, "flow throttle remote xoff %02X mcr %02X", sp.xoff_send, sp.mcr_throttled);
}

// Files the byte at rx_in: flow characters, the ring's overflow and the credit.
void file_received(uint8_t byte) {
    flow_received(byte, sp.xoff_match, sp.xon_match);
    uint16_t next = rx_next(sp.rx_in);
    sp.rx_in = next;
    if (next == sp.rx_out) {
        // The writer caught up with the reader: the ring now reads as empty and its 1500 unread
        // bytes are gone.  The protocols see this bit and treat the data as damaged.
        TRACE(TRACE_SERIAL, "line receive ring overflow");
        sp.line_errors |= LINE_RX_OVERFLOW;
        return;
    }
    if (--sp.rx_credit == 0) throttle_remote();
}

// Takes what the received-data (or time-out) source holds straight into the ring, as the IIR
// and RBR pairs would, up to the ring's wrap.  The read stops at the byte that uses up the
// credit, so the throttle writes still come before the next IIR read, as they do when each
// byte is filed after its own RBR read.  A run that does not reach the reader is filed as a
// whole: the flow characters in order, then one move of rx_in and one of the credit.
void receive_service() {
    uint16_t start = sp.rx_in;
    uint16_t max = static_cast<uint16_t>(RX_SLOTS - start);
    if (sp.rx_credit > 0 && sp.rx_credit < max) max = static_cast<uint16_t>(sp.rx_credit);
    uint8_t* at = &sp.rx.slot[start];
    uint16_t n = static_cast<uint16_t>(port_in_received(sp.base, at, max));
    if (n == 0) {
        // The base is not a UART's own (a port entry that points into a UART's registers):
        // one RBR read, as ever.
        at[0] = uart_in(UART_RBR);
        n = 1;
    }
    uint16_t to_reader =
        static_cast<uint16_t>(sp.rx_out > start ? sp.rx_out - start : sp.rx_out + RX_SLOTS - start);
    if (to_reader <= n) {
        for (uint16_t i = 0; i < n; i++)
            file_received(at[i]);
        return;
    }
    const uint8_t xoff = sp.xoff_match, xon = sp.xon_match;
    for (uint16_t i = 0; i < n; i++)
        flow_received(at[i], xoff, xon);
    uint16_t end = static_cast<uint16_t>(start + n);
    sp.rx_in = end == RX_SLOTS ? 0 : end;
    bool was_positive = sp.rx_credit > 0;
    sp.rx_credit = static_cast<int16_t>(sp.rx_credit - n);
    if (was_positive && sp.rx_credit == 0) throttle_remote();
}

// Runs once THRE has been seen in the line status register.
void transmit_from_empty_thr() {
    sp.burst_work = sp.burst_pattern;
    if (sp.pending_flow != 0) {
        // Flow characters go out even while our own output is held.
        uart_out(UART_RBR, sp.pending_flow);
        sp.pending_flow = 0;
        sp.tx_busy = 1;
        return;
    }
    if (sp.tx_hold != 0) {
        sp.tx_busy = 0;
        return;
    }
    // The burst goes out as one string output per piece of the ring: a byte for each bit of
    // burst_work up to its highest (at least one), fewer when the ring holds fewer.
    unsigned burst = 32 - static_cast<unsigned>(__builtin_clz(sp.burst_work | 1u));
    bool wrote = false;
    while (burst != 0 && sp.tx_out != sp.tx_in) {
        uint16_t end = sp.tx_in > sp.tx_out ? sp.tx_in : uint16_t{TX_SLOTS};
        uint16_t n = static_cast<uint16_t>(end - sp.tx_out);
        if (n > burst) n = static_cast<uint16_t>(burst);
        port_out_string(sp.base, &sp.tx.slot[sp.tx_out], n);
        sp.tx_out = static_cast<uint16_t>(sp.tx_out + n == TX_SLOTS ? 0 : sp.tx_out + n);
        sp.burst_work = static_cast<uint16_t>(sp.burst_work >> n);
        burst -= n;
        wrote = true;
    }
    if (wrote) {
        sp.tx_busy = 1;
        sp.kick_count = 0;
    } else {
        sp.tx_busy = 0;
    }
}

void line_status_service() {
    sp.line_errors |= uart_in(UART_LSR) & LSR_ERRORS;
    io_pause();
    sp.line_errors |= uart_in(UART_LSR) & LSR_ERRORS;
}

void modem_status_change(uint8_t msr) {
    if (msr != sp.last_msr) TRACE(TRACE_SERIAL, "modem status %02X was %02X", msr, sp.last_msr);
    sp.last_msr = msr;
    if (sp.hold_lines == 0) return;
    sp.tx_hold = static_cast<uint8_t>((sp.hold_lines & ~msr) | (sp.tx_hold & 0x01));
    if (sp.tx_hold != 0) return;
    // Every change that leaves nothing held counts, also one that held nothing before.
    ++sp.flow_events;
    rearm();
}

} // namespace

void port_interrupt() {
    if (sp.base != 0) {
        uint8_t iir = port_in(sp.iir_port);
        if (iir & IIR_NO_INT) {
            // Called by software, or the source went away: look for the two conditions a lost
            // interrupt would leave behind.
            uint8_t msr = uart_in(UART_MSR);
            if (msr != sp.last_msr) {
                modem_status_change(msr);
            } else {
                if (!(port_in(sp.lsr_port) & LSR_THRE)) goto end;
                transmit_from_empty_thr();
            }
            iir = port_in(sp.iir_port);
        }
        while (!(iir & IIR_NO_INT)) {
            switch (iir & IIR_ID_MASK) {
            case 0: modem_status_change(uart_in(UART_MSR)); break;
            case 2:
                if (!(port_in(sp.lsr_port) & LSR_THRE)) goto end;
                transmit_from_empty_thr();
                break;
            case 4: receive_service(); break;
            default: line_status_service(); break;
            }
            iir = port_in(sp.iir_port);
        }
    }
end:
    port_out(PIC_COMMAND, PIC_EOI);
}

void port_service() {
    bool was_on = save_and_disable();
    port_interrupt();
    restore_flag(was_on);
}

void hook_port_vector(uint8_t n) {
    if (sp.hooked_vector != 0) set_vector(sp.hooked_vector, sp.saved_vector);
    sp.hooked_vector = n;
    if (n != 0) {
        sp.saved_vector = get_vector(n);
        set_vector(n, port_interrupt);
    } else {
        sp.saved_vector = nullptr;
    }
}

int rx_available() {
    if (sp.rx_out != sp.rx_in) return 1;
    bool was_on = save_and_disable();
    if (sp.rx_out != sp.rx_in) {
        restore_flag(was_on);
        return 1;
    }
    // Dry ring: whatever was taken directly or discarded, the accounting starts over here.
    if (sp.base != 0) {
        uart_out(UART_MCR, sp.mcr_normal);
        if (sp.rx_credit < 0) {
            uart_out(UART_IER, 0);
            sp.pending_flow = sp.xon_send;
            uart_out(UART_IER, IER_ALL);
        }
    }
    sp.rx_credit = RX_CREDIT_START;
    restore_flag(was_on);
    // Enabling interrupts was a delivery point: the UART may have handed over a FIFO's worth
    // just now, and a caller told "empty" would go on to read the clock for nothing.
    return sp.rx_out != sp.rx_in;
}

int16_t rx_get() {
    // Taking from an empty ring would move rx_out past rx_in and turn the whole ring into 1500
    // bytes of stale data; a caller that skipped rx_available gets "nothing came" instead.
    if (sp.rx_out == sp.rx_in) return TIMEOUT;
    uint8_t byte = sp.rx.slot[sp.rx_out];
    sp.rx_out = rx_next(sp.rx_out);
    if (sp.rx_expected) --sp.rx_expected;
    if (++sp.rx_credit == 0) {
        sp.rx_credit += RX_RELEASE_GAP;
        bool was_on = save_and_disable();
        if (sp.base != 0) {
            uart_out(UART_IER, 0);
            sp.pending_flow = sp.xon_send;
            uart_out(UART_IER, IER_ALL);
            uart_out(UART_MCR, sp.mcr_normal);
        }
        restore_flag(was_on);
    }
    return byte;
}

void rts_hold() {
    bool was_on = save_and_disable();
    if (sp.base != 0) uart_out(UART_MCR, sp.mcr_throttled);
    restore_flag(was_on);
}

void rts_release() {
    if (sp.rx_credit < 0) return; // still throttling the remote: RTS stays down
    bool was_on = save_and_disable();
    if (sp.base != 0) uart_out(UART_MCR, sp.mcr_normal);
    restore_flag(was_on);
}

void tx_kick() {
    bool was_on = save_and_disable();
    if (sp.tx_busy == 0) {
        if (sp.tx_hold != 0) {
            restore_flag(was_on); // held and idle: the release will re-arm
            return;
        }
        if (sp.base != 0) rearm();
    }
    // A transmit interrupt can get lost (on a PC: a shared IRQ line, a missed edge).  After 256
    // kicks without a ring byte leaving, serve the UART by hand.
    if (++sp.kick_count == 0) port_interrupt();
    restore_flag(was_on);
}

void tx_purge() {
    bool was_on = save_and_disable();
    sp.pending_flow = 0;
    sp.tx_busy = 0;
    sp.kick_count = 0;
    sp.tx_out = sp.tx_in;
    restore_flag(was_on);
}

void tx_wait_room() {
    if (sp.base == 0) {
        tx_purge(); // no UART: nothing would ever empty the ring
        return;
    }
    const uint16_t out = sp.tx_out;
    tx_wait_flow();
    // Not held but still full: the UART is busy shifting.  Give the time away until the host
    // line can take more instead of kicking in a tight loop.
    if (sp.tx_out == out) yield_time_slice();
}

void tx_put(uint8_t byte) {
    sp.tx.slot[sp.tx_in] = byte;
    uint16_t next = tx_next(sp.tx_in);
    while (next == sp.tx_out)
        tx_wait_room();
    sp.tx_in = next; // published only now: the byte is in place
}
