// sender.cpp - the ZMODEM sender around the data: the receiver's capabilities, the session
// options, the file offer with its file compare, and the end of the session.
//
// A session moves START (zs_get_init, zs_session_init) -> FILENAME (zs_send_file, per file:
// ZFILE until ZRPOS, ZSKIP or ZFERR; COMPARE while a ZCRC is answered) -> DATA/CORRECTING
// (zs_send_data) -> back to FILENAME for the next file -> FINISH (zs_finish).
#include <cstdio>
#include <cstring>

#include "core/core.h"
#include "display/display.h"
#include "files/files.h"
#include "serial/serial.h"
#include "trace/trace.h"
#include "transfer/transfer.h"
#include "zmodem/zmodem.h"

ZsendState zsend_state;

void zsend_reset() {
    zsend_state = ZsendState{};
}

namespace {

constexpr uint8_t ZRQINIT_VARIABLE = 0x80; // ZRQINIT byte 0: asks for a variable-length ZRINIT
constexpr uint8_t TESCCTL = 0x40;          // ZSINIT ZF0: escape every control character
constexpr uint8_t ZMSKNOLOC = 0x80;        // ZFILE ZF1: skip the file unless it exists there
constexpr uint8_t XON = 0x11;
constexpr uint8_t SYN = 0x16;
constexpr uint8_t CAN = 0x18;

// Bytes that may begin a header (plain or with bit 7, as a 7-bit path gives them back).
bool starts_header(int c) {
    return c == ZPAD || c == (ZPAD | 0x80) || c == CAN || c == (CAN | 0x80);
}

void send_rqinit() {
    memset(tx_header, 0, HEADER_BYTES);
    tx_header[0] = ZRQINIT_VARIABLE;
    send_hex_header(4, ZRQINIT, tx_header);
}

// Reads with parameter p until a header seems to begin (true) or the line is quiet (false).
bool wait_for_header_start() {
    for (;;) {
        int c = read_byte_timed(zparam_p);
        if (c == ZPAD || c == (ZPAD | 0x80)) return true;
        if (c == TIMEOUT || c == RCDO) return false;
    }
}

// Takes the receiver's ZRINIT (in rx_header) and chooses how to send.
int16_t accept_rinit() {
    ZsendState& s = zsend_state;
    const uint8_t caps = rx_header[ZF0];
    const uint8_t f1 = rx_header[ZF1];
    s.receiver_caps = caps;
    variable_headers = (f1 & RX_VARHDR) ? 1 : 0;
    trim_headers = (f1 & RX_TRIMHDR) ? 1 : 0;
    s.receiver_pack7 = (f1 & RX_PACK7) ? 1 : 0;
    send_encoding = (caps & CANFC32) && streaming_mode != STREAM_SURGE ? ENC_CRC32 : ENC_CRC16;
    if (caps & ESCCTL) escape_all = 1;
    if (f1 & RX_ESCMASK)
        for (int c = 0; c < 32; ++c)
            if (rx_header[9 + (c >> 3)] & (1 << (c & 7))) escape_table[c] = 1;

    if (transport_option == 1 && !(caps & CANLZW)) transport_option = 3;
    // A receiver of our kind ends its hex ZRINIT with CR and 0x8A; a plain LF (or bit 7 where
    // there should be none) says this path keeps only seven bits, whatever the receiver could
    // tell from our ZRQINIT, which it may never have seen.  Its 8-bit forms would not
    // arrive, so it gets the 7-bit ones, as with -E.
    const bool seven_bit_path = not_8bit_clean != 0;
    if (((f1 & RX_TRIMHDR) && (escape_8bit || seven_bit_path)) || (caps & ESC8))
        send_encoding = s.receiver_pack7 && request_packed ? ENC_PACKED7 : ENC_COMPRESSED7;
    else if (transport_option == 3 && (caps & CANRLE))
        send_encoding = ENC_COMPRESSED;
    else
        transport_option = 0;

    ReceiverTerms terms;
    terms.buffer = rx_header[0] + 256 * rx_header[1];
    terms.full_duplex = (caps & CANFDX) != 0;
    terms.announced_window = (f1 & RX_WINDOW) ? rx_header[8] * 256 : -1;
    terms.encoding = send_encoding;
    terms.link_speed = link_speed;
    terms.ask_1024 = block_length == 1024;
    terms.fixed_length = zparam_L;
    terms.buffer_cap = zparam_l;
    terms.user_window = tx_window;
    policy_on_rinit(s.policy, terms);
    TRACE(TRACE_ZMODEM,
          "sender caps %02x/%02x path %02x encoding %d window %ld spacing %ld subpacket %d "
          "buffer %ld",
          caps, f1, static_cast<unsigned>(not_8bit_clean), send_encoding,
          static_cast<long>(s.policy.window), static_cast<long>(s.policy.ack_spacing),
          s.policy.length, static_cast<long>(s.policy.buffer));
    return zs_session_init();
}

// The receiver's file compare (ZCRC in rx_header): the CRC-32 of the file from S up to E.
struct CompareCache {
    bool valid = false;
    int32_t end = 0, start = 0;
    uint32_t crc = 0;
};

// Answers one ZCRC.  Returns false when the receiver began a new header meanwhile (the answer
// is then dropped, as the receiver no longer waits for it).
bool answer_compare(CompareCache& cache) {
    const int32_t end = get_position(rx_header);
    const int32_t start = get_position(rx_header + 6);
    if (!cache.valid || cache.end != end || cache.start != start) {
        transfer_status.packet_length = end;
        transfer_status.subpacket_length = 0;
        transfer_status.state = STATE_COMPARE;
        show_status(STATUS_PROGRESS);
        uint32_t crc = 0xFFFFFFFF;
        if (fseek(tx_file, start, SEEK_SET) == 0) {
            int32_t position = start;
            int reads = 0;
            // An end at or before the start asks for the rest of the file.
            while (end <= start || position < end) {
                size_t n = fread(transfer_buffer, 1, FILE_HEADER_BYTES, tx_file);
                if (n == 0) break;
                crc = crc32_block(transfer_buffer, n, crc);
                position += static_cast<int32_t>(n);
                if (++reads % 100 == 0) {
                    tx_put(SYN); // a long compare must not look like a dead sender
                    tx_push();
                }
            }
        }
        clearerr(tx_file);
        cache = {true, end, start, ~crc};
    }
    while (rx_available()) {
        int c = read_byte_timed(1);
        if (starts_header(c)) return false;
    }
    TRACE(TRACE_ZMODEM, "compare %ld..%ld crc %08lx", static_cast<long>(start),
          static_cast<long>(end), static_cast<unsigned long>(cache.crc));
    put_position(static_cast<int32_t>(cache.crc));
    send_binary_header(4, ZCRC, tx_header);
    return true;
}

// The receiver asked for the data from rx_position: sets the positions and the encoding it
// asked for, and seeks.  False when the file has no such position or the seek failed ("Bad
// seek to %ld"); nothing is moved then.
bool start_at_request() {
    ZsendState& s = zsend_state;
    const uint32_t asked = static_cast<uint32_t>(rx_position);
    if (!zs_seek_request(asked)) return false;
    const int32_t p = static_cast<int32_t>(asked); // within the file, so within 31 bits
    const uint8_t wanted = rx_header[6];
    if (wanted & ASK_PACKED7) send_encoding = ENC_PACKED7;
    if ((wanted & ASK_HYPERLANE) && !no_hyperlane) send_encoding = ENC_HYPERLANE;
    if (wanted & ASK_COMPRESSED) send_encoding = ENC_COMPRESSED;
    s.tx_position = s.last_ack = p;
    file_position = p;
    tx_bytes = p;
    policy_on_file_start(s.policy, p);
    if (p > 0) {
        resume_offset = p;
        show_detail("Crash Recovery at %ld", static_cast<long>(p));
    }
    return true;
}

// The receiver will not take the file: counted as passed over on the status screen.
void show_refused() {
    transfer_status.skipped_files++;
    transfer_status.file_bytes = 0;
    transfer_status.done_bytes += file_header_length;
    transfer_status.state = STATE_FILENAME;
    show_status(STATUS_PROGRESS);
}

} // namespace

