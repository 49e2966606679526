// bench_serial - throughput of the serial driver on the virtual UART, and the cost of waiting.
//
//   receive:  a host thread writes into a socketpair; the driver takes every byte through
//             port_interrupt into RxRing and read_byte_timed/rx_get out of it.
//   transmit: tx_put into TxRing, port_interrupt into the UART, the model out to the socketpair,
//             where a host thread reads it.
//   idle:     CPU seconds that read_byte_timed(100) spends on a silent line (10 s of real time).
//
// Usage: bench_serial [megabytes [receive|transmit|idle]]   (default 128, all three)
//
// The rates are given per second of wall time and per CPU second of this process (the driver,
// the model and the host thread together), since the second does not depend on what else the
// machine is running.

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "frame/frame.h"
#include "platform/platform.h"
#include "serial/serial.h"

namespace {

int far_end = -1;

void setup_port() {
    platform_reset();
    frame_reset();
    serial_reset();
    start_seconds = clock_seconds();
    read_clock(&start_time);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        std::perror("socketpair");
        std::exit(1);
    }
    char text[32];
    std::snprintf(text, sizeof text, "fd:%d", sv[0]);
    if (platform_wire_line(0x3F8, 4, text) != 0) {
        std::fprintf(stderr, "wire: %s\n", platform_line_error(0x3F8));
        std::exit(1);
    }
    far_end = sv[1];
    open_port(1);
    set_speed(115200);
    set_handshake("on"); // RTS flow: the host waits while the ring is full, nothing is lost
}

void teardown_port() {
    close_port();
    platform_reset();
    close(far_end);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void bench_receive(size_t total) {
    setup_port();
    std::thread writer([total] {
        std::vector<char> chunk(65536);
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<char>(i * 31 + 7);
        size_t sent = 0;
        while (sent < total) {
            size_t n = std::min(chunk.size(), total - sent);
            ssize_t w = write(far_end, chunk.data(), n);
            if (w <= 0) return;
            sent += static_cast<size_t>(w);
        }
    });
    double cpu_before = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    size_t got = 0;
    uint32_t check = 0;
    while (got < total) {
        int16_t c = read_byte_timed(100);
        if (c < 0) {
            std::fprintf(stderr, "receive: result %d after %zu bytes\n", c, got);
            break;
        }
        check = check * 33 + static_cast<uint32_t>(c);
        ++got;
    }
    double elapsed = seconds_since(start);
    writer.join();
    double cpu = cpu_seconds() - cpu_before;
    std::printf("receive   %8.1f MB/s wall, %8.1f MB/CPU-s  (%zu bytes in %.3f s, "
                "line_errors %02X, check %08X)\n",
                got / elapsed / 1e6, got / cpu / 1e6, got, elapsed, serial_port.line_errors, check);
    teardown_port();
}

void bench_transmit(size_t total) {
    setup_port();
    std::atomic<size_t> received{0};
    std::thread reader([total, &received] {
        std::vector<char> buffer(65536);
        while (received < total) {
            ssize_t n = read(far_end, buffer.data(), buffer.size());
            if (n <= 0) return;
            received.fetch_add(static_cast<size_t>(n));
        }
    });
    double cpu_before = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < total; ++i)
        tx_put(static_cast<uint8_t>(i));
    tx_drain();
    while (received.load() < total)
        yield_time_slice();
    double elapsed = seconds_since(start);
    reader.join();
    double cpu = cpu_seconds() - cpu_before;
    std::printf("transmit  %8.1f MB/s wall, %8.1f MB/CPU-s  (%zu bytes in %.3f s)\n",
                received.load() / elapsed / 1e6, received.load() / cpu / 1e6, received.load(),
                elapsed);
    teardown_port();
}

void bench_idle() {
    setup_port();
    double cpu_before = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    int16_t result = read_byte_timed(100);
    double elapsed = seconds_since(start);
    double cpu = cpu_seconds() - cpu_before;
    std::printf("idle      %8.4f CPU s for read_byte_timed(100) = %d after %.2f s\n", cpu, result,
                elapsed);
    teardown_port();
}

} // namespace

int main(int argc, char** argv) {
    size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 128;
    size_t total = megabytes * 1000 * 1000;
    const char* only = argc > 2 ? argv[2] : "";
    if (!*only || !std::strcmp(only, "receive")) bench_receive(total);
    if (!*only || !std::strcmp(only, "transmit")) bench_transmit(total);
    if (!*only || !std::strcmp(only, "idle")) bench_idle();
    return 0;
}
