// escaping.cpp - the ZMODEM state record, the escaping senders and the byte readers.
#include <cstring>

#include "core/core.h"
#include "serial/serial.h"
#include "zmodem/zmodem.h"

ZmodemState zmodem_state;

int16_t& send_encoding = zmodem_state.send_encoding;
int16_t& sent_encoding = zmodem_state.sent_encoding;
int16_t& received_encoding = zmodem_state.received_encoding;
int16_t& escape_all = zmodem_state.escape_all;
uint8_t (&escape_table)[32] = zmodem_state.escape_table;
int16_t& last_sent = zmodem_state.last_sent;
int16_t& rx_timeout = zmodem_state.rx_timeout;
int16_t& variable_headers = zmodem_state.variable_headers;
int16_t& trim_headers = zmodem_state.trim_headers;
int16_t& not_8bit_clean = zmodem_state.not_8bit_clean;
int16_t& xon_seen = zmodem_state.xon_seen;
int16_t& rx_header_length = zmodem_state.rx_header_length;
int16_t& rx_format = zmodem_state.rx_format;
int16_t& rx_frame_type = zmodem_state.rx_frame_type;
int32_t& rx_position = zmodem_state.rx_position;
uint8_t (&tx_header)[HEADER_BYTES] = zmodem_state.tx_header;
uint8_t (&rx_header)[HEADER_BYTES] = zmodem_state.rx_header;

void zmodem_reset() {
    zmodem_state = ZmodemState{};
}

static_assert(sizeof attention == sizeof zmodem_state.attention, "serial's copy holds it all");

void set_attention(const uint8_t* text, uint16_t length, int16_t cancel_offset) {
    ZmodemState& z = zmodem_state;
    std::memset(z.attention, 0, sizeof z.attention);
    if (length > ATTENTION_MAX) length = ATTENTION_MAX;
    for (uint16_t i = 0; i < length && text[i] != 0; ++i)
        z.attention[i] = static_cast<char>(text[i]);
    // An offset past the text would make an empty cancel string; the default one is better.
    size_t n = std::strlen(z.attention);
    z.cancel_offset =
        cancel_offset >= 0 && static_cast<size_t>(cancel_offset) < n ? cancel_offset : -1;
    std::memcpy(attention, z.attention, sizeof z.attention);
    cancel_string_at = z.cancel_offset >= 0 ? attention + z.cancel_offset : nullptr;
}

namespace {

constexpr uint8_t DLE = 0x10;
constexpr uint8_t XON = 0x11;
constexpr uint8_t XOFF = 0x13;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t DEL = 0x7F;
constexpr int16_t HYPERLANE = 3;

// Bit 5 or 6 set: printable (either parity), and every negative reader result.
inline bool after_at_sign(int16_t previous) {
    return (previous & 0x7F) == '@';
}

inline void put_plain(uint8_t byte) {
    tx_put(byte);
    last_sent = byte;
}

inline void put_escaped(uint8_t byte) {
    tx_put(ZDLE);
    put_plain(static_cast<uint8_t>(byte ^ 0x40));
}

inline bool is_flow_byte(int16_t c) {
    return c == XON || c == XOFF || c == (XON | 0x80) || c == (XOFF | 0x80);
}

// A timed wait for a line byte.  A key that check_keyboard leaves to its caller (256 + scan
// code) is not line data: Alt-O would read as a cancel sequence and Alt-F1..F4 as frame ends.
inline int16_t timed_line_byte() {
    for (;;) {
        int16_t c = read_line_byte();
        if (c <= 0xFF) return c;
    }
}

// The next line byte: from the ring while it holds one (once per data byte, so no yield and no
// flow accounting here), else a timed wait.
inline int16_t next_line_byte() {
    int16_t c = rx_direct_get();
    return c >= 0 ? c : timed_line_byte();
}

// After ZDLE CAN: three more CANs make the cancel sequence; anything else breaks it.
template <typename Read> int16_t read_cancel_chain(Read read) {
    for (int i = 0; i < 3; ++i) {
        int16_t c = read();
        if (c < 0) return c;
        if (c != ZDLE) return ZERROR;
    }
    return CANCEL_SEEN;
}

} // namespace

void start_read_deadline(int32_t line_bytes) {
    const int32_t per_byte = int32_t{static_cast<uint16_t>(rx_timeout)} * 10;
    zmodem_state.read_deadline = elapsed_hundredths() + per_byte + line_hundredths(2 * line_bytes);
}

void end_read_deadline() {
    zmodem_state.read_deadline = NO_READ_DEADLINE;
}

bool read_deadline_passed() {
    return zmodem_state.read_deadline != NO_READ_DEADLINE &&
           elapsed_hundredths() >= zmodem_state.read_deadline;
}

int16_t read_line_byte() {
    const int32_t deadline = zmodem_state.read_deadline;
    if (deadline == NO_READ_DEADLINE || rx_available()) return read_byte_timed(rx_timeout);
    const int32_t now = elapsed_hundredths();
    if (now >= deadline) return TIMEOUT;
    const int32_t per_byte = now + int32_t{static_cast<uint16_t>(rx_timeout)} * 10;
    return read_byte_until(per_byte < deadline ? per_byte : deadline);
}

bool control_escaped(uint8_t byte, int16_t previous) {
    switch (byte & 0x7F) {
    case CR:
        // Telnet and some modems eat CR after '@' ("@\r" is a command to them); the escape table
        // does not reach CR.
        return escape_all || after_at_sign(previous);
    case DLE:
    case XON:
    case XOFF: return sent_encoding != HYPERLANE || escape_all || escape_table[byte & 0x1F];
    case ZDLE: return byte == ZDLE || escape_all || escape_table[ZDLE];
    default: return escape_all || escape_table[byte & 0x1F];
    }
}

