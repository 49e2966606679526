// keyboard.cpp - the BIOS keyboard: a queue of key words fed by a decoder of terminal bytes, and
// the way Ctrl-C and the break signals reach the program.
//
// Decoding is table-driven: a CSI or SS3 sequence (ESC [ ... final, ESC O final) is parsed into
// its first parameter and final byte and looked up; ESC followed by a letter or digit is the
// Alt key; a byte with the meta bit that is not part of a UTF-8 character is Alt too; UTF-8
// characters become their CP437 codes.  A sequence that stops half-way waits for its remaining
// bytes for a short gap and is then taken as typed (a lone ESC is the Esc key).
//
// Breaks (Ctrl-C typed, SIGINT, SIGTERM, SIGHUP, platform_raise_break) are counted when they
// happen and acted on at the next delivery point: the installed Ctrl-C (0x23) or Ctrl-Break
// (0x1B) vector is called when the interrupt flag is on, a break for a program that installed
// neither becomes the key 3.  The signal handler itself touches nothing but an atomic counter.
#include "platform/console_internal.h"

#include <atomic>
#include <cerrno>
#include <poll.h>
#include <time.h>
#include <unistd.h>

namespace {

const int QUEUE_SIZE = 64;
const int PENDING_MAX = 16;               // longest escape sequence kept
const int64_t ESCAPE_GAP_NS = 50'000'000; // a lone ESC is Esc after this long
const uint16_t KEY_ENTER = 0x1C0D;
const uint16_t KEY_ESC = 0x011B;
const uint16_t KEY_BACKSPACE = 0x0E08;
const uint16_t KEY_TAB = 0x0F09;
const uint16_t KEY_CTRL_C = 0x2E03;
const uint16_t KEY_CTRL_2 = 0x0300;
const uint8_t VECTOR_CTRL_BREAK = 0x1B;
const uint8_t VECTOR_CTRL_C = 0x23;
// Delivery points between two looks at the terminal when no yield said it has bytes: a poll()
// per point would put a system call on every byte a transfer moves.
const int READ_INTERVAL = 64;

struct Keyboard {
    PlatformProgram program;
    uint16_t queue[QUEUE_SIZE];
    int head, count;
    int fd;                  // where keys come from; -1: nowhere
    bool input_ends_program; // wufset reading standard input
    bool input_ended;
    uint8_t pending[PENDING_MAX];
    int pending_count;
    int64_t pending_since_ns;
    bool last_was_cr;
    uint32_t typed_breaks; // Ctrl-C seen in the input, not yet acted on
    uint32_t signal_breaks_taken;
    bool delivering;
    bool host_ready;    // the last yield's poll found the terminal readable
    int read_countdown; // delivery points until the terminal is looked at anyway
};

Keyboard keyboard = {PROGRAM_WUF, {}, 0,     0, -1, false, false, {},
                     0,           0,  false, 0, 0,  false, false, 0};

// Raised by the signal handlers; the main line compares it with signal_breaks_taken.
std::atomic<uint32_t> signal_breaks_raised{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

int64_t monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void push_key(uint16_t key) {
    if (keyboard.count == QUEUE_SIZE) return; // full: the BIOS drops the key too
    keyboard.queue[(keyboard.head + keyboard.count) % QUEUE_SIZE] = key;
    keyboard.count++;
}

// ---- scan codes -----------------------------------------------------------------------------

// Printable ASCII with the scan code of the key that types it (US layout).
struct KeyRow {
    const char* plain;
    const char* shifted;
    uint8_t first_scan;
};

const KeyRow KEY_ROWS[] = {
    {"1234567890-=", "!@#$%^&*()_+", 0x02},
    {"qwertyuiop[]", "QWERTYUIOP{}", 0x10},
    {"asdfghjkl;'`", "ASDFGHJKL:\"~", 0x1E},
    {"\\zxcvbnm,./", "|ZXCVBNM<>?", 0x2B},
};

uint8_t scan_of(uint8_t ch) {
    if (ch == ' ') return 0x39;
    for (const KeyRow& row : KEY_ROWS)
        for (int i = 0; row.plain[i]; i++)
            if (row.plain[i] == ch || row.shifted[i] == ch)
                return static_cast<uint8_t>(row.first_scan + i);
    return 0;
}

uint16_t alt_key(uint8_t ch) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<uint8_t>(ch - 'A' + 'a');
    if (ch >= 'a' && ch <= 'z') return static_cast<uint16_t>(scan_of(ch) << 8);
    if (ch >= '1' && ch <= '9') return static_cast<uint16_t>((0x78 + ch - '1') << 8);
    if (ch == '0') return 0x8100;
    return 0;
}

uint16_t plain_key(uint8_t ch) {
    switch (ch) {
    case '\r':
    case '\n': return KEY_ENTER;
    case 0x08:
    case 0x7F: return KEY_BACKSPACE;
    case '\t': return KEY_TAB;
    case 0x1B: return KEY_ESC;
    case 0x00: return KEY_CTRL_2; // Ctrl-@ / Ctrl-Space: an extended key, as on the PC
    default: break;
    }
    if (ch >= 1 && ch <= 26) return static_cast<uint16_t>(scan_of(ch - 1 + 'a') << 8 | ch);
    if (ch < 0x80) return static_cast<uint16_t>(scan_of(ch) << 8 | ch);
    return ch; // a CP437 character has no key of its own
}

// ---- escape sequences -----------------------------------------------------------------------

struct Sequence {
    char introducer; // '[' (CSI), 'O' (SS3) or 'L' (the Linux console's ESC [ [ x)
    int parameter;   // first parameter; -1 when absent
    char final;
    uint8_t scan;
};

// clang-format off
const Sequence SEQUENCES[] = {
    {'[', -1, 'A', 0x48}, {'[', -1, 'B', 0x50}, {'[', -1, 'C', 0x4D}, {'[', -1, 'D', 0x4B},
    {'[', -1, 'H', 0x47}, {'[', -1, 'F', 0x4F},
    {'[', 1, 'A', 0x48},  {'[', 1, 'B', 0x50},  {'[', 1, 'C', 0x4D},  {'[', 1, 'D', 0x4B},
    {'[', 1, 'H', 0x47},  {'[', 1, 'F', 0x4F},
    {'[', 1, 'P', 0x3B},  {'[', 1, 'Q', 0x3C},  {'[', 1, 'R', 0x3D},  {'[', 1, 'S', 0x3E},
    {'O', -1, 'A', 0x48}, {'O', -1, 'B', 0x50}, {'O', -1, 'C', 0x4D}, {'O', -1, 'D', 0x4B},
    {'O', -1, 'H', 0x47}, {'O', -1, 'F', 0x4F},
    {'O', -1, 'P', 0x3B}, {'O', -1, 'Q', 0x3C}, {'O', -1, 'R', 0x3D}, {'O', -1, 'S', 0x3E},
    {'[', 1, '~', 0x47},  {'[', 2, '~', 0x52},  {'[', 3, '~', 0x53},  {'[', 4, '~', 0x4F},
    {'[', 5, '~', 0x49},  {'[', 6, '~', 0x51},  {'[', 7, '~', 0x47},  {'[', 8, '~', 0x4F},
    {'[', 11, '~', 0x3B}, {'[', 12, '~', 0x3C}, {'[', 13, '~', 0x3D}, {'[', 14, '~', 0x3E},
    {'[', 15, '~', 0x3F}, {'[', 17, '~', 0x40}, {'[', 18, '~', 0x41}, {'[', 19, '~', 0x42},
    {'[', 20, '~', 0x43}, {'[', 21, '~', 0x44},
    {'L', -1, 'A', 0x3B}, {'L', -1, 'B', 0x3C}, {'L', -1, 'C', 0x3D}, {'L', -1, 'D', 0x3E},
    {'L', -1, 'E', 0x3F},
    {'[', -1, 'Z', 0x0F}, // Shift-Tab
};
// clang-format on

uint16_t lookup_sequence(char introducer, int parameter, char final) {
    for (const Sequence& s : SEQUENCES)
        if (s.introducer == introducer && s.parameter == parameter && s.final == final)
            return static_cast<uint16_t>(s.scan << 8);
    return 0;
}

enum class Match { KEY, NEED_MORE, DROPPED };

// Parses an escape sequence at the start of bytes (bytes[0] is ESC, count >= 2).
Match match_escape(const uint8_t* bytes, int count, int* used, uint16_t* key) {
    uint8_t second = bytes[1];
    if (second == '[' || second == 'O') {
        char introducer = static_cast<char>(second);
        int i = 2;
        if (second == '[' && count > 2 && bytes[2] == '[') { // Linux console F1..F5
            if (count < 4) return Match::NEED_MORE;
            *used = 4;
            *key = lookup_sequence('L', -1, static_cast<char>(bytes[3]));
            return *key ? Match::KEY : Match::DROPPED;
        }
        int parameter = -1;
        bool first_done = false;
        for (; i < count; i++) {
            uint8_t b = bytes[i];
            if (b >= '0' && b <= '9') {
                if (!first_done) parameter = (parameter < 0 ? 0 : parameter) * 10 + (b - '0');
                if (parameter > 999) parameter = 999;
            } else if (b == ';') {
                first_done = true;
            } else if (b >= 0x40 && b <= 0x7E) {
                *used = i + 1;
                *key = lookup_sequence(introducer, parameter, static_cast<char>(b));
                return *key ? Match::KEY : Match::DROPPED;
            } else if (b >= 0x20 && b <= 0x3F) {
                // other parameter or intermediate bytes: part of a sequence we do not know
            } else {
                *used = i; // broken by a control byte: drop what came before it
                return Match::DROPPED;
            }
        }
        if (count >= PENDING_MAX) {
            *used = count;
            return Match::DROPPED;
        }
        return Match::NEED_MORE;
    }
    *used = 2;
    *key = alt_key(second);
    if (*key) return Match::KEY;
    *used = 1; // ESC then an ordinary key
    *key = KEY_ESC;
    return Match::KEY;
}

// UTF-8 character at the start of bytes (bytes[0] >= 0x80).
Match match_utf8(const uint8_t* bytes, int count, int* used, uint16_t* key) {
    uint8_t lead = bytes[0];
    int length = lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 4 && lead >= 0xF8) length = 0;
    uint32_t code = length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    bool valid = length != 0;
    for (int i = 1; valid && i < length; i++) {
        if (i >= count) return Match::NEED_MORE;
        if ((bytes[i] & 0xC0) != 0x80)
            valid = false;
        else
            code = code << 6 | (bytes[i] & 0x3F);
    }
    if (!valid) {
        // A meta-bit key: Alt with the low seven bits, or the byte as a CP437 character.
        *used = 1;
        *key = alt_key(lead & 0x7F);
        if (!*key) *key = lead;
        return Match::KEY;
    }
    *used = length;
    for (int ch = 1; ch < 256; ch++) {
        if (cp437_unicode(static_cast<uint8_t>(ch)) == code) {
            *key = plain_key(static_cast<uint8_t>(ch));
            return Match::KEY;
        }
    }
    return Match::DROPPED; // no CP437 glyph for it
}

