// A UART wired to a socketpair whose other end the test holds: the far end of the line.
#pragma once

#include "platform/platform.h"
#include "platform/platform_internal.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

class WiredUartTest : public ::testing::Test {
  protected:
    static constexpr uint16_t base = 0x3F8;
    int peer = -1;
    int ours = -1;

    void SetUp() override {
        machine_reset();
        // Yields then cost no real time; they still do the host I/O.
        platform_use_virtual_clock(2026, 3, 14, 12, 0, 0);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ours = sv[0];
        peer = sv[1];
        std::string text = "fd:" + std::to_string(ours);
        ASSERT_EQ(platform_wire_line(base, 4, text.c_str()), 0) << platform_line_error(base);
    }
    void TearDown() override {
        machine_reset();
        close(ours);
        if (peer >= 0) close(peer);
    }

    uint8_t in(uint8_t offset) { return port_in(uint16_t(base + offset)); }
    void out(uint8_t offset, uint8_t value) { port_out(uint16_t(base + offset), value); }

    void peer_send(const std::string& bytes) {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    std::string peer_receive() {
        std::string got;
        char buffer[4096];
        ssize_t n;
        while ((n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            got.append(buffer, n);
        return got;
    }
    // Reads RBR while LSR shows data ready.
    std::string drain_rbr() {
        std::string got;
        while (in(5) & 0x01)
            got += char(in(0));
        return got;
    }
    // Programs the UART as a driver would: 8N1, FIFO with the given control byte, DTR RTS OUT2.
    void program(uint8_t fcr, uint8_t ier = 0x0F) {
        out(3, 0x83);
        out(0, 1);
        out(1, 0);
        out(3, 0x03);
        out(2, fcr);
        out(4, 0x0B);
        out(1, ier);
    }
    // Delivery points until the host bytes have arrived (the read is periodic, not per point).
    void deliver_until_data() {
        for (int i = 0; i < 1000 && !(in(5) & 0x01); i++)
            yield_time_slice();
    }
};