int16_t zs_get_init() {
    set_sender_phase(SENDER_START);
    transfer_status.state = STATE_START;
    show_status(STATUS_PROGRESS);
    attempts = 0;
    int short_rinits = 0;
    for (;;) {
        check_keyboard();
        rx_timeout = zparam_t;
        not_8bit_clean = 0; // what the ZRINIT we take came through, not earlier noise
        int16_t r = receive_header(rx_header);
        rx_timeout = zparam_T;
        switch (r) {
        case ZRQINIT:
            // Another sender on the line (or our own echo): wait for the receiver.
            if (++attempts > 19) return ZS_FAILED;
            continue;
        case ZRINIT:
            // A receiver that has a window or an escape mask to announce but sent the short
            // form is asked again for the long one; the fourth short answer is taken as it is.
            if (rx_header_length == 4 && (rx_header[ZF1] & (RX_WINDOW | RX_ESCMASK)) &&
                short_rinits < 3) {
                ++short_rinits;
                send_rqinit();
                continue;
            }
            return accept_rinit();
        case ZCHALLENGE:
            put_position(rx_position);
            send_hex_header(4, ZACK, tx_header);
            tx_put(XON);
            tx_drain();
            continue;
        case ZCOMMAND:
            send_rqinit(); // commands are never executed here
            continue;
        case ZABORT:
        case ZFIN:
        case ZCAN: return r;
        case RCDO: report_no_carrier(); return RCDO;
        case TIMEOUT:
        case ZERROR: return ZS_NO_ANSWER;
        default:
            if (++attempts > 10) return ZS_FAILED;
            memset(tx_header, 0, HEADER_BYTES);
            tx_header[3] = static_cast<uint8_t>(attempts);
            send_hex_header(4, ZNAK, tx_header);
            continue;
        }
    }
}

