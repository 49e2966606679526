// settings.cpp - settings from the environment and the CustomBlock, the default port and the
// start status lines.
#include "frame/frame.h"
#include "frame/frame_internal.h"

#include "display/display.h"
#include "platform/platform.h"
#include "serial/serial.h"

#include <cstdio>
#include <cstring>

bool start_status_shown;

namespace {

// Copies of the CustomBlock texts: a patched block need not carry a NUL inside its field.
char custom_port_text[sizeof CustomBlock::default_port + 1];
char custom_directory_text[sizeof CustomBlock::download_directory + 1];

void copy_field(char* out, const char* field, size_t size) {
    std::memcpy(out, field, size);
    out[size] = '\0';
}

// Present and not empty.
const char* environment_text(const char* name) {
    const char* value = dos_getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// A decimal number as the C library's %d/%ld read it: blanks, a sign, digits; 0 when there are
// none.  Values beyond 32 bits stop at the largest magnitude instead of wrapping into a limit of
// the opposite sense.
int32_t scan_decimal(const char* text) {
    while (*text == ' ' || *text == '\t')
        text++;
    bool negative = false;
    if (*text == '-' || *text == '+') negative = *text++ == '-';
    int64_t value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10 + (*text++ - '0');
        if (value > INT32_MAX) return negative ? INT32_MIN : INT32_MAX;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

struct MachinePreset {
    uint8_t type;
    int16_t poll_base;
};

const MachinePreset machine_presets[] = {
    {0x00, 4000}, {0x35, 4000},  {0xFA, 4000}, {0x2D, 2000}, {0x30, 2000},
    {0x54, 2000}, {0x9A, 2000},  {0xF9, 2000}, {0xFB, 2000}, {0xFE, 2000},
    {0xFF, 2000}, {0xF8, 12000}, {0xFC, 6000}, {0xFD, 1500},
};

} // namespace

void settings_reset() {
    start_status_shown = false;
    custom_port_text[0] = '\0';
    custom_directory_text[0] = '\0';
}

void choose_screen_lines() {
    int n = 0;
    if (const char* lines = dos_getenv("WUFWINDOW")) {
        // WUFWINDOW may leave room for a BBS status line below.
        for (const char* p = lines; *p >= '0' && *p <= '9' && n < 1000; p++)
            n = n * 10 + (*p - '0');
    } else {
        // An 80x24 terminal would scroll the top of a 25-row screen away: take its own size.
        n = con_fit_terminal();
    }
    if (n >= 21 && n <= 24) {
        screen_lines = static_cast<int16_t>(n);
        con_window(1, 1, 80, n);
    }
}

void read_settings() {
    read_clock(&start_time);
    start_seconds = reading_seconds(&start_time);
    disk_pause = 1;

    bool known = false;
    for (const MachinePreset& preset : machine_presets) {
        if (preset.type == machine_type) {
            quick_poll_base = preset.poll_base;
            known = true;
        }
    }
    if (!known) {
        std_printf("Unknown machine type %x, ", machine_type);
        std_printf("'a' parameter preset to 6000\n");
        quick_poll_base = 6000;
    }
    if (machine_type == 0xFD) disk_pause = 0;

    std::strcpy(handshake_word, "Off");
    if (const char* value = environment_text("JEXLOG")) log_path = value;
    if (const char* value = environment_text("ZONE"))
        param_z = static_cast<int16_t>(scan_decimal(value));
    if (const char* value = environment_text("MAXBYTES")) byte_limit = scan_decimal(value);

    // DIRRX wins even when it is empty: that is how a user asks for the current directory
    // against a directory patched into the program.
    copy_field(custom_directory_text, custom_block.download_directory,
               sizeof custom_block.download_directory);
    download_dir = "";
    if (const char* value = dos_getenv("DIRRX"))
        download_dir = value;
    else if (custom_directory_text[0] != '\0')
        download_dir = custom_directory_text;
}

void ensure_port() {
    if (serial_port.base != 0) return;
    PortResult result = PORT_REFUSED;
    copy_field(custom_port_text, custom_block.default_port, sizeof custom_block.default_port);
    if (const char* value = environment_text("JEXPORT"))
        result = open_port_text(value);
    else if (custom_port_text[0] != '\0')
        result = open_port_text(custom_port_text);
    if (result != PORT_OK || serial_port.base == 0) open_port(1);
}

void show_start_status() {
    if (start_status_shown) return;
    start_status_shown = true;
    std_printf("COM%d %ld bps  Carrier Detect %s  Handshake %s\n", port_number,
               static_cast<long>(serial_port.speed), ignore_carrier ? "DISABLED" : "enabled",
               handshake_word);
    if (const char* options = environment_text("JEXOPT")) {
        std_printf("JEXOPT = '%s' ", options);
        parse_options(options);
    }
    std_printf("Command line = '%s'\n", command_line_copy);
}

void fill_status_lines() {
    TransferStatus& ts = transfer_status;
    ts.port_speed = serial_port.speed;
    ts.link_speed = link_speed;
    snprintf(ts.status_lines[0], sizeof ts.status_lines[0], "COM%d %ld   C/D %s   Handshake %s",
             port_number, static_cast<long>(serial_port.speed),
             ignore_carrier ? "DISABLED" : "ENABLED", handshake_word);
    char* line = ts.status_lines[1];
    size_t size = sizeof ts.status_lines[1];
    int used;
    if (std::strlen(command_line_copy) < 48)
        used = snprintf(line, size, "Command line = '%s'", command_line_copy);
    else
        used = snprintf(line, size, "%s", command_line_copy);
    if (const char* options = environment_text("JEXOPT");
        options != nullptr && used >= 0 && static_cast<size_t>(used) < size)
        snprintf(line + used, size - used, "  JEXOPT '%s' ", options);
}
