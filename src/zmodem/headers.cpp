// headers.cpp - ZMODEM frame headers: the sending forms and the header reader.
#include <cstring>

#include "core/core.h"
#include "serial/serial.h"
#include "trace/trace.h"
#include "transfer/transfer.h"
#include "zmodem/zmodem.h"

namespace {

constexpr uint8_t XON = 0x11;
constexpr uint8_t XOFF = 0x13;
constexpr uint8_t SYN = 0x16;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t HIGH = 0x80;         // bit 7: what a path that is not 8-bit clean adds or keeps
constexpr uint8_t LF_HIGH = LF | HIGH; // hex headers end with CR and this
constexpr int16_t LENGTH_BIAS = 34;    // the 7-bit forms send their length as a printable byte
constexpr int16_t CANCELS_IN_SEARCH = 5;
constexpr uint32_t CRC32_START = 0xFFFFFFFFu;
constexpr uint32_t CRC32_RESIDUE = 0xDEBB20E3u;
constexpr size_t KEY_LENGTH = sizeof HEADER_KEY - 1;

const char* const FRAME_NAMES[] = {
    "No Response to Error Correction Request",
    "No Carrier Detect",
    "TIMEOUT",
    "ERROR",
    "ZRQINIT",
    "ZRINIT",
    "ZSINIT",
    "ZACK",
    "ZFILE",
    "ZSKIP",
    "ZNAK",
    "ZABORT",
    "ZFIN",
    "ZRPOS",
    "ZDATA",
    "ZEOF",
    "ZFERR",
    "ZCRC",
    "ZCHALLENGE",
    "ZCOMPL",
    "Cancelled",
    "ZFREECNT",
    "ZCOMMAND",
    "ZSTDERR",
    "xxxxx",
};

// The send driver compares a file offer's result under transfer.h's names.
static_assert(int{OFFER_SKIPPED} == ZSKIP && int{OFFER_ABORTED} == ZABORT &&
              int{OFFER_FILE_ERROR} == ZFERR);

constexpr int16_t FIRST_NAMED = -4;
constexpr int16_t NAMED = sizeof FRAME_NAMES / sizeof FRAME_NAMES[0] - 1;

// Type and data bytes as the checks see them.
struct HeaderBody {
    uint8_t bytes[1 + HEADER_BYTES];
    size_t length;
};

HeaderBody body_of(int16_t length, int16_t type, const uint8_t* header) {
    HeaderBody b;
    b.bytes[0] = static_cast<uint8_t>(type);
    if (length > 0) memcpy(b.bytes + 1, header, static_cast<size_t>(length));
    b.length = static_cast<size_t>(length) + 1;
    return b;
}

uint16_t crc16_of(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i)
        crc = crc16_update(data[i], crc);
    crc = crc16_update(0, crc);
    return crc16_update(0, crc);
}

uint32_t crc32_of(const uint8_t* data, size_t length, bool keyed) {
    uint32_t crc = crc32_block(data, length, CRC32_START);
    if (keyed) crc = crc32_block(reinterpret_cast<const uint8_t*>(HEADER_KEY), KEY_LENGTH, crc);
    return crc;
}

// A 4-byte header of trailing zeros loses them; all zeros leave length 0.
int16_t trimmed_length(int16_t length, const uint8_t* header) {
    if (!trim_headers || length != 4) return length;
    while (length > 0 && header[length - 1] == 0)
        --length;
    return length;
}

void put_hex(uint8_t byte) {
    static const char DIGITS[] = "0123456789abcdef";
    tx_put(static_cast<uint8_t>(DIGITS[byte >> 4]));
    tx_put(static_cast<uint8_t>(DIGITS[byte & 15]));
}

void send_crc32_body(uint8_t format, int16_t length, int16_t type, const uint8_t* header) {
    tx_put(format);
    if (variable_headers)
        send_escaped(static_cast<uint8_t>(length));
    else
        length = 4;
    HeaderBody b = body_of(length, type, header);
    for (size_t i = 0; i < b.length; ++i)
        send_escaped(b.bytes[i]);
    uint32_t crc = ~crc32_of(b.bytes, b.length, sent_encoding == ENC_HYPERLANE);
    for (int i = 0; i < 4; ++i)
        send_escaped(static_cast<uint8_t>(crc >> (8 * i)));
}

