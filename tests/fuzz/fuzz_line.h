// fuzz_line.h - the far end of COM1 for the ZMODEM harnesses: the input's bytes reach the UART
// as fast as the virtual PC takes them, then the line goes quiet (or hangs up), so every read
// past the input ends in a time-out or a lost carrier on the virtual clock.
#pragma once

#include <cstddef>
#include <cstdint>

// The bits of an input's first byte that every ZMODEM harness reads the same way.
enum : uint8_t {
    FUZZ_ESCAPE_ALL = 0x01, // escape_all on
    FUZZ_HANG_UP = 0x02,    // the far end closes after its last byte (carrier lost)
    FUZZ_SHORT_WAITS = 0x04 // rx_timeout 1 tenth, below the hex trailer's 2; else 10
};

// rx_timeout for a mode byte.  Every wait past the input costs virtual ticks, and so real time:
// 10 tenths keeps the order of the fixed waits (1 and 2 tenths) at a tenth of the load value.
int16_t fuzz_rx_timeout(uint8_t mode);

// A fresh virtual PC with COM1 open at 115,200 bps and `line` queued at its far end.  The
// harness's own state bits are set after this call (it resets every subsystem).
void fuzz_line_start(const uint8_t* line, size_t size, bool hang_up);

// Whether the code under test gave up soon after the line went quiet: the virtual time since
// fuzz_line_start is no more than the input's delivery (16 bytes a tick, with room to spare) and
// a few waits of `wait_tenths`.  A reader that restarts its wait on nothing fails this.
bool fuzz_line_ended_promptly(int16_t wait_tenths);

// Gives the port back and stops playing the far end.
void fuzz_line_stop();

// Ends the run as a crash when a property fails, so libFuzzer keeps the input and the replay
// test fails with the property's text.
void fuzz_require(bool holds, const char* property);
