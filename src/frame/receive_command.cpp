// receive_command.cpp - the receive driver: rb, rc, ro, rx (and rz once ZMODEM is connected).
//
// Chooses the start character, turns an rx without a name into a YMODEM batch, takes the
// optional directory word, runs the XMODEM file or the YMODEM batch, and on failure makes the
// sender stop: the abort sequence, repeated while a streaming sender is still talking.
#include <cstring>

#include "display/display.h"
#include "files/files.h"
#include "frame/frame.h"
#include "frame/frame_internal.h"
#include "platform/platform.h"
#include "serial/serial.h"
#include "xymodem/xymodem.h"
#include "zmodem/zmodem.h"

namespace {

// A bare drive ("c:") or an existing directory.
bool names_directory(const char* word) {
    if (word[0] && word[1] == ':' && word[2] == 0) return true;
    DosFindData found;
    if (dos_find_first(word, DOS_ATTR_DIRECTORY, &found) != 0) return false;
    bool directory = (found.attribute & DOS_ATTR_DIRECTORY) != 0;
    dos_find_close(&found);
    return directory;
}

} // namespace

CommandResult receive_command(int n, char** words) {
    TransferMark running;
    const int16_t errors_before = error_count;
    set_xoff_recognition(5);
    serial_port.line_errors = 0;
    abort_flag = 0;
    eot_count = 0;
    overwrite_mode = 0;
    set_attention(nullptr, 0, -1);
    sent_encoding = ENC_CRC16;
    rx_timeout = zparam_t;
    escape_all = zparam_e || escape_controls;
    receive_directory[0] = 0;

    if (file_management != 0 && file_management != 7) {
        refuse_if_restricted();
        overwrite_mode = file_management == 3 ? 'a' : 'y';
    }

    start_char = XY_NAK;
    if (ymodem_batch == 0 && n == 0) {
        ymodem_batch = 1;
        use_crc16 = 1;
    }
    if (use_crc16) start_char = XY_C;
    if (streaming_mode > 0) {
        start_char = XY_G;
        use_crc16 = 1;
    }

    transfer_status.file_number = 0;
    transfer_status.file_count = 0;
    transfer_status.wait_mark = WAIT_IDLE;
    transfer_status.file_length = -1;
    transfer_status.batch_bytes = -1;
    transfer_status.file_bytes = -1;
    transfer_status.done_bytes = 0;
    transfer_status.file_name[0] = 0;
    transfer_status.state = STATE_START;
    transfer_status.title = use_zmodem     ? "ZMODEM RECEIVE"
                            : ymodem_batch ? "YMODEM RECEIVE"
                                           : "XMODEM RECEIVE";
    fill_status_lines();
    show_status(0);
    first_header_pending = 1;

    if (n > 0 && ymodem_batch != 0) {
        char word[70];
        bounded_copy(word, words[0], 68);
        for (char* p = word; *p; ++p)
            if (*p == '\\') *p = '/';
        size_t length = strlen(word);
        if (length > 1 && word[length - 1] == '/') word[length - 1] = 0;
        if (names_directory(word)) {
            char with_slash[72];
            strcpy(with_slash, word);
            strcat(with_slash, "/");
            bounded_copy(receive_directory, with_slash, 68);
            ++words;
            --n;
        }
    }

    // The ZMODEM receiver is not connected to this driver yet: nothing is received and the run
    // ends as one that logged no file.
    if (use_zmodem) return COMMAND_FAILED;

    if (ymodem_batch != 0) {
        if (receive_ymodem_batch(n, words) == XY_DONE) return COMMAND_DONE;
    } else {
        parse_file_header(nullptr);
        ymodem_batch = 0;
        if (receive_xy_file(words[0]) == XY_DONE) return COMMAND_DONE;
    }

    send_abort_sequence();
    // A batch can fail with no file open (block 0 damaged or never sent after a good file):
    // the run must still end with the failure code.  An open file's close decides for itself
    // (Q when all its data arrived), and a refused file was counted already.
    const bool file_open = rx_open != 0;
    close_receive_file(failed_file_status());
    if (!file_open && error_count == errors_before) ++error_count;
    key_drain();
    // A streaming sender keeps sending until it understands the cancel: repeat it until the
    // line is quiet.
    if (session_active || streaming_mode != 0) {
        for (int i = 0; i < 6; ++i) {
            abort_flag = 0;
            send_abort_sequence();
            int r = purge_input(static_cast<int16_t>(zparam_p / 2));
            if (r == TIMEOUT || r == RCDO) break;
        }
    }
    return COMMAND_FAILED;
}
