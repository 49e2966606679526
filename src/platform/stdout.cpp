// stdout.cpp - DOS standard output and direct console output.
//
// Where standard output goes is decided at the first write after a reset:
//   - the CON word was given, or a serial line is (or is named to be) the process's stdio:
//     the console;
//   - the process's stdout is a terminal: the console (DOS writing to CON);
//   - otherwise: the bytes to stdout, unchanged.
// Console text goes through the ANSI interpreter onto the screen, LF as CR LF (the C run-time's
// text mode).  While nobody sees the screen (no terminal) the same bytes also go to standard
// error, so a BBS log or a test still reads every message; and the status panel's message
// lines reach it too, each as one line of UTF-8 (con_report_line).  Standard error that is
// itself a serial line (a door started with 2>&1 on its socket) is never written.
#include "platform/console_internal.h"
#include "platform/uart.h"
#include "trace/trace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

enum class Route : uint8_t { UNDECIDED, CONSOLE, BYTES };

struct StandardOutput {
    Route route;
    bool reopened_console; // the CON word
    bool failed;           // a write or flush of stdout failed
    bool closed;           // it was closed at start (and now holds /dev/null in its place)
};

StandardOutput standard_output = {Route::UNDECIDED, false, false, false};

struct ErrorOutput {
    bool is_line;       // standard error is a serial line: write nothing there
    bool at_line_start; // the last byte written was a line feed (or nothing was written)
};

ErrorOutput error_output = {false, true};

void error_write(const char* bytes, size_t count) {
    if (error_output.is_line || count == 0) return;
    fwrite(bytes, 1, count, stderr);
    error_output.at_line_start = bytes[count - 1] == '\n';
}

// A line named "stdio" in the environment: the program's first messages (the sign-on) come
// before the port is opened and the line wired, and must not reach the remote either.
bool stdio_line_named() {
    for (char** entry = environ; *entry; entry++) {
        const char* text = *entry;
        if (strncmp(text, "WUFCOM", 6) != 0 && strncmp(text, "WUFUART_", 8) != 0) continue;
        const char* value = strchr(text, '=');
        if (!value) continue;
        ParsedLine line;
        line_parse(value + 1, &line, nullptr, 0);
        if (line.kind == LINE_STDIO) return true;
    }
    return false;
}

Route decide_route() {
    if (standard_output.reopened_console || stdio_line_named()) return Route::CONSOLE;
    if (isatty(STDOUT_FILENO)) return Route::CONSOLE;
    return Route::BYTES;
}

void console_text(const char* bytes, size_t count) {
    for (size_t i = 0; i < count; i++) {
        uint8_t ch = static_cast<uint8_t>(bytes[i]);
        if (ch == '\n') ansi_putc('\r');
        ansi_putc(ch);
    }
    if (con_terminal_present()) {
        mirror_maybe_refresh();
    } else {
        error_write(bytes, count);
    }
}

} // namespace

void stdout_reset() {
    standard_output.route = Route::UNDECIDED;
    standard_output.reopened_console = false;
    standard_output.failed = false;
    standard_output.closed = false;
    error_output = {false, true};
}

void std_write(const char* bytes, size_t count) {
    if (standard_output.route == Route::UNDECIDED) standard_output.route = decide_route();
    if (standard_output.route == Route::CONSOLE || machine_stdio_is_line()) {
        console_text(bytes, count);
        return;
    }
    if (standard_output.closed) {
        // Written bytes would vanish into /dev/null: a failed write, as the caller meant it.
        errno = EBADF;
        standard_output.failed = true;
        return;
    }
    if (fwrite(bytes, 1, count, stdout) != count || ferror(stdout)) standard_output.failed = true;
}

void stdout_was_closed() {
    standard_output.closed = true;
}

void std_vprintf(const char* format, va_list args) {
    char buffer[1024];
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(buffer, sizeof buffer, format, args);
    if (length >= 0 && static_cast<size_t>(length) < sizeof buffer) {
        std_write(buffer, static_cast<size_t>(length));
    } else if (length >= 0) {
        std::string big(static_cast<size_t>(length) + 1, '\0');
        vsnprintf(big.data(), big.size(), format, again);
        std_write(big.data(), static_cast<size_t>(length));
    }
    va_end(again);
}

void std_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std_vprintf(format, args);
    va_end(args);
}

void std_reopen_console() {
    fflush(stdout);
    standard_output.reopened_console = true;
    standard_output.route = Route::CONSOLE;
}

void std_flush() {
    if (fflush(stdout) != 0) standard_output.failed = true;
    fflush(stderr);
}

bool std_failed() {
    return standard_output.failed;
}

void dos_direct_console_out(uint8_t ch) {
    ansi_putc(ch);
    if (con_terminal_present()) {
        mirror_maybe_refresh();
    } else {
        char byte = static_cast<char>(ch);
        error_write(&byte, 1);
    }
}

// Headless on a terminal, console text ends with "WUF FINISHED! exit code = 0 " and no line
// feed; the shell's prompt would follow on the same line.
void stderr_end_line() {
    if (error_output.is_line || error_output.at_line_start || !isatty(STDERR_FILENO)) return;
    error_write("\n", 1);
    fflush(stderr);
}

void stderr_is_line() {
    error_output.is_line = true;
    trace_keep_off_stderr(); // a trace line there would be data on the line
}

void console_error_line(const char* text) {
    if (error_output.is_line) return;
    std::string line;
    if (!error_output.at_line_start) line += '\n'; // after "Wait..." and the like
    line += text;
    line += '\n';
    error_write(line.data(), line.size());
    fflush(stderr);
}

void con_report_line(const char* text) {
    if (con_terminal_present() || text == nullptr) return;
    std::string line;
    for (const char* p = text; *p; p++)
        line += cp437_to_terminal(static_cast<uint8_t>(*p));
    console_error_line(line.c_str());
}

void std_report_line(const char* text) {
    if (con_terminal_present() || text == nullptr) return;
    if (standard_output.route == Route::UNDECIDED) standard_output.route = decide_route();
    // Console text already reaches standard error while nobody sees the screen.
    if (standard_output.route == Route::CONSOLE || machine_stdio_is_line()) return;
    console_error_line(text);
}
