// A ZMODEM receiver played by the test at every yield of the program: it parses what the sender
// puts on the line (hex and binary CRC-16/CRC-32 headers, data subpackets) with its own
// unescaping and the bitwise reference CRCs, rebuilds the file it is sent, and answers as a
// policy says.  The default policy is a plain full-duplex receiver; tests replace single
// reactions to play receivers that skip, refuse, lose data, babble or go silent.
#pragma once

#include <functional>
#include <string>

#include "zmodem/zmodem_fixture.h"

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One thing the sender sent.
struct SentUnit {
    enum Kind { HEADER, SUBPACKET } kind = HEADER;
    char format = 0;   // header form letter
    int type = -1;     // header frame type
    Bytes data;        // header data bytes, or subpacket data
    uint8_t end = 0;   // subpacket frame end letter
    bool good = false; // check correct
    int of = -1;       // subpacket: type of the header it follows
    int32_t position() const {
        return data.size() < 4 ? 0
                               : static_cast<int32_t>(data[0] | data[1] << 8 | data[2] << 16 |
                                                      static_cast<uint32_t>(data[3]) << 24);
    }
};

struct ReceiverPeer {
    int fd = -1;
    Bytes in;       // everything the sender sent
    size_t pos = 0; // parse position in `in`
    bool in_data = false;
    bool data_crc32 = false;
    int data_of = -1; // header type the subpackets belong to
    std::vector<SentUnit> units;
    bool gone = false; // stop answering (and reading)

    // The file as rebuilt from good subpackets at the position the receiver expects.
    Bytes file;
    int32_t expected = 0;    // next position the receiver takes
    bool discarding = false; // after an error, until a ZDATA at `expected`
    Bytes offer;             // data of the last good ZFILE subpacket
    std::vector<std::pair<std::string, Bytes>> received; // name and data of each file completed
    int zrpos_sent = 0, zack_sent = 0, files_done = 0;

    // What the receiver announces.
    uint8_t caps = CANFDX | CANOVIO | CANFC32;
    uint8_t f1 = 0;
    Bytes rinit_extra; // bytes 4.. of a variable-length ZRINIT

    // Reactions: each returns nothing and may call the answer helpers.  Replace to misbehave.
    std::function<void(ReceiverPeer&, const SentUnit&)> on_unit;

    ReceiverPeer() {
        on_unit = [](ReceiverPeer& p, const SentUnit& u) { p.plain(u); };
    }

