// Data subpackets as the coding rules make them, written from the rules and the bitwise reference
// CRCs rather than from the code under test: the expected wire of send_data, and subpackets of
// any length (the sender never goes above 1024) for the receiving side.
#pragma once

#include "zmodem/zmodem_fixture.h"

// 7-bit escaping of one byte as the rules say it.
inline void reference_escape7(Bytes& out, uint8_t b, const EscapeRules& r, uint8_t& last) {
    auto put = [&](uint8_t c) {
        out.push_back(c);
        last = c;
    };
    auto escaped = [&](uint8_t c) {
        out.push_back(0x18);
        put(static_cast<uint8_t>(c ^ 0x40));
    };
    if (b == 0x7F && r.all) {
        out.push_back(0x18);
        put('l');
        return;
    }
    if (b < 0x80 && (b & 0x60)) return put(b);
    static const struct {
        uint8_t byte;
        char letter;
    } letters[] = {{0x80, 's'}, {0x8E, 'o'}, {0x90, 'p'}, {0x91, 'q'}, {0x93, 'r'},
                   {0x98, 't'}, {0xFF, 'm'}, {0x0E, 'n'}, {0x18, 'X'}};
    for (const auto& l : letters) {
        if (l.byte == b) {
            out.push_back(0x18);
            put(static_cast<uint8_t>(l.letter));
            return;
        }
    }
    if (b == 0x0D) return (r.all || (last & 0x7F) == '@') ? escaped(b) : put(b);
    if (b == 0x10 || b == 0x11 || b == 0x13) return escaped(b);
    uint8_t low = b & 0x7F;
    bool selected = low < 0x20 && (r.all || r.table[low]);
    if (b & 0x80) out.push_back(0x0E);
    return selected ? escaped(low) : put(low);
}

// The run-length code: runs of equal bytes, at most max_run long, each written as the rules say.
inline Bytes reference_run_code(const Bytes& data, bool seven) {
    const size_t max_run = seven ? 63 : 127;
    Bytes code;
    size_t i = 0;
    while (i < data.size()) {
        uint8_t b = data[i];
        size_t run = 1;
        while (i + run < data.size() && data[i + run] == b && run < max_run)
            ++run;
        i += run;
        if (run == 1) {
            code.push_back(b);
            if (b == 0x7E) code.push_back(0x40);
        } else if (run == 2 && b != 0x7E && !(seven && b >= 0x80)) {
            code.insert(code.end(), {b, b});
        } else if (b == 0x20 && run <= 34) {
            code.insert(code.end(), {0x7E, static_cast<uint8_t>(run + 29)});
        } else {
            code.insert(code.end(), {0x7E, static_cast<uint8_t>(run + 0x40), b});
        }
    }
    return code;
}

// n bytes (1..4) as n + 1 base-88 digits, most significant first.
inline void reference_group(Bytes& out, const uint8_t* bytes, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = v << 8 | bytes[i];
    std::string digits;
    for (size_t i = 0; i <= n; ++i) {
        digits.insert(digits.begin(), static_cast<char>('"' + v % 88));
        v /= 88;
    }
    out.insert(out.end(), digits.begin(), digits.end());
}

inline uint32_t reference_crc32_with(const Bytes& data, uint8_t letter) {
    Bytes covered = data;
    covered.push_back(letter);
    return reference_crc32(covered.data(), covered.size());
}

// The whole subpacket in `encoding`, with the XON that follows ZCRCW.
inline Bytes reference_subpacket(int encoding, const Bytes& data, uint8_t letter, EscapeRules r) {
    Bytes out;
    uint8_t last = 0;
    r.hyperlane = encoding == 3;
    auto end = [&] { out.insert(out.end(), {0x18, letter}); };
    switch (encoding) {
    case 0: {
        reference_escape8(out, data, r, last);
        end();
        Bytes covered = data;
        covered.push_back(letter);
        uint16_t crc = reference_crc16(covered.data(), covered.size());
        reference_escape8(out, {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)}, r,
                          last);
        break;
    }
    case 1:
    case 3:
        reference_escape8(out, data, r, last);
        end();
        reference_escape8(out, le32(reference_crc32_with(data, letter)), r, last);
        break;
    case 2: {
        Bytes code = reference_run_code(data, false);
        reference_escape8(out, code, r, last);
        end();
        reference_escape8(out, le32(reference_crc32_with(code, letter)), r, last);
        break;
    }
    case 4: {
        Bytes code = reference_run_code(data, true);
        for (uint8_t b : code)
            reference_escape7(out, b, r, last);
        end();
        for (uint8_t b : le32(reference_crc32_with(code, letter)))
            reference_escape7(out, b, r, last);
        break;
    }
    case 5: {
        size_t i = 0;
        for (; i + 4 <= data.size(); i += 4)
            reference_group(out, data.data() + i, 4);
        if (i < data.size()) reference_group(out, data.data() + i, data.size() - i);
        out.insert(out.end(), {'!', letter});
        Bytes check = le32(reference_crc32_with(data, letter));
        reference_group(out, check.data(), 4);
        break;
    }
    }
    if (letter == ZCRCW) out.push_back(0x11);
    return out;
}

// File data with the bytes the encodings treat specially: ZDLE and the flow bytes in both
// parities, the run escape, CR after '@', DEL and 0xFF, and runs of spaces and of equal bytes
// (short, at and past the run limits).
inline Bytes tricky_data(std::mt19937& rng, size_t n) {
    static const uint8_t special[] = {0x18, 0x98, 0x10, 0x11, 0x13, 0x90, 0x91, 0x93, 0x7E,
                                      0x7F, 0xFF, 0x0D, 0x8D, 0x40, 0xC0, 0x0E, 0x8E, 0x80,
                                      0x00, 0x20, 0x1D, 0x01, 0x81, 0x21, 0xA1, 0xFE};
    Bytes b;
    while (b.size() < n) {
        switch (rng() % 8) {
        case 0: b.insert(b.end(), {0x40, 0x0D}); break;
        case 1: b.insert(b.end(), 1 + rng() % 40, 0x20); break;
        case 2: {
            static const size_t runs[] = {2, 3, 62, 63, 64, 126, 127, 128, 200, 254};
            uint8_t v = rng() % 3 ? special[rng() % sizeof special] : static_cast<uint8_t>(rng());
            b.insert(b.end(), runs[rng() % 10], v);
            break;
        }
        case 3:
        case 4: b.push_back(special[rng() % sizeof special]); break;
        default: b.push_back(static_cast<uint8_t>(rng())); break;
        }
    }
    b.resize(n);
    return b;
}
