// end_of_run.cpp - numbered errors, the end of every run and its exit code, the keyboard and
// carrier checks of a transfer, and the abort strings sent to the remote.
#include "frame/frame.h"
#include "frame/frame_internal.h"

#include "display/display.h"
#include "files/files.h"
#include "platform/platform.h"
#include "serial/serial.h"
#include "trace/trace.h"
#include "xymodem/xymodem.h"

#include <cstdarg>
#include <cstring>

const char* const error_messages[32] = {
    "Bad Command",                    // 0
    "Bad Speed",                      // 1
    "",                               // 2
    "Too Few Arguments",              // 3
    "Bad port",                       // 4
    "Bad Argument",                   // 5
    "String '%.50s' too long (>=%d)", // 6
    "",                               // 7
    "",                               // 8
    "",                               // 9
    "",                               // 10
    "",                               // 11
    "",                               // 12
    "Restricted",                     // 13
    "",                               // 14
    "Bad Option: %c",                 // 15
    "",                               // 16
    "",                               // 17
    "Restricted Path: %s",            // 18
    "Null Pathname",                  // 19
    "NUKE (Abort)",                   // 20
    "",                               // 21
    "Bad Parameter: %s p%s",          // 22
    "",                               // 23
    "",                               // 24
    "",                               // 25
    "",                               // 26
    "",                               // 27
    "",                               // 28
    "",                               // 29
    "DISK FULL",                      // 30
    "",                               // 31
};

namespace {

enum : int {
    KEY_ALT_F = 256 + 0x21,
    KEY_ALT_B = 256 + 0x30,
    KEY_ALT_N = 256 + 0x31,
    KEY_ABORT = 128,
};

// 8 CAN stop any ZMODEM or X/YMODEM receiver; the backspaces wipe them from a terminal screen.
const char default_cancel_string[] = "\x18\x18\x18\x18\x18\x18\x18\x18"
                                     "\b\b\b\b\b\b\b\b\b\b";

// Set while finish_run runs: a failure inside it (a file that cannot be closed, say) must end
// the run rather than start the closing sequence again.
bool finishing;
bool in_fatal_error;

} // namespace

void end_of_run_reset() {
    finishing = false;
    in_fatal_error = false;
}

[[noreturn]] void frame_exit(int code) {
    TRACE(TRACE_FRAME, "run exit code %d errors %d files logged %d", code, error_count,
          files_logged);
    std_flush();
    if (frame_exit_hook != nullptr) frame_exit_hook(code);
    platform_exit(code & 255);
}

// ---------------------------------------------------------------------------------------------
// Strings to the line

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

void transfer_done_beep() {
    if (param_v > 0) std_printf("\a\a\a\a\a\a\a\a\a");
}

// ---------------------------------------------------------------------------------------------
// Errors and the end of the run

[[noreturn]] void fatal_error(int number, ...) {
    TRACE(TRACE_FRAME, "fatal error %d word %s", number, current_word ? current_word : "NULL");
    sign_on();
    std_printf("\nWUF Error %d: ", number);
    if (number >= 0 && number <= 31) {
        va_list args;
        va_start(args, number);
        std_vprintf(error_messages[number], args);
        va_end(args);
    }
    std_printf("\nCommand = %s\nRun WUF without arguments to list commands.\n",
               current_word != nullptr ? current_word : "NULL");
    error_count++;
    // A failure while aborting (a cancel string that cannot be sent, a file that cannot be
    // closed) must not loop back into the abort.
    if (!in_fatal_error && !finishing) {
        in_fatal_error = true;
        // The remote stops too, rather than waiting for a program that has ended.
        if (session_active || transfer_in_progress) send_abort_sequence();
        wait_seconds(5);
    }
    finish_run();
}

[[noreturn]] void finish_run() {
    if (!finishing) {
        finishing = true;
        close_files_of_run();
        if (carrier_lost) {
            if (drop_dtr_on_loss && serial_port.base != 0)
                port_out(static_cast<uint16_t>(serial_port.base + UART_MCR), MCR_OUT2);
            std_printf("Wait...");
            wait_seconds(2);
        }
    }
    if (files_logged == 0)
        error_count++;
    else if (forgive_errors != 0)
        error_count = 0;
    if (overrun_count != 0)
        std_printf("\n%d Data Overruns (please read \"Data Overruns\" in WUF.DOC!)\n",
                   overrun_count);
    if (error_count != 0 && param_W != 0) {
        std_printf("Type Enter to exit:");
        std_flush();
        key_read();
    }
    int code = error_count != 0 ? param_Q : 0;
    std_printf("\rWUF FINISHED! exit code = %d ", code);
    close_port();
    restore_break_handlers();
    frame_exit(code);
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
    case KEY_ALT_N: fatal_error(20);
    case KEY_ABORT: abort_flag = 1; return 1;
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

// Both do nothing when no file is open; a file a transfer completed is already closed.
void close_files_of_run() {
    close_receive_file(-1);
    close_send_file(-1);
}
