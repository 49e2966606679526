// line_checks.cpp - what a transfer checks and sends besides its protocol: the keyboard and the
// carrier, the strings that cancel the remote, and the purge of the line after an error.
#include "serial/serial.h"
#include "serial/serial_internal.h"

#include "core/core.h"
#include "display/display.h"
#include "platform/platform.h"
#include "trace/trace.h"

#include <cstring>

char attention[33];
const char* cancel_string_at;

namespace {

// 8 CAN stop any ZMODEM or X/YMODEM receiver; the backspaces wipe them from a terminal screen.
const char default_cancel_string[] = "\x18\x18\x18\x18\x18\x18\x18\x18"
                                     "\b\b\b\b\b\b\b\b\b\b";

enum : uint8_t { CAN = 24 };

} // namespace

void line_checks_reset() {
    std::memset(attention, 0, sizeof attention);
    cancel_string_at = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Strings to the line

void send_line_string(const char* text) {
    for (const uint8_t* p = reinterpret_cast<const uint8_t*>(text); *p; ++p) {
        if (*p == 0xDD) {
            tx_drain();
            send_break();
        } else if (*p == 0xDE) {
            tx_drain();
            wait_tenths(10);
        } else {
            tx_put(*p);
        }
    }
    tx_push();
}

void send_line_text(const char* text) {
    if (serial_port.base == 0) return; // no port is open: nobody to tell
    send_line_string(text);
}

void send_cancel_string() {
    TRACE(TRACE_XYMODEM, "send CAN string");
    send_line_text(cancel_string_at != nullptr ? cancel_string_at : default_cancel_string);
}

void send_abort_sequence() {
    attention[sizeof attention - 1] = '\0';
    if (attention[0] != '\0') send_line_text(attention);
    send_cancel_string();
}

// ---------------------------------------------------------------------------------------------
// Checks during a transfer

int check_keyboard() {
    if (key_poll() == 0) return 0;
    int key = key_read();
    switch (key) {
    case KEY_ALT_B:
        show_error("ALT-B - Cancelling Batch");
        skip_batch = 1;
        skip_file = 1;
        return 0;
    case KEY_ALT_F:
        show_error("ALT-F - Cancelling File");
        skip_file = 1;
        return 0;
    case KEY_ALT_N: fatal_error(ERROR_NUKE);
    case KEY_ABORT: abort_flag = 1; return READ_ABORTED;
    default: break;
    }
    serial_port.tx_hold = 0;
    if (key > 255) return key;
    if (keys_not_forwarded == 0 && serial_port.base != 0) {
        tx_put(static_cast<uint8_t>(key));
        tx_drain();
    }
    return 0;
}

void report_no_carrier() {
    show_error("No Carrier Detect on COM%d", port_number);
    carrier_lost = 1;
}

int check_carrier() {
    if (ignore_carrier == 0 && !carrier_present()) {
        error_count++;
        report_no_carrier();
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Line purge

int32_t line_hundredths(int32_t characters) {
    int32_t bps = serial_port.speed;
    if (link_speed > 0 && (bps <= 0 || link_speed < bps)) bps = link_speed;
    if (bps < 300) bps = 300;
    return static_cast<int32_t>((int64_t{characters} * 1000 + bps - 1) / bps);
}

int32_t line_cps_limit() {
    int32_t bps = link_speed > 0 ? link_speed : serial_port.speed;
    return bps > 0 ? bps / 10 : INT32_MAX;
}

int purge_input(int16_t tenths) {
    const bool show = tenths > 0;
    return purge_input_hundredths(int32_t{show ? tenths : -tenths} * 10, show);
}

int purge_input_hundredths(int32_t hundredths, bool show) {
    constexpr int PURGE_READS = 1099;
    uint8_t remembered = abort_flag;
    abort_flag = 0;
    if (show) {
        transfer_status.wait_mark = WAIT_REMOTE;
        show_status(STATUS_STATE);
    }
    if (hundredths < 1) hundredths = 1;
    // A peer that babbles a byte now and then, closer together than the quiet time, would
    // otherwise hold the purge for 1099 of its gaps.
    const int32_t deadline = elapsed_hundredths() + hundredths + line_hundredths(2 * PURGE_READS);
    int result = TIMEOUT;
    for (int i = 0; i < PURGE_READS; i++) {
        if (i > 0 && elapsed_hundredths() > deadline) break;
        result = read_byte_hundredths(hundredths);
        if (result == TIMEOUT || result == RCDO) break;
        if (result == CAN) {
            result = read_byte_timed(10);
            if (result == CAN) {
                remembered = CAN;
                break;
            }
        }
    }
    abort_flag |= remembered;
    serial_port.line_errors = 0;
    return result;
}
