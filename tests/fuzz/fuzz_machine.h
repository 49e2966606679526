// fuzz_machine.h - a fresh virtual PC per input, and a way to survive the end of a run.
#pragma once

#include <string>
#include <vector>

// Standard output to /dev/null, once.
void fuzz_quiet_output();

// Every subsystem back to its load state, the virtual clock, COM1..COM4 wired to socketpairs (so
// no port word ever reaches a host device), the frame's environment variables cleared.
void fuzz_fresh_machine();

// Runs action; an end of run (fatal_error, finish_run, the usage text) returns here.  Returns the
// exit code, or -1 when the action returned normally.
int fuzz_run(void (*action)(void*), void* context);

// Splits data at newlines into NUL-terminated texts (a NUL inside a line ends that text early).
std::vector<std::string> fuzz_lines(const uint8_t* data, size_t size);
