// fuzz_machine.cpp - see fuzz_machine.h.
#include <cstdint>

#include "fuzz_machine.h"

#include "common/reset_all.h"
#include "common/run_harness.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// The socket ends wire_socket_line returns for COM1..COM4, by index in the bases table below; they
// are file-scope, so each fresh machine wires the same slots again.
int far_ends[4] = {-1, -1, -1, -1};
int near_ends[4] = {-1, -1, -1, -1};

} // namespace

void fuzz_quiet_output() {
    static bool done;
    if (done) return;
    done = true;
    // Replacing descriptor 1 itself silences every writer of it, stdio or not, and lasts for the
    // whole process, hence the once-only flag.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
}

void fuzz_fresh_machine() {
    clear_frame_environment();
    reset_all();
    platform_use_virtual_clock(2026, 12, 12, 12, 0, 0);
    // The usual PC layout: COM1 and COM3 share IRQ 4, COM2 and COM4 share IRQ 3.
    static const uint16_t bases[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
    static const uint8_t irqs[4] = {4, 3, 4, 3};
    for (int i = 0; i < 4; i++)
        wire_socket_line(bases[i], irqs[i], &far_ends[i], &near_ends[i]);
}

int fuzz_run(void (*action)(void*), void* context) {
    return run_catching_exit(action, context);
}

std::vector<std::string> fuzz_lines(const uint8_t* data, size_t size) {
    // Starting with one empty text makes empty input give one empty line, and "a\nb\n" give "a",
    // "b" and "".
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < size; i++) {
        if (data[i] == '\n')
            lines.emplace_back();
        else
            lines.back() += static_cast<char>(data[i]);
    }
    for (std::string& line : lines)
        line = line.c_str(); // a NUL ends the text, as it would in a C string
    return lines;
}
