// trace.h - run-time tracing for the field: one line per port event, block or frame header.
//
// Principles of operation
//   Every subsystem has one bit in trace_mask.  A trace point is the macro TRACE(area, ...): it
//   tests the bit inline and only then formats, so with tracing off a trace point costs one load
//   and one predictable branch, and its arguments are not evaluated.  The user switches areas on
//   with WUFTRACE (a comma list of area names, or "all") and sends the lines to WUFTRACEFILE
//   (appended; standard error when unset); trace_from_environment reads both at the start of a
//   run.
//   A line is "<ms> <area> <event> <fields>": milliseconds of the host's monotonic clock since
//   tracing was switched on, the area name padded to 7, then what happened.  Bytes are written as
//   two hex digits each, at most TRACE_BYTES_SHOWN of them, followed by "..." when there were
//   more.  Each line goes out with one write(), so a crash loses at most the line being made.
//   This layer depends on the C library and POSIX only: every layer of wuf, the platform
//   included, may call it.
//
// Public face
//   areas:   TraceArea, trace_mask, trace_on, TRACE, TRACE_BYTES
//   set-up:  TraceResult, trace_configure, trace_from_environment, trace_area_names,
//            trace_keep_off_stderr
//   writing: trace_write, trace_write_bytes
//   tests:   trace_reset
#pragma once

#include <cstddef>
#include <cstdint>

enum TraceArea : uint32_t {
    TRACE_LINES = 1u << 0,   // the platform's host lines: wired, closed, host errors
    TRACE_SERIAL = 1u << 1,  // the serial driver: open, close, speed, handshake, flow, errors
    TRACE_FILES = 1u << 2,   // transfer files opened and closed, with sizes
    TRACE_XYMODEM = 1u << 3, // XMODEM/YMODEM blocks sent and received, EOT, CAN
    TRACE_ZMODEM = 1u << 4,  // ZMODEM frame headers and subpackets
    TRACE_FRAME = 1u << 5,   // the run: its words, its exit code
    TRACE_TALK = 1u << 6,    // talk mode: keys acted on, download starts, leaving
    TRACE_ALL = (1u << 7) - 1,
};

enum TraceResult : int {
    TRACE_OK = 0,
    TRACE_UNKNOWN_AREA = 1, // a name in the list is not an area (the others are still on)
    TRACE_CANNOT_OPEN = 2,  // the trace file could not be opened: tracing stays off
};

// Which areas are on.  Written only by trace_configure and trace_reset.
extern uint32_t trace_mask;

inline bool trace_on(uint32_t area) {
    return __builtin_expect((trace_mask & area) != 0, 0);
}

// A trace point: printf-style fields after the event word, e.g.
//   TRACE(TRACE_SERIAL, "speed %ld", (long)s);
#define TRACE(area, ...)                                                                           \
    do {                                                                                           \
        if (trace_on(area)) trace_write(area, __VA_ARGS__);                                        \
    } while (0)
// The same with the bytes that matter appended: TRACE_BYTES(area, data, length, format, ...).
#define TRACE_BYTES(area, data, length, ...)                                                       \
    do {                                                                                           \
        if (trace_on(area)) trace_write_bytes(area, data, length, __VA_ARGS__);                    \
    } while (0)

constexpr size_t TRACE_BYTES_SHOWN = 16;

// Switches on the areas named in `names` ("serial,xymodem", "all"; case does not matter, spaces
// are skipped; nullptr or "" switches tracing off) and sends lines to the file `path` (appended;
// nullptr or "" for standard error, the default when WUFTRACEFILE is not set).  Restarts the time
// stamps.  Returns TRACE_UNKNOWN_AREA when a name was not recognised (the known ones are on),
// TRACE_CANNOT_OPEN when the file could not be opened (tracing is then off).
TraceResult trace_configure(const char* names, const char* path);

// trace_configure(getenv("WUFTRACE"), getenv("WUFTRACEFILE")); on a bad name or file it says so
// in a trace-style line on standard error, because a field trace that silently is not written is
// worse than none.
TraceResult trace_from_environment();

// Standard error is a serial line (a door's socket): lines bound for it are dropped from now on,
// because on the line they would be data.  A trace file is not affected.  Reset by trace_reset.
void trace_keep_off_stderr();

// The names WUFTRACE understands, comma-separated, for messages and documentation.
const char* trace_area_names();

// The name of an XMODEM/YMODEM answer byte (ACK, NAK, CAN, EOT, C, G), or its two hex digits
// written into hex.
const char* trace_answer_name(int byte, char (&hex)[4]);

// Formats and writes one line.  Called through TRACE; costs a write() per line.
void trace_write(uint32_t area, const char* format, ...) __attribute__((format(printf, 2, 3)));
void trace_write_bytes(uint32_t area, const void* data, size_t length, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Tracing off, trace file closed, time stamps restarted.
void trace_reset();
