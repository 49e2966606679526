// clock.cpp - keyboard reads, disk services, the clock and the waits, direct console output.
#include "core/core.h"

#include "platform/platform.h"

#include <climits>

namespace {

int key_code(uint16_t bios_key) {
    uint8_t ch = static_cast<uint8_t>(bios_key & 0xFF);
    return ch != 0 ? ch : 256 + (bios_key >> 8);
}

} // namespace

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