void take_plain(uint8_t ch) {
    bool was_cr = keyboard.last_was_cr;
    keyboard.last_was_cr = ch == '\r';
    if (ch == 0x03) {
        keyboard.typed_breaks++;
        return;
    }
    if (ch == '\n' && was_cr) return; // CR LF from a script is one Enter
    push_key(plain_key(ch));
}

void drop_pending(int used) {
    for (int i = used; i < keyboard.pending_count; i++)
        keyboard.pending[i - used] = keyboard.pending[i];
    keyboard.pending_count -= used;
}

void decode_pending(bool final) {
    while (keyboard.pending_count > 0) {
        const uint8_t* p = keyboard.pending;
        int count = keyboard.pending_count;
        int used = 1;
        uint16_t key = 0;
        Match match = Match::KEY;
        if (p[0] == 0x1B && count == 1) {
            match = Match::NEED_MORE;
        } else if (p[0] == 0x1B) {
            match = match_escape(p, count, &used, &key);
        } else if (p[0] >= 0x80) {
            match = match_utf8(p, count, &used, &key);
        } else {
            take_plain(p[0]);
            drop_pending(1);
            continue;
        }
        if (match == Match::NEED_MORE) {
            if (!final) return;
            // Cut short: ESC and a second byte are Alt with it, else each byte as typed.
            if (p[0] == 0x1B && count == 2 && alt_key(p[1]))
                push_key(alt_key(p[1])), used = 2;
            else if (p[0] == 0x1B)
                push_key(KEY_ESC), used = 1;
            else
                push_key(alt_key(p[0] & 0x7F) ? alt_key(p[0] & 0x7F) : p[0]), used = 1;
        } else if (match == Match::KEY) {
            push_key(key);
        }
        keyboard.last_was_cr = false;
        drop_pending(used);
    }
}

