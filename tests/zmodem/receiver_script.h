// A ZMODEM sender played by a script: the frames it sends, built from the published rules with
// the bitwise reference CRCs, and the hex headers a receiver sent back, read from the wire.
#pragma once

#include <string>
#include <vector>

#include "zmodem/subpacket_reference.h"

// ZF3, ZF2, ZF1, ZF0 as header bytes 0..3.
inline Bytes flags(uint8_t zf0, uint8_t zf1 = 0, uint8_t zf2 = 0, uint8_t zf3 = 0) {
    return {zf3, zf2, zf1, zf0};
}

// The sender's header forms: fixed (B, C) unless a test turns on the variable ones (b, c), as a
// sender of this system's kind sends them once the receiver asks.
inline bool variable_forms = false;
inline EscapeRules sender_rules;

inline Bytes hex(int type, uint32_t position) {
    return reference_hex_header(variable_forms, type, le32(position), type != ZACK && type != ZFIN);
}
inline Bytes hex_flags(int type, const Bytes& data) {
    return reference_hex_header(variable_forms, type, data, true);
}
inline Bytes bin32(int type, const Bytes& data) {
    return reference_binary_header(variable_forms ? 'c' : 'C', type, data, sender_rules);
}
inline Bytes bin32_at(int type, uint32_t position) {
    return bin32(type, le32(position));
}
inline Bytes sub32(const Bytes& data, uint8_t letter) {
    return reference_subpacket(1, data, letter, sender_rules);
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes slice(const Bytes& b, size_t from, size_t n) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// The ZFILE frame of one offer: header and information subpacket.
inline Bytes zfile(const std::string& name, const std::string& info,
                   const Bytes& options = flags(1)) {
    Bytes data = bytes_of(name);
    data.push_back(0);
    Bytes text = bytes_of(info);
    data.insert(data.end(), text.begin(), text.end());
    data.push_back(0);
    return cat({bin32(ZFILE, options), sub32(data, ZCRCW)});
}

// A ZDATA frame from `position` holding `data` in subpackets of `piece` bytes, the last one
// ended by `last`, the others by ZCRCG.
inline Bytes zdata(uint32_t position, const Bytes& data, size_t piece = 1024,
                   uint8_t last = ZCRCE) {
    Bytes out = bin32_at(ZDATA, position);
    for (size_t i = 0; i < data.size() || i == 0; i += piece) {
        size_t n = std::min(piece, data.size() - i);
        bool end = i + piece >= data.size();
        Bytes s = sub32(slice(data, i, n), end ? last : uint8_t{ZCRCG});
        out.insert(out.end(), s.begin(), s.end());
        if (data.empty()) break;
    }
    return out;
}

// One header the receiver sent (hex forms only: the receiver sends nothing else).
struct SentHeader {
    int type;
    Bytes data;
    uint32_t position() const {
        return data.size() < 4 ? 0
                               : data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24;
    }
};

inline std::vector<SentHeader> sent_headers(const Bytes& in) {
    std::vector<SentHeader> out;
    auto hexval = [&](size_t at) -> int {
        if (at + 1 >= in.size()) return -1;
        std::string s(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + 2));
        return static_cast<int>(std::stoul(s, nullptr, 16));
    };
    for (size_t i = 0; i + 4 < in.size(); ++i) {
        if (!(in[i] == 0x2A && in[i + 1] == 0x2A && in[i + 2] == 0x18)) continue;
        size_t at = i + 4;
        size_t length = 4;
        if (in[i + 3] == 'b') {
            length = static_cast<size_t>(hexval(at));
            at += 2;
        } else if (in[i + 3] != 'B') {
            continue;
        }
        SentHeader h{hexval(at), {}};
        at += 2;
        for (size_t k = 0; k < length; ++k, at += 2)
            h.data.push_back(static_cast<uint8_t>(hexval(at)));
        out.push_back(h);
    }
    return out;
}

inline std::string info_of(size_t length, uint32_t mtime = 0) {
    char text[64];
    snprintf(text, sizeof text, "%zu %o 0 0 1 %zu", length, mtime, length);
    return text;
}
