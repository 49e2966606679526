// reset_all.cpp - see reset_all.h.
//
// The resets are weak references: the linker leaves a reset out (as a null address) when the
// program does not otherwise contain the object file that defines it, so the layers' own
// unit-test programs, which link only their layer and the ones below, use the same call without
// pulling in the layers above.  A state whose reset is left out that way was not reset by the
// lists of resets this replaces either.
#include "common/reset_all.h"

#include "trace/trace.h"

extern void platform_reset() __attribute__((weak));
extern void core_reset() __attribute__((weak));
extern void frame_reset() __attribute__((weak));
extern void serial_reset() __attribute__((weak));
extern void display_reset() __attribute__((weak));
extern void files_reset() __attribute__((weak));
extern void transfer_reset() __attribute__((weak));
extern void xymodem_reset() __attribute__((weak));
extern void zmodem_reset() __attribute__((weak));
extern void zsend_reset() __attribute__((weak));
extern void zreceiver_reset() __attribute__((weak));
extern void talk_reset() __attribute__((weak));

void reset_all() {
    // Order: the machine first (it closes lines the subsystems still name), then the subsystems
    // from the top down, as every fixture did before this call existed.
    void (*const resets[])() = {platform_reset, core_reset,  frame_reset,     serial_reset,
                                display_reset,  files_reset, transfer_reset,  xymodem_reset,
                                zmodem_reset,   zsend_reset, zreceiver_reset, talk_reset};
    for (void (*reset)() : resets)
        if (reset != nullptr) reset();
    trace_reset();
}