// ---- breaks ---------------------------------------------------------------------------------

// Ctrl-C typed goes to the Ctrl-C vector first, a signal (Ctrl-Break) to the Ctrl-Break vector
// first; a program that hooked only the other one still hears it.
InterruptHandler break_handler(bool typed) {
    uint8_t first = typed ? VECTOR_CTRL_C : VECTOR_CTRL_BREAK;
    uint8_t second = typed ? VECTOR_CTRL_BREAK : VECTOR_CTRL_C;
    InterruptHandler handler = get_vector(first);
    return handler ? handler : get_vector(second);
}

// An installed handler runs only while the interrupt flag is on; until then the break waits,
// so a break during a short interrupts-off stretch is neither lost nor turned into a key.
void deliver_breaks() {
    for (;;) {
        uint32_t raised = signal_breaks_raised.load();
        bool from_signal = raised != keyboard.signal_breaks_taken;
        bool typed = keyboard.typed_breaks > 0;
        if (!from_signal && !typed) return;
        bool use_typed = typed && !from_signal;
        InterruptHandler handler = break_handler(use_typed);
        if (handler && !interrupts_enabled()) return;
        if (use_typed)
            keyboard.typed_breaks--;
        else {
            keyboard.signal_breaks_taken++;
            terminal_signals_answered();
        }
        if (handler)
            handler();
        else
            push_key(KEY_CTRL_C);
    }
}

