// receive_data in one encoding (FUZZ_ENCODING, 0..5) against any bytes from the far end.  The
// first byte of an input chooses the state (the FUZZ_ bits of fuzz_line.h; bits 3-4 the limit:
// 1024, 32 or 8192; bit 5 disk_pause negative, so RTS is held while the check is formed); the
// rest is the line.  Beyond a crash, a run fails when a byte is stored past the limit, rx_count
// exceeds it or survives a failure, or the result is outside the documented set.
#include <cstdint>
#include <cstring>

#include "fuzz_line.h"

#include "core/core.h"
#include "serial/serial.h"
#include "zmodem/zmodem.h"

#ifndef FUZZ_ENCODING
#error "FUZZ_ENCODING names the encoding under test"
#endif

namespace {

constexpr size_t GUARD = 256;
constexpr uint8_t GUARD_BYTE = 0xA5;
constexpr uint8_t RTS_HELD = 0x20;

uint16_t limit_of(uint8_t mode) {
    switch ((mode >> 3) & 3) {
    case 1: return ATTENTION_MAX;
    case 2: return SUBPACKET_RECEIVE_MAX;
    default: return SUBPACKET_SEND_MAX;
    }
}

bool documented(int16_t r) {
    if (r >= int16_t{FRAME_END} + ZCRCE && r <= int16_t{FRAME_END} + ZCRCW) return true;
    return r == ZCAN || r == ZERROR || r == TIMEOUT || r == RCDO;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t mode = data[0];
    fuzz_line_start(data + 1, size - 1, mode & FUZZ_HANG_UP);
    escape_all = (mode & FUZZ_ESCAPE_ALL) != 0;
    rx_timeout = fuzz_rx_timeout(mode);
    if (mode & RTS_HELD) disk_pause = -1;
    received_encoding = FUZZ_ENCODING;
    uint16_t max = limit_of(mode);

    // The whole transfer buffer and a guard after it: every byte from max on must stay as set.
    static uint8_t area[SUBPACKET_RECEIVE_MAX + GUARD];
    memset(area, GUARD_BYTE, sizeof area);
    rx_count = 0xBEEF;
    int16_t r = receive_data(area, max);

    bool untouched = true;
    for (size_t i = max; i < sizeof area; ++i)
        untouched = untouched && area[i] == GUARD_BYTE;
    fuzz_require(untouched, "receive_data stores no byte past max");
    fuzz_require(rx_count <= max, "rx_count <= max");
    fuzz_require(documented(r), "receive_data's result is a frame end or a failure");
    if (r < int16_t{FRAME_END}) fuzz_require(rx_count == 0, "rx_count is 0 after a failure");
    fuzz_require(fuzz_line_ended_promptly(rx_timeout), "a quiet line ends the subpacket at once");
    fuzz_line_stop();
    return 0;
}
