// received_data.cpp - what every receiver does with the data it accepted: the limits that
// refuse it before it is written, the text conversion of -a, and the write itself with the
// line stopped around it when parameter D asks for that.
#include "transfer/transfer.h"

#include <cstdio>

#include "core/core.h"
#include "files/files.h"
#include "serial/serial.h"

void hold_line_for_disk() {
    if (disk_pause < 0) rts_hold();
}

void write_received_data(const uint8_t* buffer, int32_t count) {
    if (count <= 0) return;
    hold_line_for_disk();
    if (!ascii_mode) {
        if (fwrite(buffer, 1, static_cast<size_t>(count), rx_file) != static_cast<size_t>(count))
            fatal_error(ERROR_DISK_FULL);
    } else {
        for (int32_t i = 0; i < count; ++i) {
            uint8_t b = buffer[i];
            if (b == XY_CTRLZ) break;
            if (b == 0 || b == XY_DEL || b == 0xFF) continue;
            bool ok = true;
            if (b == XY_CR) {
                ok = putc(b, rx_file) != EOF;
                last_was_cr = 1;
            } else if (b == XY_LF) {
                if (!last_was_cr) ok = putc(XY_CR, rx_file) != EOF;
                ok = ok && putc(b, rx_file) != EOF;
                last_was_cr = 0;
            } else {
                ok = putc(b, rx_file) != EOF;
                last_was_cr = 0;
            }
            if (!ok) fatal_error(ERROR_DISK_FULL);
        }
    }
    rx_file_bytes += count;
    if (disk_pause < 0) rts_release();
}

WriteLimit check_byte_limit() {
    if (expected_length == LENGTH_UNKNOWN || byte_limit == 0) return WRITE_ALLOWED;
    uint32_t total = static_cast<uint32_t>(run_bytes) + static_cast<uint32_t>(expected_length);
    return total > static_cast<uint32_t>(byte_limit) ? WRITE_PAST_MAXBYTES : WRITE_ALLOWED;
}

WriteLimit check_write_limit(int32_t count) {
    if (int64_t{rx_file_bytes} + count > INT32_MAX) return WRITE_PAST_2GIB;
    if (byte_limit == 0) return WRITE_ALLOWED;
    // The limit counts what the file holds: after a step back, also the bytes beyond it, which
    // stay on the disk until the file is closed.
    int64_t held = int64_t{rx_file_bytes} + count;
    if (held < rx_file_extent) held = rx_file_extent;
    return int64_t{run_bytes} + held > byte_limit ? WRITE_PAST_MAXBYTES : WRITE_ALLOWED;
}