void send_7bit_body(uint8_t format, int16_t length, int16_t type, const uint8_t* header) {
    tx_put(format);
    tx_put(static_cast<uint8_t>(length + LENGTH_BIAS));
    HeaderBody b = body_of(length, type, header);
    for (size_t i = 0; i < b.length; ++i)
        send_escaped7(b.bytes[i]);
    uint32_t crc = ~crc32_of(b.bytes, b.length, true);
    for (int i = 0; i < 4; ++i)
        send_escaped7(static_cast<uint8_t>(crc >> (8 * i)));
}

void send_crc16_body(int16_t length, int16_t type, const uint8_t* header) {
    if (variable_headers) {
        tx_put('a');
        send_escaped(static_cast<uint8_t>(length));
    } else {
        tx_put('A');
        length = 4;
    }
    HeaderBody b = body_of(length, type, header);
    for (size_t i = 0; i < b.length; ++i)
        send_escaped(b.bytes[i]);
    uint16_t crc = crc16_of(b.bytes, b.length);
    send_escaped(static_cast<uint8_t>(crc >> 8));
    send_escaped(static_cast<uint8_t>(crc));
}

void trace_header(const char* direction, char format, int16_t length, int16_t type,
                  const uint8_t* header) {
    TRACE(TRACE_ZMODEM, "%s %c %s len %d pos %ld flags %02x %02x %02x %02x", direction, format,
          frame_name(type), length, static_cast<long>(get_position(header)), header[ZF0],
          header[ZF1], header[ZF2], header[ZF3]);
}

// ---------------------------------------------------------------------------------------------
// Reading

bool is_named_failure(int16_t result) {
    return result == ZERROR || result == GARBAGE_LIMIT || result == RCDO || result == TIMEOUT ||
           result == ZNAK || result == ZCAN;
}

// Reads type, `length` data bytes and `checks` check bytes with `read`; the type goes to
// body[0], the data to header.  Returns 0, or the first read result that is not a byte.
template <typename Read>
int16_t read_body_bytes(Read read, uint8_t* header, int16_t length, int checks, uint8_t* body,
                        uint8_t* check) {
    for (int i = 0; i < 1 + length + checks; ++i) {
        int16_t c = read();
        if (c < 0 || c > 0xFF) return c;
        uint8_t byte = static_cast<uint8_t>(c);
        if (i == 0)
            body[0] = byte;
        else if (i <= length)
            header[i - 1] = body[i] = byte;
        else
            check[i - 1 - length] = byte;
    }
    return 0;
}

int16_t bad_crc() {
    report_byte_error("Bad CRC");
    return ZERROR;
}

int16_t good_header(uint8_t type) {
    session_active = 1;
    rx_frame_type = type;
    return type;
}

template <typename Read> int16_t read_crc16_body(Read read, uint8_t* header) {
    uint8_t body[1 + HEADER_BYTES];
    uint8_t check[2];
    int16_t c = read_body_bytes(read, header, rx_header_length, 2, body, check);
    if (c != 0) return c;
    uint16_t crc = 0;
    for (int i = 0; i <= rx_header_length; ++i)
        crc = crc16_update(body[i], crc);
    crc = crc16_update(check[0], crc);
    if (crc16_update(check[1], crc) != 0) return bad_crc();
    return good_header(body[0]);
}

template <typename Read> int16_t read_crc32_body(Read read, uint8_t* header, bool keyed) {
    uint8_t body[1 + HEADER_BYTES];
    uint8_t check[4];
    int16_t c = read_body_bytes(read, header, rx_header_length, 4, body, check);
    if (c != 0) return c;
    uint32_t crc = crc32_of(body, static_cast<size_t>(rx_header_length) + 1, keyed);
    if (crc32_block(check, 4, crc) != CRC32_RESIDUE) return bad_crc();
    return good_header(body[0]);
}

