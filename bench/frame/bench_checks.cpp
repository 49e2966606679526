// bench_checks: throughput of the two check sequences.  Every byte of a ZMODEM subpacket passes
// crc32_block and every byte of an XMODEM/YMODEM block crc16_update, so they must stay far
// ahead of any line; the byte-at-a-time CRC-32 is measured alongside to show what slicing buys.
//   bench_checks        prints MB/s; exits 1 when slicing is not at least 3 times the byte-wise
//                       loop on this machine, or CRC-16 is under 10 MB/s (a 115200 bps line
//                       needs 0.0115)
#include "frame/frame.h"

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

uint32_t crc32_bytewise(const uint8_t* p, size_t n, uint32_t crc) {
    while (n--)
        crc = crc32_table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

} // namespace

int main() {
    std::vector<uint8_t> buffer(1024); // one subpacket, as the protocols call it
    for (size_t i = 0; i < buffer.size(); i++)
        buffer[i] = static_cast<uint8_t>(i * 131 + 7);
    const int rounds = 200000; // 200 MB

    volatile uint32_t sink = 0;
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++)
        sink = sink + crc32_block(buffer.data(), buffer.size(), 0xFFFFFFFFu);
    double crc32_mbs = rounds * 1024.0 / 1e6 / seconds_since(start);

    start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds / 4; r++)
        sink = sink + crc32_bytewise(buffer.data(), buffer.size(), 0xFFFFFFFFu);
    double bytewise_mbs = rounds / 4 * 1024.0 / 1e6 / seconds_since(start);

    start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds / 4; r++) {
        uint16_t crc = 0;
        for (uint8_t b : buffer)
            crc = crc16_update(b, crc);
        sink = sink + crc;
    }
    double crc16_mbs = rounds / 4 * 1024.0 / 1e6 / seconds_since(start);

    std::printf("crc32_block (1024-byte blocks)      %8.0f MB/s   (%.1f x byte-wise, floor 3)\n",
                crc32_mbs, crc32_mbs / bytewise_mbs);
    std::printf("crc32 one byte at a time, reference %8.0f MB/s\n", bytewise_mbs);
    std::printf("crc16_update                        %8.0f MB/s   (floor 10)\n", crc16_mbs);
    return crc32_mbs >= 3 * bytewise_mbs && crc16_mbs >= 10 ? 0 : 1;
}
