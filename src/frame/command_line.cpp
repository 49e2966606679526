// command_line.cpp - start-up, the word loop, option letters and the usage text.
#include "frame/frame.h"
#include "frame/frame_internal.h"

#include "display/display.h"
#include "platform/platform.h"
#include "serial/serial.h"
#include "talk/talk.h"
#include "trace/trace.h"

#ifndef WUF_VERSION
#define WUF_VERSION "unknown"
#endif

#include <cstdio>
#include <cstring>

namespace {

// The words still to interpret.
int words_left;
char** next_word;

// Takes the argument word of the current word; error 3 when there is none.
const char* take_argument() {
    if (words_left <= 0) fatal_error(ERROR_TOO_FEW_ARGUMENTS);
    words_left--;
    return *next_word++;
}

// Decimal digits at *p (no sign), kept to their low 16 bits; advances *p past them.  Returns
// false when there is no digit.
bool read_digits(const char** p, int16_t* value) {
    if (!(**p >= '0' && **p <= '9')) return false;
    uint16_t n = 0;
    while (**p >= '0' && **p <= '9')
        n = static_cast<uint16_t>(n * 10u + static_cast<uint16_t>(*(*p)++ - '0'));
    *value = static_cast<int16_t>(n);
    return true;
}

// A decimal number word (speed, e word): optional sign, digits, 32-bit wrap-around.
int32_t word_number(const char* text) {
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') text++;
    uint32_t n = 0;
    while (*text >= '0' && *text <= '9')
        n = n * 10u + static_cast<uint32_t>(*text++ - '0');
    return static_cast<int32_t>(negative ? 0u - n : n);
}

// Talk mode lives below the frame; what it needs from up here is handed to it.
void talk_receive() {
    receive_command(0, nullptr);
}
void talk_end_run() {
    finish_run();
}
const TalkActions talk_actions = {talk_receive, transfer_done_beep, talk_end_run};

// A break in talk mode ends the run, as it would in a transfer.
void run_talk_mode() {
    if (talk_mode(talk_actions) == TALK_BROKEN) finish_run();
}

[[noreturn]] void finish_words() {
    ensure_port();
    show_start_status();
    finish_run();
}

[[noreturn]] void receive_word(const char* word) {
    use_zmodem = ZMODEM_OFF;
    ensure_port();
    show_start_status();
    switch (word[1]) {
    case 'b': use_crc16 = 1, ymodem_batch = BATCH_YMODEM; break;
    case 'c': use_crc16 = 1; break;
    case 'o': use_crc16 = 1, streaming_mode = STREAM_SURGE; break;
    case 'x': break;
    case 'z': use_zmodem = ZMODEM_ON, ymodem_batch = BATCH_YMODEM; break;
    }
    parse_options(word + 2);
    take_option_words(&words_left, &next_word);
    receive_command(words_left, next_word);
    transfer_done_beep();
    if (talk_after) run_talk_mode();
    finish_words();
}

[[noreturn]] void send_word(const char* word) {
    use_zmodem = ZMODEM_OFF;
    show_start_status();
    switch (word[1]) {
    case 'b': ymodem_batch = BATCH_YMODEM, use_crc16 = 1; break;
    case 'x': break;
    case 'z': use_zmodem = ZMODEM_ON, ymodem_batch = BATCH_ZMODEM_SEND; break;
    }
    parse_options(word + 2);
    take_option_words(&words_left, &next_word);
    send_command(words_left, next_word);
    transfer_done_beep();
    if (talk_after) run_talk_mode();
    finish_words();
}

void dispatch_word(const char* word) {
    // ";sz" acts as "sz": a leading semicolon lets a BBS chain words that its own parser splits.
    while (*word == ';')
        word++;
    switch (word[0]) {
    case '1':
    case '2':
    case '3':
    case '4':
        if (open_port(static_cast<uint16_t>(word[0] - '0')) != PORT_OK) fatal_error(ERROR_BAD_PORT);
        ignore_carrier = 0;
        return;
    case 'D':
        ignore_carrier = 0;
        drop_dtr_on_loss = 1;
        return;
    case 'F': keep_fifo = 1; return;
    case 'L': return;
    case 'd':
        ensure_port();
        ignore_carrier = 1;
        return;
    case 'e': {
        if (words_left < 2) fatal_error(ERROR_TOO_FEW_ARGUMENTS);
        const char* bytes = take_argument();
        const char* bps = take_argument();
        ensure_port();
        estimate_length = word_number(bytes);
        int32_t speed = word_number(bps);
        link_speed = speed != 0 ? speed : serial_port.speed;
        return;
    }
    case 'h': {
        if (word[1] != 'a') fatal_error(ERROR_BAD_COMMAND);
        const char* argument = take_argument();
        ensure_port();
        set_handshake(argument);
        return;
    }
    case 'o':
        ensure_port();
        show_start_status();
        // Only OUT2 stays on: DTR and RTS drop and the modem hangs up.
        port_out(static_cast<uint16_t>(serial_port.base + UART_MCR), MCR_OUT2);
        return;
    case 'p':
        if (std::strncmp(word + 1, "ort", 3) == 0) {
            const char* port_text = take_argument();
            if (open_port_text(port_text) != PORT_OK) fatal_error(ERROR_BAD_PORT);
            ignore_carrier = 0;
        } else {
            set_parameter(word + 1);
        }
        return;
    case 'r':
        if (word[1] == 'e') {
            restricted_mode = 1;
            return;
        }
        if (word[1] == '\0' || std::strchr("bcoxz", word[1]) == nullptr)
            fatal_error(ERROR_BAD_COMMAND);
        receive_word(word);
    case 's':
        ensure_port();
        if (word[1] == 'p') {
            int32_t speed = word_number(take_argument());
            if (speed == 0 || set_speed(speed) != PORT_OK) fatal_error(ERROR_BAD_SPEED);
            link_speed = serial_port.speed;
            return;
        }
        if (word[1] == '\0' || std::strchr("bxz", word[1]) == nullptr)
            fatal_error(ERROR_BAD_COMMAND);
        send_word(word);
    case 't':
        ensure_port();
        show_start_status();
        take_option_words(&words_left, &next_word);
        run_talk_mode();
        return;
    case 'z': use_zmodem = ZMODEM_ON; return;
    default: fatal_error(ERROR_BAD_COMMAND);
    }
}

} // namespace

