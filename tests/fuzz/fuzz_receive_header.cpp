// receive_header against any bytes from the far end.  The first byte of an input chooses the
// receiver's state (the FUZZ_ bits of fuzz_line.h, variable_headers from bits 3-4); the rest is
// the line.  Beyond a crash, a run fails when the result is outside the documented set, a byte
// past the 16 of a header is written, or an accepted header does not read back as stored.
#include <cstdint>
#include <cstring>

#include "fuzz_line.h"

#include "core/core.h"
#include "serial/serial.h"
#include "transfer/transfer.h"
#include "zmodem/zmodem.h"

namespace {

constexpr size_t GUARD = 64;
constexpr uint8_t GUARD_BYTE = 0xA5;

struct GuardedHeader {
    uint8_t header[HEADER_BYTES];
    uint8_t guard[GUARD];
};

bool documented(int16_t r) {
    if (r >= 0 && r <= 0xFF) return true; // a frame type, named or not
    if (r >= int16_t{FRAME_END} + ZCRCE && r <= int16_t{FRAME_END} + ZCRCW) return true;
    return r == ZERROR || r == TIMEOUT || r == RCDO || r == GARBAGE_LIMIT;
}

int16_t encoding_of(int16_t format) {
    switch (format) {
    case 'C':
    case 'c': return 1;
    case 'D':
    case 'd': return 2;
    case '3': return 3;
    case '1': return 4;
    case '2': return 5;
    default: return 0;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t mode = data[0];
    fuzz_line_start(data + 1, size - 1, mode & FUZZ_HANG_UP);
    escape_all = (mode & FUZZ_ESCAPE_ALL) != 0;
    rx_timeout = fuzz_rx_timeout(mode);
    int16_t variable = (mode >> 3) & 3;
    variable_headers = variable == 3 ? 0 : variable;

    static GuardedHeader area;
    memset(&area, GUARD_BYTE, sizeof area);
    int16_t r = receive_header(area.header);

    bool guard_intact = true;
    for (uint8_t g : area.guard)
        guard_intact = guard_intact && g == GUARD_BYTE;
    fuzz_require(guard_intact, "receive_header writes no byte past the header");
    fuzz_require(fuzz_line_ended_promptly(rx_timeout), "a quiet line ends the search at once");
    fuzz_require(documented(r),
                 "receive_header's result is a frame type, a frame end or a failure");
    fuzz_require(r != CANCEL_SEEN, "a cancel sequence is reported as ZCAN");
    fuzz_require(rx_header_length >= 0 && rx_header_length <= static_cast<int16_t>(HEADER_BYTES),
                 "a header holds 0..16 data bytes");
    fuzz_require(variable_headers >= 0 && variable_headers <= 2, "variable_headers stays 0..2");
    fuzz_require(received_encoding >= 0 && received_encoding <= 5, "received_encoding stays 0..5");
    // ZCAN is also what five CANs give, without a header.
    if (r >= 0 && r <= 0xFF && r != ZCAN) {
        fuzz_require(session_active == 1, "a good header starts the session");
        fuzz_require(rx_frame_type == r, "rx_frame_type is the result");
        fuzz_require(received_encoding == encoding_of(rx_format),
                     "the form of a good header names the encoding of its data");
        for (size_t i = static_cast<size_t>(rx_header_length); i < HEADER_BYTES; ++i)
            fuzz_require(area.header[i] == 0, "a short header reads as zeros past its length");
        fuzz_require(rx_position == get_position(area.header), "rx_position is bytes 0..3");
        if (rx_format >= 'A' && rx_format <= 'D')
            fuzz_require(rx_header_length == 4, "a fixed form carries four bytes");
        if (rx_format == 'A' || rx_format == 'C' || rx_format == 'D')
            fuzz_require(variable == 0 || variable == 3,
                         "fixed binary forms are refused while variable headers are on");
        if (rx_format == 'B') fuzz_require(variable != 2, "a fixed hex header is refused at 2");
        if ((rx_format & 0x20) && r <= 22)
            fuzz_require(variable_headers == 1, "a lower-case or digit form turns them on");
    }
    (void)frame_name(r);
    fuzz_line_stop();
    return 0;
}
