// clock.cpp - the DOS time of day and date, from the host's local clock or from a virtual clock
// that moves only when the program yields, and the yield hook tests use to play the far end.
//
// On the PC the time of day comes from the BIOS tick count: 1,573,040 ticks a day (about 18.2 a
// second), converted to hours, minutes, seconds and hundredths.  The real clock here is read the
// same way, so the hundredths move in steps of about 5.5 and a program sees the time change only
// 18.2 times a second.  That is what lets an idle program sleep: between two ticks nothing it
// can see of the time changes, so a wait without a deadline of its own needs to wake only at the
// next tick (clock_wake_after_ns).  The virtual clock keeps single hundredths: tests set and
// advance it by the hundredth.
#include "platform/platform_internal.h"
#include "platform/uart.h"

#include <ctime>

namespace {

constexpr int64_t TICKS_PER_DAY = 1573040; // where the BIOS count rolls over at midnight
constexpr int64_t US_PER_DAY = int64_t(86400) * 1000000;
constexpr int64_t US_PER_HUNDREDTH = 10000;

struct ClockState {
    bool virtual_on = false;
    int64_t virtual_hundredths = 0; // since the Unix epoch
    YieldHook hook = nullptr;
    void* hook_context = nullptr;
    // The local date and time of the last second converted: the clock is read far more often
    // than the second changes.
    time_t cached_second = -1;
    struct tm cached_local = {};
};

ClockState clock_state;

const struct tm& local_time(time_t seconds) {
    if (seconds != clock_state.cached_second) {
        localtime_r(&seconds, &clock_state.cached_local);
        clock_state.cached_second = seconds;
    }
    return clock_state.cached_local;
}

// The host's local time now: its second (for the date) and the microseconds since midnight.
void local_now(time_t* second, int64_t* us_of_day) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const struct tm& local = local_time(now.tv_sec);
    int64_t s = (int64_t(local.tm_hour) * 60 + local.tm_min) * 60 + local.tm_sec;
    if (local.tm_sec > 59) s -= local.tm_sec - 59; // DOS knows no leap second
    *second = now.tv_sec;
    *us_of_day = s * 1000000 + now.tv_nsec / 1000;
}

} // namespace

int64_t clock_tick_start_us(int64_t tick) {
    // The first whole microsecond at which the count reaches tick; the day then has exactly
    // TICKS_PER_DAY ticks, so the formula also holds past midnight.
    return (tick * US_PER_DAY + TICKS_PER_DAY - 1) / TICKS_PER_DAY;
}

int64_t clock_tick_at_us(int64_t us_of_day) {
    return us_of_day * TICKS_PER_DAY / US_PER_DAY;
}

int64_t clock_shown_us(int64_t us_of_day) {
    return clock_tick_start_us(clock_tick_at_us(us_of_day));
}

int64_t clock_wake_delay_us(int64_t us_of_day, uint32_t hundredths) {
    if (hundredths == 0) hundredths = 1;
    // The clock shows the start of the current tick, cut to hundredths; it shows at least
    // `target` once a tick starts at or after target's first microsecond.
    int64_t shown = clock_shown_us(us_of_day) / US_PER_HUNDREDTH;
    int64_t target_us = (shown + hundredths) * US_PER_HUNDREDTH;
    int64_t tick = clock_tick_at_us(target_us);
    if (clock_tick_start_us(tick) < target_us) tick++;
    return clock_tick_start_us(tick) - us_of_day;
}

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

int64_t clock_wake_after_ns(uint32_t hundredths) {
    time_t second;
    int64_t us_of_day;
    local_now(&second, &us_of_day);
    // A little late rather than early: a wake-up a microsecond before the tick would find the
    // time unchanged and sleep once more.
    return (clock_wake_delay_us(us_of_day, hundredths) + 20) * 1000;
}

void dos_read_clock(DosClock* out) {
    deliver_interrupts();
    if (clock_state.virtual_on) {
        time_t seconds = time_t(clock_state.virtual_hundredths / 100);
        struct tm local;
        localtime_r(&seconds, &local); // not cached: a test may change TZ at any second
        out->hour = uint8_t(local.tm_hour);
        out->minute = uint8_t(local.tm_min);
        out->second = uint8_t(local.tm_sec > 59 ? 59 : local.tm_sec);
        out->hundredths = uint8_t(clock_state.virtual_hundredths % 100);
        out->day = uint8_t(local.tm_mday);
        out->month = uint8_t(local.tm_mon + 1);
        out->year = uint16_t(local.tm_year + 1900);
        out->weekday = uint8_t(local.tm_wday);
        return;
    }
    time_t second;
    int64_t us_of_day;
    local_now(&second, &us_of_day);
    // The start of the current tick, which may lie in an earlier second but never before this
    // day's midnight: the date is today's.
    int64_t shown = clock_shown_us(us_of_day) / US_PER_HUNDREDTH;
    const struct tm& local = local_time(second);
    out->hour = uint8_t(shown / 360000);
    out->minute = uint8_t(shown / 6000 % 60);
    out->second = uint8_t(shown / 100 % 60);
    out->hundredths = uint8_t(shown % 100);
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
