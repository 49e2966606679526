// The two check sequences: published check values, and the fast forms against plain bitwise
// reference implementations at every length and alignment where the fast paths change.
#include "core/core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

const uint8_t check_text[] = "123456789";

uint16_t crc16_bitwise(uint8_t data, uint16_t crc) {
    for (int bit = 7; bit >= 0; bit--) {
        bool out = crc & 0x8000;
        crc = static_cast<uint16_t>((crc << 1) | ((data >> bit) & 1));
        if (out) crc ^= 0x1021;
    }
    return crc;
}

uint32_t crc32_bitwise(const uint8_t* p, size_t n, uint32_t crc) {
    while (n--) {
        crc ^= *p++;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

} // namespace

TEST(Checks, Crc16OfCheckTextWithTwoZeroBytes) {
    uint16_t crc = 0;
    for (size_t i = 0; i < 9; i++)
        crc = crc16_update(check_text[i], crc);
    crc = crc16_update(0, crc16_update(0, crc));
    EXPECT_EQ(crc, 0x31C3);

    // A receiver that passes the data and the two check bytes (high first) gets 0.
    uint16_t check = 0;
    for (size_t i = 0; i < 9; i++)
        check = crc16_update(check_text[i], check);
    check = crc16_update(0x31, check);
    check = crc16_update(0xC3, check);
    EXPECT_EQ(check, 0);
}

TEST(Checks, Crc16TableFormMatchesShiftingFormForEveryByteAndState) {
    std::mt19937 random(7);
    for (int n = 0; n < 20000; n++) {
        uint16_t crc = static_cast<uint16_t>(random());
        uint8_t data = static_cast<uint8_t>(random());
        ASSERT_EQ(crc16_update(data, crc), crc16_bitwise(data, crc)) << crc << " " << +data;
    }
}

TEST(Checks, Crc32OfCheckText) {
    EXPECT_EQ(crc32_table[1], 0x77073096u);
    EXPECT_EQ(~crc32_block(check_text, 9, 0xFFFFFFFFu), 0xCBF43926u);
    EXPECT_EQ(crc32_block(check_text, 0, 0x12345678u), 0x12345678u);
}

TEST(Checks, Crc32MatchesBitwiseAtEveryLengthOffsetAndChaining) {
    std::mt19937 random(11);
    std::vector<uint8_t> data(300);
    for (uint8_t& b : data)
        b = static_cast<uint8_t>(random());
    for (size_t offset = 0; offset < 8; offset++) {
        for (size_t length = 0; length + offset <= data.size(); length += (length < 40 ? 1 : 37)) {
            uint32_t start = static_cast<uint32_t>(random());
            ASSERT_EQ(crc32_block(&data[offset], length, start),
                      crc32_bitwise(&data[offset], length, start))
                << "offset " << offset << " length " << length;
        }
    }
    // A block in two calls gives what one call gives.
    uint32_t whole = crc32_block(data.data(), 300, 0xFFFFFFFFu);
    uint32_t split = crc32_block(data.data() + 13, 287, crc32_block(data.data(), 13, 0xFFFFFFFFu));
    EXPECT_EQ(whole, split);
}
