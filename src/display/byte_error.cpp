// byte_error.cpp - ZMODEM attempt lines.  Kept apart from the XMODEM/YMODEM reporter so that a
// program without ZMODEM does not need the ZMODEM position to link.

#include "display/display.h"
#include "display/display_internal.h"

#include "frame/frame.h"
#include "serial/serial.h"
#include "xymodem/xymodem.h"

#include <cstdarg>
#include <cstdio>

// ZMODEM state read and cleared here (the ZMODEM subsystem owns both): the position shown in
// the attempt line, and the sender's request to report the next result.
extern int32_t file_position;
extern int16_t report_frames;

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
    serial_port.line_errors = 0;
    if (check_carrier()) attempts = 99;
    report_frames = 0;
}
