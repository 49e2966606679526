// interim_data.cpp - see interim_data.h.
#include "zmodem/interim_data.h"

#include "core/core.h"
#include "serial/serial.h"
#include "transfer/transfer.h"
#include "zmodem/zmodem.h"

// Holds the data length of the last subpacket that passed its check; it is reset to 0 on entry, so
// every failure leaves it 0.
int16_t rx_count = 0;

int16_t receive_data(uint8_t* buffer, int16_t max) {
    rx_count = 0;
    // received_encoding 1 selects the CRC-32 check; any other value uses CRC-16.
    const bool crc32 = received_encoding == 1;
    uint16_t crc16 = 0;
    int16_t count = 0;
    for (;;) {
        int16_t c = read_escaped();
        if (c >= 0 && c <= 0xFF) {
            // A byte past max is refused before it is written, so buffer needs room for max bytes
            // only.
            if (count >= max) {
                report_byte_error("Garbled data subpacket");
                return ZERROR;
            }
            buffer[count++] = static_cast<uint8_t>(c);
            if (!crc32) crc16 = crc16_update(static_cast<uint8_t>(c), crc16);
            continue;
        }
        // A frame end carries its letter in the low byte, and that letter is covered by the check
        // after the data.
        if (c >= FRAME_END + int{ZCRCE} && c <= FRAME_END + int{ZCRCW}) {
            const uint8_t letter = static_cast<uint8_t>(c);
            bool good;
            if (crc32) {
                // The CRC-32 runs over the whole buffer once the end is seen; feeding the four
                // received check bytes through it gives the fixed residue when they match.
                uint32_t crc = crc32_block(buffer, static_cast<size_t>(count), 0xFFFFFFFFu);
                crc = crc32_block(&letter, 1, crc);
                for (int i = 0; i < 4; ++i) {
                    int16_t b = read_escaped();
                    if (b < 0 || b > 0xFF) {
                        report_byte_error(b == TIMEOUT ? "TIMEOUT" : "Garbled data subpacket");
                        return b == TIMEOUT || b == RCDO ? b : int16_t{ZERROR};
                    }
                    uint8_t byte = static_cast<uint8_t>(b);
                    crc = crc32_block(&byte, 1, crc);
                }
                good = crc == 0xDEBB20E3u;
            } else {
                // The CRC-16 ran over the data as each byte arrived; adding the letter and both
                // check bytes brings it to 0 when they match.
                crc16 = crc16_update(letter, crc16);
                for (int i = 0; i < 2; ++i) {
                    int16_t b = read_escaped();
                    if (b < 0 || b > 0xFF) {
                        report_byte_error(b == TIMEOUT ? "TIMEOUT" : "Garbled data subpacket");
                        return b == TIMEOUT || b == RCDO ? b : int16_t{ZERROR};
                    }
                    crc16 = crc16_update(static_cast<uint8_t>(b), crc16);
                }
                good = crc16 == 0;
            }
            if (!good) {
                report_byte_error("Bad CRC");
                return ZERROR;
            }
            rx_count = count;
            // Returns the frame-end code itself, so the caller sees which letter ended the
            // subpacket.
            return c;
        }
        if (c == TIMEOUT) {
            report_byte_error("TIMEOUT");
            return TIMEOUT;
        }
        if (c == CANCEL_SEEN) {
            report_byte_error("Sender Canceled");
            return ZCAN;
        }
        report_byte_error("Garbled data subpacket");
        // Any other failure from read_escaped is passed up unchanged.
        return c;
    }
}
