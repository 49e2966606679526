// sender_interim_data.cpp - data subpackets in the two published encodings (CRC-16, CRC-32),
// enough for the sender to talk to any ZMODEM receiver until the subpacket layer with every
// encoding joins it; that layer replaces this file.
#include <cstring>

#include "core/core.h"
#include "serial/serial.h"
#include "zmodem/zmodem.h"

void send_data(const uint8_t* buffer, int16_t length, uint8_t frame_end) {
    if (sent_encoding == 0) {
        uint16_t crc = 0;
        for (int16_t i = 0; i < length; ++i) {
            send_escaped(buffer[i]);
            crc = crc16_update(buffer[i], crc);
        }
        tx_put(ZDLE);
        tx_put(frame_end);
        crc = crc16_update(0, crc16_update(0, crc16_update(frame_end, crc)));
        send_escaped(static_cast<uint8_t>(crc >> 8));
        send_escaped(static_cast<uint8_t>(crc));
    } else {
        for (int16_t i = 0; i < length; ++i)
            send_escaped(buffer[i]);
        tx_put(ZDLE);
        tx_put(frame_end);
        tx_kick();
        uint32_t crc = crc32_block(buffer, static_cast<size_t>(length), 0xFFFFFFFF);
        crc = ~crc32_block(&frame_end, 1, crc);
        for (int i = 0; i < 4; ++i)
            send_escaped(static_cast<uint8_t>(crc >> (8 * i)));
    }
    if (frame_end == ZCRCW) {
        tx_put(0x11);
        tx_drain();
    } else if (frame_end != ZCRCG) {
        tx_push();
    }
}
