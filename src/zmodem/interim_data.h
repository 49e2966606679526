// interim_data.h - the subpacket reader the receiver stands on until the data-subpacket module
// arrives (published encodings only: CRC-16 and CRC-32).  Goes when that module is merged.
#pragma once

#include <cstdint>

extern int16_t rx_count;
int16_t receive_data(uint8_t* buffer, int16_t max);
