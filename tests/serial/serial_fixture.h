// serial_fixture.h - a port wired to a socketpair whose other end the test plays.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/reset_all.h"
#include "display/display.h"
#include "core/core.h"
#include "platform/platform.h"
#include "serial/serial.h"

class SerialTest : public ::testing::Test {
  protected:
    int far = -1; // the remote's end of the line

    void SetUp() override {
        reset_all();
        platform_use_virtual_clock(2026, 12, 12, 12, 0, 0);
        start_seconds = clock_seconds();
        read_clock(&start_time);
    }

    void TearDown() override {
        platform_set_yield_hook(nullptr, nullptr);
        close_port();
        platform_reset();
        if (far >= 0) close(far);
        far = -1;
    }

    // Wires a socketpair at base, with line options (",clock=8x") if given; the test keeps the
    // far end.
    void wire(uint16_t base = 0x3F8, uint8_t irq = 4, const char* options = "") {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fcntl(sv[1], F_SETFL, O_NONBLOCK);
        char text[64];
        std::snprintf(text, sizeof text, "fd:%d%s", sv[0], options);
        ASSERT_EQ(platform_wire_line(base, irq, text), 0) << platform_line_error(base);
        if (far >= 0) close(far);
        far = sv[1];
    }

    // Sets the divisor latch and line control a UART holds before wuf opens it.
    static void preset_uart(uint16_t base, uint16_t divisor, uint8_t lcr) {
        port_out(base + UART_LCR, LCR_DLAB | lcr);
        port_out(base + UART_RBR, divisor & 0xFF);
        port_out(base + UART_IER, divisor >> 8);
        port_out(base + UART_LCR, lcr);
    }

    // Wires COM1 and opens it at 115200 bps with the given handshake.
    void open_com1(const char* handshake = "both") {
        wire(0x3F8, 4);
        preset_uart(0x3F8, 1, LCR_8N1);
        ASSERT_EQ(open_port(1), PORT_OK);
        set_handshake(handshake);
        yield_time_slice(); // a port just opened takes host input from its first yield on
        pump();
        far_read();
    }

    void far_send(const std::string& bytes) {
        ASSERT_EQ(write(far, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Delivery points without time passing: host bytes reach the UART, the routine runs, output
    // reaches the host.
    static void pump(int points = 64) {
        for (int i = 0; i < points; ++i)
            deliver_interrupts();
    }

    // Everything the far end has received so far.
    std::string far_read(int points = 64) {
        std::string got;
        for (int round = 0; round < 4; ++round) {
            pump(points);
            char buffer[4096];
            ssize_t n;
            while ((n = read(far, buffer, sizeof buffer)) > 0)
                got.append(buffer, n);
        }
        return got;
    }

    static uint16_t rx_count() {
        return (serial_port.rx_in + RX_SLOTS - serial_port.rx_out) % RX_SLOTS;
    }
    static uint16_t tx_count() {
        return (serial_port.tx_in + TX_SLOTS - serial_port.tx_out) % TX_SLOTS;
    }
    static uint8_t reg(uint8_t offset) { return port_in(serial_port.base + offset); }
};

// Runs a lambda at every yield_time_slice (the far end acting while the program waits).
template <typename F> struct YieldScript {
    F step;
    int ticks = 0;
    explicit YieldScript(F f) : step(f) {
        platform_set_yield_hook(
            [](void* self) {
                auto* s = static_cast<YieldScript*>(self);
                s->step(++s->ticks);
            },
            this);
    }
    ~YieldScript() { platform_set_yield_hook(nullptr, nullptr); }
};
