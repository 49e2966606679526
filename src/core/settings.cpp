// settings.cpp - the settings and parameter globals with their defaults, the parameter tables and
// the CustomBlock.
#include "core/core.h"

#include "platform/platform.h"

#include <cstring>

// ---------------------------------------------------------------------------------------------
// The scalar settings with their load-time values: the one place the defaults are written.
// Each row is (type, name, value); the definitions below and core_reset() are both made from it.

#define WUF_CORE_SCALARS(X)                                                                        \
    /* run settings */                                                                             \
    X(const char*, current_word, "NULL")                                                           \
    X(int16_t, use_zmodem, 0)                                                                      \
    X(int16_t, ymodem_batch, 0)                                                                    \
    X(int16_t, use_crc16, 0)                                                                       \
    X(int16_t, streaming_mode, 0)                                                                  \
    X(int16_t, block_length, 0)                                                                    \
    X(int16_t, talk_char_mask, 0)                                                                  \
    X(int16_t, talk_8bit, 0)                                                                       \
    X(int16_t, ignore_carrier, 0)                                                                  \
    X(int16_t, drop_dtr_on_loss, 0)                                                                \
    X(int16_t, keep_fifo, 0)                                                                       \
    X(int16_t, restricted_mode, 0)                                                                 \
    X(int32_t, estimate_length, 0)                                                                 \
    X(int16_t, zone_minutes, 0)                                                                    \
    X(int32_t, expected_length, 2000000000)                                                        \
    /* option letters */                                                                           \
    X(int16_t, file_management, 0)                                                                 \
    X(int16_t, escape_8bit, 0)                                                                     \
    X(int16_t, slow_send, 0)                                                                       \
    X(int16_t, ymodem_file_type, 0)                                                                \
    X(int16_t, no_hyperlane, 0)                                                                    \
    X(int16_t, request_packed, 0)                                                                  \
    X(int16_t, talk_exit_after_download, 0)                                                        \
    X(int16_t, rx_window, 0)                                                                       \
    X(int16_t, skip_if_absent, 0)                                                                  \
    X(int16_t, transport_option, 0)                                                                \
    X(int16_t, conversion_option, 0)                                                               \
    X(int16_t, ascii_mode, 0)                                                                      \
    X(int16_t, escape_controls, 0)                                                                 \
    X(int16_t, path_levels, 0)                                                                     \
    X(int16_t, request_hyperlane, 0)                                                               \
    X(int16_t, quick_list, 0)                                                                      \
    X(int16_t, forgive_errors, 0)                                                                  \
    X(int16_t, talk_after, 0)                                                                      \
    X(int16_t, delete_after_send, 0)                                                               \
    /* run outcome */                                                                              \
    X(int16_t, error_count, 0)                                                                     \
    X(int16_t, files_logged, 0)                                                                    \
    X(int16_t, carrier_lost, 0)                                                                    \
    X(int16_t, session_active, 0)                                                                  \
    X(int16_t, transfer_in_progress, 0)                                                            \
    X(uint8_t, abort_flag, 0)                                                                      \
    X(int16_t, skip_file, 0)                                                                       \
    X(int16_t, skip_batch, 0)                                                                      \
    X(int16_t, keys_not_forwarded, 0)                                                              \
    X(int16_t, overrun_count, 0)                                                                   \
    /* environment and start-up state */                                                           \
    X(const char*, log_path, "")                                                                   \
    X(int32_t, byte_limit, 0)                                                                      \
    X(const char*, download_dir, "")                                                               \
    X(int16_t, disk_pause, 1)                                                                      \
    X(uint16_t, machine_type, 0)                                                                   \
    X(uint8_t, desqview_present, 0)                                                                \
    X(int32_t, start_seconds, 0)                                                                   \
    /* general parameters */                                                                       \
    X(int16_t, param_B, 1024)                                                                      \
    X(int16_t, clock_base, 5760)                                                                   \
    X(int16_t, fifo_burst, 16383)                                                                  \
    X(int16_t, param_O, 0)                                                                         \
    X(int16_t, fifo_mode, 0)                                                                       \
    X(int16_t, param_Q, 1)                                                                         \
    X(int16_t, param_R, 0)                                                                         \
    X(int16_t, flow_timeout, 15)                                                                   \
    X(int16_t, param_V, 0)                                                                         \
    X(int16_t, param_W, 0)                                                                         \
    X(int16_t, fifo_control, 0x41)                                                                 \
    X(int16_t, quick_poll_base, 1936) /* replaced by the machine-type preset at start-up */        \
    X(int16_t, param_d, 1)                                                                         \
    X(int16_t, param_v, 0)                                                                         \
    X(int16_t, param_z, 0)                                                                         \
    /* ZMODEM parameters */                                                                        \
    X(int16_t, zparam_b, 0)                                                                        \
    X(int16_t, break_tenths, 2)                                                                    \
    X(int16_t, zparam_e, 0)                                                                        \
    X(int16_t, zparam_f, 0)                                                                        \
    X(int16_t, zparam_F, 1)                                                                        \
    X(int16_t, zparam_l, 0)                                                                        \
    X(int16_t, zparam_L, 0)                                                                        \
    X(int16_t, zparam_n, 0)                                                                        \
    X(int16_t, zparam_p, 100)                                                                      \
    X(int16_t, zparam_P, 2)                                                                        \
    X(int16_t, zparam_R, 0)                                                                        \
    X(int16_t, zparam_t, 100)                                                                      \
    X(int16_t, zparam_T, 600)                                                                      \
    X(int16_t, tx_window, 0)                                                                       \
    X(int16_t, zparam_W, 1400)

