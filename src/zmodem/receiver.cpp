// receiver.cpp - the ZMODEM receiver: start-up, file decisions, resume, the data phase and the
// two endings of a session.
//
// A session moves through
//   zr_start:  ZRINIT -> (ZRQINIT | ZSINIT | ZFREECNT)* -> ZFILE + its information subpacket
//   zr_file:   decide (skip, refuse, replace, append, resume) -> open -> data phase
//   data:      ZRPOS -> (ZDATA -> subpackets)* -> ZEOF, back to ZRPOS after every error
//   end:       zr_start again -> ZFIN -> zr_finish
//
// Invariants:
//   file_position is the count of bytes of the file held with a good check, and the position
//     every ZRPOS and ZACK names; data is written only in order at file_position;
//   a file is closed with "Z" only at a ZEOF whose position equals file_position, and when a
//     length was announced, not before it;
//   every wait is a header or subpacket read (receive_header / receive_data), which block in
//     the serial driver's timed reads; every loop that reads is bounded by a count of failures
//     or of headers that bring no progress, so a babbling sender cannot hold the receiver.
#include <cstdio>
#include <cstring>

#include "core/core.h"
#include "display/display.h"
#include "files/files.h"
#include "platform/platform.h"
#include "serial/serial.h"
#include "trace/trace.h"
#include "transfer/transfer.h"
#include "zmodem/zmodem.h"

ZrState zr_state;
int16_t& next_init_type = zr_state.next_init_type;
uint8_t (&file_options)[4] = zr_state.file_options;
int16_t& overlap_count = zr_state.overlap_count;
uint32_t& overlap_crc = zr_state.overlap_crc;
int16_t& timeout_count = zr_state.timeout_count;

void zreceiver_reset() {
    zr_state = ZrState{};
}

