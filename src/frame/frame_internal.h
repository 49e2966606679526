// frame_internal.h - state shared between the frame's own source files only.
#pragma once

#include <cstdint>

#include "frame/frame.h"

// The start status has been printed (show_start_status runs once per run).
extern bool start_status_shown;

// Puts the private state of each frame source file back to its load-time value.
void support_reset();
void end_of_run_reset();
void command_line_reset();
void settings_reset();

// Start-up: the rows of the status screen and its window.  WUFWINDOW when it is set (21..24
// take effect); otherwise as many as the terminal has, from 21 to 25.
void choose_screen_lines();

// Ends the process (or the test's exit hook) with the code; flushes standard output first.
[[noreturn]] void frame_exit(int code);

// The frame's fatal_error_hook: cancels the remote during a transfer, waits 5 s or a key, and
// finishes the run.
[[noreturn]] void end_run_after_error();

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
