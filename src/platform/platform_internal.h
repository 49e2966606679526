// platform_internal.h - how the parts of the platform layer call each other.  Not for use above
// src/platform/.
//
// The machine part (machine.cpp, uart.cpp, lines.cpp, clock.cpp) owns the I/O bus, the 8259,
// the vector table, the interrupt flag, the UART models and their host lines, the clock and
// yield_time_slice.  The console part (console.cpp, ansi.cpp, render.cpp, keyboard.cpp,
// stdout.cpp, init.cpp) owns the screen, its mirror, the keyboard, signals and breaks, standard
// output routing and platform_init/platform_exit/platform_reset.  The DOS part (dos.cpp) owns
// paths, files, find first/next, file times, free space and the environment.
#pragma once

#include "platform/platform.h"

struct stat;

// machine part
void machine_reset();         // devices, vectors, flag, clock back to power-on; lines closed
void machine_shutdown();      // at exit: push out pending transmit bytes, restore host lines
bool machine_stdio_is_line(); // a wired line is "stdio": standard output is not for messages
bool machine_virtual_clock(); // the virtual clock is in use
// Calls visit with every line text the environment names for a UART (WUFCOMn and WUFUART_x
// that are set; not the default devices), wired or not.
void machine_named_lines(void (*visit)(const char* text, void* context), void* context);
// Whether a line text (looked up, not opened) or a descriptor is the object target describes:
// the same character device (st_rdev), or else the same file, pipe or socket (st_dev, st_ino).
bool line_text_refers_to(const char* text, const struct stat* target);
bool fd_refers_to(int fd, const struct stat* target);
// Async-signal-safe: a signal handler's way to end the present sleep of yield_time_slice.
void machine_wake_from_signal();

// console part
void console_reset();       // screen, window, cursor, attribute, ANSI state, stdout routing
void keyboard_reset();      // key queue, decoder state, pending breaks
int keyboard_host_fd();     // descriptor yield_time_slice polls for keys; -1 when none
void keyboard_host_ready(); // that poll found it readable: read it at the next point
// Called at every delivery point: reads and decodes waiting terminal bytes (after a yield that
// found some, else every 64th point, so typing stays prompt without a system call per point),
// turns pending
// signals and Ctrl-C into breaks (calling vectors 0x1B/0x23 when installed and the interrupt
// flag is on, else queueing key 3).
void keyboard_deliver();
void console_tick(); // called at every yield: refreshes the mirror, rate-limited
// A line was wired on these descriptors.  When it is the controlling terminal the console goes
// headless (no mirror, no keyboard) without writing another byte to it; when it is standard
// error, nothing is written to standard error from then on.
void console_line_wired(int in_fd, int out_fd);
// One line of text for standard error (a newline is added), unless standard error is a line.
void console_error_line(const char* text);
// Nanoseconds until the console part needs a delivery point even if no key comes: 0 for a break
// waiting to be delivered, the rest of the gap that ends a cut-short escape sequence, the rest
// of the refresh interval while the screen has changes the mirror has not shown; -1 for never.
int64_t console_wake_ns();

// DOS part
void dos_reset();