namespace {

constexpr uint8_t XON = 0x11;
constexpr uint8_t SYN = 0x16;

// ZFILE conversion (ZF0) and management (ZF1) values.
enum : int16_t { ZCBIN = 1, ZCNL = 2, ZCRESUM = 3 };
enum : int16_t {
    ZMNEWL = 1,
    ZMCRC = 2,
    ZMAPND = 3,
    ZMCLOB = 4,
    ZMNEW = 5,
    ZMDIFF = 6,
    ZMPROT = 7,
    ZMSKNOLOC = 0x80,
};
// ZFILE extended options (ZF3).
enum : uint8_t {
    ZX_VARHDR = 0x01,
    ZX_TRIMHDR = 0x02,
    ZX_HYPERLANE = 0x04,
    ZX_SPARSE = 0x40,
};

// Subpackets of file data may be as long as the transfer buffer (senders such as sz -8 send
// 8 KiB); the ZFILE information and the attention string have their own limits.
constexpr uint16_t DATA_MAX = SUBPACKET_RECEIVE_MAX;
constexpr uint16_t INFO_MAX = FILE_HEADER_BYTES;
static_assert(SUBPACKET_RECEIVE_MAX <= TRANSFER_BUFFER_BYTES, "file data land in the buffer");

// Headers that change nothing (a repeated ZRQINIT or ZSINIT, a ZCRC or a ZEOF at the wrong
// place) are answered, but a sender that sends nothing else is not listened to for ever.
constexpr int16_t CHATTER_LIMIT = 50;

const char* const encoding_names[] = {" CRC-16",    " CRC-32",       " COMPRESSED",
                                      " Hyperlane", " COMPRESSED-7", " PACKED-7"};

// A retry as the status screen counts it.
void count_error() {
    ++transfer_status.retries;
    transfer_status.state = STATE_CORRECTING;
    show_status(STATUS_PROGRESS);
}

void send_attention() {
    if (zmodem_state.attention[0] == 0) return;
    send_line_string(zmodem_state.attention);
    tx_push();
}

void send_position_header(int16_t type, int32_t position) {
    memset(tx_header, 0, HEADER_BYTES);
    put_position(position);
    send_hex_header(4, type, tx_header);
}

void acknowledge(int32_t position, bool with_xon) {
    send_position_header(ZACK, position);
    if (with_xon) tx_put(XON);
    tx_drain();
}

// The name of the file on offer as the sender gave it.
char offered_path[130];

// A file refused before it was opened: the sender hears it from the next ZRINIT's type (ZFERR)
// and goes on with its batch.  No file came into being, so there is no log line and no failure
// to count: callers judge the run by what was logged.  (An open the system refused has counted
// itself as a failed open.)
void refuse(const char* format) {
    std_printf(format, received_path);
    next_init_type = ZFERR;
    memcpy(zr_state.refused_path, offered_path, sizeof zr_state.refused_path);
}

// ---------------------------------------------------------------------------------------------
// Start-up

void send_init() {
    memset(tx_header, 0, HEADER_BYTES);
    tx_header[0] = static_cast<uint8_t>(zparam_l);
    tx_header[1] = static_cast<uint8_t>(zparam_l >> 8);
    uint8_t flags0 = CANFDX | CANOVIO | CANBRK | CANRLE;
    if (streaming_mode != STREAM_SURGE) flags0 |= CANFC32;
    if (escape_all) flags0 |= ESCCTL;
    if (escape_8bit || not_8bit_clean) {
        flags0 |= ESC8;
        if (variable_headers && received_encoding < ENC_COMPRESSED7)
            show_error("Requesting 7-BIT transfer.");
    }
    uint8_t flags1 = RX_VARHDR | RX_TRIMHDR | RX_PACK7;
    if (rx_window != 0) {
        flags1 |= RX_WINDOW;
        tx_header[8] = static_cast<uint8_t>(rx_window);
    }
    if (escape_set[0] | escape_set[1] | escape_set[2] | escape_set[3]) {
        flags1 |= RX_ESCMASK;
        memcpy(tx_header + 9, escape_set, 4);
    }
    tx_header[ZF0] = flags0;
    tx_header[ZF1] = flags1;
    send_hex_header(13, next_init_type, tx_header);
    if (next_init_type == ZSKIP || next_init_type == ZFERR) next_init_type = ZRINIT;
}

// ZSINIT: the sender's attention string (and, inside it, its own cancel string).
void take_session_options() {
    escape_all = (rx_header[ZF0] & ESCCTL) ? 1 : 0;
    const uint8_t cancel_offset = rx_header[ZF1];
    uint8_t text[ATTENTION_MAX];
    int16_t r = receive_data(text, ATTENTION_MAX);
    if (r == frame_end_code(ZCRCW) && !serial_port.line_errors) {
        set_attention(text, rx_count,
                      cancel_offset >= 1 && cancel_offset < 32 ? cancel_offset : int16_t{-1});
        TRACE(TRACE_ZMODEM, "attention %u bytes, cancel string at %d", rx_count,
              zmodem_state.cancel_offset);
        acknowledge(0, true);
        return;
    }
    // A damaged string must never be sent to the sender later.
    set_attention(nullptr, 0, -1);
    count_error();
    serial_port.line_errors = 0;
    send_position_header(ZNAK, 0);
}

} // namespace