void read_host_input() {
    if (keyboard.fd < 0) return;
    for (;;) {
        pollfd p = {keyboard.fd, POLLIN, 0};
        int ready = poll(&p, 1, 0);
        if (ready <= 0) return;
        uint8_t bytes[256];
        size_t want = sizeof bytes;
        // A script's keys wait in their pipe or file until the queue has room: the BIOS drops
        // keys typed into a full queue, but a script typed ahead is not a person typing ahead.
        if (keyboard.input_ends_program) {
            int room = QUEUE_SIZE - keyboard.count - keyboard.pending_count;
            if (room <= 0) return;
            if (static_cast<size_t>(room) < want) want = static_cast<size_t>(room);
        }
        ssize_t n = read(keyboard.fd, bytes, want);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) {
            // End of input or the terminal hung up: no more keys will come.
            keyboard_decode(nullptr, 0, true);
            keyboard.fd = -1;
            keyboard.input_ended = true;
            return;
        }
        keyboard_decode(bytes, static_cast<size_t>(n), false);
        if (static_cast<size_t>(n) < want || want < sizeof bytes) return;
    }
}

bool keys_come_from_nowhere() {
    return keyboard.fd < 0 && !keyboard.input_ends_program;
}

} // namespace

void keyboard_reset() {
    keyboard.head = keyboard.count = 0;
    keyboard.fd = -1;
    keyboard.input_ends_program = false;
    keyboard.input_ended = false;
    keyboard.pending_count = 0;
    keyboard.pending_since_ns = 0;
    keyboard.last_was_cr = false;
    keyboard.typed_breaks = 0;
    keyboard.signal_breaks_taken = signal_breaks_raised.load();
    keyboard.delivering = false;
    keyboard.host_ready = false;
    keyboard.read_countdown = 0;
}

