// support.cpp - keyboard, break handlers, clock and waits, disk services, console output and the
// line purge.
#include "frame/frame.h"
#include "frame/frame_internal.h"

#include "display/display.h"
#include "platform/platform.h"
#include "serial/serial.h"

#include <climits>

namespace {

enum : uint8_t {
    VECTOR_CTRL_BREAK = 0x1B,
    VECTOR_CTRL_C = 0x23,
    CAN = 24,
};

InterruptHandler saved_ctrl_break;
InterruptHandler saved_ctrl_c;
bool break_handlers_installed;

int key_code(uint16_t bios_key) {
    uint8_t ch = static_cast<uint8_t>(bios_key & 0xFF);
    return ch != 0 ? ch : 256 + (bios_key >> 8);
}

} // namespace

void support_reset() {
    saved_ctrl_break = nullptr;
    saved_ctrl_c = nullptr;
    break_handlers_installed = false;
}

// ---------------------------------------------------------------------------------------------
// Keyboard

int key_read() {
    return key_code(bios_key_read());
}

int key_poll() {
    uint16_t key;
    if (!bios_key_peek(&key)) return 0;
    // An extended key has character code 0; 256 + scan keeps it apart from "nothing waiting".
    return key_code(key);
}

void key_drain() {
    while (key_poll() != 0)
        key_read();
}

// ---------------------------------------------------------------------------------------------
// Break handlers

void break_handler() {
    abort_flag = 128;
    serial_port.tx_hold = 0;
}

void install_break_handlers() {
    if (!break_handlers_installed) {
        saved_ctrl_break = get_vector(VECTOR_CTRL_BREAK);
        saved_ctrl_c = get_vector(VECTOR_CTRL_C);
        break_handlers_installed = true;
    }
    set_vector(VECTOR_CTRL_BREAK, break_handler);
    set_vector(VECTOR_CTRL_C, break_handler);
    desqview_present = multitasker_present() ? 1 : 0;
    machine_type = bios_model_byte();
}

void restore_break_handlers() {
    if (!break_handlers_installed) return;
    set_vector(VECTOR_CTRL_BREAK, saved_ctrl_break);
    set_vector(VECTOR_CTRL_C, saved_ctrl_c);
    break_handlers_installed = false;
}

// ---------------------------------------------------------------------------------------------
// Disk services

int32_t disk_free_bytes() {
    uint16_t sectors_per_cluster, bytes_per_sector, free_clusters;
    dos_disk_free(&sectors_per_cluster, &bytes_per_sector, &free_clusters);
    uint16_t cluster_bytes = static_cast<uint16_t>(sectors_per_cluster * bytes_per_sector);
    uint32_t free_bytes = static_cast<uint32_t>(cluster_bytes) * free_clusters;
    // Above 2 GiB the signed result would read as negative, i.e. as a full disk: report the
    // largest value instead.
    return free_bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(free_bytes);
}

int set_file_time(const char* path, uint16_t date, uint16_t time) {
    return dos_set_file_time(path, date, time);
}

// ---------------------------------------------------------------------------------------------
// Clock

void read_clock(ClockReading* reading) {
    DosClock now;
    dos_read_clock(&now);
    reading->hour = now.hour;
    reading->minute = now.minute;
    reading->second = now.second;
    reading->hundredths = now.hundredths;
    reading->day = now.day;
    reading->month = now.month;
    reading->year = static_cast<int16_t>(now.year - 1900);
    reading->weekday = now.weekday;
}

int32_t reading_seconds(const ClockReading* r) {
    if (r->day == 0 && r->month == 0 && r->year == 0) return 1;
    // Day count since year 0 with the calendar's leap years between 1901 and 2099, made relative
    // to 1 January 1970.  Unsigned arithmetic wraps where the 32-bit original would.
    int32_t y = r->year + 1900;
    int32_t m = r->month;
    int32_t days = 365 * y + r->day + 31 * (m - 1) - 1;
    if (m < 3)
        days += (y - 1) / 4;
    else
        days = days - (4 * m + 23) / 10 + y / 4;
    days -= 719542;
    uint32_t seconds =
        static_cast<uint32_t>(days) * 86400u + r->hour * 3600u + r->minute * 60u + r->second;
    return static_cast<int32_t>(seconds);
}

