// end_of_run.cpp - the end of every run and its exit code, and how a numbered error ends it.
#include "frame/frame.h"
#include "frame/frame_internal.h"

#include "display/display.h"
#include "files/files.h"
#include "platform/platform.h"
#include "serial/serial.h"
#include "trace/trace.h"
#include "transfer/transfer.h"
#include "zmodem/zmodem.h"

namespace {

// Set while finish_run runs: a failure inside it (a file that cannot be closed, say) must end
// the run rather than start the closing sequence again.
bool finishing;
bool in_fatal_error;

} // namespace

void end_of_run_reset() {
    finishing = false;
    in_fatal_error = false;
}

FrameExitHook frame_exit_hook;

void frame_reset() {
    core_reset();
    support_reset();
    end_of_run_reset();
    command_line_reset();
    settings_reset();
    session_active = 0; // run outcome, as the core's settings were
    zmodem_reset();
    frame_exit_hook = nullptr;
    fatal_error_hook = end_run_after_error;
}

[[noreturn]] void frame_exit(int code) {
    TRACE(TRACE_FRAME, "run exit code %d errors %d files logged %d", code, error_count,
          files_logged);
    std_flush();
    if (frame_exit_hook != nullptr) frame_exit_hook(code);
    platform_exit(code & 255);
}

void transfer_done_beep() {
    if (param_v > 0) std_printf("\a\a\a\a\a\a\a\a\a");
}

// ---------------------------------------------------------------------------------------------
// Errors and the end of the run

// fatal_error has printed and counted; this is the rest of it.
[[noreturn]] void end_run_after_error() {
    // A failure while aborting (a cancel string that cannot be sent, a file that cannot be
    // closed) must not loop back into the abort.
    if (!in_fatal_error && !finishing) {
        in_fatal_error = true;
        // The remote stops too, rather than waiting for a program that has ended.
        if (session_active || transfer_in_progress) send_abort_sequence();
        // The pause lets someone at the screen read the report; a script or a BBS without a
        // terminal has no key to end it early and would only lose five seconds.
        if (keyboard_present()) wait_seconds(5);
    }
    finish_run();
}

[[noreturn]] void finish_run() {
    if (!finishing) {
        finishing = true;
        // What follows is written where the cursor is, which may be on the panel's error line or
        // its shadow: below the panel, the panel stays readable after the program has gone.
        if (status_screen_up) show_status(STATUS_PARK);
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

// Both do nothing when no file is open; a file a transfer completed is already closed.
void close_files_of_run() {
    close_receive_file(CLOSE_FAILED);
    close_send_file(CLOSE_FAILED);
}
