// frame_data.cpp - the frame's globals, the parameter tables and the CustomBlock.
#include "frame/frame.h"
#include "frame/frame_internal.h"

#include "platform/platform.h"

#include <cstring>

// ---------------------------------------------------------------------------------------------
// Run settings

char command_line_copy[133];
// The word being interpreted starts as the text "NULL"; frame_reset puts the same text back.
const char* current_word = "NULL";

int16_t use_zmodem;
int16_t ymodem_batch;
int16_t use_crc16;
int16_t streaming_mode;
int16_t block_length;
int16_t talk_char_mask;
int16_t talk_8bit;
int16_t ignore_carrier;
int16_t drop_dtr_on_loss;
int16_t keep_fifo;
int16_t restricted_mode;
int32_t estimate_length;
int16_t zone_minutes;
// frame_reset restores this same value, so the two places must stay in step.
int32_t expected_length = 2000000000;

int16_t file_management;
int16_t escape_8bit;
int16_t slow_send;
int16_t ymodem_file_type;
int16_t no_hyperlane;
int16_t request_packed;
int16_t talk_exit_after_download;
int16_t rx_window;
int16_t skip_if_absent;
int16_t transport_option;
int16_t conversion_option;
int16_t ascii_mode;
int16_t escape_controls;
int16_t path_levels;
int16_t request_hyperlane;
int16_t quick_list;
int16_t forgive_errors;
int16_t talk_after;
int16_t delete_after_send;

// ---------------------------------------------------------------------------------------------
// Run outcome

int16_t error_count;
int16_t files_logged;
int16_t carrier_lost;
int16_t session_active;
int16_t transfer_in_progress;
uint8_t abort_flag;
int16_t skip_file;
int16_t skip_batch;
int16_t keys_not_forwarded;
int16_t overrun_count;

char attention[33];
const char* cancel_string_at;

// ---------------------------------------------------------------------------------------------
// Environment and start-up state

const char* log_path = "";
int32_t byte_limit;
const char* download_dir = "";
int16_t disk_pause = 1;
// Six bytes hold five characters and a NUL; frame_reset copies "Off" (four bytes) back with
// strcpy.
char handshake_word[6] = "Off";
uint16_t machine_type;
uint8_t desqview_present;
int32_t start_seconds;
ClockReading start_time;

// ---------------------------------------------------------------------------------------------
// Parameters with their defaults

int16_t param_B = 1024;
int16_t clock_base = 5760;
int16_t fifo_burst = 16383;
int16_t param_O;
int16_t fifo_mode;
int16_t param_Q = 1;
int16_t param_R;
int16_t flow_timeout = 15;
int16_t param_V;
int16_t param_W;
int16_t fifo_control = 0x41;
int16_t quick_poll_base = 1936; // replaced by the machine-type preset at start-up
int16_t param_d = 1;
int16_t param_v;
int16_t param_z;

int16_t zparam_b;
int16_t break_tenths = 2;
int16_t zparam_e;
int16_t zparam_f;
int16_t zparam_F = 1;
int16_t zparam_l;
int16_t zparam_L;
int16_t zparam_n;
int16_t zparam_p = 100;
int16_t zparam_P = 2;
int16_t zparam_R;
int16_t zparam_t = 100;
int16_t zparam_T = 600;
int16_t tx_window;
int16_t zparam_W = 1400;

// The order is the listing order of "p" and "z p".
const ParamEntry general_table[16] = {
    {'B', &param_B},   {'D', &clock_base}, {'G', &fifo_burst},   {'O', &param_O},
    {'P', &fifo_mode}, {'Q', &param_Q},    {'R', &param_R},      {'S', &flow_timeout},
    {'V', &param_V},   {'W', &param_W},    {'Y', &fifo_control}, {'a', &quick_poll_base},
    {'d', &param_d},   {'v', &param_v},    {'z', &param_z},      {0, nullptr},
};

// Seventeen letters and a {0, nullptr} end mark, at which set_parameter's search and list_table's
// loop stop. Letters are case-sensitive, so b and B are different entries. 'r' and 's' point at
// param_R and flow_timeout, the same globals as R and S of general_table, so a value set in either
// mode holds in both.
const ParamEntry zmodem_table[18] = {
    {'b', &zparam_b},     {'B', &break_tenths}, {'e', &zparam_e}, {'f', &zparam_f},
    {'F', &zparam_F},     {'l', &zparam_l},     {'L', &zparam_L}, {'n', &zparam_n},
    {'p', &zparam_p},     {'P', &zparam_P},     {'r', &param_R},  {'R', &zparam_R},
    {'s', &flow_timeout}, {'t', &zparam_t},     {'T', &zparam_T}, {'w', &tx_window},
    {'W', &zparam_W},     {0, nullptr},
};

// One bit per control character, 32 in all: mark_escape_set puts character c & 31 at bit c & 7 of
// byte c >> 3. For example, 'Q' (0x51) gives 17, which is bit 1 of byte 2. apply_escape_set turns
// these bits into escape_table entries.
uint8_t escape_set[4];
// One byte per control character; apply_escape_set writes 1 for each character it marks.
uint8_t escape_table[32];

