// settings.cpp - the settings and parameter globals with their defaults, the parameter tables and
// the CustomBlock.
#include "core/core.h"

#include "platform/platform.h"

// ---------------------------------------------------------------------------------------------
// The run's settings: the record (its defaults are its member initialisers, core.h) and the
// names every layer uses for its fields.

RunSettings run_settings;

// Each name is bound once, at static initialisation, to a field of run_settings. core_reset
// assigns a new record into the same object rather than replacing it, so these references stay
// valid across resets. run_settings is defined above them in this file, so it is constructed
// before they bind.
char (&command_line_copy)[133] = run_settings.command_line_copy;
const char*& current_word = run_settings.current_word;
ZmodemUse& use_zmodem = run_settings.use_zmodem;
BatchMode& ymodem_batch = run_settings.ymodem_batch;
int16_t& use_crc16 = run_settings.use_crc16;
StreamingMode& streaming_mode = run_settings.streaming_mode;
int16_t& block_length = run_settings.block_length;
int16_t& talk_char_mask = run_settings.talk_char_mask;
int16_t& talk_8bit = run_settings.talk_8bit;
int16_t& ignore_carrier = run_settings.ignore_carrier;
int16_t& drop_dtr_on_loss = run_settings.drop_dtr_on_loss;
int16_t& keep_fifo = run_settings.keep_fifo;
int16_t& restricted_mode = run_settings.restricted_mode;
int32_t& estimate_length = run_settings.estimate_length;
int16_t& zone_minutes = run_settings.zone_minutes;
int32_t& expected_length = run_settings.expected_length;
int16_t& file_management = run_settings.file_management;
int16_t& escape_8bit = run_settings.escape_8bit;
int16_t& slow_send = run_settings.slow_send;
int16_t& ymodem_file_type = run_settings.ymodem_file_type;
int16_t& no_hyperlane = run_settings.no_hyperlane;
int16_t& request_packed = run_settings.request_packed;
int16_t& talk_exit_after_download = run_settings.talk_exit_after_download;
int16_t& rx_window = run_settings.rx_window;
int16_t& skip_if_absent = run_settings.skip_if_absent;
int16_t& transport_option = run_settings.transport_option;
int16_t& conversion_option = run_settings.conversion_option;
int16_t& ascii_mode = run_settings.ascii_mode;
int16_t& escape_controls = run_settings.escape_controls;
int16_t& path_levels = run_settings.path_levels;
int16_t& request_hyperlane = run_settings.request_hyperlane;
int16_t& quick_list = run_settings.quick_list;
int16_t& forgive_errors = run_settings.forgive_errors;
int16_t& talk_after = run_settings.talk_after;
int16_t& delete_after_send = run_settings.delete_after_send;
int16_t& error_count = run_settings.error_count;
int16_t& files_logged = run_settings.files_logged;
int16_t& carrier_lost = run_settings.carrier_lost;
uint8_t& abort_flag = run_settings.abort_flag;
int16_t& skip_file = run_settings.skip_file;
int16_t& skip_batch = run_settings.skip_batch;
int16_t& keys_not_forwarded = run_settings.keys_not_forwarded;
int16_t& overrun_count = run_settings.overrun_count;
int16_t& transfer_in_progress = run_settings.transfer_in_progress;
const char*& log_path = run_settings.log_path;
int32_t& byte_limit = run_settings.byte_limit;
const char*& download_dir = run_settings.download_dir;
int16_t& disk_pause = run_settings.disk_pause;
char (&handshake_word)[6] = run_settings.handshake_word;
uint16_t& machine_type = run_settings.machine_type;
uint8_t& desqview_present = run_settings.desqview_present;
int32_t& start_seconds = run_settings.start_seconds;
ClockReading& start_time = run_settings.start_time;
int16_t& param_B = run_settings.param_B;
int16_t& clock_base = run_settings.clock_base;
bool& clock_base_given = run_settings.clock_base_given;
int16_t& fifo_burst = run_settings.fifo_burst;
int16_t& param_O = run_settings.param_O;
int16_t& fifo_mode = run_settings.fifo_mode;
int16_t& param_Q = run_settings.param_Q;
int16_t& param_R = run_settings.param_R;
int16_t& flow_timeout = run_settings.flow_timeout;
int16_t& param_V = run_settings.param_V;
int16_t& param_W = run_settings.param_W;
int16_t& fifo_control = run_settings.fifo_control;
int16_t& quick_poll_base = run_settings.quick_poll_base;
int16_t& param_d = run_settings.param_d;
int16_t& param_v = run_settings.param_v;
int16_t& param_z = run_settings.param_z;
int16_t& zparam_b = run_settings.zparam_b;
int16_t& break_tenths = run_settings.break_tenths;
int16_t& zparam_e = run_settings.zparam_e;
int16_t& zparam_f = run_settings.zparam_f;
int16_t& zparam_F = run_settings.zparam_F;
int16_t& zparam_l = run_settings.zparam_l;
int16_t& zparam_L = run_settings.zparam_L;
int16_t& zparam_n = run_settings.zparam_n;
int16_t& zparam_p = run_settings.zparam_p;
int16_t& zparam_P = run_settings.zparam_P;
int16_t& zparam_R = run_settings.zparam_R;
int16_t& zparam_t = run_settings.zparam_t;
int16_t& zparam_T = run_settings.zparam_T;
int16_t& tx_window = run_settings.tx_window;
int16_t& zparam_W = run_settings.zparam_W;
uint8_t (&escape_set)[4] = run_settings.escape_set;