int16_t zs_session_init() {
    if (!escape_all || (zsend_state.receiver_caps & ESCCTL)) return ZS_DONE;
    static const uint8_t no_attention[1] = {0}; // our attention string is empty: its NUL only
    for (int attempt = 1;; ++attempt) {
        memset(tx_header, 0, HEADER_BYTES);
        if (escape_all) {
            tx_header[ZF0] = TESCCTL;
            send_hex_header(4, ZSINIT, tx_header);
        } else {
            send_binary_header(4, ZSINIT, tx_header);
        }
        send_data(no_attention, 1, ZCRCW);
        for (;;) {
            int16_t r = receive_header(rx_header);
            if (r == ZACK) return ZS_DONE;
            if (r == ZCAN) return ZCAN;
            if (r == RCDO) {
                report_no_carrier();
                return RCDO;
            }
            if (r == ZRINIT && wait_for_header_start()) continue;
            break;
        }
        if (abort_flag || attempt >= 20) return ZS_FAILED;
    }
}

int16_t zs_send_file(const uint8_t* information, int length) {
    // The file compare reads through the transfer buffer; a repeated offer needs the header
    // bytes as they were.
    static uint8_t offer[FILE_HEADER_BYTES];
    if (length > FILE_HEADER_BYTES) length = FILE_HEADER_BYTES;
    if (information != offer) memcpy(offer, information, static_cast<size_t>(length));
    set_sender_phase(SENDER_OFFER);

    CompareCache cache;
    bool resend_rqinit = false;
    int offers = 0;
    int32_t offer_sent_at = elapsed_hundredths();
    for (;;) {
        // Step: a new offer (or a ZRQINIT to restart a receiver that lost the session).
        if (++offers == 11) {
            close_send_file(CLOSE_FAILED);
            return ZS_FAILED;
        }
        if (resend_rqinit) {
            resend_rqinit = false;
            send_rqinit();
        } else {
            memset(tx_header, 0, HEADER_BYTES);
            tx_header[ZF0] = static_cast<uint8_t>(conversion_option);
            transfer_status.data_mode = conversion_option == 2 ? MODE_ASCII : MODE_BINARY;
            tx_header[ZF1] =
                static_cast<uint8_t>(file_management | (skip_if_absent ? ZMSKNOLOC : 0));
            tx_header[ZF2] = static_cast<uint8_t>(transport_option);
            tx_header[ZF3] =
                static_cast<uint8_t>(zsend_state.zfile_ext_base | 3 | (request_hyperlane ? 4 : 0));
            offer_sent_at = elapsed_hundredths();
            tx_put(XON);
            send_binary_header(4, ZFILE, tx_header);
            send_data(offer, static_cast<uint16_t>(length), ZCRCW);
        }

        bool fail = false;
        bool next_offer = false;
        bool waited = false; // a ZRINIT came, and we waited for the line to go quiet
        while (!fail && !next_offer) {
            check_keyboard();
            int16_t r = receive_header(rx_header);
            switch (r) {
            case ZRINIT:
                // The receiver lost the ZFILE.  A 7-bit receiver that still gets 8-bit data
                // moves to COMPRESSED-7; otherwise every fourth offer restarts the session.
                if ((rx_header[ZF1] & RX_TRIMHDR) && (rx_header[ZF0] & ESC8) &&
                    send_encoding < ENC_COMPRESSED7) {
                    send_encoding = ENC_COMPRESSED7;
                    // It could not read the offer and will not read one in the old form: the
                    // new one goes out now.  Waiting for a quiet line would lose the race with
                    // the receiver's own repeats, which come as often as our wait is long.
                    next_offer = true;
                    break;
                }
                if ((offers & 3) == 3) resend_rqinit = true;
                if (waited) {
                    // Another ZRINIT during that wait: the receiver asks again because its
                    // own wait ran out, and waiting once more would only let it do so again
                    // until it gives up.
                    next_offer = true;
                    break;
                }
                waited = true;
                if (wait_for_header_start()) break; // its next header
                if (abort_flag)
                    fail = true;
                else
                    next_offer = true;
                break;
            case ZNAK:
                if ((offers & 3) == 3) resend_rqinit = true;
                [[fallthrough]];
            case ZERROR:
                if (abort_flag)
                    fail = true;
                else
                    next_offer = true;
                break;
            case ZSKIP:
                close_send_file(CLOSE_SKIPPED);
                show_refused();
                return ZSKIP;
            case ZFERR:
                close_send_file(CLOSE_FAILED);
                show_message("Receiver cannot open %s!", tx_path);
                show_refused();
                return ZFERR;
            case ZRPOS:
                // Headers and their escapes put about 40 bytes around the offer.
                zs_note_answer_delay(offer_sent_at, length + 40);
                if (!start_at_request()) {
                    fail = true;
                    break;
                }
                return zs_send_data();
            case ZCRC:
                answer_compare(cache);
                // The receiver's next answer measures the line from here, not from the offer
                // and the time the CRC took.
                offer_sent_at = elapsed_hundredths();
                break;
            case RCDO:
                report_no_carrier();
                fail = true;
                break;
            default: fail = true; break;
            }
        }
        if (fail) {
            close_send_file(CLOSE_FAILED);
            return ZS_FAILED;
        }
    }
}

void zs_finish() {
    set_sender_phase(SENDER_FINISH);
    transfer_status.state = STATE_FINISH;
    show_status(STATUS_PROGRESS);
    rx_timeout = zparam_t;
    abort_flag = 0;
    memset(tx_header, 0, HEADER_BYTES);
    // A receiver that answers every ZFIN with something else would hold the run for ever; the
    // session is over for us after this many.
    for (int round = 0; round < 20; ++round) {
        send_hex_header(4, ZFIN, tx_header);
        check_keyboard();
        int16_t r = receive_header(rx_header);
        if (r == ZFIN) {
            send_line_string("OO");
            tx_drain();
            return;
        }
        if (r == ZCAN || r == RCDO || r == TIMEOUT) return;
    }
}
