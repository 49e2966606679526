// clock.cpp - the DOS time of day and date, from the host's local clock or from a virtual clock
// that moves only when the program yields, and the yield hook tests use to play the far end.
#include "platform/platform_internal.h"
#include "platform/uart.h"

#include <ctime>

struct ClockState {
    bool virtual_on = false;
    int64_t virtual_hundredths = 0; // since the Unix epoch
    YieldHook hook = nullptr;
    void* hook_context = nullptr;
};

static ClockState clock_state;

void clock_reset() {
    clock_state = ClockState();
}

bool clock_is_virtual() {
    return clock_state.virtual_on;
}

void clock_virtual_tick() {
    clock_state.virtual_hundredths += 1;
}

void clock_call_yield_hook() {
    if (clock_state.hook) clock_state.hook(clock_state.hook_context);
}

void dos_read_clock(DosClock* out) {
    deliver_interrupts();
    time_t seconds;
    int hundredths;
    if (clock_state.virtual_on) {
        seconds = time_t(clock_state.virtual_hundredths / 100);
        hundredths = int(clock_state.virtual_hundredths % 100);
    } else {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        seconds = now.tv_sec;
        hundredths = int(now.tv_nsec / 10000000);
    }
    struct tm local;
    localtime_r(&seconds, &local);
    out->hour = uint8_t(local.tm_hour);
    out->minute = uint8_t(local.tm_min);
    out->second = uint8_t(local.tm_sec > 59 ? 59 : local.tm_sec); // DOS knows no leap second
    out->hundredths = uint8_t(hundredths);
    out->day = uint8_t(local.tm_mday);
    out->month = uint8_t(local.tm_mon + 1);
    out->year = uint16_t(local.tm_year + 1900);
    out->weekday = uint8_t(local.tm_wday);
}

void platform_use_virtual_clock(uint16_t year, uint8_t month, uint8_t day, uint8_t hour,
                                uint8_t minute, uint8_t second) {
    struct tm local = {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    clock_state.virtual_on = true;
    clock_state.virtual_hundredths = int64_t(mktime(&local)) * 100;
}

void platform_advance_clock(uint32_t hundredths) {
    clock_state.virtual_hundredths += hundredths;
}

void platform_set_yield_hook(YieldHook hook, void* context) {
    clock_state.hook = hook;
    clock_state.hook_context = context;
}