void send_escaped(uint8_t byte) {
    if (passes_plain(byte)) {
        put_plain(byte);
        return;
    }
    if (control_escaped(byte, last_sent))
        put_escaped(byte);
    else
        put_plain(byte);
}

void send_escaped7(uint8_t byte) {
    if (byte == DEL && escape_all) {
        // The 7-bit reader drops a plain DEL while escape_all is on (line noise on such paths),
        // so the byte must travel as its escape letter.
        tx_put(ZDLE);
        put_plain(ZRUB0);
        return;
    }
    if (!(byte & 0x80) && passes_plain(byte)) {
        put_plain(byte);
        return;
    }
    char letter = 0;
    switch (byte) {
    case 0x80: letter = 's'; break;
    case 0x8E: letter = 'o'; break;
    case 0x90: letter = 'p'; break;
    case 0x91: letter = 'q'; break;
    case 0x93: letter = 'r'; break;
    case 0x98: letter = 't'; break;
    case 0xFF: letter = 'm'; break;
    case ZSO: letter = 'n'; break;
    case ZDLE: letter = 'X'; break;
    default: break;
    }
    if (letter) {
        tx_put(ZDLE);
        put_plain(static_cast<uint8_t>(letter));
        return;
    }
    if (byte == CR) {
        if (escape_all || after_at_sign(last_sent))
            put_escaped(byte);
        else
            put_plain(byte);
        return;
    }
    if (byte == DLE || byte == XON || byte == XOFF) {
        put_escaped(byte);
        return;
    }
    uint8_t low = byte & 0x7F;
    bool selected = low < 0x20 && (escape_all || escape_table[low]);
    if (byte & 0x80) {
        // Only the low seven bits cross a 7-bit line; SO restores bit 7 at the far end.
        tx_put(ZSO);
        if (selected)
            put_escaped(low);
        else
            put_plain(low);
        return;
    }
    if (selected)
        put_escaped(byte);
    else
        put_plain(byte);
}

int16_t read_escaped() {
    int16_t c;
    for (;;) {
        c = next_line_byte();
        if (passes_plain(c)) return c;
        if (is_flow_byte(c)) {
            if (received_encoding == HYPERLANE) return c;
            if (read_deadline_passed()) return TIMEOUT;
            continue;
        }
        if (c == ZDLE) break;
        if (!escape_all) return c;
        if (read_deadline_passed()) return TIMEOUT;
    }
    for (;;) {
        c = next_line_byte();
        if (c < 0) return c;
        if (c == ZDLE) return read_cancel_chain(next_line_byte);
        if (c >= ZCRCE && c <= ZCRCW) return static_cast<int16_t>(FRAME_END + c);
        if (c == ZRUB0) return DEL;
        if (c == ZRUB1) return 0xFF;
        if (is_flow_byte(c) || (escape_all && !passes_plain(c))) {
            if (read_deadline_passed()) return TIMEOUT;
            continue;
        }
        if ((c & 0x60) == 0x40) return static_cast<int16_t>(c ^ 0x40);
        return ZERROR;
    }
}

int16_t read_raw7() {
    for (;;) {
        int16_t c = timed_line_byte();
        if (c < 0) return c;
        c &= 0x7F;
        const bool skipped =
            c == XON || c == XOFF ||
            (escape_all && c < 0x20 && c != LF && c != CR && c != ZSO && c != ZDLE);
        if (!skipped) return c;
        if (read_deadline_passed()) return TIMEOUT;
    }
}

int16_t read_escaped7() {
    int16_t high = 0;
    int16_t c;
    for (;;) {
        c = read_raw7();
        if (c < 0) return c;
        if (c == ZDLE) break;
        if (c != ZSO && !((c < 0x20 || c == DEL) && escape_all))
            return static_cast<int16_t>(c | high);
        if (c == ZSO) high = 0x80;
        if (read_deadline_passed()) return TIMEOUT;
    }
    for (;;) {
        c = read_raw7();
        if (c < 0) return c;
        switch (c) {
        case ZDLE: return read_cancel_chain(read_raw7);
        case ZCRCE:
        case ZCRCG:
        case ZCRCQ:
        case ZCRCW: return static_cast<int16_t>(FRAME_END + c);
        case ZRUB0: return DEL;
        case ZRUB1: return 0xFF;
        case 'n': return ZSO;
        case 'o': return 0x8E;
        case 'p': return 0x90;
        case 'q': return 0x91;
        case 'r': return 0x93;
        case 's': return 0x80;
        case 't': return 0x98;
        default: break;
        }
        if (escape_all && c < 0x20) {
            if (read_deadline_passed()) return TIMEOUT;
            continue;
        }
        if ((c & 0x60) == 0x40) return static_cast<int16_t>((c ^ 0x40) | high);
        return ZERROR;
    }
}

int16_t read_hex_byte() {
    int16_t value = 0;
    for (int digit = 0; digit < 2; ++digit) {
        int16_t c = read_raw7();
        if (c < 0) return c;
        int16_t nibble;
        if (c >= '0' && c <= '9')
            nibble = c - '0';
        else if (c >= 'a' && c <= 'f')
            nibble = c - 'a' + 10;
        else
            return ZERROR;
        value = static_cast<int16_t>(value << 4 | nibble);
    }
    return value;
}
