// reference_crc.h - the checks of XMODEM, YMODEM and ZMODEM computed bit by bit, straight from
// their polynomials.  Tests build blocks and frames with these, never with the table-driven
// functions under test, so a wrong table cannot hide behind a test that agrees with it.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection; the value sent high byte first.
inline uint16_t reference_crc16(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// CRC-32 as ZMODEM's 32-bit frames use it (reflected polynomial 0xEDB88320, initial and final
// value all ones); sent low byte first.
inline uint32_t reference_crc32(const uint8_t* data, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// The 8-bit arithmetic sum of XMODEM's checksum blocks.
inline uint8_t reference_sum8(const uint8_t* data, size_t length) {
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i)
        sum = static_cast<uint8_t>(sum + data[i]);
    return sum;
}