#define WUF_DEFINE(type, name, value) type name = value;
WUF_CORE_SCALARS(WUF_DEFINE)
#undef WUF_DEFINE

// Arrays and records start empty (all zero bytes) except the handshake word.
#define WUF_HANDSHAKE_OFF "Off"
char command_line_copy[133];
char handshake_word[6] = WUF_HANDSHAKE_OFF;
ClockReading start_time;

// The order is the listing order of "p" and "z p".
const ParamEntry general_table[16] = {
    {'B', &param_B},   {'D', &clock_base}, {'G', &fifo_burst},   {'O', &param_O},
    {'P', &fifo_mode}, {'Q', &param_Q},    {'R', &param_R},      {'S', &flow_timeout},
    {'V', &param_V},   {'W', &param_W},    {'Y', &fifo_control}, {'a', &quick_poll_base},
    {'d', &param_d},   {'v', &param_v},    {'z', &param_z},      {0, nullptr},
};

const ParamEntry zmodem_table[18] = {
    {'b', &zparam_b},     {'B', &break_tenths}, {'e', &zparam_e}, {'f', &zparam_f},
    {'F', &zparam_F},     {'l', &zparam_l},     {'L', &zparam_L}, {'n', &zparam_n},
    {'p', &zparam_p},     {'P', &zparam_P},     {'r', &param_R},  {'R', &zparam_R},
    {'s', &flow_timeout}, {'t', &zparam_t},     {'T', &zparam_T}, {'w', &tx_window},
    {'W', &zparam_W},     {0, nullptr},
};

uint8_t escape_set[4];
uint8_t escape_table[32];

// ---------------------------------------------------------------------------------------------
// The CustomBlock.  wufset finds it by searching the program file for the notice ("C",
// "opyright", anything without a lower-case v, "ved", 0x1A) and patches the bytes behind it, so
// the notice, its end mark and the block must be one contiguous object that the linker keeps.

namespace {

// Text and end mark without a terminating NUL: the block must follow the 0x1A directly.
#define WUF_NOTICE_TEXT "Copyright (C) 1991 WUF authors.  All rights reserved\x1A"

template <size_t N> struct NoticeBytes { char bytes[N - 1]; };

template <size_t N> constexpr NoticeBytes<N> notice_bytes(const char (&text)[N]) {
    NoticeBytes<N> out{};
    for (size_t i = 0; i + 1 < N; i++)
        out.bytes[i] = text[i];
    return out;
}

struct __attribute__((packed)) KeptProgramData {
    NoticeBytes<sizeof(WUF_NOTICE_TEXT)> notice;
    CustomBlock block;
};

} // namespace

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

CustomBlock& custom_block = kept_program_data.block;

// ---------------------------------------------------------------------------------------------

void core_reset() {
#define WUF_RESET(type, name, value) name = value;
    WUF_CORE_SCALARS(WUF_RESET)
#undef WUF_RESET
    std::memset(command_line_copy, 0, sizeof command_line_copy);
    std::strcpy(handshake_word, WUF_HANDSHAKE_OFF);
    start_time = ClockReading{};
    std::memset(escape_set, 0, sizeof escape_set);
    std::memset(escape_table, 0, sizeof escape_table);
    fatal_error_hook = nullptr;
}
