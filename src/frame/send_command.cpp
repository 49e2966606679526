// send_command.cpp - the send driver: sz, sb and sx.
//
// ONAME= and PREFIX= words, the counting walk over the send list, line preparation, then one
// file (XMODEM) or the batch walk (YMODEM), the end of the batch, and on failure the cancel
// string so the receiver stops too.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "display/display.h"
#include "files/files.h"
#include "frame/frame.h"
#include "frame/frame_internal.h"
#include "serial/serial.h"
#include "xymodem/xymodem.h"
#include "zmodem/zmodem.h"

namespace {

int count_entry(SendEntry* entry, void*) {
    ++files_left;
    // A file too large to send is refused when its turn comes and adds nothing here.
    int64_t total = static_cast<int64_t>(bytes_left) + entry->size;
    if (entry->size <= SEND_SIZE_LIMIT && total <= INT32_MAX)
        bytes_left = static_cast<int32_t>(total);
    return SEND_DONE;
}

// The file header of a ZMODEM batch goes straight to the ZMODEM file sender, which offers the
// file and sends its data; the first file starts the session.
int offer_zmodem_file(SendEntry* entry) {
    block_counter = 0;
    transfer_status.state = STATE_FILENAME;
    show_status(STATUS_STATE);
    if (!session_active && wait_receiver_start(&zmodem_start) != START_DONE) return XY_FAILED;
    int length = build_file_header(entry);
    if (param_v >= -2 && (name_override[0] || name_prefix[0]) && entry->path[0])
        show_message("%s sent as %s", entry->path, reinterpret_cast<char*>(transfer_buffer));
    int r = zs_send_file(transfer_buffer, length);
    return r == ZS_BATCH_ENDED ? XY_DONE : r;
}

int send_entry(SendEntry* entry, void*) {
    if (skip_batch) return SEND_CANCELLED;
    transfer_status.file_bytes = -1;
    ++transfer_status.file_number;
    transfer_status.file_length = entry->size;
    snprintf(transfer_status.file_name, sizeof transfer_status.file_name, "%.64s", entry->path);
    transfer_status.data_mode = conversion_option == 2 ? MODE_ASCII : MODE_BINARY;
    show_status(STATUS_NEW_FILE);

    // A file that would take the run past MAXBYTES is passed over; a smaller one may follow.
    if (byte_limit != 0 && static_cast<int64_t>(run_bytes) + entry->size > byte_limit)
        return SEND_DONE;
    if (open_send_file(entry->path) != FILE_OK)
        return SEND_DONE; // reported and counted by the files part
    run_bytes += entry->size;

    int r = use_zmodem != ZMODEM_OFF ? offer_zmodem_file(entry) : send_file_header(entry);
    if (r == OFFER_ABORTED) return SEND_CANCELLED;
    if (r == XY_FAILED) return SEND_FAILED; // the batch is abandoned
    if (r == OFFER_SKIPPED || r == OFFER_FILE_ERROR) return skip_batch ? SEND_CANCELLED : SEND_DONE;
    if (session_active) return SEND_DONE;
    return send_xy_file(entry->size) == XY_FAILED ? SEND_FAILED : SEND_DONE;
}

// The cancel string stops a receiver that is already waiting, instead of leaving it to its own
// time-outs.
CommandResult nothing_to_send() {
    show_message("Nothing to send");
    send_cancel_string();
    return COMMAND_FAILED;
}

} // namespace

CommandResult send_command(int n, char** words) {
    TransferMark running;
    name_override[0] = 0;
    name_prefix[0] = 0;
    if (n > 0 && strncmp(words[0], "ONAME=", 6) == 0) {
        bounded_copy(name_override, words[0] + 6, sizeof name_override);
        ++words;
        --n;
    }
    if (n > 0 && strncmp(words[0], "PREFIX=", 7) == 0) {
        bounded_copy(name_prefix, words[0] + 7, sizeof name_prefix);
        ++words;
        --n;
    }

    transfer_status.title = use_zmodem != ZMODEM_OFF       ? "ZMODEM SEND"
                            : ymodem_batch != BATCH_XMODEM ? "YMODEM SEND"
                                                           : "XMODEM SEND";
    transfer_status.data_mode = conversion_option == 2 ? MODE_ASCII : MODE_BINARY;
    fill_status_lines();
    show_status(STATUS_NEW_COMMAND);

    files_left = 0;
    bytes_left = 0;
    if (!quick_list) expand_send_list(count_entry, n, words, SEND_PASS_UNFOUND, nullptr);
    // Nothing matched (each name was reported NOT FOUND): waiting up to a minute for a receiver
    // only to tell it so helps nobody, and the run fails either way.
    if (!quick_list && ymodem_batch != BATCH_XMODEM && files_found == 0) return nothing_to_send();
    transfer_status.file_count = files_left;
    transfer_status.file_number = 0;
    transfer_status.batch_bytes = bytes_left;
    transfer_status.done_bytes = 0;

    purge_keeping_start();
    set_xoff_recognition(4);
    tx_release_hold();
    serial_port.line_errors = 0;
    abort_flag = 0;
    sent_encoding = ENC_CRC16;
    not_8bit_clean = 0;
    escape_all = zparam_e || escape_controls;
    use_crc16 = 0; // the receiver's start character decides
    first_block_pending = 1;

    if (ymodem_batch == BATCH_XMODEM) {
        if (n < 1) fatal_error(ERROR_TOO_FEW_ARGUMENTS);
        if (open_send_file(words[0]) != FILE_OK) goto failure;
        transfer_status.file_length = bytes_left;
        snprintf(transfer_status.file_name, sizeof transfer_status.file_name, "%.64s", tx_path);
        show_status(STATUS_NEW_FILE);
        if (send_xy_file(LENGTH_UNKNOWN) != XY_DONE) goto failure;
        return COMMAND_DONE;
    }

    {
        int r = expand_send_list(send_entry, n, words, SEND_PASS_UNFOUND, nullptr);
        if (r == SEND_CANCELLED) {
            // A batch given up by the user or the receiver still ends the session properly.
            if (session_active) zs_finish();
            return COMMAND_FAILED;
        }
        if (r == SEND_FAILED) goto failure;
    }
    name_override[0] = 0;
    name_prefix[0] = 0;
    abort_flag = 0;
    if (files_found == 0) return nothing_to_send();
    if (session_active) {
        zs_finish();
        return COMMAND_DONE;
    }
    if (ymodem_batch == BATCH_YMODEM) {
        SendEntry end_of_batch{};
        // Every file was acknowledged and logged; a receiver that has already ended does not
        // make the run a failure.
        if (send_file_header(&end_of_batch) != XY_DONE)
            show_message("End of batch not acknowledged; every file was");
    }
    return COMMAND_DONE;

failure:
    close_send_file(CLOSE_FAILED);
    send_cancel_string();
    return COMMAND_FAILED;
}
