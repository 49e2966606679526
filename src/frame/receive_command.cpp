// receive_command.cpp - the receive driver: rz, rb, rc, ro, rx.
//
// Chooses the start character, turns an rx without a name into a YMODEM batch, takes the
// optional directory word, runs the ZMODEM session, the XMODEM file or the YMODEM batch, and on
// failure makes the sender stop: the abort sequence, repeated while a streaming sender or a
// ZMODEM session is still talking.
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

// The ZMODEM session: files until the sender's ZFIN.  words (count n) name the files in order;
// a sender that offers more files than names fails the session.
enum SessionEnd { SESSION_DONE, SESSION_ABORTED, SESSION_FAILED };
SessionEnd receive_zmodem_session(int n, char** words) {
    next_init_type = ZRINIT;
    int next_word = 0;
    int16_t r = zr_start();
    while (r == ZR_FILE_OFFERED) {
        int16_t f = zr_file(next_word < n ? words[next_word] : nullptr);
        if (f == ZR_SKIPPED) {
            file_stop = FILE_GIVEN_UP;
            close_receive_file(CLOSE_FAILED);
        } else if (f == ZR_ABORTED) {
            file_stop = FILE_GIVEN_UP;
            close_receive_file(CLOSE_FAILED);
            zr_abort(); // the session has been ended here: no cancel sequence after it
            return SESSION_ABORTED;
        } else if (f != ZR_FILE_DONE && f != ZR_FILE_REFUSED) {
            return SESSION_FAILED;
        }
        not_8bit_clean = 0;
        r = zr_start();
        if (r != ZR_FILE_OFFERED) break;
        resume_offset = 0;
        if (n > 0 && ++next_word >= n) {
            show_message("No name left for the next file");
            return SESSION_FAILED;
        }
    }
    return r == ZR_SESSION_DONE ? SESSION_DONE : SESSION_FAILED;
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
    if (ymodem_batch == BATCH_XMODEM && n == 0) {
        ymodem_batch = BATCH_YMODEM;
        use_crc16 = 1;
    }
    if (use_crc16) start_char = XY_C;
    if (streaming_mode == STREAM_YMODEM_G) {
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
    transfer_status.title = use_zmodem != ZMODEM_OFF       ? "ZMODEM RECEIVE"
                            : ymodem_batch != BATCH_XMODEM ? "YMODEM RECEIVE"
                                                           : "XMODEM RECEIVE";
    fill_status_lines();
    // Typed at the very terminal that is the line (WUFCOM1=stdio in a shell), the screen shows
    // nothing but our start bytes, and Ctrl-C is only a data byte on a raw line: say what is
    // going on and what does stop it (five CANs, the cancel of every protocol here).  In a door
    // the text goes out on the line to the sender, so it holds no start character of one: no
    // 'C', 'G', NAK or '*'.
    con_line_terminal_notice(
        "wuf is waiting to receive over this terminal; type ctrl-X five times to stop.");
    show_status(STATUS_NEW_COMMAND);
    first_header_pending = 1;

    if (n > 0 && ymodem_batch != BATCH_XMODEM) {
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
            // A download directory ending in a slash takes every file to itself, by base name;
            // the user asked for another directory and must hear that it does not apply.
            size_t dir_length = strlen(download_dir);
            if (dir_length > 0 && download_dir[dir_length - 1] == '/')
                show_message("Directory %s ignored: download directory %s wins (DIRRX)", word,
                             download_dir);
        }
    }

    if (use_zmodem != ZMODEM_OFF) {
        SessionEnd r = receive_zmodem_session(n, words);
        if (r == SESSION_DONE) return COMMAND_DONE;
        if (r == SESSION_ABORTED) {
            // Ended here (the user or MAXBYTES): an abort with no file open still fails the run.
            if (error_count == errors_before) ++error_count;
            return COMMAND_FAILED;
        }
    } else if (ymodem_batch != BATCH_XMODEM) {
        if (receive_ymodem_batch(n, words) == XY_DONE) return COMMAND_DONE;
    } else {
        parse_file_header(nullptr);
        ymodem_batch = BATCH_XMODEM;
        if (receive_xy_file(words[0]) == XY_DONE) return COMMAND_DONE;
    }

    send_abort_sequence();
    // A batch can fail with no file open (block 0 damaged or never sent after a good file):
    // the run must still end with the failure code.  An open file's close decides for itself
    // (Q when all its data arrived), and a refused file was counted already.
    const bool file_open = rx_open != 0;
    close_receive_file(use_zmodem != ZMODEM_OFF ? int{CLOSE_FAILED} : failed_file_status());
    if (!file_open && error_count == errors_before) ++error_count;
    key_drain();
    // A streaming sender keeps sending until it understands the cancel: repeat it until the
    // line is quiet.
    if (session_active || streaming_mode != STREAM_NORMAL) {
        for (int i = 0; i < 6; ++i) {
            abort_flag = 0;
            send_abort_sequence();
            int r = purge_input(static_cast<int16_t>(zparam_p / 2));
            if (r == TIMEOUT || r == RCDO) break;
        }
    }
    return COMMAND_FAILED;
}