void keyboard_set_program(PlatformProgram program) {
    keyboard.program = program;
}

void keyboard_attach(int fd, bool input_ends_program) {
    keyboard.fd = fd;
    keyboard.input_ends_program = input_ends_program;
    keyboard.input_ended = false;
    keyboard.read_countdown = 0; // look at once: keys may be waiting already
}

bool keyboard_input_ended() {
    return keyboard.input_ended;
}

void keyboard_decode(const uint8_t* bytes, size_t count, bool final) {
    for (size_t i = 0; i < count; i++) {
        if (keyboard.pending_count == PENDING_MAX) decode_pending(true);
        if (keyboard.pending_count == 0) keyboard.pending_since_ns = monotonic_ns();
        keyboard.pending[keyboard.pending_count++] = bytes[i];
    }
    decode_pending(final);
}

void keyboard_signal_break() {
    signal_breaks_raised.fetch_add(1);
    machine_wake_from_signal();
}

void platform_raise_break() {
    keyboard_signal_break();
}

int keyboard_host_fd() {
    return keyboard.fd;
}

void keyboard_host_ready() {
    keyboard.host_ready = true;
}

void keyboard_deliver() {
    if (keyboard.delivering) return; // a break handler that reaches a delivery point
    bool look = keyboard.fd >= 0 && (keyboard.host_ready || --keyboard.read_countdown <= 0);
    if (!look && keyboard.pending_count == 0 && keyboard.typed_breaks == 0 &&
        signal_breaks_raised.load(std::memory_order_relaxed) == keyboard.signal_breaks_taken)
        return; // the usual point: nothing typed, nothing raised
    keyboard.delivering = true;
    if (look) {
        keyboard.host_ready = false;
        keyboard.read_countdown = READ_INTERVAL;
        read_host_input();
    }
    if (keyboard.pending_count > 0 && monotonic_ns() - keyboard.pending_since_ns >= ESCAPE_GAP_NS)
        decode_pending(true);
    deliver_breaks();
    keyboard.delivering = false;
}

void keyboard_inject(uint16_t bios_key) {
    push_key(bios_key);
}

void keyboard_feed_bytes(const uint8_t* bytes, size_t count) {
    keyboard_decode(bytes, count, true);
}

bool keyboard_present() {
    return keyboard.fd >= 0;
}

bool bios_key_peek(uint16_t* key_out) {
    deliver_interrupts();
    keyboard_deliver(); // in case the delivery point belongs to nobody yet
    if (keyboard.count == 0) return false;
    if (key_out) *key_out = keyboard.queue[keyboard.head];
    return true;
}

uint16_t bios_key_read() {
    mirror_refresh(); // whoever is asked to type must see the screen first
    mirror_wait_sent();
    for (;;) {
        deliver_interrupts();
        keyboard_deliver();
        if (keyboard.count > 0) {
            uint16_t key = keyboard.queue[keyboard.head];
            keyboard.head = (keyboard.head + 1) % QUEUE_SIZE;
            keyboard.count--;
            return key;
        }
        if (keys_come_from_nowhere()) return KEY_ENTER; // nobody there to wait for
        if (keyboard.input_ended) platform_exit(1);
        yield_time_slice();
        mirror_maybe_refresh();
    }
}

int64_t keyboard_wake_ns() {
    bool breaks =
        keyboard.typed_breaks > 0 ||
        signal_breaks_raised.load(std::memory_order_relaxed) != keyboard.signal_breaks_taken;
    // A break for an installed handler waits while the interrupt flag is off; waking for it
    // then would only spin.
    if (breaks &&
        (interrupts_enabled() || (!get_vector(VECTOR_CTRL_C) && !get_vector(VECTOR_CTRL_BREAK))))
        return 0;
    if (keyboard.pending_count == 0) return -1;
    int64_t left = keyboard.pending_since_ns + ESCAPE_GAP_NS - monotonic_ns();
    return left > 0 ? left : 0;
}
