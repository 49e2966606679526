// progress.cpp - progress lines on standard error for a caller that has no screen.
//
// A script or a BBS that starts wuf without a terminal sees nothing of the status screen, so a
// long file looks like a hang.  Every throughput update of a protocol passes through here; at
// most one line in PROGRESS_INTERVAL_SECONDS is written, so the lines cost nothing between
// them and need no timer of their own: a transfer that has stalled writes no line, and its
// attempt lines (which reach standard error the same way) say why.  The console writes the
// line only when no terminal shows the screen and standard error is not the serial line.
#include "transfer/transfer.h"

#include "core/core.h"
#include "display/display.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>

namespace {

struct ProgressState {
    bool started = false;
    int16_t file_number = 0;
    char file_name[sizeof TransferStatus::file_name] = "";
    int32_t last_bytes = 0;
    uint16_t last_line = 0; // seconds_since_start of the file's start or of its last line
};

ProgressState progress;

bool same_file(int32_t bytes) {
    return progress.started && progress.file_number == transfer_status.file_number &&
           std::strcmp(progress.file_name, transfer_status.file_name) == 0 &&
           bytes >= progress.last_bytes;
}

} // namespace

void progress_reset() {
    progress = ProgressState{};
}

void report_progress(int32_t bytes, uint16_t start) {
    if (param_v < PROGRESS_MIN_VERBOSITY) return;
    // The clock of the file's own start, so the lines fall at 10 s, 20 s ... of the file.
    uint16_t now = static_cast<uint16_t>(seconds_since_start());
    if (!same_file(bytes)) {
        progress.started = true;
        progress.file_number = transfer_status.file_number;
        std::memcpy(progress.file_name, transfer_status.file_name, sizeof progress.file_name);
        progress.last_line = start;
    }
    progress.last_bytes = bytes;
    if (static_cast<uint16_t>(now - progress.last_line) < PROGRESS_INTERVAL_SECONDS) return;
    progress.last_line = now;

    char line[160];
    int32_t length = transfer_status.file_length;
    const char* name = transfer_status.file_name[0] ? transfer_status.file_name : "(no name)";
    if (length >= 0 && length < LENGTH_UNKNOWN)
        snprintf(line, sizeof line, "%s: %ld of %ld bytes, %u cps", name, static_cast<long>(bytes),
                 static_cast<long>(length), static_cast<unsigned>(transfer_status.throughput));
    else
        snprintf(line, sizeof line, "%s: %ld bytes, %u cps", name, static_cast<long>(bytes),
                 static_cast<unsigned>(transfer_status.throughput));
    con_report_line(line);
}