void command_line_reset() {
    words_left = 0;
    next_word = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Usage

namespace {

// Typed one character at a time through direct console output; the BEL marks the pause.
const char usage_text[] =
    "\r\n\nUsage:\r\n\n"
    "wuf [CON] [port 1..18] [speed N] [D] [d] [handshake arg] command\r\n"
    " CON          use CON: for messages\r\n"
    " port         JEXPORT (COM1) and current speed are default\r\n"
    " D            Drop DTR if carrier is lost\r\n"
    " d            disable carrier dropout detection\r\n"
    " handshake arg Flow Control Selection\r\n"
    " pxN          (set parameter x to N)\r\n"
    " z pxN        (set ZMODEM parameter x to N)\r\n"
    " sz/sb/sx     Send file(s)\r\n"
    " rz/rb/rx     Receive file(s)\r\n"
    " t            Talk, auto ZMODEM download (F1 exits, F3 starts YMODEM download)\r\n"
    "\a"
    "EXAMPLES:\r\n"
    "wuf port 2 rz -m       (ZMODEM receive on COM2 with Hyperlane encoding)\r\n"
    "wuf sz -w *.zip        (ZMODEM send with a 4096 byte window)\r\n"
    "wuf sz -r giant.arc   (ZMODEM crash recovery: resume interrupted transfer)\r\n"
    "wuf sz -rr broke.arc  (ZMODEM crash recovery with file compare)\r\n"
    "wuf rb -y             (YMODEM receive, erase old file if any)\r\n"
    "wuf handshake slow rb -g  (YMODEM-g receive with slow handshake)\r\n"
    "\r\n"
    "On Linux, WUFCOM1..WUFCOM4 say what COM1..COM4 are (default /dev/ttyS0..3):\r\n"
    "  a device          WUFCOM1=/dev/ttyUSB0 wuf 1 sz file\r\n"
    "  stdio             the line is wuf's own stdin/stdout (a BBS door, socat)\r\n"
    "  tcp:HOST:PORT     WUFCOM1=tcp:localhost:2323 wuf 1 rz  (also telnet:HOST:PORT)\r\n";

// After the usage text: which port a command without a port word opens, as this copy of the
// program and this environment decide it, since the COM1 of the usage line is only the last
// resort behind the port patched into the program.
void print_default_port_lines(void (*put)(uint8_t)) {
    char text[160];
    const char* jexport = dos_getenv("JEXPORT");
    char patched[sizeof custom_block.default_port + 1];
    std::memcpy(patched, custom_block.default_port, sizeof custom_block.default_port);
    patched[sizeof patched - 1] = '\0';
    if (jexport != nullptr && jexport[0] != '\0')
        snprintf(text, sizeof text, "Without a port word: JEXPORT, now \"%.20s\".\r\n", jexport);
    else if (patched[0] != '\0')
        snprintf(text, sizeof text,
                 "Without a port word: JEXPORT, else wufset's port (here \"%s\"), else COM1.\r\n",
                 patched);
    else
        snprintf(text, sizeof text, "Without a port word: JEXPORT, else COM1.\r\n");
    for (const char* p = text; *p != '\0'; p++)
        put(static_cast<uint8_t>(*p));
    for (const char* p = "wuf --help, wuf --version; the manual: man wuf\r\n"; *p != '\0'; p++)
        put(static_cast<uint8_t>(*p));
}

// --help goes to standard output as lines of a Unix tool, so it can be piped or saved.
void put_standard_output(uint8_t ch) {
    if (ch == '\r' || ch == '\a') return;
    char byte = static_cast<char>(ch);
    std_write(&byte, 1);
}

// The page break of the usage text: only someone at a keyboard needs one.
void usage_pause(bool always) {
    if (!always && !keyboard_present()) return;
    for (const char* q = "Type space to continue"; *q != '\0'; q++)
        console_putc(static_cast<uint8_t>(*q));
    con_flush();
    key_read();
    console_putc('\r');
    console_putc('\n');
}

void type_usage(void (*put)(uint8_t), bool always_pause) {
    for (const char* p = usage_text; *p != '\0'; p++) {
        if (*p == '\a') {
            put('\a');
            if (put == put_standard_output) std_flush();
            usage_pause(always_pause);
            continue;
        }
        put(static_cast<uint8_t>(*p));
    }
    print_default_port_lines(put);
}

void put_console(uint8_t ch) {
    console_putc(ch);
}

[[noreturn]] void show_help() {
    sign_on();
    type_usage(put_standard_output, false);
    frame_exit(0);
}

[[noreturn]] void show_version() {
    std_printf("wuf %s (08-07-91)\n", WUF_VERSION);
    frame_exit(0);
}

// Words of the Unix tool, looked at before any word runs: --help and -h, --version.  Any other
// word that starts with two dashes would otherwise be read as option letters (--quiet as
// q, u, i, e, t: send, delete the source, then talk), so it is refused.
void take_help_words(int count, char** words) {
    for (int i = 0; i < count; i++) {
        if (std::strcmp(words[i], "--help") == 0 || std::strcmp(words[i], "-h") == 0) show_help();
        if (std::strcmp(words[i], "--version") == 0) show_version();
    }
}

void refuse_long_options(int count, char** words) {
    for (int i = 0; i < count; i++) {
        if (std::strncmp(words[i], "--", 2) == 0) {
            current_word = words[i];
            fatal_error(ERROR_BAD_OPTION, '-');
        }
    }
}

} // namespace

[[noreturn]] void show_usage() {
    type_usage(put_console, true);
    frame_exit(255);
}

// ---------------------------------------------------------------------------------------------
// Option letters

void parse_options(const char* text) {
    if (text == nullptr) return;
    const char* p = text;
    while (*p != '\0') {
        char letter = *p++;
        int16_t number;
        switch (letter) {
        case ' ':
        case '-':
        case '7': break;
        case '+': file_management = 3; break;
        case '8':
            // -8g is 8-bit talk; any other character after the 8 is swallowed with it.
            if (*p == '\0') return;
            if (*p == 'g') {
                talk_char_mask = 255;
                talk_8bit = 1;
            }
            p++;
            break;
        case 'E': escape_8bit = 1; break;
        case 'F': slow_send = 1; break;
        case 'I': ymodem_file_type = 3; break;
        case 'M': no_hyperlane = 1; break;
        case 'N': file_management = 1; break;
        case 'P': request_packed = 1; break;
        case 'Q':
            mark_escape_set(p);
            apply_escape_set(escape_set);
            return;
        case 'T': talk_exit_after_download = 1; break;
        case 'W':
            rx_window = read_digits(&p, &number) ? static_cast<int16_t>(256 + number / 256) : 272;
            break;
        case 'Y':
            skip_if_absent = 1;
            file_management = 4;
            break;
        case 'Z': transport_option = 3; break;
        case 'a':
            conversion_option = 2;
            ascii_mode = 1;
            break;
        case 'b': conversion_option = 1; break;
        case 'c': use_crc16 = 1; break;
        case 'e': escape_controls = 1; break;
        case 'f': path_levels++; break;
        case 'g':
            streaming_mode = STREAM_YMODEM_G;
            use_crc16 = 1;
            break;
        case 'i': ymodem_file_type = 2; break;
        case 'k': block_length = 1024; break;
        case 'm': request_hyperlane = 1; break;
        case 'n': file_management = 5; break;
        case 'o': streaming_mode = STREAM_SURGE; break;
        case 'p': file_management = 7; break;
        case 'q': quick_list = 1; break;
        case 'r':
            if (conversion_option == 3)
                file_management = static_cast<int16_t>((file_management & 31) | 2);
            conversion_option = 3;
            break;
        case 's': forgive_errors++; break;
        case 't': talk_after = 1; break;
        case 'u': delete_after_send = 1; break;
        case 'w': tx_window = read_digits(&p, &number) ? number : 4096; break;
        case 'y': file_management = 4; break;
        case 'z':
            if (!read_digits(&p, &number)) fatal_error(ERROR_BAD_ARGUMENT);
            zone_minutes = number;
            break;
        default: fatal_error(ERROR_BAD_OPTION, static_cast<unsigned char>(letter));
        }
    }
}

void take_option_words(int* count, char*** words) {
    while (*count > 0 && (**words)[0] == '-') {
        char* word = **words;
        (*count)--;
        (*words)++;
        parse_options(word);
    }
}

// ---------------------------------------------------------------------------------------------
// Entry

[[noreturn]] void wuf_entry(int count, char** words) {
    choose_screen_lines();
    con_clear();

    // The copy shown in the start status; bounded, since a host command line is not.
    command_line_copy[0] = '\0';
    size_t used = 0;
    for (int i = 1; i < count; i++) {
        for (const char* p = words[i]; *p != '\0' && used < sizeof command_line_copy - 2; p++)
            command_line_copy[used++] = *p;
        if (used < sizeof command_line_copy - 1) command_line_copy[used++] = ' ';
        command_line_copy[used] = '\0';
    }

    TRACE(TRACE_FRAME, "run start words %s", command_line_copy);
    words_left = count > 0 ? count - 1 : 0;
    next_word = words + (count > 0 ? 1 : 0);
    if (words_left > 0 && std::strcmp(next_word[0], "CON") == 0) {
        words_left--;
        next_word++;
        std_reopen_console();
    }

    take_help_words(words_left, next_word);
    sign_on();
    if (words_left == 0) show_usage();

    fatal_error_hook = end_run_after_error;
    refuse_long_options(words_left, next_word);
    install_break_handlers();
    read_settings();
    talk_char_mask = 127;
    block_length = 128;

    while (words_left > 0) {
        zone_minutes = param_z;
        expected_length = 2000000000;
        current_word = *next_word++;
        words_left--;
        dispatch_word(current_word);
    }
    finish_words();
}