// ---------------------------------------------------------------------------------------------
// The CustomBlock.  wufset finds it by searching the program file for the notice ("C",
// "opyright", anything without a lower-case v, "ved", 0x1A) and patches the bytes behind it, so
// the notice, its end mark and the block must be one contiguous object that the linker keeps.

namespace {

// Text and end mark without a terminating NUL: the block must follow the 0x1A directly.
#define WUF_NOTICE_TEXT "Copyright (C) 1991 WUF authors.  All rights reserved\x1A"

// N counts the literal's terminating NUL; N - 1 drops it, so the block starts right after the
// 0x1A.
template <size_t N> struct NoticeBytes { char bytes[N - 1]; };

// constexpr, so the copy can initialise the constinit object below when the program is built, and
// the bytes are in the program file itself.
template <size_t N> constexpr NoticeBytes<N> notice_bytes(const char (&text)[N]) {
    NoticeBytes<N> out{};
    // i + 1 < N stops before the NUL, copying N - 1 characters.
    for (size_t i = 0; i + 1 < N; i++)
        out.bytes[i] = text[i];
    return out;
}

// Packed, so there is no padding between the notice's last byte and the block that wufset patches.
struct __attribute__((packed)) KeptProgramData {
    NoticeBytes<sizeof(WUF_NOTICE_TEXT)> notice;
    CustomBlock block;
};

} // namespace

// constinit with a constant initialiser puts the notice and the block's defaults into the program
// file, where wufset can find and patch them.
WUF_KEEP_DATA constinit KeptProgramData kept_program_data = {
    notice_bytes(WUF_NOTICE_TEXT),
    {
        3,
        0xFFFD,
        {},
        "2",
        "c:/dl/",
        {14, 7, 8, 15, 9, 3, 13, 5, 15, 7, 8, 8, 9, 15, 14, 0},
    },
};

// A reference into kept_program_data, so readers see the block's bytes as stored, patched or not.
CustomBlock& custom_block = kept_program_data.block;

// ---------------------------------------------------------------------------------------------

FrameExitHook frame_exit_hook;

// Puts each global in this file back to the initialiser it has above; a default changed there must
// be changed here too.
void frame_reset() {
    std::memset(command_line_copy, 0, sizeof command_line_copy);
    current_word = "NULL";
    use_zmodem = ymodem_batch = use_crc16 = streaming_mode = 0;
    block_length = talk_char_mask = talk_8bit = 0;
    ignore_carrier = drop_dtr_on_loss = keep_fifo = restricted_mode = 0;
    estimate_length = 0;
    zone_minutes = 0;
    expected_length = 2000000000;

    file_management = escape_8bit = slow_send = ymodem_file_type = no_hyperlane = 0;
    request_packed = talk_exit_after_download = rx_window = skip_if_absent = 0;
    transport_option = conversion_option = ascii_mode = escape_controls = path_levels = 0;
    request_hyperlane = quick_list = forgive_errors = talk_after = delete_after_send = 0;

    // A chained assignment, so every variable in the chain gets 0.
    error_count = files_logged = carrier_lost = session_active = 0;
    transfer_in_progress = 0;
    abort_flag = 0;
    skip_file = skip_batch = keys_not_forwarded = overrun_count = 0;
    std::memset(attention, 0, sizeof attention);
    cancel_string_at = nullptr;

    log_path = "";
    byte_limit = 0;
    download_dir = "";
    disk_pause = 1;
    std::strcpy(handshake_word, "Off");
    machine_type = 0;
    desqview_present = 0;
    start_seconds = 0;
    // Value-initialised: every field of the reading is zero.
    start_time = ClockReading{};

    param_B = 1024;
    clock_base = 5760;
    fifo_burst = 16383;
    param_O = fifo_mode = 0;
    param_Q = 1;
    param_R = 0;
    flow_timeout = 15;
    param_V = param_W = 0;
    fifo_control = 0x41;
    quick_poll_base = 1936;
    param_d = 1;
    param_v = param_z = 0;

    zparam_b = 0;
    break_tenths = 2;
    zparam_e = zparam_f = 0;
    zparam_F = 1;
    zparam_l = zparam_L = zparam_n = 0;
    zparam_p = 100;
    zparam_P = 2;
    zparam_R = 0;
    zparam_t = 100;
    zparam_T = 600;
    tx_window = 0;
    zparam_W = 1400;

    std::memset(escape_set, 0, sizeof escape_set);
    std::memset(escape_table, 0, sizeof escape_table);

    // The private state of the other frame files is reset first, then the exit hook is cleared, so
    // a test that sets frame_exit_hook must do so after calling this.
    frame_internal_reset();
    frame_exit_hook = nullptr;
}

// Calls the four private resets in order: support, end of run, command line, settings.
void frame_internal_reset() {
    support_reset();
    end_of_run_reset();
    command_line_reset();
    settings_reset();
}
