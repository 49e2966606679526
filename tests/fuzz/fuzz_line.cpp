// fuzz_line.cpp - see fuzz_line.h.
#include "fuzz_line.h"

#include "common/reset_all.h"
#include "common/run_harness.h"
#include "platform/platform.h"
#include "serial/serial.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

struct FarEnd {
    int fd = -1;
    int near_fd = -1;
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t written = 0;
    bool hang_up = false;
    uint32_t ticks = 0;
};

FarEnd far_end;

// A reader that waits on past its limits would run for ever on the virtual clock as well; no
// input of any harness needs more than this many ticks (2,000 virtual seconds).
constexpr uint32_t TICK_LIMIT = 200000;

void feed(void*) {
    ++far_end.ticks;
    fuzz_require(far_end.ticks < TICK_LIMIT, "the reader returns within its time limits");
    while (far_end.fd >= 0 && far_end.written < far_end.size) {
        ssize_t w =
            ::write(far_end.fd, far_end.data + far_end.written, far_end.size - far_end.written);
        if (w > 0) {
            far_end.written += static_cast<size_t>(w);
        } else {
            if (w < 0 && errno != EAGAIN && errno != EINTR) far_end.written = far_end.size;
            return; // the kernel's buffer is full: more at the next yield
        }
    }
    if (far_end.fd >= 0 && far_end.hang_up) {
        ::close(far_end.fd);
        far_end.fd = -1;
    }
}

} // namespace

void fuzz_line_start(const uint8_t* line, size_t size, bool hang_up) {
    static bool quiet;
    if (!quiet) {
        // report_byte_error and the trace write to the console; the fuzzer's own output stays.
        quiet = true;
        std::freopen("/dev/null", "w", stdout);
    }
    platform_set_yield_hook(nullptr, nullptr);
    clear_frame_environment();
    reset_all();
    platform_use_virtual_clock(2026, 12, 12, 12, 0, 0);
    wire_socket_line(0x3F8, 4, &far_end.fd, &far_end.near_fd);
    if (open_port(1) != PORT_OK || set_speed(115200) != PORT_OK) std::abort();
    link_speed = 115200;
    far_end.data = line;
    far_end.size = size;
    far_end.written = 0;
    far_end.hang_up = hang_up;
    far_end.ticks = 0;
    platform_set_yield_hook(feed, nullptr);
    feed(nullptr);
    far_end.ticks = 0;
}

int16_t fuzz_rx_timeout(uint8_t mode) {
    return (mode & FUZZ_SHORT_WAITS) ? 1 : 10;
}

bool fuzz_line_ended_promptly(int16_t wait_tenths) {
    constexpr uint32_t TICKS_PER_TENTH = 10;
    constexpr uint32_t WAITS = 4;
    uint32_t limit = static_cast<uint32_t>(far_end.size / 8) +
                     WAITS * TICKS_PER_TENTH * static_cast<uint32_t>(wait_tenths) + 100;
    return far_end.ticks <= limit;
}

void fuzz_line_stop() {
    platform_set_yield_hook(nullptr, nullptr);
    close_port();
    far_end.data = nullptr;
}

void fuzz_require(bool holds, const char* property) {
    if (holds) return;
    std::fprintf(stderr, "property failed: %s\n", property);
    std::abort();
}
