// run_harness.h - what every test that runs wuf's frame in-process needs: a clean environment,
// lines wired to socketpairs, and a way to survive the end of a run.
#pragma once

#include <cstdint>

// Clears the environment variables the frame reads at start (log, zone, limits, directories,
// options, port, window, file list), so the host's own settings cannot leak into a test.
void clear_frame_environment();

// Wires the UART at `base`/`irq` to a new socketpair.  The far end (non-blocking) is for the
// test, the near end belongs to the virtual PC's line; the previous pair in *far_end and
// *near_end (-1 for none) is closed first.  Aborts when the host refuses: nothing can be tested.
void wire_socket_line(uint16_t base, uint8_t irq, int* far_end, int* near_end);

// Runs action with the frame's exit hook set: an end of run (finish_run, fatal_error, the usage
// text) jumps back here.  Returns the exit code, or -1 when the action returned normally.  The
// hook is cleared again before returning.
int run_catching_exit(void (*action)(void*), void* context);
