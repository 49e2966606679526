// TEMPORARY: stand-ins for the machine and console parts of the platform and for the display,
// which have not landed on main yet.  Delete each group as soon as the real one links.
#include "display/display.h"
#include "platform/platform.h"

#include "files_test_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

// --- display (pending) ------------------------------------------------------------------------
TransferStatus transfer_status;
int16_t screen_lines = 25;
uint8_t status_screen_up;
int status_shows;
void show_status(int) {
    status_shows++;
}
static std::string format_text(const char* format, va_list args) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, format, args);
    return buf;
}
void show_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    captured_message = format_text(format, args);
    va_end(args);
}
void show_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    captured_error = format_text(format, args);
    va_end(args);
}
void show_detail(const char*, ...) {}
void clear_message_line() {}

// --- machine part (pending) -------------------------------------------------------------------
static DosClock stub_clock = {12, 0, 0, 0, 1, 6, 2026, 1};
void dos_read_clock(DosClock* out) {
    *out = stub_clock;
}
void platform_use_virtual_clock(uint16_t year, uint8_t month, uint8_t day, uint8_t hour,
                                uint8_t minute, uint8_t second) {
    stub_clock = {hour, minute, second, 0, day, month, year, 1};
}
void platform_advance_clock(uint32_t hundredths) {
    uint32_t total = stub_clock.hundredths + hundredths;
    stub_clock.hundredths = total % 100;
    uint32_t seconds = stub_clock.second + total / 100;
    stub_clock.second = seconds % 60;
    uint32_t minutes = stub_clock.minute + seconds / 60;
    stub_clock.minute = minutes % 60;
    stub_clock.hour = (stub_clock.hour + minutes / 60) % 24;
}
void yield_time_slice() {
    platform_advance_clock(1);
}
bool multitasker_present() {
    return true;
}
uint8_t bios_model_byte() {
    return 0xFC;
}
uint8_t port_in(uint16_t) {
    return 0xFF;
}
void port_out(uint16_t, uint8_t) {}
static InterruptHandler vectors[256];
void set_vector(uint8_t v, InterruptHandler h) {
    vectors[v] = h;
}
InterruptHandler get_vector(uint8_t v) {
    return vectors[v];
}
static bool flag = true;
void interrupts_off() {
    flag = false;
}
void interrupts_on() {
    flag = true;
}
bool interrupts_enabled() {
    return flag;
}
[[noreturn]] void platform_exit(int code) {
    std::fflush(stdout);
    _exit(code & 255);
}

// --- console part (pending) -------------------------------------------------------------------
bool bios_key_peek(uint16_t*) {
    return false;
}
uint16_t bios_key_read() {
    return 0x1C0D;
}
void con_clear() {}
void con_flush() {}
void con_goto(int, int) {}
void con_printf(const char*, ...) {}
void con_puts(const char*) {}
void con_window(int, int, int, int) {}
void dos_direct_console_out(uint8_t) {}
void std_vprintf(const char* format, va_list args) {
    std::vprintf(format, args);
}
void std_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}
void std_reopen_console() {}
void std_flush() {
    std::fflush(stdout);
}
