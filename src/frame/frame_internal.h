// frame_internal.h - state shared between the frame's own source files only.
#pragma once

#include <cstdint>

#include "frame/frame.h"

// The start status has been printed (show_start_status runs once per run).
extern bool start_status_shown;

// Puts the private state of every frame source file back to its load-time value.
void frame_internal_reset();
void support_reset();
void end_of_run_reset();
void command_line_reset();
void settings_reset();

// send_line_string when a port is open (a failure before the port is selected has nobody to
// tell).
void send_line_text(const char* text);

// Ends the process (or the test's exit hook) with the code; flushes standard output first.
[[noreturn]] void frame_exit(int code);

// finish_run's first step: transfer files left open by a transfer cut short are closed with
// failure status.
void close_files_of_run();

// Marks a send or receive command as running for its lifetime (transfer_in_progress), so a
// numbered error raised anywhere inside it cancels the remote first.
struct TransferMark {
    TransferMark() { transfer_in_progress = 1; }
    ~TransferMark() { transfer_in_progress = 0; }
    TransferMark(const TransferMark&) = delete;
    TransferMark& operator=(const TransferMark&) = delete;
};
