// header_block.cpp - the state record of XMODEM/YMODEM, and the file header sent as YMODEM block
// 0.  (A ZMODEM batch hands the same header bytes to the ZMODEM file sender from the send
// driver.)
#include "xymodem/xymodem.h"

#include "core/core.h"
#include "display/display.h"
#include "files/files.h"

XymodemState xymodem_state;
uint8_t& start_char = xymodem_state.start_char;
int16_t& first_block_pending = xymodem_state.first_block_pending;
int16_t& eot_count = xymodem_state.eot_count;
int16_t& last_header_char = xymodem_state.last_header_char;

int send_file_header(SendEntry* entry) {
    block_counter = 0;
    transfer_status.state = STATE_FILENAME;
    show_status(STATUS_STATE);
    if (wait_receiver_start() != START_DONE) return XY_FAILED;

    build_file_header(entry);
    if (param_v >= -2 && (name_override[0] || name_prefix[0]) && entry->path[0])
        show_message("%s sent as %s", entry->path, reinterpret_cast<char*>(transfer_buffer));

    if (send_block(transfer_buffer, 0, 128) == XY_DONE) return XY_DONE;
    report_block_error("Can't send pathname %s", entry->path);
    return XY_FAILED;
}
