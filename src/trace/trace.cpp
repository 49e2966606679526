// trace.cpp - see trace.h.
#include "trace/trace.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

uint32_t trace_mask = 0;

namespace {

struct AreaName {
    TraceArea area;
    const char* name;
};

constexpr AreaName area_names[] = {
    {TRACE_LINES, "lines"},     {TRACE_SERIAL, "serial"}, {TRACE_FILES, "files"},
    {TRACE_XYMODEM, "xymodem"}, {TRACE_ZMODEM, "zmodem"}, {TRACE_FRAME, "frame"},
    {TRACE_TALK, "talk"},
};

// The trace's own record: where lines go and when tracing started.
struct TraceState {
    int fd;              // standard error, or the trace file
    bool own_fd;         // the file is ours to close
    bool stderr_is_line; // standard error carries the serial line: write nothing there
    int64_t start_ms;    // monotonic milliseconds at trace_configure
};

TraceState trace = {STDERR_FILENO, false, false, 0};

int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

const char* name_of(uint32_t area) {
    for (const AreaName& a : area_names)
        if (a.area == area) return a.name;
    return "?";
}

void close_trace_file() {
    if (trace.own_fd) close(trace.fd);
    trace.fd = STDERR_FILENO;
    trace.own_fd = false;
}

// Compares the word [begin, end) with a name, ignoring case.
bool word_is(const char* begin, const char* end, const char* name) {
    size_t length = static_cast<size_t>(end - begin);
    if (length != strlen(name)) return false;
    for (size_t i = 0; i < length; ++i)
        if (tolower(static_cast<unsigned char>(begin[i])) != name[i]) return false;
    return true;
}

constexpr size_t LINE_SIZE = 400;

// Writes "<ms> <area> " into line; returns its length.
size_t start_line(char* line, uint32_t area) {
    int n = snprintf(line, LINE_SIZE, "%8lld %-7s ",
                     static_cast<long long>(monotonic_ms() - trace.start_ms), name_of(area));
    return n < 0 ? 0 : static_cast<size_t>(n);
}

size_t append_format(char* line, size_t used, const char* format, va_list arguments) {
    if (used >= LINE_SIZE - 1) return used;
    int n = vsnprintf(line + used, LINE_SIZE - 1 - used, format, arguments);
    if (n < 0) return used;
    used += static_cast<size_t>(n);
    return used < LINE_SIZE - 1 ? used : LINE_SIZE - 2;
}

// One write() per line: a line shorter than PIPE_BUF reaches a pipe or an O_APPEND file whole,
// so a trace on standard error does not interleave with the program's own messages there and a
// run that dies keeps every line before the last.  A line that cannot be written is dropped: a
// trace must never stop the transfer.
void finish_line(char* line, size_t used) {
    if (trace.fd == STDERR_FILENO && trace.stderr_is_line) return;
    line[used++] = '\n';
    while (write(trace.fd, line, used) < 0 && errno == EINTR) {
    }
}

} // namespace

TraceResult trace_configure(const char* names, const char* path) {
    trace_mask = 0;
    close_trace_file();
    trace.start_ms = monotonic_ms();
    if (names == nullptr || *names == '\0') return TRACE_OK;

    uint32_t mask = 0;
    TraceResult result = TRACE_OK;
    const char* p = names;
    while (*p != '\0') {
        while (*p == ',' || *p == ' ')
            ++p;
        const char* begin = p;
        while (*p != '\0' && *p != ',' && *p != ' ')
            ++p;
        if (p == begin) continue;
        bool known = false;
        if (word_is(begin, p, "all")) {
            mask |= TRACE_ALL;
            known = true;
        }
        for (const AreaName& a : area_names)
            if (word_is(begin, p, a.name)) {
                mask |= a.area;
                known = true;
            }
        if (!known) result = TRACE_UNKNOWN_AREA;
    }

    if (path != nullptr && *path != '\0') {
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return TRACE_CANNOT_OPEN;
        trace.fd = fd;
        trace.own_fd = true;
    }
    trace_mask = mask;
    return result;
}

TraceResult trace_from_environment() {
    const char* names = getenv("WUFTRACE");
    const char* path = getenv("WUFTRACEFILE");
    TraceResult result = trace_configure(names, path);
    if (result == TRACE_UNKNOWN_AREA)
        fprintf(stderr, "wuf trace: WUFTRACE=%s has a name that is none of all,%s\n", names,
                trace_area_names());
    else if (result == TRACE_CANNOT_OPEN)
        fprintf(stderr, "wuf trace: cannot open WUFTRACEFILE=%s: tracing is off\n", path);
    return result;
}

const char* trace_area_names() {
    return "lines,serial,files,xymodem,zmodem,frame,talk";
}

void trace_write(uint32_t area, const char* format, ...) {
    char line[LINE_SIZE];
    size_t used = start_line(line, area);
    va_list arguments;
    va_start(arguments, format);
    used = append_format(line, used, format, arguments);
    va_end(arguments);
    finish_line(line, used);
}

void trace_write_bytes(uint32_t area, const void* data, size_t length, const char* format, ...) {
    char line[LINE_SIZE];
    size_t used = start_line(line, area);
    va_list arguments;
    va_start(arguments, format);
    used = append_format(line, used, format, arguments);
    va_end(arguments);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    size_t shown = length < TRACE_BYTES_SHOWN ? length : TRACE_BYTES_SHOWN;
    // 3 characters a byte plus " ..." fit: LINE_SIZE leaves room after any sensible format.
    for (size_t i = 0; i < shown && used + 8 < LINE_SIZE; ++i)
        used += static_cast<size_t>(snprintf(line + used, LINE_SIZE - used, " %02x", bytes[i]));
    if (shown < length && used + 5 < LINE_SIZE) {
        memcpy(line + used, " ...", 4);
        used += 4;
    }
    finish_line(line, used);
}

const char* trace_answer_name(int byte, char (&hex)[4]) {
    switch (byte) {
    case 0x06: return "ACK";
    case 0x15: return "NAK";
    case 0x18: return "CAN";
    case 0x04: return "EOT";
    case 'C': return "C";
    case 'G': return "G";
    default: snprintf(hex, sizeof hex, "%02X", byte & 0xFF); return hex;
    }
}

void trace_keep_off_stderr() {
    trace.stderr_is_line = true;
}

void trace_reset() {
    trace_mask = 0;
    trace.stderr_is_line = false;
    close_trace_file();
    trace.start_ms = monotonic_ms();
}
