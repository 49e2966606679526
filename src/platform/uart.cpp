// uart.cpp - register model of a 16550A.
//
// Deviations from the datasheet, each because the host is not a wire with a bit clock:
//   - The character time-out needs four character times without a byte.  Between two register
//     accesses no time passes here, so the machine decides instead: when a delivery point brings
//     no further byte, whatever is below the trigger level is reported at once (IIR 0x0C) and
//     stays reported until the FIFO is empty or new bytes arrive.  An interrupt routine that
//     loops on IIR therefore empties the FIFO in one pass instead of one byte per time-out.
//   - Overrun never comes from the host: the machine hands over only as many bytes as there is
//     room for.  It can still happen in loop mode, and tests inject it.
//   - A THR write into a full transmit FIFO is lost, as on the chip.
#include "platform/uart.h"

#include <cstring>

// Applies new modem inputs, setting the delta bits for what changed.
static void msr_update(Uart* uart, uint8_t lines) {
    uint8_t old = uart->msr;
    uint8_t changed = (old ^ lines) & UART_MSR_LINES;
    uint8_t delta = 0;
    if (changed & UART_MSR_CTS) delta |= UART_MSR_DCTS;
    if (changed & UART_MSR_DSR) delta |= UART_MSR_DDSR;
    if (changed & UART_MSR_DCD) delta |= UART_MSR_DDCD;
    if ((old & UART_MSR_RI) && !(lines & UART_MSR_RI)) delta |= UART_MSR_TERI;
    uart->msr = (lines & UART_MSR_LINES) | (old & UART_MSR_DELTA) | delta;
}

// In loop mode the modem inputs are wired to the modem control outputs inside the chip.
static uint8_t loop_lines(uint8_t mcr) {
    uint8_t lines = 0;
    if (mcr & UART_MCR_RTS) lines |= UART_MSR_CTS;
    if (mcr & UART_MCR_DTR) lines |= UART_MSR_DSR;
    if (mcr & UART_MCR_OUT1) lines |= UART_MSR_RI;
    if (mcr & UART_MCR_OUT2) lines |= UART_MSR_DCD;
    return lines;
}

void uart_settings_changed(Uart* uart) {
    bool diverted = (uart->lcr & UART_LCR_DLAB) || (uart->mcr & UART_MCR_LOOP);
    uart->thr_push_limit = diverted ? 0 : uart_capacity(uart);
}

void uart_reset(Uart* uart) {
    uart->divisor = 0;
    uart->ier = 0;
    uart->fcr = 0;
    uart->lcr = 0;
    uart->mcr = 0;
    uart->lsr_errors = 0;
    uart->msr = 0;
    uart->scr = 0;
    uart->rbr = 0;
    uart->msr_external = 0;
    uart->rx_trigger = 1;
    uart->thr_ipending = false;
    uart->timeout_ipending = false;
    uart->transmitter_busy = false;
    uart->host_changes = 0;
    uart_fifo_clear(&uart->rx);
    uart_fifo_clear(&uart->tx);
    memset(uart->rx.data, 0, sizeof uart->rx.data);
    memset(uart->tx.data, 0, sizeof uart->tx.data);
    uart_settings_changed(uart);
}

static void write_fcr(Uart* uart, uint8_t value) {
    // The other bits are programmed only together with FIFO enable; turning the FIFOs on or off
    // empties both.
    if ((value ^ uart->fcr) & UART_FCR_FE) {
        uart_fifo_clear(&uart->rx);
        uart_fifo_clear(&uart->tx);
        uart->timeout_ipending = false;
        uart->thr_ipending = true;
    }
    if (!(value & UART_FCR_FE)) {
        uart->fcr = 0;
        uart->rx_trigger = 1;
        return;
    }
    if (value & UART_FCR_RFR) {
        uart_fifo_clear(&uart->rx);
        uart->timeout_ipending = false;
    }
    if (value & UART_FCR_XFR) {
        uart_fifo_clear(&uart->tx);
        uart->thr_ipending = true;
    }
    static const uint8_t trigger_levels[4] = {1, 4, 8, 14};
    uart->fcr = value & (UART_FCR_FE | UART_FCR_ITL);
    uart->rx_trigger = trigger_levels[value >> 6];
}

