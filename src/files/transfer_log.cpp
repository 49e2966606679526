// transfer_log.cpp - one line per finished file in the log that JEXLOG names.
#include "files/files.h"

#include "display/display.h"
#include "core/core.h"
#include "platform/platform.h"
#include "serial/serial.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// The last progress line of a file, for a caller without a screen: what the log line says, in
// words.
void report_file_end(const char* path, int status, int32_t bytes) {
    if (param_v < PROGRESS_MIN_VERBOSITY) return;
    char line[200];
    snprintf(line, sizeof line, "%s: end, %ld bytes, %ld cps, log letter %c", path,
             static_cast<long>(bytes), static_cast<long>(file_cps), status);
    con_report_line(line);
}

// A file cut short shows why in place of its count: the log's readers know these numbers.
int logged_errors() {
    switch (file_stop) {
    case FILE_GIVEN_UP: return LOGGED_ERRORS_GIVEN_UP;
    case FILE_SESSION_ENDED: return LOGGED_ERRORS_SESSION_ENDED;
    case FILE_RAN: break;
    }
    return error_total;
}

} // namespace

void write_log_line(const char* path, int status, int32_t bytes) {
    // The letter is decided before the log is touched, so files_logged (and with it the exit
    // code) does not depend on a log being configured.
    if (status == CLOSE_SKIPPED) status = 's';
    if (status < 33)
        status = carrier_present() ? 'E' : 'L';
    else
        files_logged++;

    report_file_end(path, status, bytes);

    if (log_path == nullptr || log_path[0] == '\0') return;
    // A failure is reported and fails the run, but never reaches back into the file the line is
    // about: that file was closed and dated by its own outcome before the log was touched, and
    // the protocol still answers the remote as the file deserves.
    FILE* log = open_log_file(log_path); // a failure there is reported and counted by open_file
    if (log == nullptr) return;
    errno = 0;
    std::fprintf(log, "%c %6ld %5ld bps %4ld cps %3d errors %5u %4d", status,
                 static_cast<long>(bytes), static_cast<long>(link_speed),
                 static_cast<long>(file_cps), logged_errors(),
                 static_cast<unsigned>(serial_port.flow_events), block_length);
    std::fprintf(log, " %s %ld\r\n", path, -1L);
    if (close_file(log) != FILE_OK) {
        int number = errno != 0 ? errno : EIO;
        error_count++;
        show_message("%s: %s", log_path, std::strerror(number));
    }
}

FILE* open_log_file(const char* path) {
    FILE* log = dos_fopen(path, "r+b");
    if (log == nullptr) return open_file(path, "wb");
    if (dos_device_info(log) & DOS_DEVINFO_DEVICE) return log; // a printer or a terminal

    // An editor may have left a Ctrl-Z at the end; the new line goes over it, and whatever
    // followed the mark (already past the end of the text) is cut off so it cannot trail the
    // new line.  Only the last 128 bytes are searched.
    const long window = 128;
    long end = 0;
    if (std::fseek(log, 0, SEEK_END) == 0) end = std::ftell(log);
    long position = end > window ? end - window : 0;
    std::fseek(log, position, SEEK_SET);
    int c;
    while ((c = std::fgetc(log)) != EOF && c != 26)
        ++position;
    if (c == 26) {
        std::fflush(log);
        int cut = ftruncate(fileno(log), position); // without the cut the line still fits
        (void)cut;
        std::fseek(log, position, SEEK_SET);
    } else
        std::fseek(log, 0, SEEK_END);
    return log;
}
