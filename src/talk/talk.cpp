// talk.cpp - talk mode with automatic download.
#include "talk/talk.h"

#include "core/core.h"
#include "display/display.h"
#include "platform/platform.h"
#include "serial/serial.h"
#include "trace/trace.h"
#include "transfer/transfer.h"

TalkState talk_state;

void talk_reset() {
    talk_state = TalkState{};
}

namespace {

constexpr uint8_t CAN = 0x18;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t BEL = 0x07;

// What the loop does after a key.
enum class KeyOutcome { GO_ON, RESTART, LEAVE };

// With nothing to do, the loop sleeps this long at most: a byte or a key ends the sleep at
// once; the limit only bounds how late a carrier that drops without any event is noticed.
constexpr uint32_t IDLE_HUNDREDTHS = 50;

const char* duplex_text() {
    static const char* const texts[] = {"", " hdx", " Hdx"};
    return texts[talk_state.duplex % 3];
}

void announce() {
    const char* charset = talk_8bit ? "8g" : "8n";
    if (status_screen_up) {
        show_message("Talking%s %s. Type F1 to exit.", duplex_text(), charset);
        status_screen_up = 0;
    } else {
        std_printf("Talking%s %s. Type F1 to exit.\n", duplex_text(), charset);
    }
}

// A break (Ctrl-C typed, Ctrl-Break, a signal) sets abort_flag 128; the key with code 128 sets
// 1 and means "send a break" here.
bool break_requested() {
    return abort_flag == 128;
}

// After CAN: the rest of a hex header's start, "B00", each byte within a tenth.  Returns true
// when all three came; otherwise shows the byte that broke the match (none when the wait ended
// without a byte).
bool zmodem_start_follows() {
    static const uint8_t expected[] = {'B', '0', '0'};
    for (uint8_t want : expected) {
        int16_t c = read_byte_timed(1);
        if (c < 0 || c > 255 || (c == READ_ABORTED && abort_flag != 0)) return false;
        if (c != want) {
            console_putc(static_cast<uint8_t>(c & talk_char_mask));
            return false;
        }
    }
    return true;
}

void automatic_download(const TalkActions& actions) {
    TRACE(TRACE_TALK, "zmodem start seen: download");
    skip_batch = 0;
    skip_file = 0;
    session_active = 0;
    abort_flag = 0;
    serial_port.line_errors = 0;
    use_zmodem = ZMODEM_TALK_DOWNLOAD;
    ymodem_batch = BATCH_YMODEM;
    actions.receive();
    actions.done_beep();
}

void ymodem_download(const TalkActions& actions) {
    TRACE(TRACE_TALK, "F3: ymodem download");
    use_zmodem = ZMODEM_OFF;
    skip_batch = 0;
    skip_file = 0;
    abort_flag = 0;
    // A YMODEM batch whatever the last command was: after a ZMODEM send or an XMODEM command
    // the driver would otherwise receive nothing, or an XMODEM file without a name.
    ymodem_batch = BATCH_YMODEM;
    use_crc16 = 1;
    actions.receive();
    actions.done_beep();
}

KeyOutcome dispatch_key(int key, const TalkActions& actions) {
    switch (key) {
    case KEY_ALT_B:
    case KEY_ABORT: send_break(); return KeyOutcome::GO_ON;
    case KEY_ALT_H:
        talk_state.duplex = static_cast<uint8_t>((talk_state.duplex + 1) % 3);
        return KeyOutcome::RESTART;
    case KEY_ALT_P:
        talk_8bit = talk_8bit ? 0 : 1;
        talk_char_mask = talk_8bit ? 255 : 127;
        return KeyOutcome::RESTART;
    case KEY_ALT_N:
        TRACE(TRACE_TALK, "Alt-N: end of run");
        actions.end_run();
        return KeyOutcome::LEAVE; // not reached
    case KEY_ALT_X:
    case KEY_F1:
        TRACE(TRACE_TALK, "leave by key %d", key);
        files_logged = 1; // a talk session alone is no failure
        return KeyOutcome::LEAVE;
    case KEY_F3: ymodem_download(actions); return KeyOutcome::RESTART;
    default: break;
    }
    if (key >= 256) {
        console_putc(BEL); // a key talk mode does not know: a local beep, nothing sent
        return KeyOutcome::GO_ON;
    }
    if (key <= 0) return KeyOutcome::GO_ON;
    tx_put(static_cast<uint8_t>(key));
    tx_drain();
    if (talk_state.duplex != 0) {
        console_putc(static_cast<uint8_t>(key));
        if (key == CR && talk_state.duplex == 2) console_putc(LF);
    }
    return KeyOutcome::GO_ON;
}

} // namespace

TalkResult talk_mode(const TalkActions& actions) {
    for (;;) {                   // (re)start
        set_xoff_recognition(1); // a received XOFF is text here
        talk_8bit &= 1;
        announce();
        bool restart = false;
        while (!restart) {
            if (break_requested()) return TALK_BROKEN;
            bool got_byte = false;
            if (rx_available()) {
                got_byte = true;
                int16_t c = rx_get();
                if (c == CAN) {
                    if (zmodem_start_follows()) {
                        automatic_download(actions);
                        if (session_active == 1 && talk_exit_after_download) return TALK_DOWNLOADED;
                        break; // restart
                    }
                } else if (c >= 0) {
                    console_putc(static_cast<uint8_t>(c & talk_char_mask));
                }
            }
            if (key_poll() != 0) {
                KeyOutcome outcome = dispatch_key(key_read(), actions);
                if (outcome == KeyOutcome::LEAVE) return TALK_LEFT;
                if (outcome == KeyOutcome::RESTART) restart = true;
            }
            if (check_carrier()) return TALK_CARRIER_LOST;
            if (!got_byte && !restart) yield_time_slice_for(IDLE_HUNDREDTHS);
        }
    }
}
