// byte_error.cpp - ZMODEM attempt lines and the ZMODEM state they show.

#include "transfer/transfer.h"

#include "core/core.h"
#include "display/display.h"

#include "serial/serial.h"

#include <cstdarg>
#include <cstdio>

// Formats the reason into 70 bytes, cutting longer text, and shows it above QUIET_RETRIES; the
// attempt is shown counting from one, so attempts 0 reads "attempt 1".
void report_byte_error(const char* format, ...) {
    report_line_errors();
    char text[70];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (param_v > QUIET_RETRIES) {
        show_message("Byte %ld attempt %d: %s", static_cast<long>(file_position), attempts + 1,
                     text);
    }
    // Line errors count again from zero for the next attempt.
    serial_port.line_errors = 0;
    // A lost carrier overrides the retry count with ATTEMPTS_CARRIER_LOST.
    if (check_carrier()) attempts = ATTEMPTS_CARRIER_LOST;
    report_frames = 0;
}
