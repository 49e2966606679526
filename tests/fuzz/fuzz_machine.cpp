// fuzz_machine.cpp - see fuzz_machine.h.
#include <cstdint>

#include "fuzz_machine.h"

#include "display/display.h"
#include "files/files.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "serial/serial.h"

#include <csetjmp>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::jmp_buf exit_jump;
int exit_code;
int far_ends[4] = {-1, -1, -1, -1};
// The program's ends: fd: lines belong to whoever wired them, so they are closed here.
int near_ends[4] = {-1, -1, -1, -1};

void exit_hook(int code) {
    exit_code = code;
    std::longjmp(exit_jump, 1);
}

} // namespace

void fuzz_quiet_output() {
    static bool done;
    if (done) return;
    done = true;
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
}

void fuzz_fresh_machine() {
    for (const char* name :
         {"JEXLOG", "ZONE", "MAXBYTES", "DIRRX", "JEXOPT", "JEXPORT", "WUFWINDOW", "JEXFILES"})
        unsetenv(name);
    platform_reset();
    frame_reset();
    serial_reset();
    display_reset();
    files_reset();
    platform_use_virtual_clock(2026, 12, 12, 12, 0, 0);
    static const uint16_t bases[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
    static const uint8_t irqs[4] = {4, 3, 4, 3};
    for (int i = 0; i < 4; i++) {
        if (far_ends[i] >= 0) close(far_ends[i]);
        if (near_ends[i] >= 0) close(near_ends[i]);
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::abort();
        fcntl(pair[1], F_SETFL, O_NONBLOCK);
        far_ends[i] = pair[1];
        near_ends[i] = pair[0];
        std::string line = "fd:" + std::to_string(pair[0]);
        platform_wire_line(bases[i], irqs[i], line.c_str());
    }
}

int fuzz_run(void (*action)(void*), void* context) {
    frame_exit_hook = exit_hook;
    exit_code = -1;
    if (setjmp(exit_jump) == 0) action(context);
    frame_exit_hook = nullptr;
    return exit_code;
}

std::vector<std::string> fuzz_lines(const uint8_t* data, size_t size) {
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