static void write_thr(Uart* uart, uint8_t value) {
    if (uart->mcr & UART_MCR_LOOP) {
        // Looped back: the character reaches the receiver at once and the transmitter is free.
        if (uart->rx.count < uart_capacity(uart)) {
            uart_fifo_push(&uart->rx, value);
        } else {
            uart->lsr_errors |= UART_LSR_OE;
        }
        uart->timeout_ipending = false;
        uart->thr_ipending = true;
        return;
    }
    if (uart->tx.count < uart_capacity(uart)) uart_fifo_push(&uart->tx, value);
    uart->thr_ipending = false;
}

static void write_register(Uart* uart, uint8_t offset, uint8_t value);

void uart_write_register(Uart* uart, uint8_t offset, uint8_t value) {
    write_register(uart, offset, value);
    uart_settings_changed(uart);
}

static void write_register(Uart* uart, uint8_t offset, uint8_t value) {
    switch (offset & 7) {
    case REG_RBR:
        if (uart->lcr & UART_LCR_DLAB) {
            uart->divisor = uint16_t((uart->divisor & 0xFF00) | value);
            uart->host_changes |= HOST_LINE_SETTINGS;
            return;
        }
        write_thr(uart, value);
        return;
    case REG_IER:
        if (uart->lcr & UART_LCR_DLAB) {
            uart->divisor = uint16_t((uart->divisor & 0x00FF) | (value << 8));
            uart->host_changes |= HOST_LINE_SETTINGS;
            return;
        }
        uart->ier = value & 0x0F;
        // Enabling the THRE interrupt while the holding register is empty raises it: drivers
        // restart a stopped transmitter this way (IER 0, then IER with THRI).
        uart->thr_ipending = (value & UART_IER_THRI) && uart->tx.count == 0;
        return;
    case REG_IIR: write_fcr(uart, value); return;
    case REG_LCR:
        if ((value ^ uart->lcr) & UART_LCR_SB) uart->host_changes |= HOST_BREAK;
        uart->lcr = value;
        uart->host_changes |= HOST_LINE_SETTINGS;
        return;
    case REG_MCR: {
        uint8_t old = uart->mcr;
        uart->mcr = value & 0x1F;
        if ((old ^ uart->mcr) & (UART_MCR_DTR | UART_MCR_RTS | UART_MCR_LOOP)) {
            uart->host_changes |= HOST_MODEM_OUTPUTS;
        }
        if (uart->mcr & UART_MCR_LOOP) {
            msr_update(uart, loop_lines(uart->mcr));
        } else if (old & UART_MCR_LOOP) {
            msr_update(uart, uart->msr_external);
        }
        return;
    }
    case REG_LSR: return; // factory test register on the chip; ignored
    case REG_MSR: return;
    default: uart->scr = value; return;
    }
}

uint8_t uart_rx_room(const Uart* uart) {
    return uint8_t(uart_capacity(uart) - uart->rx.count);
}

void uart_rx_push(Uart* uart, const uint8_t* bytes, size_t count) {
    uart_fifo_push_run(&uart->rx, bytes, count);
    uart->timeout_ipending = false;
}

void uart_rx_idle(Uart* uart) {
    if (!uart_fifo_enabled(uart) || uart->timeout_ipending) return;
    if (uart->rx.count != 0 && uart->rx.count < uart->rx_trigger) {
        uart->timeout_ipending = true;
    }
}

size_t uart_tx_take(Uart* uart, uint8_t* out, size_t max) {
    UartFifo* fifo = &uart->tx;
    size_t n = fifo->count < max ? fifo->count : max;
    size_t first = UART_FIFO_SIZE - fifo->head; // bytes before the wrap
    if (first > n) first = n;
    memcpy(out, fifo->data + fifo->head, first);
    memcpy(out + first, fifo->data, n - first);
    fifo->head = uint8_t((fifo->head + n) & (UART_FIFO_SIZE - 1));
    fifo->count = uint8_t(fifo->count - n);
    if (n && fifo->count == 0) uart->thr_ipending = true;
    return n;
}

void uart_set_modem_inputs(Uart* uart, uint8_t lines) {
    lines &= UART_MSR_LINES;
    uart->msr_external = lines;
    if (uart->mcr & UART_MCR_LOOP) return;
    if ((uart->msr & UART_MSR_LINES) == lines) return;
    msr_update(uart, lines);
}

void uart_line_error(Uart* uart, uint8_t lsr_bits) {
    uart->lsr_errors |= lsr_bits & UART_LSR_INT_ANY;
}
