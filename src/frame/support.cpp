// support.cpp - the break handlers.
#include "frame/frame.h"
#include "frame/frame_internal.h"

#include "platform/platform.h"
#include "serial/serial.h"

namespace {

enum : uint8_t {
    VECTOR_CTRL_BREAK = 0x1B,
    VECTOR_CTRL_C = 0x23,
};

InterruptHandler saved_ctrl_break;
InterruptHandler saved_ctrl_c;
bool break_handlers_installed;

} // namespace

void support_reset() {
    saved_ctrl_break = nullptr;
    saved_ctrl_c = nullptr;
    break_handlers_installed = false;
}

// ---------------------------------------------------------------------------------------------
// Break handlers

void break_handler() {
    abort_flag = 128;
    serial_port.tx_hold = 0;
}

void install_break_handlers() {
    // Only the first install saves the vectors; a later call would otherwise record break_handler
    // itself as the original, and restore could never put the previous handlers back.
    if (!break_handlers_installed) {
        saved_ctrl_break = get_vector(VECTOR_CTRL_BREAK);
        saved_ctrl_c = get_vector(VECTOR_CTRL_C);
        break_handlers_installed = true;
    }
    set_vector(VECTOR_CTRL_BREAK, break_handler);
    set_vector(VECTOR_CTRL_C, break_handler);
    desqview_present = multitasker_present() ? 1 : 0;
    // read_settings chooses quick_poll_base from machine_type, so this must run before it.
    machine_type = bios_model_byte();
}

void restore_break_handlers() {
    // Without a prior install the saved handlers are still null, and writing them into the vectors
    // would leave no handler at all.
    if (!break_handlers_installed) return;
    set_vector(VECTOR_CTRL_BREAK, saved_ctrl_break);
    set_vector(VECTOR_CTRL_C, saved_ctrl_c);
    break_handlers_installed = false;
}