// After a good hex header: CR (or 0x8D) and LF.  A missing CR or LF is a time-out although the
// header was good, so a sender that drops them is retried rather than believed.
int16_t read_hex_trailer(int16_t result) {
    constexpr int16_t TRAILER_TENTHS = 2;
    int16_t c = read_byte_timed(TRAILER_TENTHS);
    if (c == CR || c == (CR | HIGH)) {
        if (c != CR) not_8bit_clean = c;
        c = read_byte_timed(TRAILER_TENTHS);
        if (c == LF) not_8bit_clean |= LF;
    }
    return c < 0 ? c : result;
}

// Bytes of garbage the search passes over before it gives up.
uint16_t garbage_allowance() {
    return static_cast<uint16_t>(zparam_W + static_cast<uint16_t>(link_speed));
}

// The longest header on the line: a 7-bit body of 16 data bytes where every byte takes three
// (SO, ZDLE, letter), with its lead-in and trailer.
constexpr int32_t HEADER_LINE_BYTES = 80;

// Steps of the header search (see receive_header).  ENDED: `result` is what the search returns.
enum SearchStep : uint8_t { SEARCH, CANCEL, AFTER_PAD, FORMAT, GARBAGE, ENDED };

struct Search {
    uint16_t allowance = garbage_allowance(); // garbage bytes left before GARBAGE_LIMIT
    int16_t cancels = CANCELS_IN_SEARCH;      // CANs left before a cancel sequence is seen
    int16_t result = 0;

    SearchStep end(int16_t r) {
        result = r;
        return ENDED;
    }
};

bool is_pad(int16_t c) {
    return c == ZPAD || c == (ZPAD | HIGH);
}

// Bytes before a header: SYN and XON are passed over (but not past the deadline), ZDLE may
// begin a cancel sequence, ZPAD a header; anything else is garbage.
SearchStep search_for_pad(Search& s) {
    const int16_t c = read_line_byte();
    if (c < 0) return s.end(c);
    if (c == SYN || c == (SYN | HIGH)) return read_deadline_passed() ? s.end(TIMEOUT) : SEARCH;
    if (c == XON || c == (XON | HIGH)) {
        if (c != XON) not_8bit_clean = 1;
        xon_seen |= c;
        return read_deadline_passed() ? s.end(TIMEOUT) : SEARCH;
    }
    if (c == ZDLE) return CANCEL;
    if (c == (ZPAD | HIGH)) not_8bit_clean = c;
    return is_pad(c) ? AFTER_PAD : GARBAGE;
}

// A ZDLE (CAN) where a header was looked for: five in a row, with at most a tenth of a second
// between them, are a cancel sequence.
SearchStep count_cancel(Search& s) {
    if (--s.cancels == 0) return s.end(ZCAN);
    int16_t c = read_byte_timed(1);
    if (c == ZDLE) return --s.cancels == 0 ? s.end(ZCAN) : SEARCH;
    if (c == TIMEOUT) return SEARCH;
    if (c == RCDO) return s.end(RCDO);
    if (c == ZCRCW) {
        // CAN 'k' could be the tail of a subpacket the far end still sends.
        c = read_byte_timed(1);
        if (c == TIMEOUT) return s.end(ZERROR);
        if (c == RCDO) return s.end(RCDO);
    }
    return GARBAGE;
}

// After ZPAD: more padding and flow control may follow before the ZDLE.
SearchStep after_pad(Search& s) {
    s.cancels = CANCELS_IN_SEARCH;
    const int16_t c = read_line_byte();
    if (c < 0) return s.end(c);
    if (is_pad(c) || c == XON || c == XOFF || c == (XON | HIGH) || c == (XOFF | HIGH))
        return read_deadline_passed() ? s.end(TIMEOUT) : AFTER_PAD;
    if (c == ZDLE || c == (ZDLE | HIGH)) {
        if (c != ZDLE) not_8bit_clean = c;
        return FORMAT;
    }
    return GARBAGE;
}