// The order is the listing order of "p" and "z p".
const ParamEntry general_table[16] = {
    {'B', &param_B},   {'D', &clock_base}, {'G', &fifo_burst},   {'O', &param_O},
    {'P', &fifo_mode}, {'Q', &param_Q},    {'R', &param_R},      {'S', &flow_timeout},
    {'V', &param_V},   {'W', &param_W},    {'Y', &fifo_control}, {'a', &quick_poll_base},
    {'d', &param_d},   {'v', &param_v},    {'z', &param_z},      {0, nullptr},
};

// Two letters share globals with the general table: r writes param_R (general R) and s writes
// flow_timeout (general S). Setting either form therefore changes the value shown in both
// listings.
const ParamEntry zmodem_table[18] = {
    {'b', &zparam_b},     {'B', &break_tenths}, {'e', &zparam_e}, {'f', &zparam_f},
    {'F', &zparam_F},     {'l', &zparam_l},     {'L', &zparam_L}, {'n', &zparam_n},
    {'p', &zparam_p},     {'P', &zparam_P},     {'r', &param_R},  {'R', &zparam_R},
    {'s', &flow_timeout}, {'t', &zparam_t},     {'T', &zparam_T}, {'w', &tx_window},
    {'W', &zparam_W},     {0, nullptr},
};

// ---------------------------------------------------------------------------------------------
// The CustomBlock.  wufset finds it by searching the program file for the notice ("C",
// "opyright", anything without a lower-case v, "ved", 0x1A) and patches the bytes behind it, so
// the notice, its end mark and the block must be one contiguous object that the linker keeps.

namespace {

// Text and end mark without a terminating NUL: the block must follow the 0x1A directly.
#define WUF_NOTICE_TEXT "Copyright (C) 1991 WUF authors.  All rights reserved\x1A"

// Holds N - 1 characters: the literal's terminating NUL is dropped so that the 0x1A end mark is
// the last byte before the block.
template <size_t N> struct NoticeBytes { char bytes[N - 1]; };

// Being constexpr, the copy can run at compile time, which the constinit initialiser below needs.
// For a three-character literal, N is 4 and bytes 0 to 2 are copied.
template <size_t N> constexpr NoticeBytes<N> notice_bytes(const char (&text)[N]) {
    NoticeBytes<N> out{};
    // The test i + 1 < N stops before index N - 1, which holds the NUL.
    for (size_t i = 0; i + 1 < N; i++)
        out.bytes[i] = text[i];
    return out;
}

// Packed, so the block begins at the byte right after 0x1A with no padding between them; the
// marker search in the program file depends on that adjacency.
struct __attribute__((packed)) KeptProgramData {
    NoticeBytes<sizeof(WUF_NOTICE_TEXT)> notice;
    // CustomBlock is packed as well, and its static_assert holds it at 313 bytes, so the whole
    // object is the notice length plus 313.
    CustomBlock block;
};

} // namespace

// constinit forces static initialisation, so these bytes sit in the initialised data of the
// program file, where they can be patched. The check word 0xFFFD is 0x10000 - 3, the two's
// complement of version 3. The reserved bytes stay all zero. The port text "2" and the directory
// "c:/dl/" are NUL-padded to the length of their fields.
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

// Readers reach the block only through this reference, so they see whatever kept_program_data
// holds, patched or not.
CustomBlock& custom_block = kept_program_data.block;

// ---------------------------------------------------------------------------------------------

void core_reset() {
    // Copy-assigns a default-built record, which restores every member initialiser. custom_block
    // lies outside the record and keeps any change made to it.
    run_settings = RunSettings{};
    // With no hook, a later fatal_error ends the process directly with parameter Q as the exit
    // code.
    fatal_error_hook = nullptr;
}
