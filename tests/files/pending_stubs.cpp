// TEMPORARY: stand-ins for the machine part of the platform, which has not landed on main yet.
// Delete this file as soon as the real one links.
#include "platform/platform_internal.h"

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
