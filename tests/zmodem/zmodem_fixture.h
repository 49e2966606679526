// The line fixture for the ZMODEM framing tests, with a reference of the escaping rules written
// from the rules themselves (not from the code under test) and header builders that use the
// bitwise reference CRCs.
#pragma once

#include <array>
#include <functional>
#include <random>
#include <string>

#include "common/line_fixture.h"
#include "zmodem/zmodem.h"

// The escaping rules that are active for one header or subpacket.
struct EscapeRules {
    bool all = false;                // escape_all
    std::array<bool, 32> table = {}; // escape_table
    bool hyperlane = false;          // sent_encoding 3
};

// 8-bit escaping as the rules say it: what the line must carry for `data`.
inline void reference_escape8(Bytes& out, const Bytes& data, const EscapeRules& r, uint8_t& last) {
    for (uint8_t b : data) {
        bool escape = false;
        if ((b & 0x60) == 0) {
            uint8_t low = b & 0x7F;
            if (low == 0x0D)
                escape = r.all || (last & 0x7F) == '@';
            else if ((low == 0x10 || low == 0x11 || low == 0x13) && !r.hyperlane)
                escape = true;
            else if (b == 0x18)
                escape = true;
            else
                escape = r.all || r.table[low & 0x1F];
        }
        if (escape) {
            out.push_back(0x18);
            b ^= 0x40;
        }
        out.push_back(b);
        last = b;
    }
}

inline Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

inline std::string hex_text(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

inline Bytes from_hex_text(const std::string& s) {
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

// A binary header with an 8-bit body (formats A a C c D d 3) as the published framing and the
// rules above require it.
inline Bytes reference_binary_header(char format, int type, const Bytes& data,
                                     const EscapeRules& r) {
    Bytes out = {0x2A, 0x18, static_cast<uint8_t>(format)};
    uint8_t last = 0;
    bool variable = format == 'a' || format == 'c' || format == 'd' || format == '3';
    if (variable) reference_escape8(out, {static_cast<uint8_t>(data.size())}, r, last);
    Bytes body = {static_cast<uint8_t>(type)};
    body.insert(body.end(), data.begin(), data.end());
    Bytes check;
    if (format == 'A' || format == 'a') {
        uint16_t crc = reference_crc16(body.data(), body.size());
        check = {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
    } else {
        Bytes covered = body;
        if (format == '3')
            covered.insert(covered.end(), HEADER_KEY, HEADER_KEY + strlen(HEADER_KEY));
        check = le32(reference_crc32(covered.data(), covered.size()));
    }
    body.insert(body.end(), check.begin(), check.end());
    reference_escape8(out, body, r, last);
    return out;
}

inline Bytes reference_hex_header(bool variable, int type, const Bytes& data, bool xon) {
    Bytes body = {static_cast<uint8_t>(type)};
    body.insert(body.end(), data.begin(), data.end());
    uint16_t crc = reference_crc16(body.data(), body.size());
    body.push_back(static_cast<uint8_t>(crc >> 8));
    body.push_back(static_cast<uint8_t>(crc));
    std::string text = std::string("**\x18") + (variable ? "b" : "B");
    if (variable) text += hex_text({static_cast<uint8_t>(data.size())});
    text += hex_text(body) + "\r\x8a";
    if (xon) text += "\x11";
    return bytes_of(text);
}

// Header data rich in the bytes the escaping treats specially.
inline Bytes tricky_bytes(std::mt19937& rng, size_t n) {
    static const uint8_t special[] = {0x18, 0x98, 0x10, 0x11, 0x13, 0x90, 0x91, 0x93,
                                      0x7E, 0x7F, 0xFF, 0x0D, 0x8D, 0x40, 0xC0, 0x0E,
                                      0x8E, 0x80, 0x00, 0x20, 0x1D, 0x01, 0x81, 0x2A};
    Bytes b(n);
    for (auto& v : b)
        v = (rng() & 1) ? special[rng() % sizeof special] : static_cast<uint8_t>(rng());
    return b;
}

class ZmodemLine : public LineTest {
  protected:
    void SetUp() override {
        LineTest::SetUp();
        zmodem_reset();
    }

    // What `send` puts on the line.
    Bytes wire_of(const std::function<void()>& send) {
        settle();
        peer.restart();
        send();
        tx_drain(); // a ZDATA header is left queued for its data
        settle();
        return peer.in;
    }

    // receive_header over `wire` (and whatever the line brings after it).
    int16_t receive(const Bytes& wire) {
        settle();
        rx_purge();
        peer.restart();
        peer.send(wire);
        return receive_header(rx_header);
    }

    void apply(const EscapeRules& r) {
        escape_all = r.all;
        for (int i = 0; i < 32; ++i)
            escape_table[i] = r.table[i];
    }
};