// The data length a format carries: read for the variable forms, 4 for the fixed ones.
// `refused`: a form this side does not take (now), or a 7-bit length below its bias.
// Returns 0, or the read result that was not a byte.
int16_t read_header_length(int16_t format, int16_t* length, bool* refused) {
    *length = 4;
    *refused = false;
    switch (format) {
    case 'a':
    case 'c':
    case 'd':
    case '3': *length = read_escaped(); break;
    case 'b': *length = read_hex_byte(); break;
    case '1':
    case '2':
        *length = read_raw7();
        if (*length < 0) break;
        if (*length < LENGTH_BIAS) {
            *refused = true;
            return 0;
        }
        *length -= LENGTH_BIAS;
        break;
    case 'A':
    case 'C':
    case 'D': *refused = variable_headers != 0; break;
    case 'B': *refused = variable_headers > 1; break;
    default: *refused = true; break;
    }
    return *length < 0 ? *length : 0;
}

ZmodemEncoding encoding_of_format(int16_t format) {
    switch (format) {
    case 'C':
    case 'c': return ENC_CRC32;
    case 'D':
    case 'd': return ENC_COMPRESSED;
    case '3': return ENC_HYPERLANE;
    case '1': return ENC_COMPRESSED7;
    case '2': return ENC_PACKED7;
    default: return ENC_CRC16;
    }
}

// Type, rx_header_length data bytes and the check, in the form `format` names.  Returns the
// frame type, or the failure.
int16_t read_header_body(int16_t format, uint8_t* header) {
    int16_t result;
    switch (format) {
    case 'A':
    case 'a': result = read_crc16_body(read_escaped, header); break;
    case 'B':
    case 'b':
        result = read_crc16_body(read_hex_byte, header);
        if (result >= 0 && result <= 0xFF) result = read_hex_trailer(result);
        break;
    case '1':
    case '2':
        result = read_crc32_body(read_escaped7, header, true);
        // At least 1: a receiver that refuses fixed hex headers too (2) stays so.
        if (result >= 0 && result <= 0xFF && variable_headers == 0) variable_headers = 1;
        break;
    default: result = read_crc32_body(read_escaped, header, format == '3'); break;
    }
    memset(header + rx_header_length, 0, HEADER_BYTES - static_cast<size_t>(rx_header_length));
    rx_position = get_position(header);
    return result;
}

// ZPAD ZDLE seen: the format byte, the length, the body.  A refused form or an impossible
// length is garbage, and the search goes on.
SearchStep read_format(Search& s, uint8_t* header) {
    rx_header_length = 4;
    received_encoding = ENC_CRC16;
    serial_port.line_errors = 0;
    const int16_t c = read_raw7();
    if (c < 0) return s.end(c);
    rx_format = c;
    if (c == ZDLE) return CANCEL;
    int16_t length;
    bool refused;
    if (int16_t failure = read_header_length(c, &length, &refused); failure < 0)
        return s.end(failure);
    received_encoding = encoding_of_format(c);
    if (refused || length > static_cast<int16_t>(HEADER_BYTES)) return GARBAGE;
    rx_header_length = length;
    return s.end(read_header_body(c, header));
}

SearchStep pass_garbage(Search& s) {
    if (--s.allowance == 0) return s.end(GARBAGE_LIMIT);
    s.cancels = CANCELS_IN_SEARCH;
    return SEARCH;
}

int16_t search_and_read(uint8_t* header) {
    Search s;
    SearchStep step = SEARCH;
    for (;;) {
        switch (step) {
        case SEARCH: step = search_for_pad(s); break;
        case CANCEL: step = count_cancel(s); break;
        case AFTER_PAD: step = after_pad(s); break;
        case FORMAT: step = read_format(s, header); break;
        case GARBAGE: step = pass_garbage(s); break;
        case ENDED: return s.result;
        }
    }
}

} // namespace

void put_position(int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        tx_header[i] = static_cast<uint8_t>(v >> (8 * i));
}

