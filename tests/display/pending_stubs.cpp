// TEMPORARY: definitions owned by subsystems that have not landed yet, so that test_display
// links.  Delete each one as soon as its owner defines it in src/.  None of them is used by the
// display tests; the XMODEM/YMODEM objects that hold `attempts` and `block_counter` need them.

#include "files/files.h"

#include <cstdint>

// zmodem
int32_t file_position;
int16_t report_frames;

// files
char received_path[130];
FILE* rx_file;
int16_t rx_open;
int32_t rx_file_bytes;
int16_t rx_start_time;
int16_t overwrite_mode;
char tx_path[65];
FILE* tx_file;
int16_t tx_open;
int32_t tx_bytes;
int16_t tx_start;
int16_t error_total;
int32_t resume_offset;
int16_t near_end;
int32_t run_bytes;
int16_t files_found;
void bounded_copy(char*, const char*, int) {}
int make_safe_remote_name(const char*, char*) {
    return -1;
}
void refuse_if_restricted() {}
int open_receive_file(const char*) {
    return -1;
}
void close_receive_file(int) {}
int open_send_file(const char*) {
    return -1;
}
void close_send_file(int) {}
int expand_send_list(SendOperation, int, char**, uint16_t, void*) {
    return 0;
}