    // ---- answers ---------------------------------------------------------------------------
    void write_all(const Bytes& b) {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t w = ::write(fd, b.data() + off, b.size() - off);
            if (w > 0)
                off += static_cast<size_t>(w);
            else if (w < 0 && errno != EAGAIN && errno != EINTR)
                return;
            else
                usleep(100);
        }
    }
    Bytes last_answer; // sent again when the sender says ZNAK
    void hex(int type, const Bytes& data) {
        last_answer = reference_hex_header(false, type, data, true);
        write_all(last_answer);
    }
    void hex_pos(int type, int32_t p) { hex(type, le32(static_cast<uint32_t>(p))); }
    void rinit() {
        if (rinit_extra.empty()) {
            hex(ZRINIT, {0, 0, f1, caps});
        } else {
            Bytes d = {0, 0, f1, caps};
            d.insert(d.end(), rinit_extra.begin(), rinit_extra.end());
            write_all(reference_hex_header(true, ZRINIT, d, true));
        }
    }
    void rpos(int32_t p) {
        ++zrpos_sent;
        expected = p;
        if (static_cast<int32_t>(file.size()) > p) file.resize(static_cast<size_t>(p));
        discarding = true;
        hex_pos(ZRPOS, p);
    }
    int32_t acked = 0;     // last position acknowledged
    int32_t max_ahead = 0; // most data received beyond the last acknowledgement
    void ack(int32_t p) {
        ++zack_sent;
        acked = p;
        hex_pos(ZACK, p);
    }

    // The plain receiver: takes every file from 0, acknowledges ZCRCQ/ZCRCW, asks again at the
    // first damaged subpacket, answers ZEOF at the right place with ZRINIT and ZFIN with ZFIN.
    void plain(const SentUnit& u) {
        if (u.kind == SentUnit::HEADER) {
            if (!u.good) return;
            switch (u.type) {
            case ZRQINIT: rinit(); break;
            case ZSINIT: break; // answered after its subpacket
            case ZDATA:
                if (u.position() == expected)
                    discarding = false;
                else if (!discarding)
                    rpos(expected);
                break;
            case ZEOF:
                if (u.position() == expected && !discarding) {
                    ++files_done;
                    received.push_back(
                        {std::string(reinterpret_cast<const char*>(offer.data())), file});
                    rinit();
                }
                break;
            case ZFIN: hex(ZFIN, {0, 0, 0, 0}); break;
            case ZNAK: write_all(last_answer); break;
            default: break;
            }
            return;
        }
        if (data_of == ZFILE) {
            if (!u.good) return; // the sender offers again
            offer = u.data;
            file.clear();
            expected = 0;
            discarding = false;
            hex_pos(ZRPOS, 0);
            return;
        }
        if (data_of == ZSINIT) {
            if (u.good) ack(0);
            return;
        }
        if (discarding) return;
        if (!u.good) {
            rpos(expected);
            return;
        }
        take(u);
    }

    // Stores a good data subpacket and acknowledges it when its frame end asks for that.
    void take(const SentUnit& u) {
        file.insert(file.end(), u.data.begin(), u.data.end());
        expected += static_cast<int32_t>(u.data.size());
        max_ahead = std::max(max_ahead, expected - acked);
        if (u.end == ZCRCQ || u.end == ZCRCW) ack(expected);
    }

    // ---- parsing ---------------------------------------------------------------------------
    // Next unescaped byte at p: 0..255, 0x100 + letter for a frame end, -1 when incomplete.
    int unescape(size_t& p) const {
        for (;;) {
            if (p >= in.size()) return -1;
            uint8_t b = in[p];
            if (b == 0x11 || b == 0x13 || b == 0x91 || b == 0x93) {
                ++p;
                continue;
            }
            if (b != ZDLE) {
                ++p;
                return b;
            }
            if (p + 1 >= in.size()) return -1;
            uint8_t c = in[p + 1];
            p += 2;
            if (c >= ZCRCE && c <= ZCRCW) return 0x100 + c;
            if (c == ZRUB0) return 0x7F;
            if (c == ZRUB1) return 0xFF;
            return c ^ 0x40;
        }
    }
    static int hexdigit(uint8_t c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -100;
    }

    // Parses one unit at pos; false when more bytes are needed.
    bool parse_one(SentUnit& u) {
        size_t p = pos;
        if (in_data) {
            u.kind = SentUnit::SUBPACKET;
            u.of = data_of;
            int c;
            while ((c = unescape(p)) >= 0 && c < 0x100)
                u.data.push_back(static_cast<uint8_t>(c));
            if (c < 0) return false;
            u.end = static_cast<uint8_t>(c - 0x100);
            Bytes check;
            for (int i = 0; i < (data_crc32 ? 4 : 2); ++i) {
                int b = unescape(p);
                if (b < 0) return false;
                check.push_back(static_cast<uint8_t>(b));
            }
            Bytes covered = u.data;
            covered.push_back(u.end);
            if (data_crc32) {
                u.good = le32(reference_crc32(covered.data(), covered.size())) == check;
            } else {
                uint16_t crc = reference_crc16(covered.data(), covered.size());
                u.good = check == Bytes{static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
            }
            if (u.end == ZCRCE || u.end == ZCRCW) in_data = false;
            pos = p;
            return true;
        }
        // Look for a header start; anything else ("rz\r", XON, "OO") is passed over.
        while (p < in.size() && in[p] != ZPAD)
            ++p;
        pos = p;
        if (p + 3 > in.size()) return false;
        u.kind = SentUnit::HEADER;
        if (in[p + 1] == ZPAD) { // hex
            if (p + 4 > in.size()) return false;
            if (in[p + 2] != ZDLE) {
                pos = p + 1;
                return parse_one(u);
            }
            u.format = static_cast<char>(in[p + 3]);
            size_t q = p + 4;
            auto hexbyte = [&](int& v) {
                if (q + 2 > in.size()) return false;
                v = hexdigit(in[q]) * 16 + hexdigit(in[q + 1]);
                q += 2;
                return true;
            };
            int length = 4, v;
            if (u.format == 'b' && !hexbyte(length)) return false;
            if (!hexbyte(u.type)) return false;
            for (int i = 0; i < length; ++i) {
                if (!hexbyte(v)) return false;
                u.data.push_back(static_cast<uint8_t>(v));
            }
            int hi, lo;
            if (!hexbyte(hi) || !hexbyte(lo)) return false;
            Bytes covered = {static_cast<uint8_t>(u.type)};
            covered.insert(covered.end(), u.data.begin(), u.data.end());
            uint16_t crc = reference_crc16(covered.data(), covered.size());
            u.good = hi == (crc >> 8) && lo == (crc & 0xFF);
            // A hex header ends with CR and LF (0x8A); a subpacket may follow them.
            if (q + 2 > in.size()) return false;
            if ((in[q] & 0x7F) == '\r') q += (in[q + 1] & 0x7F) == '\n' ? 2 : 1;
            pos = q;
            data_crc32 = false;
        } else {
            if (in[p + 1] != ZDLE) {
                pos = p + 1;
                return parse_one(u);
            }
            u.format = static_cast<char>(in[p + 2]);
            size_t q = p + 3;
            bool variable = u.format == 'a' || u.format == 'c';
            bool crc32 = u.format == 'C' || u.format == 'c';
            int length = 4;
            if (variable && (length = unescape(q)) < 0) return false;
            int t = unescape(q);
            if (t < 0) return false;
            u.type = t;
            for (int i = 0; i < length; ++i) {
                int b = unescape(q);
                if (b < 0) return false;
                u.data.push_back(static_cast<uint8_t>(b));
            }
            Bytes check;
            for (int i = 0; i < (crc32 ? 4 : 2); ++i) {
                int b = unescape(q);
                if (b < 0) return false;
                check.push_back(static_cast<uint8_t>(b));
            }
            Bytes covered = {static_cast<uint8_t>(u.type)};
            covered.insert(covered.end(), u.data.begin(), u.data.end());
            if (crc32) {
                u.good = le32(reference_crc32(covered.data(), covered.size())) == check;
            } else {
                uint16_t crc = reference_crc16(covered.data(), covered.size());
                u.good = check == Bytes{static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
            }
            pos = q;
            data_crc32 = crc32;
        }
        if (u.good && (u.type == ZFILE || u.type == ZDATA || u.type == ZSINIT)) {
            in_data = true;
            data_of = u.type;
        }
        return true;
    }

    void pump() {
        if (gone) return;
        uint8_t buffer[8192];
        for (;;) {
            ssize_t r = ::read(fd, buffer, sizeof buffer);
            if (r <= 0) break;
            in.insert(in.end(), buffer, buffer + r);
        }
        for (;;) {
            SentUnit u;
            if (!parse_one(u)) break;
            units.push_back(u);
            on_unit(*this, units.back());
            if (gone) return;
        }
    }

    static void hook(void* context) { static_cast<ReceiverPeer*>(context)->pump(); }

    // The frame ends of the data subpackets sent, in order ("GGQW...").
    std::string frame_ends() const {
        std::string s;
        for (const SentUnit& u : units)
            if (u.kind == SentUnit::SUBPACKET && u.of == ZDATA) s += "EGQW"[u.end - ZCRCE];
        return s;
    }
    size_t count(int type) const {
        size_t n = 0;
        for (const SentUnit& u : units)
            if (u.kind == SentUnit::HEADER && u.type == type && u.good) ++n;
        return n;
    }
};