int32_t clock_seconds() {
    ClockReading now;
    read_clock(&now);
    return reading_seconds(&now);
}

int32_t elapsed_hundredths() {
    ClockReading now;
    read_clock(&now);
    uint32_t since =
        static_cast<uint32_t>(reading_seconds(&now)) - static_cast<uint32_t>(start_seconds);
    return static_cast<int32_t>(since * 100u + now.hundredths);
}

int16_t seconds_since_start() {
    ClockReading now;
    read_clock(&now);
    int32_t hours = (now.hour - start_time.hour + 24) % 24;
    int32_t seconds =
        (hours * 60 + now.minute - start_time.minute) * 60 + now.second - start_time.second;
    return static_cast<int16_t>(static_cast<uint16_t>(seconds));
}

namespace {

// Waits are counted in 32 bits: a 16-bit count of tenths or seconds, read as unsigned, never
// wraps into a short or negative wait.
void wait_hundredths(int32_t hundredths) {
    int32_t deadline = elapsed_hundredths() + hundredths;
    for (;;) {
        if (key_poll() != 0) return;
        int32_t now = elapsed_hundredths();
        if (now >= deadline) return;
        yield_time_slice_for(static_cast<uint32_t>(deadline - now));
    }
}

} // namespace

void wait_tenths(int16_t tenths) {
    wait_hundredths(static_cast<int32_t>(static_cast<uint16_t>(tenths)) * 10);
}

void wait_seconds(int16_t seconds) {
    wait_hundredths(static_cast<int32_t>(static_cast<uint16_t>(seconds)) * 100);
}

// ---------------------------------------------------------------------------------------------
// Line purge

int32_t line_hundredths(int32_t characters) {
    int32_t bps = serial_port.speed;
    if (link_speed > 0 && (bps <= 0 || link_speed < bps)) bps = link_speed;
    if (bps < 300) bps = 300;
    return static_cast<int32_t>((int64_t{characters} * 1000 + bps - 1) / bps);
}

int purge_input(int16_t tenths) {
    constexpr int PURGE_READS = 1099;
    uint8_t remembered = abort_flag;
    abort_flag = 0;
    if (tenths > 0) {
        transfer_status.wait_mark = WAIT_REMOTE;
        show_status(4);
    } else {
        tenths = static_cast<int16_t>(-tenths);
    }
    // A peer that babbles a byte now and then, closer together than the quiet time, would
    // otherwise hold the purge for 1099 of its gaps.
    const int32_t deadline =
        elapsed_hundredths() + int32_t{tenths} * 10 + line_hundredths(2 * PURGE_READS);
    int result = TIMEOUT;
    for (int i = 0; i < PURGE_READS; i++) {
        if (i > 0 && elapsed_hundredths() > deadline) break;
        result = read_byte_timed(tenths);
        if (result == TIMEOUT || result == RCDO) break;
        if (result == CAN) {
            result = read_byte_timed(10);
            if (result == CAN) {
                remembered = CAN;
                break;
            }
        }
    }
    abort_flag |= remembered;
    serial_port.line_errors = 0;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Console

void console_putc(uint8_t ch) {
    dos_direct_console_out(ch);
}

void show_char_visible(uint8_t ch) {
    if (ch & 0x80) {
        console_putc('~');
        ch &= 0x7F;
    }
    if (ch == 126 || ch == 127) {
        console_putc('^');
        console_putc(static_cast<uint8_t>(ch - 64));
    } else if (ch < 32) {
        console_putc('^');
        console_putc(static_cast<uint8_t>(ch + 64));
    } else {
        console_putc(ch);
    }
}
