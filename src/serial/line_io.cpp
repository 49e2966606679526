// line_io.cpp - waiting for input, draining output, breaks and line checks.

#include <cstring>

#include "display/display.h"
#include "core/core.h"
#include "serial/serial_internal.h"

namespace {

constexpr SerialPort& sp = serial_port;

enum : uint8_t { XON = 0x11, XOFF = 0x13 };

} // namespace

int16_t read_byte_timed(int16_t tenths) {
    // The limit is read as an unsigned 16-bit count and the deadline formed in 32 bits, so every
    // limit a parameter can hold waits what it says, up to 65535 tenths (pT40000 is stored as
    // -25536 and still waits 4000 s).
    return read_byte_hundredths(static_cast<int32_t>(static_cast<uint16_t>(tenths)) * 10);
}

int16_t read_byte_hundredths(int32_t hundredths) {
    // A waiting byte costs no clock read.
    if (rx_available()) return rx_get();
    int32_t now = elapsed_hundredths();
    int32_t deadline = now + hundredths;
    for (;;) {
        if (rx_available()) return rx_get();
        if (abort_flag) return TIMEOUT;
        if (ignore_carrier == 0 && !carrier_present()) return RCDO;
        int key = check_keyboard();
        if (key != 0) return static_cast<int16_t>(key);
        // Until the deadline only a byte, a key, a break or a carrier change can end this wait,
        // and each of those ends the sleep: one wake-up for an idle limit, not one per tick.
        if (sp.rx_expected) platform_expect_input(sp.base, sp.rx_expected);
        yield_time_slice_for(static_cast<uint32_t>(deadline - now) + 1);
        if (rx_available()) return rx_get();
        now = elapsed_hundredths();
        if (now > deadline) {
            sp.rx_expected = 0;
            return TIMEOUT;
        }
    }
}

int16_t read_byte_until(int32_t deadline) {
    int32_t left = deadline - elapsed_hundredths();
    if (left < 0) left = 0;
    int32_t tenths = (left + 9) / 10;
    return read_byte_timed(static_cast<int16_t>(tenths > INT16_MAX ? INT16_MAX : tenths));
}

void rx_expect(uint16_t count) {
    sp.rx_expected = count;
}

namespace {

// On the machine the budget was made for (an AT, preset 1936), one poll of the ring takes about
// 20 us: 1936 polls are one character time at 256 bps.  A hundredth of a second is therefore
// worth 500 polls.
constexpr int POLLS_PER_TICK = 500;

constexpr int16_t RING_EMPTY = -3;
constexpr int16_t FLOW_SKIPPED = -4;

// One poll: the byte's low 7 bits, READ_LINE_ERROR, RING_EMPTY, or FLOW_SKIPPED when the byte
// taken was XON or XOFF (dropped: polling goes on).
int16_t quick_look() {
    if (!rx_available()) return RING_EMPTY;
    if (sp.line_errors) return READ_LINE_ERROR;
    int16_t low = rx_get() & 0x7F;
    return (low == XON || low == XOFF) ? FLOW_SKIPPED : low;
}

} // namespace

int16_t read_byte_quick() {
    int16_t divisor = static_cast<int16_t>(static_cast<uint16_t>(sp.speed >> 8));
    if (divisor == 0) divisor = 1;
    int16_t budget = static_cast<int16_t>(quick_poll_base / divisor);
    // A zero or negative base (a user setting) would leave no poll at all, or on the original
    // counted loop 65535 of them; the smallest budget is one poll.
    int polls = budget > 1 ? budget - 1 : 1;
    // Every empty poll is a delivery point (rx_available re-enables interrupts), which is where
    // the UART takes what the line brought.  Below about 1000 bps a character outlasts a
    // hundredth: the whole hundredths of the budget are spent blocked in yield_time_slice, so a
    // slow line gets its character time too.  Each such yield lasts until the clock's next tick
    // (a hundredth on the virtual clock, 55 ms on the real one), so there the poll may last a
    // few characters; that costs time only when nothing comes.  Nothing here reads a clock.
    int ticks = polls / POLLS_PER_TICK;
    for (int i = polls - ticks * POLLS_PER_TICK; i > 0; --i) {
        int16_t result = quick_look();
        if (result != RING_EMPTY && result != FLOW_SKIPPED) return result;
    }
    for (; ticks > 0; --ticks) {
        yield_time_slice();
        int16_t result;
        while ((result = quick_look()) == FLOW_SKIPPED) {
        }
        if (result != RING_EMPTY && result != FLOW_SKIPPED) return result;
    }
    return sp.line_errors ? READ_LINE_ERROR : TIMEOUT;
}

