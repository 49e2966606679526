// subpackets.cpp - ZMODEM data subpackets: the six encodings, sent and received.
#include "core/core.h"
#include "serial/serial.h"
#include "trace/trace.h"
#include "transfer/transfer.h"
#include "zmodem/zmodem.h"

uint16_t& rx_count = zmodem_state.rx_count;

namespace {

constexpr uint32_t CRC32_START = 0xFFFFFFFFu;
constexpr uint32_t CRC32_RESIDUE = 0xDEBB20E3u;
constexpr uint8_t XON = 0x11;
constexpr uint8_t XOFF = 0x13;

// Run-length code.
constexpr uint8_t RUN_ESCAPE = 0x7E;  // '~' begins every coded run
constexpr uint8_t RUN_LITERAL = 0x40; // after RUN_ESCAPE: one 0x7E
constexpr uint8_t SPACE = 0x20;
constexpr uint8_t SPACE_RUN_FIRST = 0x20; // after RUN_ESCAPE, 0x20..0x3F: c - 29 spaces (3..34)
constexpr uint8_t SPACE_RUN_LAST = 0x3F;
constexpr int SPACE_RUN_BIAS = 29;
constexpr int RUN_COUNT_BIAS = 0x40; // after RUN_ESCAPE, c >= 0x41: c - 0x40 copies of the next
constexpr int RUN_LIMIT_8 = 126;     // extra repeats in one run: 127 copies
constexpr int RUN_LIMIT_7 = 62;      // 63 copies, so the count byte stays 7-bit

// Base-88 groups.
constexpr uint8_t PACK_END = '!';   // ends a short group; before the frame-end letter
constexpr int DIGIT_BIAS = 34;      // digit value 0 is '"'
constexpr uint32_t RADIX = 88;      // 88^5 > 2^32: four bytes always fit in five digits
constexpr int GROUP_BYTES = 4;      // bytes in a full group
constexpr int DIGIT_IGNORED = 0xAC; // digits above this (and below 0x20) are line noise

const char* const ENCODING_NAMES[] = {" CRC-16",    " CRC-32",       " COMPRESSED",
                                      " Hyperlane", " COMPRESSED-7", " PACKED-7"};

const char* end_name(int16_t letter) {
    switch (letter) {
    case ZCRCE: return "ZCRCE";
    case ZCRCG: return "ZCRCG";
    case ZCRCQ: return "ZCRCQ";
    case ZCRCW: return "ZCRCW";
    default: return "-";
    }
}

inline uint32_t crc32_byte(uint8_t byte, uint32_t crc) {
    return crc32_table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

inline bool is_frame_end(int16_t c) {
    return c >= FRAME_END + int{ZCRCE} && c <= FRAME_END + int{ZCRCW};
}

inline bool is_byte(int16_t c) {
    return c >= 0 && c <= 0xFF;
}

// ---------------------------------------------------------------------------------------------
// Sending

void send_end(uint8_t letter) {
    tx_put(ZDLE);
    tx_put(letter);
}

template <typename Put> void send_crc32_check(uint32_t crc, Put put) {
    crc = ~crc;
    for (int i = 0; i < 4; ++i)
        put(static_cast<uint8_t>(crc >> (8 * i)));
}

void send_crc16(const uint8_t* buffer, uint16_t length, uint8_t letter) {
    uint16_t crc = 0;
    for (uint16_t i = 0; i < length; ++i) {
        send_escaped(buffer[i]);
        crc = crc16_update(buffer[i], crc);
    }
    send_end(letter);
    crc = crc16_update(letter, crc);
    crc = crc16_update(0, crc16_update(0, crc));
    send_escaped(static_cast<uint8_t>(crc >> 8));
    send_escaped(static_cast<uint8_t>(crc));
}

// File data mostly travels here: the escaped bytes are gathered on the stack and enter the
// transmit ring a few hundred at a time, the transmitter starts before the CRC is formed, and the
// CRC runs once over the whole buffer.
void send_crc32(const uint8_t* buffer, uint16_t length, uint8_t letter) {
    uint8_t staged[512];
    size_t k = 0;
    int16_t previous = last_sent;
    for (uint16_t i = 0; i < length; ++i) {
        uint8_t b = buffer[i];
        if (!passes_plain(b) && control_escaped(b, previous)) {
            staged[k++] = ZDLE;
            b ^= 0x40;
        }
        staged[k++] = b;
        previous = b;
        if (k > sizeof staged - 2) {
            tx_put_span(staged, k);
            k = 0;
        }
    }
    tx_put_span(staged, k);
    last_sent = previous; // the CR-after-@ rule of the next escaped byte looks at it
    send_end(letter);
    tx_kick();
    uint32_t crc = crc32_block(buffer, length, CRC32_START);
    send_crc32_check(crc32_byte(letter, crc), send_escaped);
}

// The run-length coder of COMPRESSED (seven = false) and COMPRESSED-7.  Every code byte enters
// the CRC before it is escaped.
class RunCoder {
  public:
    explicit RunCoder(bool seven) : seven_(seven), limit_(seven ? RUN_LIMIT_7 : RUN_LIMIT_8) {}

    void code(const uint8_t* buffer, uint16_t length) {
        if (length == 0) return;
        uint8_t current = buffer[0];
        int count = 0;
        for (uint16_t i = 1; i < length; ++i) {
            uint8_t b = buffer[i];
            if (b == current && count < limit_) {
                ++count;
                continue;
            }
            flush(current, count);
            current = b;
            count = 0;
        }
        flush(current, count);
    }

    void end(uint8_t letter) {
        send_end(letter);
        crc_ = crc32_byte(letter, crc_);
        send_crc32_check(crc_, [this](uint8_t b) { put(b); });
    }

  private:
    // On a 7-bit path every byte goes through the 7-bit rules: for the printable marker and
    // count bytes they are the 8-bit rules, except that a count of 0x7F (63 copies) must not
    // travel as a plain DEL, which the 7-bit reader drops under escape-all.
    void put(uint8_t b) {
        crc_ = crc32_byte(b, crc_);
        if (seven_)
            send_escaped7(b);
        else
            send_escaped(b);
    }

    void flush(uint8_t b, int count) {
        if (count == 0) {
            put(b);
            if (b == RUN_ESCAPE) put(RUN_LITERAL);
        } else if (count == 1 && b != RUN_ESCAPE && !(seven_ && (b & 0x80))) {
            // A pair costs less plain, except a bit-7 pair on a 7-bit path: four bytes or more.
            put(b);
            put(b);
        } else {
            put(RUN_ESCAPE);
            if (b == SPACE && count + 1 + SPACE_RUN_BIAS <= SPACE_RUN_LAST) {
                put(static_cast<uint8_t>(count + 1 + SPACE_RUN_BIAS));
            } else {
                put(static_cast<uint8_t>(count + 1 + RUN_COUNT_BIAS));
                put(b);
            }
        }
    }

    bool seven_;
    int limit_;
    uint32_t crc_ = CRC32_START;
};

// n (1..4) bytes as n + 1 base-88 digits, most significant first, raw on the line.
void send_group(const uint8_t* bytes, int n) {
    uint32_t value = 0;
    for (int i = 0; i < n; ++i)
        value = value << 8 | bytes[i];
    uint8_t digits[GROUP_BYTES + 1];
    for (int i = n; i >= 0; --i) {
        digits[i] = static_cast<uint8_t>(value % RADIX + DIGIT_BIAS);
        value /= RADIX;
    }
    for (int i = 0; i <= n; ++i)
        tx_put(digits[i]);
}

void send_packed7(const uint8_t* buffer, uint16_t length, uint8_t letter) {
    uint32_t crc = crc32_block(buffer, length, CRC32_START);
    uint16_t i = 0;
    for (; length - i >= GROUP_BYTES; i += GROUP_BYTES)
        send_group(buffer + i, GROUP_BYTES);
    if (i < length) send_group(buffer + i, length - i);
    tx_put(PACK_END);
    tx_put(letter);
    crc = ~crc32_byte(letter, crc);
    uint8_t check[GROUP_BYTES];
    for (int k = 0; k < GROUP_BYTES; ++k)
        check[k] = static_cast<uint8_t>(crc >> (8 * k));
    send_group(check, GROUP_BYTES);
}

// ---------------------------------------------------------------------------------------------
// Receiving

// Each receiving variant returns one of these; receive_data reports and traces them.
struct Outcome {
    int16_t result;      // FRAME_END + letter, or a failure
    const char* report;  // nullptr on success
    uint16_t stored = 0; // data bytes stored
    int16_t end = 0;     // the frame end read, 0 = none
};

Outcome success(int16_t end, uint16_t stored) {
    return {end, nullptr, stored};
}

Outcome bad_check(uint16_t stored, int16_t end) {
    return {ZERROR, "Bad CRC", stored, end};
}

Outcome garbled(uint16_t stored) {
    return {ZERROR, "Garbled data subpacket", stored};
}

// A reader result that is neither a byte nor a frame end.  A frame end where the variant cannot
// take one is garbled too: passed on, it would read as success.
Outcome failed_read(int16_t c, uint16_t stored) {
    if (c == TIMEOUT) return {TIMEOUT, "TIMEOUT", stored};
    if (c == CANCEL_SEEN) return {ZCAN, "Sender Canceled", stored};
    if (c < 0) return {c, "Garbled data subpacket", stored};
    return garbled(stored);
}

// After the frame end: the letter and `checks` bytes through `crc`.  A frame end where a check
// byte belongs (noise that looks like ZDLE and a letter) starts the check bytes over after it,
// the CRC still running; *end becomes the last frame end read.  0, or a failed read.
template <typename Read, typename Crc>
int16_t read_check(Read read, int16_t* end, int checks, Crc crc) {
    crc(static_cast<uint8_t>(*end - FRAME_END));
    for (int i = 0; i < checks;) {
        int16_t c = read();
        if (is_frame_end(c)) {
            if (read_deadline_passed()) return TIMEOUT;
            *end = c;
            crc(static_cast<uint8_t>(c - FRAME_END));
            i = 0;
            continue;
        }
        if (!is_byte(c)) return c;
        crc(static_cast<uint8_t>(c));
        ++i;
    }
    return 0;
}

Outcome receive_crc16(uint8_t* buffer, uint16_t max) {
    uint16_t crc = 0;
    uint16_t n = 0;
    for (;;) {
        int16_t c = read_escaped();
        if (is_byte(c)) {
            if (n >= max) return garbled(n);
            buffer[n++] = static_cast<uint8_t>(c);
            crc = crc16_update(static_cast<uint8_t>(c), crc);
            continue;
        }
        if (!is_frame_end(c)) return failed_read(c, n);
        int16_t end = c;
        c = read_check(read_escaped, &end, 2, [&crc](uint8_t b) { crc = crc16_update(b, crc); });
        if (c != 0) return failed_read(c, n);
        return crc == 0 ? success(end, n) : bad_check(n, end);
    }
}

// The bytes that end a run of the CRC-32 reader: those read_escaped must see.  ZDLE always, XON
// and XOFF (either parity) unless Hyperlane makes them data, and with escape_all every control
// character (read_escaped drops them).  Other control characters are data as they come, so with
// a sender that escapes only what it must, a run ends about every 36 bytes of random data
// instead of every fourth.
struct RunStops {
    bool stop[256];
};

constexpr RunStops run_stops(bool escape_all_on, bool flow_is_data) {
    RunStops r{};
    for (int b = 0; b < 256; ++b) {
        bool control = !passes_plain(static_cast<uint8_t>(b));
        bool flow = (b & 0x7F) == XON || (b & 0x7F) == XOFF;
        r.stop[b] = control && (escape_all_on || b == ZDLE || (flow && !flow_is_data));
    }
    return r;
}

constexpr RunStops RUN_STOPS[3] = {run_stops(false, false), run_stops(false, true),
                                   run_stops(true, false)};
const bool* const RUN_STOPS_CRC32 = RUN_STOPS[0].stop;
const bool* const RUN_STOPS_HYPERLANE = RUN_STOPS[1].stop;
const bool* const RUN_STOPS_ESCAPE_ALL = RUN_STOPS[2].stop;

// CRC-32 and Hyperlane: bytes are stored without a running CRC, which is formed once at the end.
Outcome receive_crc32(uint8_t* buffer, uint16_t max) {
    uint16_t n = 0;
    int16_t c;
    const bool* stops = escape_all                           ? RUN_STOPS_ESCAPE_ALL
                        : received_encoding == ENC_HYPERLANE ? RUN_STOPS_HYPERLANE
                                                             : RUN_STOPS_CRC32;
    for (;;) {
        // Bytes that are data as they come, straight from the ring; read_escaped takes the one
        // that stops the run (or waits when the ring is dry).  A run ends at max, so a byte past it
        // still reads garbled.
        n = static_cast<uint16_t>(
            n + rx_direct_span(buffer + n, max - n, [stops](uint8_t b) { return stops[b]; }));
        c = read_escaped();
        if (!is_byte(c)) break;
        if (n >= max) return garbled(n);
        buffer[n++] = static_cast<uint8_t>(c);
    }
    if (!is_frame_end(c)) return failed_read(c, n);
    // Where the line must stop while the CPU works, stop the peer before the CRC of a full buffer.
    hold_line_for_disk();
    uint32_t crc = crc32_block(buffer, n, CRC32_START);
    int16_t end = c;
    c = read_check(read_escaped, &end, 4, [&crc](uint8_t b) { crc = crc32_byte(b, crc); });
    if (c != 0) return failed_read(c, n);
    return crc == CRC32_RESIDUE ? success(end, n) : bad_check(n, end);
}

// The run-length decoder; every code byte has entered the CRC before it comes here.
class RunDecoder {
  public:
    RunDecoder(uint8_t* buffer, uint16_t max) : buffer_(buffer), max_(max) {}

    // False when the code cannot be decoded or would store more than max bytes.
    bool take(uint8_t c) {
        switch (state_) {
        case PLAIN:
            if (c == RUN_ESCAPE) {
                state_ = ESCAPED;
                return true;
            }
            return store(c, 1);
        case ESCAPED:
            state_ = PLAIN;
            if (c >= SPACE_RUN_FIRST && c <= SPACE_RUN_LAST)
                return store(SPACE, c - SPACE_RUN_BIAS);
            if (c == RUN_LITERAL) return store(RUN_ESCAPE, 1);
            count_ = c - RUN_COUNT_BIAS;
            state_ = COUNTED;
            return true;
        case COUNTED:
            state_ = PLAIN;
            if (count_ < 1) return false;
            return store(c, count_);
        }
        return false;
    }

    // A code that stops inside a run is not one this program's senders write.
    bool complete() const { return state_ == PLAIN; }
    uint16_t stored() const { return n_; }

  private:
    bool store(uint8_t b, int copies) {
        if (copies > max_ - n_) return false;
        for (int i = 0; i < copies; ++i)
            buffer_[n_++] = b;
        return true;
    }

    enum { PLAIN, ESCAPED, COUNTED } state_ = PLAIN;
    int count_ = 0;
    uint8_t* buffer_;
    uint16_t max_;
    uint16_t n_ = 0;
};

template <typename Read> Outcome receive_compressed(Read read, uint8_t* buffer, uint16_t max) {
    RunDecoder decoder(buffer, max);
    uint32_t crc = CRC32_START;
    int16_t c;
    for (;;) {
        c = read();
        if (!is_byte(c)) break;
        crc = crc32_byte(static_cast<uint8_t>(c), crc);
        if (!decoder.take(static_cast<uint8_t>(c))) return garbled(decoder.stored());
    }
    if (!is_frame_end(c)) return failed_read(c, decoder.stored());
    if (!decoder.complete()) return garbled(decoder.stored());
    int16_t end = c;
    c = read_check(read, &end, 4, [&crc](uint8_t b) { crc = crc32_byte(b, crc); });
    if (c != 0) return failed_read(c, decoder.stored());
    return crc == CRC32_RESIDUE ? success(end, decoder.stored()) : bad_check(decoder.stored(), end);
}

// One base-88 group into bytes[]: five digits, or fewer closed by '!'.  *count is the number of
// bytes (digits less one).  0, or a failed read.
int16_t read_group(uint8_t* bytes, int* count) {
    uint64_t value = 0;
    int digits = 0;
    while (digits < GROUP_BYTES + 1) {
        int16_t c = read_escaped7();
        if (c < 0 || c > 0xFF) return c;
        if (c == PACK_END) break;
        if (c < 0x20 || c > DIGIT_IGNORED) {
            if (read_deadline_passed()) return TIMEOUT;
            continue;
        }
        // Digits outside 0..87 are noise; the unsigned arithmetic keeps them defined and the CRC
        // rejects what they make.
        value =
            value * RADIX + static_cast<uint64_t>(static_cast<int64_t>((c & 0x7F) - DIGIT_BIAS));
        ++digits;
    }
    *count = digits > 0 ? digits - 1 : 0;
    for (int i = *count - 1; i >= 0; --i) {
        bytes[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
    return 0;
}

Outcome receive_packed7(uint8_t* buffer, uint16_t max) {
    uint16_t n = 0;
    uint8_t group[GROUP_BYTES];
    int count;
    for (;;) {
        int16_t c = read_group(group, &count);
        if (c != 0) return failed_read(c, n);
        if (count > max - n) return garbled(n);
        for (int i = 0; i < count; ++i)
            buffer[n++] = group[i];
        if (count < GROUP_BYTES) break;
    }
    int16_t letter;
    do {
        letter = read_escaped7();
        if (read_deadline_passed()) letter = TIMEOUT;
    } while (is_byte(letter) && (letter < 0x20 || letter > DIGIT_IGNORED));
    if (!is_byte(letter)) return failed_read(letter, n);
    if (letter < ZCRCE || letter > ZCRCW) return garbled(n);
    int16_t end = frame_end_code(static_cast<uint8_t>(letter));
    uint32_t crc = crc32_block(buffer, n, CRC32_START);
    crc = crc32_byte(static_cast<uint8_t>(letter), crc);
    int16_t c = read_group(group, &count);
    if (c != 0) return failed_read(c, n);
    if (count < GROUP_BYTES) return bad_check(n, end);
    crc = crc32_block(group, GROUP_BYTES, crc);
    return crc == CRC32_RESIDUE ? success(end, n) : bad_check(n, end);
}

} // namespace

const char* encoding_name(int16_t encoding) {
    if (encoding < ENC_CRC16 || encoding > ENC_PACKED7) return " ?";
    return ENCODING_NAMES[encoding];
}

void send_data(const uint8_t* buffer, uint16_t length, uint8_t frame_end) {
    switch (sent_encoding) {
    case ENC_CRC32:
    case ENC_HYPERLANE: send_crc32(buffer, length, frame_end); break;
    case ENC_COMPRESSED:
    case ENC_COMPRESSED7: {
        RunCoder coder(sent_encoding == ENC_COMPRESSED7);
        coder.code(buffer, length);
        coder.end(frame_end);
        break;
    }
    case ENC_PACKED7: send_packed7(buffer, length, frame_end); break;
    default: send_crc16(buffer, length, frame_end); break;
    }
    switch (frame_end) {
    case ZCRCW:
        tx_put(XON);
        tx_drain();
        break;
    case ZCRCE:
    case ZCRCQ: tx_push(); break;
    default: break;
    }
    TRACE(TRACE_ZMODEM, "send data%s len %u %s", encoding_name(sent_encoding),
          static_cast<unsigned>(length), end_name(frame_end));
}

int16_t receive_data(uint8_t* buffer, uint16_t max) {
    rx_count = 0;
    // One limit for the whole subpacket, as long as `max` bytes take when each needs three on
    // the line (7-bit escaping: SO, ZDLE, letter), with the frame end and the escaped check:
    // data that trickles in, each byte before the per-byte limit, cannot hold it longer.
    start_read_deadline(3 * int32_t{max} + 32);
    Outcome o;
    switch (received_encoding) {
    case ENC_CRC32:
    case ENC_HYPERLANE: o = receive_crc32(buffer, max); break;
    case ENC_COMPRESSED: o = receive_compressed(read_escaped, buffer, max); break;
    case ENC_COMPRESSED7: o = receive_compressed(read_escaped7, buffer, max); break;
    case ENC_PACKED7: o = receive_packed7(buffer, max); break;
    default: o = receive_crc16(buffer, max); break;
    }
    end_read_deadline();
    if (o.report) {
        report_byte_error("%s", o.report);
        TRACE(TRACE_ZMODEM, "recv data%s len %u %s %s", encoding_name(received_encoding),
              static_cast<unsigned>(o.stored), end_name(static_cast<int16_t>(o.end - FRAME_END)),
              o.report);
    } else {
        rx_count = o.stored;
        TRACE(TRACE_ZMODEM, "recv data%s len %u %s good", encoding_name(received_encoding),
              static_cast<unsigned>(o.stored),
              end_name(static_cast<int16_t>(o.result - FRAME_END)));
    }
    return o.result;
}