int16_t zr_start() {
    set_receiver_phase(RECEIVER_START);
    attempts = 0;
    int16_t chatter = 0;
    bool send = true;
    for (;;) {
        if (send) send_init();
        send = false;
        check_keyboard();
        not_8bit_clean = 0;
        xon_seen = 0;
        int16_t r = receive_header(rx_header);
        bool failed_attempt = false;
        switch (r) {
        case ZRQINIT:
            if (rx_header[0] & 0x80) variable_headers = 2;
            send = true;
            break;
        case ZRINIT: rx_purge(); return ZR_FAILED;
        case ZSINIT: take_session_options(); break;
        case ZFILE: {
            file_position = 0;
            memcpy(file_options, rx_header, 4);
            next_init_type = ZRINIT;
            const uint8_t extended = rx_header[ZF3];
            if (extended & ZX_VARHDR) variable_headers = 2;
            if (extended & ZX_TRIMHDR) {
                trim_headers = 1;
                if (not_8bit_clean && received_encoding < ENC_COMPRESSED7) {
                    std_printf("Requesting 7-BIT transfer.\n");
                    escape_8bit = 1;
                    failed_attempt = true;
                    break;
                }
            }
            if (rx_header_length > 4 && rx_header[4] != 0)
                zparam_W = static_cast<int16_t>(rx_header[4] * 256);
            transfer_status.state = STATE_FILENAME;
            show_status(STATUS_PROGRESS);
            int16_t d = receive_data(transfer_buffer, INFO_MAX);
            if (d == frame_end_code(ZCRCW) && !serial_port.line_errors) {
                // The information must end in NULs whatever the sender put there.
                memset(transfer_buffer + rx_count, 0, 2); // rx_count <= INFO_MAX, far below the end
                // Some senders (lrzsz's sz among them) answer ZFERR by offering the same file
                // again at once: that offer is skipped here, which they understand, instead of
                // being refused and logged for as long as they keep trying.
                if (zr_state.refused_path[0] != 0 &&
                    strncmp(reinterpret_cast<char*>(transfer_buffer), zr_state.refused_path,
                            sizeof zr_state.refused_path - 1) == 0) {
                    TRACE(TRACE_ZMODEM, "file %s offered again after its refusal: skipped",
                          zr_state.refused_path);
                    zr_state.refused_path[0] = 0;
                    next_init_type = ZSKIP;
                    send = true;
                    if (++chatter > CHATTER_LIMIT) return ZR_GAVE_UP;
                    break;
                }
                zr_state.refused_path[0] = 0;
                TRACE_BYTES(TRACE_ZMODEM, transfer_buffer, static_cast<size_t>(rx_count),
                            "file offer %02x %02x %02x %02x", rx_header[ZF0], rx_header[ZF1],
                            rx_header[ZF2], rx_header[ZF3]);
                return ZR_FILE_OFFERED;
            }
            count_error();
            serial_port.line_errors = 0;
            send_position_header(ZNAK, 0);
            if (++attempts > 10) return ZR_GAVE_UP;
            break;
        }
        case ZFIN: zr_finish(); return ZR_SESSION_DONE;
        case ZEOF: send = true; break;
        case ZFREECNT: acknowledge(disk_free_bytes(), true); break;
        case ZABORT:
        case ZCAN: return ZR_FAILED;
        case RCDO: report_no_carrier(); return ZR_FAILED;
        default:
            if (attempts > 1 && not_8bit_clean) {
                std_printf("Requesting 7-BIT transfer.\n");
                escape_8bit = 1;
            }
            failed_attempt = true;
            break;
        }
        if (failed_attempt) {
            count_error();
            if (++attempts > 10) return ZR_GAVE_UP;
            send = true;
        } else if (r != ZFILE && ++chatter > CHATTER_LIMIT) {
            count_error();
            return ZR_GAVE_UP;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Taking a file

namespace {

enum CompareResult : int16_t { COMPARE_FAILED = -1, COMPARE_MATCH = 0, COMPARE_EMPTIED = 1 };

// CRC-32 from 0xFFFFFFFF (not complemented) over the next `count` bytes of the open received
// file, read in transfer-buffer pieces.  `keep_sender_awake`: a SYN every 100 reads, so a
// sender waiting on a long compare does not time out.  Returns false when the file ended
// first.
bool crc_of_file(int32_t count, uint32_t* crc, bool keep_sender_awake) {
    uint32_t c = 0xFFFFFFFFu;
    int reads = 0;
    while (count > 0) {
        size_t want = count > 1024 ? 1024 : static_cast<size_t>(count);
        size_t got = fread(transfer_buffer, 1, want, rx_file);
        c = crc32_block(transfer_buffer, got, c);
        count -= static_cast<int32_t>(got);
        if (got < want) break;
        if (keep_sender_awake && ++reads % 100 == 0) {
            tx_put(SYN);
            tx_push();
        }
    }
    *crc = c;
    return count == 0;
}

// ZMCRC resume: the sender's CRC of the common part against ours, first over at most 8 KiB,
// then over all of it.  One reply that is not a matching ZCRC is a mismatch: the file starts
// again from nothing.
CompareResult compare_file(int32_t local_length) {
    int32_t whole = local_length / 1024 * 1024;
    if (zparam_R > 0 && zparam_R < whole) whole = zparam_R / 1024 * 1024;
    int32_t span = whole > 8192 ? 8192 : whole;
    for (;;) {
        attempts = 0;
        send_position_header(ZCRC, span);
        transfer_status.packet_length = span;
        transfer_status.subpacket_length = 0;
        transfer_status.state = STATE_COMPARE;
        show_status(STATUS_PROGRESS);
        uint32_t local = 0;
        fseek(rx_file, 0, SEEK_SET);
        crc_of_file(span, &local, true);
        local = ~local;
        fseek(rx_file, span, SEEK_SET);
        int16_t r = receive_header(rx_header);
        if (r == ZCRC && static_cast<uint32_t>(rx_position) == local) {
            if (span == whole) {
                file_position = local_length / 1024 * 1024;
                return COMPARE_MATCH;
            }
            span = whole;
            continue;
        }
        if (r == RCDO) {
            report_no_carrier();
            return COMPARE_FAILED;
        }
        rx_purge();
        show_message("Common section mismatch. Rewinding file.");
        file_position = 0;
        return reopen_receive_file() == FILE_OK ? COMPARE_EMPTIED : COMPARE_FAILED;
    }
}

// Plain resume: restart at a 512-byte boundary before the local end, and check the bytes
// between the two against the first subpacket (overlap_count - 1 of them).
int32_t plan_plain_resume() {
    fseek(rx_file, 0, SEEK_END);
    const int32_t length = static_cast<int32_t>(ftell(rx_file));
    overlap_count = 0;
    if (length <= 1024) return 0;
    const int32_t rest = length % 512;
    int32_t start = length - rest;
    int16_t overlap;
    if (rest > 100) {
        overlap = static_cast<int16_t>(rest - 31);
    } else {
        overlap = static_cast<int16_t>(rest + 97);
        start -= 512;
    }
    fseek(rx_file, start, SEEK_SET);
    if (!crc_of_file(overlap - 1, &overlap_crc, false)) return 0;
    overlap_count = overlap;
    return start;
}

// What this side already has of the offered file.
struct LocalCopy {
    bool found;
    int32_t length;
    int32_t time; // Unix time
};

// The offer's conversion and management against the local options and the local copy; the
// decisions go to zr_state and overwrite_mode.  True when the file is to be skipped.
bool decide_on_offer(const LocalCopy& copy) {
    const uint8_t zf0 = file_options[ZF0];
    const uint8_t zf1 = file_options[ZF1];
    bool skip = !copy.found && (skip_if_absent || (zf1 & ZMSKNOLOC));

    // The local conversion option replaces the sender's, except that a file the sender calls
    // binary is never converted as text.  Decided per file: a batch may mix them.
    int16_t management = zf1 & 0x1F;
    int16_t conversion = conversion_option != 0 ? conversion_option : zf0;
    if (zf0 == ZCBIN && conversion_option != ZCRESUM) conversion = ZCBIN;
    if (file_management != 0) management = file_management;
    zr_state.conversion = conversion;
    zr_state.management = management;
    overwrite_mode = OVERWRITE_NEVER;
    if (!copy.found || skip) return skip;

    const bool same_time = file_mtime - copy.time < 2 && copy.time - file_mtime < 2;
    const bool newer = file_mtime >= copy.time + 2;
    switch (management) {
    case ZMDIFF: skip = expected_length == copy.length && same_time; break;
    case ZMNEW: skip = !newer; break;
    case ZMNEWL: skip = !(expected_length > copy.length) && !newer; break;
    case ZMPROT: skip = true; break;
    default: break;
    }
    if (!skip && (management != 0 || conversion == ZCRESUM)) {
        refuse_if_restricted();
        overwrite_mode = management == ZMAPND ? OVERWRITE_APPEND : OVERWRITE_REPLACE;
    }
    return skip;
}

// Resume: the local copy opened for appending, positioned where both sides agree (after the
// ZMCRC compare, or at a plain restart point before the local end).  False when the file was
// refused (and the refusal sent or logged).
bool open_to_resume(int32_t local_length) {
    overwrite_mode = OVERWRITE_APPEND;
    if (open_receive_file(received_path) != FILE_OK) {
        refuse("Problem opening %s\n");
        return false;
    }
    int32_t start = 0;
    bool resume = true;
    if (variable_headers && zr_state.management == ZMCRC) {
        CompareResult c = compare_file(local_length);
        if (c == COMPARE_FAILED) {
            std_printf("Problem opening %s\n", received_path);
            close_receive_file(CLOSE_FAILED);
            next_init_type = ZFERR;
            return false;
        }
        start = file_position;
        resume = c == COMPARE_MATCH;
    } else {
        start = plan_plain_resume();
    }
    if (resume) {
        file_position = start;
        resume_offset = start;
        if (start > 0) show_detail("Crash Recovery at %ld", static_cast<long>(start));
        rx_file_bytes = start;
        fseek(rx_file, start, SEEK_SET);
    }
    return true;
}

int16_t receive_file_data();

} // namespace

int16_t zr_file(const char* name) {
    attempts = 0;
    timeout_count = 0;
    file_position = 0;
    overlap_count = 0;
    set_receiver_phase(RECEIVER_FILE);
    if (abort_flag || skip_batch) return ZR_ABORTED;

    // The sender's own name, for a refusal (see zr_start: an offer repeated after its refusal).
    snprintf(offered_path, sizeof offered_path, "%s", reinterpret_cast<char*>(transfer_buffer));
    const HeaderResult header = parse_file_header(reinterpret_cast<const char*>(transfer_buffer));
    if (header != HEADER_OK) {
        refuse("%s is a bad pathname\n");
        return ZR_FILE_REFUSED;
    }
    if (name != nullptr) {
        bounded_copy(received_path, name, sizeof received_path);
        remote_part_start = -1;
    }
    char local[130];
    if (build_receive_path(received_path, local, download_dir) != PATH_OK) {
        refuse("%s is a bad pathname\n");
        return ZR_FILE_REFUSED;
    }
    FindRecord found_file = {local, 0, 0, 0, 0};
    const bool found = find_file(&found_file, 0) == FILE_OK;
    const LocalCopy copy = {found, found ? found_file.size : 0,
                            found ? entry_unix_time(found_file.time, found_file.date) : 0};
    const bool skip = decide_on_offer(copy);
    TRACE(TRACE_ZMODEM, "file %s length %ld local %ld conversion %d management %d %s", local,
          static_cast<long>(expected_length), found ? static_cast<long>(copy.length) : -1L,
          zr_state.conversion, zr_state.management, skip ? "skip" : "take");

    if (skip) {
        ++transfer_status.skipped_files;
        transfer_status.done_bytes += file_header_length;
        next_init_type = ZSKIP;
        return ZR_SKIPPED;
    }
    if (check_byte_limit() != WRITE_ALLOWED) {
        show_message("MAXBYTES reached");
        refuse("Problem opening %s\n");
        return ZR_FILE_REFUSED;
    }
    ascii_mode = zr_state.conversion == ZCNL ? 1 : 0;
    transfer_status.data_mode = ascii_mode ? MODE_ASCII : MODE_BINARY;

    if (found && zr_state.conversion == ZCRESUM && expected_length > 2048 &&
        expected_length >= copy.length && !open_to_resume(copy.length))
        return ZR_FILE_REFUSED;
    if (!rx_open && open_receive_file(received_path) != FILE_OK) {
        refuse("Problem opening %s\n");
        return ZR_FILE_REFUSED;
    }
    return receive_file_data();
}

// ---------------------------------------------------------------------------------------------
// Data phase

namespace {

// What the data phase does next: a step, or the end of the file with `result`.
enum Step : uint8_t { ASK_POSITION, READ_HEADER, TAKE_DATA, DATA_DONE };
struct Next {
    Step step;
    int16_t result = 0;
};

Next file_ends(int16_t result) {
    return {DATA_DONE, result};
}

// What the steps of one file's data phase share.
struct DataPhase {
    int32_t start = 0;        // file_position when the phase began
    int16_t idle_headers = 0; // headers in a row that moved nothing
};

uint8_t encoding_request() {
    if (received_encoding == ENC_COMPRESSED7 && request_packed) return ASK_PACKED7;
    if (!no_hyperlane && xon_seen != 0 &&
        ((file_options[ZF3] & ZX_HYPERLANE) || request_hyperlane) &&
        received_encoding <= ENC_HYPERLANE)
        return ASK_HYPERLANE;
    if (transport_option == 3) return ASK_COMPRESSED;
    return ASK_NONE;
}

// A ZDATA at another position than ours: allowed only where the file can be written anywhere.
bool reposition(int32_t position) {
    const int16_t c = zr_state.conversion;
    const int16_t m = zr_state.management;
    if (!(c == 0 || c == ZCBIN || c == ZCRESUM)) return false;
    if (m == ZMAPND || m > 7 || file_options[ZF2] != 0) return false;
    fflush(rx_file);
    if (fseek(rx_file, position, SEEK_SET) != 0) return false;
    // What lies beyond a step back still takes room (MAXBYTES) until the close cuts it off.
    if (rx_file_bytes > rx_file_extent) rx_file_extent = rx_file_bytes;
    file_position = position;
    rx_file_bytes = position;
    return true;
}

// The sender's announced length, when it gave one, is where a complete file ends.
bool short_of_announced() {
    return expected_length != LENGTH_UNKNOWN && expected_length >= 0 &&
           file_position < expected_length;
}

// ZRPOS at file_position, with the encoding this side would rather have.  False when the
// user gave up meanwhile.
bool ask_position() {
    memset(tx_header, 0, HEADER_BYTES);
    put_position(file_position);
    tx_header[6] = encoding_request();
    send_hex_header(7, ZRPOS, tx_header);
    serial_port.line_errors = 0;
    check_keyboard();
    if (abort_flag) return false;
    show_status(STATUS_PROGRESS);
    return true;
}

// A ZEOF.  Only one at the position held, and not short of an announced length, completes
// the file; one elsewhere is passed over (the sender will go back for the missing data).
Next end_of_file() {
    transfer_status.state = STATE_FINISH;
    show_status(STATUS_PROGRESS);
    if (rx_position != file_position) {
        attempts = 0;
        timeout_count = 0;
        return {READ_HEADER};
    }
    if (short_of_announced()) {
        // A file that ends before its announced length lost its tail somewhere: it is never
        // logged as received.
        report_byte_error("ZEOF with %ld bytes missing",
                          static_cast<long>(expected_length - file_position));
        close_receive_file(CLOSE_FAILED);
        return file_ends(ZR_FILE_REFUSED);
    }
    transfer_status.done_bytes += rx_file_bytes;
    char path_copy[sizeof received_path];
    memcpy(path_copy, received_path, sizeof path_copy);
    close_receive_file('Z');
    if (file_mtime != 0) set_received_file_time(path_copy, file_mtime);
    return file_ends(ZR_FILE_DONE);
}

// A header that brought no data: counted against its own limit, then the position is asked
// for again.
Next header_failed(int16_t r) {
    count_error();
    switch (r) {
    case GARBAGE_LIMIT:
        if (attempts > 10) return file_ends(ZR_FAILED);
        send_attention();
        if (++attempts > 29) return file_ends(ZR_FAILED);
        break;
    case ZERROR:
        if (++attempts > 29) return file_ends(ZR_FAILED);
        break;
    case TIMEOUT:
        if (++timeout_count > 29) return file_ends(ZR_FAILED);
        if (resume_offset == 0 && timeout_count > 9) return file_ends(ZR_FAILED);
        ++attempts;
        break;
    case ZNAK:
        ++error_total;
        if (++attempts > 29) return file_ends(ZR_FAILED);
        break;
    default:
        if (++attempts > 20) return file_ends(ZR_FAILED);
        break;
    }
    return {ASK_POSITION};
}

Next read_data_header(DataPhase& d) {
    const int16_t r = receive_header(rx_header);
    if (r != ZDATA && ++d.idle_headers > CHATTER_LIMIT) {
        report_byte_error("No data from the sender");
        return file_ends(ZR_FAILED);
    }
    switch (r) {
    case ZDATA: return {TAKE_DATA};
    case ZEOF: return end_of_file();
    case ZFILE: return {ASK_POSITION};
    case ZSKIP: return file_ends(ZR_SKIPPED);
    case ZRPOS: report_byte_error("Sending Program Abended"); return file_ends(ZR_FAILED);
    case ZCRC: return {READ_HEADER};
    case ZCAN: return file_ends(ZR_FAILED);
    default: return header_failed(r);
    }
}

// A ZDATA at another position than ours.  Data from behind it are written over where the file
// allows it; data from beyond it (holes) only into a sparse file.
Next move_to_data_position(int32_t position) {
    const bool sparse = (file_options[ZF3] & ZX_SPARSE) != 0;
    if (!sparse && (position < 0 || position > file_position)) {
        ++error_total;
        if (++attempts > 20) return file_ends(ZR_FAILED);
        send_attention();
        return {ASK_POSITION};
    }
    if (!sparse) {
        // The data still in flight from before the sender went back must not exhaust the
        // garbage allowance of the next header.
        int32_t grown = int32_t{zparam_W} + (file_position - position) / 7 * 8;
        zparam_W = static_cast<int16_t>(grown > 30000 ? 30000 : grown);
    }
    if (reposition(position)) return {TAKE_DATA};
    send_attention();
    if (sparse) {
        // A jump the file cannot take: the sender is told this file cannot go on.
        send_position_header(ZFERR, file_position);
        return {READ_HEADER};
    }
    // Going back in a file that cannot be rewritten (text, append): ask for the data from
    // where it stands instead.
    ++error_total;
    if (++attempts > 20) return file_ends(ZR_FAILED);
    return {ASK_POSITION};
}

// A ZDATA header has arrived (in rx_header): the status line, and its position.  TAKE_DATA
// when its subpackets are to be read.
Next take_data_header() {
    zr_state.data_format = rx_format;
    const int16_t encoding = received_encoding >= ENC_CRC16 && received_encoding <= ENC_PACKED7
                                 ? received_encoding
                                 : int16_t{ENC_CRC16};
    show_transport(encoding_names[encoding]);
    transfer_status.correcting = 0;
    transfer_status.wait_mark = WAIT_IDLE;
    transfer_status.state = STATE_DATA;
    show_status(STATUS_STATE);
    timeout_count = 0;
    const int32_t position = rx_position;
    if (position != file_position) return move_to_data_position(position);
    return {TAKE_DATA};
}

// A subpacket that failed its check, was cut or garbled: the position is asked for again.
Next subpacket_failed() {
    ++error_total;
    count_error();
    if (++attempts > 29) return file_ends(ZR_FAILED);
    fflush(rx_file);
    send_attention();
    serial_port.line_errors = 0;
    return {ASK_POSITION};
}

// Plain resume: the first subpacket must repeat the bytes this side kept before the restart
// point.  TAKE_DATA when it does (or none was pending), ASK_POSITION after the file was
// emptied to start again from nothing, DATA_DONE when it could not be.
Next check_overlap(int16_t count, int16_t end) {
    if (overlap_count == 0) return {TAKE_DATA};
    // A shorter first subpacket cannot show that the overlap is the same.
    const int16_t check = static_cast<int16_t>(overlap_count - 1);
    bool same = count >= check && crc32_block(transfer_buffer, static_cast<size_t>(check),
                                              0xFFFFFFFFu) == overlap_crc;
    overlap_count = 0;
    if (same) return {TAKE_DATA};
    if (end != ZCRCW) send_attention();
    file_position = 0;
    show_message("Common section mismatch. Rewinding file.");
    if (reopen_receive_file() != FILE_OK) {
        next_init_type = ZFERR;
        return file_ends(ZR_FILE_REFUSED);
    }
    rx_file_bytes = 0;
    resume_offset = 0;
    return {ASK_POSITION};
}

// A good subpacket: written at file_position and acknowledged when its frame end asks.
// READ_HEADER after a frame end that closes the frame, TAKE_DATA while it goes on.
Next store_subpacket(DataPhase& d, int16_t count, int16_t end) {
    if (WriteLimit limit = check_write_limit(count); limit != WRITE_ALLOWED) {
        report_byte_error(limit == WRITE_PAST_2GIB ? "FILE TOO LARGE" : "MAXBYTES reached");
        return file_ends(ZR_FAILED);
    }
    d.idle_headers = 0;
    file_position += count;
    transfer_status.subpacket_length = count;
    transfer_status.packet_length = file_position - d.start;
    transfer_status.file_bytes = file_position;
    update_throughput(file_position, static_cast<uint16_t>(rx_start_time));
    show_status(STATUS_PROGRESS);
    block_length = count;
    if (end == ZCRCW) transfer_status.wait_mark = WAIT_REMOTE;
    write_received_data(transfer_buffer, count);

    if (end == ZCRCW) {
        fflush(rx_file);
        attempts = 0;
        acknowledge(file_position, true);
        return {READ_HEADER};
    }
    attempts = 0;
    if (end == ZCRCQ) acknowledge(file_position, false);
    if (end == ZCRCE) return {READ_HEADER};
    return {TAKE_DATA};
}

// Subpackets of one ZDATA frame until a frame end that calls for a header, or an error.
Next read_subpackets(DataPhase& d) {
    TRACE(TRACE_ZMODEM, "data at %ld", static_cast<long>(file_position));
    for (;;) {
        if (abort_flag || skip_batch) return file_ends(ZR_ABORTED);
        if (skip_file) {
            send_attention();
            return file_ends(ZR_SKIPPED);
        }
        const int16_t r = receive_data(transfer_buffer, DATA_MAX);
        if (r == TIMEOUT) {
            count_error();
            if (++timeout_count > 9) return file_ends(ZR_FAILED);
            return {ASK_POSITION};
        }
        if (r == RCDO) {
            report_no_carrier();
            return file_ends(ZR_FAILED);
        }
        if (r == ZCAN) return file_ends(ZR_FAILED);
        if (r < frame_end_code(ZCRCE) || r > frame_end_code(ZCRCW)) return subpacket_failed();
        if (serial_port.line_errors && zr_state.data_format != 'C') {
            report_byte_error("Garbled data subpacket");
            return subpacket_failed();
        }
        serial_port.line_errors = 0;
        const int16_t end = static_cast<int16_t>(r - FRAME_END);
        const int16_t count = static_cast<int16_t>(rx_count);
        Next next = check_overlap(count, end);
        if (next.step != TAKE_DATA) return next;
        next = store_subpacket(d, count, end);
        if (next.step != TAKE_DATA) return next;
    }
}

int16_t receive_file_data() {
    set_receiver_phase(RECEIVER_DATA);
    DataPhase d;
    d.start = file_position;
    Next next{ASK_POSITION};
    for (;;) {
        switch (next.step) {
        case ASK_POSITION:
            if (!ask_position()) return ZR_ABORTED;
            next = {READ_HEADER};
            break;
        case READ_HEADER: next = read_data_header(d); break;
        case TAKE_DATA:
            next = take_data_header();
            if (next.step == TAKE_DATA) next = read_subpackets(d);
            break;
        case DATA_DONE: return next.result;
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Endings

void zr_finish() {
    set_receiver_phase(RECEIVER_FINISH);
    const bool was_aborted = abort_flag != 0;
    abort_flag = 0;
    transfer_status.state = STATE_FINISH;
    show_status(STATUS_PROGRESS);
    for (int i = 0; i < 3; ++i) {
        if (was_aborted) send_attention();
        rx_purge();
        send_position_header(ZFIN, 0);
        int16_t c = read_byte_timed(zparam_t);
        if (c == 'O' || c == 0xCF) {
            read_byte_timed(1);
            return;
        }
        if (c == RCDO) return;
    }
}

void zr_abort() {
    set_receiver_phase(RECEIVER_ABORT);
    const bool noted = abort_flag != 0 || skip_batch != 0;
    abort_flag = 0;
    key_drain();
    show_error("Aborting ZMODEM session");
    int tries = 0;
    int answers = 0; // headers that neither end nor count: a babbling sender is not waited on
    while (tries < 3 && answers < CHATTER_LIMIT) {
        if (noted) send_attention();
        send_position_header(ZABORT, 0);
        check_keyboard();
        int16_t r = receive_header(rx_header);
        switch (r) {
        case ZABORT:
        case TIMEOUT: ++tries; break;
        case GARBAGE_LIMIT:
            send_attention();
            ++tries;
            break;
        case ZFIN: zr_finish(); return;
        case ZCAN:
        case RCDO: return;
        default: ++answers; break;
        }
    }
}
