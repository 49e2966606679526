// retries.cpp - attempt lines (XMODEM/YMODEM by block, ZMODEM by byte) and the throughput figure.
//
// An attempt line is the user's only view of why a transfer is slow, so every retry of a block
// gets one, with the 128-byte unit counter and the attempt number in front of the protocol's own
// text.  Reporting also ends a retry loop early when the carrier has gone: waiting ten time-outs
// for a remote that hung up helps nobody.

#include "transfer/transfer.h"

#include "core/core.h"
#include "display/display.h"

#include "files/files.h"
#include "serial/serial.h"
#include "trace/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

TransferShared transfer_shared;
int16_t& attempts = transfer_shared.attempts;
int16_t& block_counter = transfer_shared.block_counter;
int16_t& last_response = transfer_shared.last_response;
int32_t& file_position = transfer_shared.file_position;
int16_t& report_frames = transfer_shared.report_frames;
int16_t& session_active = transfer_shared.session_active;
uint8_t (&transfer_buffer)[TRANSFER_BUFFER_BYTES] = transfer_shared.transfer_buffer;
int16_t& files_left = transfer_shared.files_left;
int32_t& bytes_left = transfer_shared.bytes_left;
int32_t& file_header_length = transfer_shared.file_header_length;
char (&name_override)[68] = transfer_shared.name_override;
char (&name_prefix)[68] = transfer_shared.name_prefix;
int32_t& file_mtime = transfer_shared.file_mtime;
char (&receive_directory)[70] = transfer_shared.receive_directory;
int16_t& first_header_pending = transfer_shared.first_header_pending;
uint8_t& last_was_cr = transfer_shared.last_was_cr;

void transfer_reset() {
    transfer_shared = TransferShared{};
    progress_reset();
}

namespace {

// What every attempt line starts with: the line's own errors reported first, then the
// protocol's text, bounded to what the message line holds.
void format_attempt_text(char (&text)[70], const char* format, va_list args) {
    report_line_errors();
    vsnprintf(text, sizeof text, format, args);
}

} // namespace

void report_block_error(const char* format, ...) {
    char text[70];
    va_list args;
    va_start(args, format);
    format_attempt_text(text, format, args);
    va_end(args);
    TRACE(TRACE_XYMODEM, "error unit %d attempt %d: %s", block_counter, attempts + 1, text);
    if (param_v > QUIET_RETRIES) {
        ++transfer_status.retries;
        transfer_status.correcting = 1;
        show_status(STATUS_PROGRESS);
        show_message("Sector %3d attempt %d: %s", block_counter, attempts + 1, text);
    }
    serial_port.line_errors = 0;
    if (check_carrier()) {
        attempts = ATTEMPTS_CARRIER_LOST;
        last_response = ATTEMPTS_CARRIER_LOST;
    }
}

void report_byte_error(const char* format, ...) {
    char text[70];
    va_list args;
    va_start(args, format);
    format_attempt_text(text, format, args);
    va_end(args);
    if (param_v > QUIET_RETRIES) {
        show_message("Byte %ld attempt %d: %s", static_cast<long>(file_position), attempts + 1,
                     text);
    }
    serial_port.line_errors = 0;
    if (check_carrier()) attempts = ATTEMPTS_CARRIER_LOST;
    report_frames = 0;
}

namespace {

uint16_t throughput_since(int32_t bytes, uint16_t start) {
    int64_t moved = int64_t{bytes} - resume_offset;
    if (moved <= 0) return 0;
    uint16_t seconds = static_cast<uint16_t>(seconds_since_start() - start);
    if (seconds == 0) return 0;
    int64_t rate = (moved + seconds / 2) / seconds;
    if (rate > line_cps_limit()) rate = line_cps_limit();
    // A local line can pass 65,535 characters a second; show the ceiling rather than wrap.
    return static_cast<uint16_t>(rate > UINT16_MAX ? UINT16_MAX : rate);
}

} // namespace

void update_throughput(int32_t bytes, uint16_t start) {
    transfer_status.throughput = throughput_since(bytes, start);
    report_progress(bytes, start);
}
