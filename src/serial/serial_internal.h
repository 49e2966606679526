// serial_internal.h - helpers shared by the serial driver's source files.  Not for use outside
// src/serial/.
#pragma once

#include "platform/platform.h"
#include "serial/serial.h"
#include "trace/trace.h"

// Register access relative to the open UART.
inline uint8_t uart_in(uint8_t reg) {
    return port_in(static_cast<uint16_t>(serial_port.base + reg));
}
inline void uart_out(uint8_t reg, uint8_t value) {
    port_out(static_cast<uint16_t>(serial_port.base + reg), value);
}

// Settle time between two writes to the same UART register.  The 8250 family wants a few bus
// cycles; the model applies each write completely, so nothing is spent here.
inline void io_pause() {}

// "pushf; cli" / "popf": keeps the caller's interrupt flag, so a block also works when it is
// reached from code that already runs with interrupts off (open_port, the routine itself).
inline bool save_and_disable() {
    bool was_on = interrupts_enabled();
    interrupts_off();
    return was_on;
}
inline void restore_flag(bool was_on) {
    if (was_on) interrupts_on();
}

// The port table as it is at load (entry 9 is overwritten by "port addr,irq").
void port_table_reset();

// The transmit ring is full: one round of waiting for the UART to take from it (through a flow
// hold, or giving the time slice away while it shifts).  Without a UART nothing would ever empty
// it, so the queue is dropped instead.
void tx_wait_room();

// The abort strings of line_checks.cpp back to none.
void line_checks_reset();
