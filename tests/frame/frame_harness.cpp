// frame_harness.cpp - see frame_harness.h.
#include "frame_harness.h"

#include "common/reset_all.h"
#include "common/run_harness.h"
#include "frame/frame.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// Indexed by COM number, with slot 0 unused. A value of -1 means the line is not wired or has been
// hung up.
int far_ends[3] = {-1, -1, -1};
int near_ends[3] = {-1, -1, -1};

} // namespace

void fresh_machine() {
    // Receive commands create files: keep them out of the source tree.
    static bool in_scratch_directory;
    if (!in_scratch_directory) {
        // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array and
        // not a literal pointer.
        char scratch[] = "/tmp/wuf-frame-test-XXXXXX";
        if (mkdtemp(scratch) == nullptr || chdir(scratch) != 0) std::abort();
        in_scratch_directory = true;
    }
    // The environment is cleared and the subsystems reset before the clock and lines are set up,
    // so the reset cannot undo them.
    clear_frame_environment();
    reset_all();
    platform_use_virtual_clock(2026, 12, 12, 12, 0, 0);
    // COM1 gets base 0x3F8 with IRQ 4 and COM2 gets 0x2F8 with IRQ 3, and each stores its two
    // socket ends in slot 1 or 2.
    wire_socket_line(0x3F8, 4, &far_ends[1], &near_ends[1]);
    wire_socket_line(0x2F8, 3, &far_ends[2], &near_ends[2]);
}

int far_end(int com) {
    return far_ends[com];
}

void hang_up(int com) {
    close(far_ends[com]);
    far_ends[com] = -1;
}

std::string read_far_end(int com) {
    for (int i = 0; i < 40; i++)
        deliver_interrupts(); // what the UART still holds goes out; no time passes
    std::string bytes;
    char buffer[4096];
    ssize_t n;
    // The loop ends when read returns 0 or -1. It relies on the far end being non-blocking, so an
    // empty line gives an empty string instead of a hang.
    while ((n = read(far_ends[com], buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<size_t>(n));
    return bytes;
}

WufRun run_capturing(void (*action)(void*), void* context) {
    WufRun result;
    // Flushed before fd 1 is redirected, so output buffered earlier does not land in the capture.
    std::fflush(stdout);
    FILE* capture = std::tmpfile();
    int saved_stdout = dup(1);
    dup2(fileno(capture), 1);
    result.code = run_catching_exit(action, context);
    // std_flush and then fflush push the program's own buffered output into the capture file
    // before fd 1 is restored. Without them it would reach the real stdout later.
    std_flush();
    std::fflush(stdout);
    dup2(saved_stdout, 1);
    close(saved_stdout);
    std::rewind(capture);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, capture)) > 0)
        result.out.append(buffer, n);
    std::fclose(capture);
    return result;
}

WufRun run_wuf(const std::vector<const char*>& words) {
    // Static, so argv and the strings it points into outlive the call. storage is filled
    // completely before any data() pointer is taken, so no reallocation can leave argv dangling.
    // argv ends with the null entry that main-style code expects.
    static std::vector<char*> argv;
    static std::vector<std::string> storage;
    storage.assign(1, "wuf");
    for (const char* w : words)
        storage.emplace_back(w);
    argv.clear();
    for (std::string& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    return run_until_exit([] { wuf_entry(static_cast<int>(storage.size()), argv.data()); });
}

std::string sign_on_text() {
    return "WUF  XMODEM / YMODEM / ZMODEM file transfer   08-07-91\n"
           "Every byte there, every byte checked.\n";
}
