// host_speed.cpp - a terminal's speed in bits per second, any speed the device can do.
//
// The arbitrary-speed interface (termios2, BOTHER) and the C library's termios cannot share a
// translation unit: their headers define the same names differently.  This file speaks only the
// kernel's interface; lines.cpp hands it the framing bits as plain numbers.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cstdint>

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace {

struct NamedSpeed {
    uint32_t bps;
    unsigned constant;
};

constexpr NamedSpeed named_speeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// What a UART tolerates between the two ends of a line: about 2% of a bit per bit.
bool close_enough(uint32_t got, uint32_t wanted) {
    uint32_t difference = got > wanted ? got - wanted : wanted - got;
    return uint64_t(difference) * 50 <= wanted;
}

} // namespace

uint32_t host_terminal_speed(int fd) {
    struct termios2 tio;
    if (ioctl(fd, TCGETS2, &tio) != 0) return 0;
    return tio.c_ospeed;
}

bool host_terminal_set(int fd, uint32_t bps, uint32_t set_bits, uint32_t clear_bits) {
    struct termios2 old;
    if (ioctl(fd, TCGETS2, &old) != 0) return false;
    struct termios2 tio = old;
    tio.c_cflag &= ~(clear_bits | CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= set_bits;
    // A speed with a name of its own goes by the name, so that a driver or a program that knows
    // only the names sees it; any other by number.
    unsigned constant = BOTHER;
    for (const NamedSpeed& named : named_speeds)
        if (named.bps == bps) constant = named.constant;
    tio.c_cflag |= constant;
    tio.c_ispeed = tio.c_ospeed = bps;
    if (ioctl(fd, TCSETS2, &tio) != 0) return false;
    // A driver that cannot make the speed takes the nearest it can and says so here.
    struct termios2 now;
    if (ioctl(fd, TCGETS2, &now) == 0 && close_enough(now.c_ospeed, bps)) return true;
    ioctl(fd, TCSETS2, &old);
    return false;
}
