// frame_harness.h - runs wuf's entry in-process on a virtual PC with two wired lines, catching
// the end of the run through the frame's exit hook.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

struct WufRun {
    int code = -1;   // the exit code the run ended with (-1: it returned, which it must not)
    std::string out; // everything written to standard output
};

// Fresh machine: every subsystem reset, the virtual clock at 2026-12-12 12:00:00, COM1 and COM2
// wired to socketpairs whose far ends are far_end(1) and far_end(2).  Environment variables the
// frame reads are cleared.
void fresh_machine();
int far_end(int com);
void hang_up(int com); // closes the far end: the line's carrier drops

// Bytes waiting at the far end of a line (non-blocking).
std::string read_far_end(int com);

// wuf with the words after the program name; the machine must be fresh.
WufRun run_wuf(const std::vector<const char*>& words);

// Runs an action that ends the run (fatal_error, finish_run), capturing output and exit code.
template <typename F> WufRun run_until_exit(F action);

// Implementation detail of run_until_exit.
WufRun run_capturing(void (*action)(void*), void* context);

template <typename F> WufRun run_until_exit(F action) {
    return run_capturing([](void* c) { (*static_cast<F*>(c))(); }, &action);
}

// The two sign-on lines every report starts with.
std::string sign_on_text();