int16_t rx_purged_last = -1;

void rx_purge() {
    while (rx_available())
        rx_purged_last = rx_get(); // each rx_get returns its credit, releasing the remote
    sp.line_errors = 0;
    sp.rx_expected = 0;
}

void tx_put_span(const uint8_t* bytes, size_t count) {
    while (count > 0) {
        uint16_t in = sp.tx_in;
        uint16_t out = sp.tx_out;
        // One slot always stays free, as tx_put keeps it: tx_in == tx_out means empty.
        size_t room = size_t{out > in ? out : static_cast<uint16_t>(out + TX_SLOTS)} - in - 1;
        if (room == 0) {
            tx_wait_room();
            continue;
        }
        size_t take = count < room ? count : room;
        size_t to_end = size_t{TX_SLOTS} - in;
        size_t first = to_end < take ? to_end : take;
        std::memcpy(sp.tx.slot + in, bytes, first);
        if (take > first) std::memcpy(sp.tx.slot, bytes + first, take - first);
        // Published only now: the bytes are in place.
        sp.tx_in = static_cast<uint16_t>(take >= to_end ? take - to_end : in + take);
        bytes += take;
        count -= take;
    }
}

void tx_push() {
    if (sp.tx_in != sp.tx_out) tx_kick();
}

void tx_drain() {
    if (sp.base == 0) {
        tx_purge(); // no UART: nothing would ever empty the ring
        return;
    }
    while (sp.tx_in != sp.tx_out) {
        tx_wait_flow();
        yield_time_slice();
    }
}

void tx_wait_flow() {
    tx_kick();
    if (sp.tx_hold == 0) return;

    transfer_status.wait_mark = WAIT_FLOW;
    show_status(STATUS_WAIT);
    int32_t deadline = clock_seconds() + static_cast<uint16_t>(flow_timeout); // up to 65535 s
    for (;;) {
        if (flow_timeout != 0 && clock_seconds() >= deadline) break;
        if (sp.tx_hold == 0) {
            transfer_status.wait_mark = WAIT_IDLE;
            show_status(STATUS_WAIT);
            tx_kick();
            return;
        }
        if (key_poll() != 0) break; // the key stays for the caller
        if (ignore_carrier == 0 && !carrier_present()) break;
        show_status(STATUS_STATE);
        yield_time_slice();
        port_service();
    }
    // Forced release: better to overrun a remote that forgot to send XON (or a cable without
    // CTS) than to hang the run.  The next XOFF or modem-status change holds output again.
    TRACE(TRACE_SERIAL, "flow forced release held %02X", sp.tx_hold);
    show_error("Output FLow Control Restraint RELEASED");
    sp.forced_release = 1;
    sp.tx_hold = 0;
    sp.tx_busy = 0;
    transfer_status.wait_mark = WAIT_IDLE;
    show_status(STATUS_WAIT);
    tx_kick();
}

void send_break() {
    if (sp.base == 0) return;
    uint8_t lcr = uart_in(UART_LCR);
    uart_out(UART_LCR, lcr | LCR_BREAK);
    wait_tenths(break_tenths);
    uart_out(UART_LCR, lcr);
    wait_tenths(1);
}

int carrier_present() {
    if (sp.last_msr & MSR_DCD) return 1;
    // last_msr is only as fresh as the last modem-status interrupt; look at the UART itself.
    for (int i = 0; i < 15; ++i)
        port_service();
    return (sp.last_msr & MSR_DCD) ? 1 : 0;
}

void report_line_errors() {
    if (sp.line_errors == 0) return;
    TRACE(TRACE_SERIAL, "line errors %02X", sp.line_errors);
    if (sp.line_errors & LINE_OVERRUN) ++overrun_count;
    show_error("Serial Input Error: Line Status Register LSR %02X", sp.line_errors);
    // Framing error with break: the line was disturbed badly enough (a modem reset, a cable
    // pulled) that the UART may have lost its set-up.
    if (sp.line_errors == (LINE_FRAMING | LINE_BREAK)) set_speed(sp.speed);
    sp.line_errors = 0;
}
