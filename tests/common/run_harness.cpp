// run_harness.cpp - see run_harness.h.
#include "common/run_harness.h"

#include "frame/frame.h"
#include "platform/platform.h"

#include <csetjmp>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Set by run_catching_exit just before each action, so exit_hook may jump to it only while that
// call is running.
std::jmp_buf exit_jump;
int exit_code;

void exit_hook(int code) {
    // Records the code before unwinding, because the stack of the action is abandoned and only
    // this variable carries the result back.
    exit_code = code;
    std::longjmp(exit_jump, 1);
}

} // namespace

void clear_frame_environment() {
    for (const char* name :
         {"JEXLOG", "ZONE", "MAXBYTES", "DIRRX", "JEXOPT", "JEXPORT", "WUFWINDOW", "JEXFILES"})
        unsetenv(name);
}

void wire_socket_line(uint16_t base, uint8_t irq, int* far_end, int* near_end) {
    if (*far_end >= 0) close(*far_end);
    // fd: lines belong to whoever wired them, so the near end is closed here too.
    if (*near_end >= 0) close(*near_end);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::abort();
    // Only the test's end becomes non-blocking; the near end is left to the virtual PC's line.
    fcntl(pair[1], F_SETFL, O_NONBLOCK);
    *far_end = pair[1];
    *near_end = pair[0];
    std::string text = "fd:" + std::to_string(pair[0]);
    if (platform_wire_line(base, irq, text.c_str()) != 0) std::abort();
}

int run_catching_exit(void (*action)(void*), void* context) {
    frame_exit_hook = exit_hook;
    exit_code = -1;
    // setjmp gives 0 on the direct call; a jump from exit_hook returns here with 1, skipping the
    // action, and exit_code keeps the hook's value.
    if (setjmp(exit_jump) == 0) action(context);
    frame_exit_hook = nullptr;
    return exit_code;
}