int32_t get_position(const uint8_t* header) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | header[i];
    return static_cast<int32_t>(v);
}

const char* frame_name(int16_t code) {
    if (code < FIRST_NAMED || code - FIRST_NAMED >= NAMED) return FRAME_NAMES[NAMED];
    return FRAME_NAMES[code - FIRST_NAMED];
}

void send_binary_header(int16_t length, int16_t type, const uint8_t* header) {
    if (type == ZDATA)
        for (int16_t i = 0; i < zparam_n; ++i)
            tx_put(0);
    tx_put(ZPAD);
    tx_put(ZDLE);
    length = trimmed_length(length, header);
    sent_encoding = send_encoding;
    bool variable = variable_headers != 0;
    char format;
    switch (send_encoding) {
    case ENC_CRC32:
        format = variable ? 'c' : 'C';
        send_crc32_body(static_cast<uint8_t>(format), length, type, header);
        break;
    case ENC_COMPRESSED:
        format = variable ? 'd' : 'D';
        send_crc32_body(static_cast<uint8_t>(format), length, type, header);
        tx_drain();
        break;
    case ENC_HYPERLANE:
        format = '3';
        send_crc32_body('3', length, type, header);
        break;
    case ENC_COMPRESSED7:
        format = '1';
        send_7bit_body('1', length, type, header);
        tx_drain();
        break;
    case ENC_PACKED7:
        format = '2';
        send_7bit_body('2', length, type, header);
        break;
    default:
        format = variable ? 'a' : 'A';
        send_crc16_body(length, type, header);
        break;
    }
    if (type != ZDATA) tx_drain();
    if (!(format == '1' || format == '2' || variable)) length = 4;
    trace_header("send", format, length, type, header);
}

void send_hex_header(int16_t length, int16_t type, const uint8_t* header) {
    tx_put(ZPAD);
    tx_put(ZPAD);
    tx_put(ZDLE);
    char format = 'B';
    if (variable_headers) {
        length = trimmed_length(length, header);
        format = 'b';
        tx_put('b');
        put_hex(static_cast<uint8_t>(length));
    } else {
        tx_put('B');
        length = 4;
    }
    HeaderBody b = body_of(length, type, header);
    sent_encoding = ENC_CRC16;
    for (size_t i = 0; i < b.length; ++i)
        put_hex(b.bytes[i]);
    uint16_t crc = crc16_of(b.bytes, b.length);
    put_hex(static_cast<uint8_t>(crc >> 8));
    put_hex(static_cast<uint8_t>(crc));
    tx_put(CR);
    tx_put(LF_HIGH);
    // A receiver that has said XOFF waits for XON; ZFIN and ZACK end an exchange, and an XON
    // after them would reach whatever reads the line next.
    if (type != ZFIN && type != ZACK) tx_put(XON);
    tx_drain();
    trace_header("send", format, length, type, header);
}

int16_t receive_header(uint8_t* header) {
    rx_frame_type = 0;
    rx_format = 0;
    // The whole search has one limit: the garbage allowance at the line's speed, so bytes that
    // trickle in, each before the per-byte limit, or a flood of bytes the search passes over,
    // cannot hold it longer than a sender streaming that much data.
    start_read_deadline(int32_t{garbage_allowance()} + HEADER_LINE_BYTES);
    int16_t result = search_and_read(header);
    end_read_deadline();
    if (result == CANCEL_SEEN) result = ZCAN;
    if (is_named_failure(result)) report_byte_error("Got %s", frame_name(result));
    if (result >= 0 && result <= 22 && (rx_format & 0x20) && variable_headers == 0)
        variable_headers = 1;
    if (result >= 0 && result <= 0xFF)
        trace_header("recv", static_cast<char>(rx_format), rx_header_length, result, header);
    else
        TRACE(TRACE_ZMODEM, "recv %s (%d) format %c", frame_name(result), result,
              rx_format > 0x20 && rx_format < 0x7F ? static_cast<char>(rx_format) : '?');
    return result;
}
