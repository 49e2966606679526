// write_corpus: writes the corpus of the ZMODEM harnesses from what the real senders put on the
// line, plus a few broken variants of it.  Run it after a change of the wire forms and commit
// what changed:
//   build/tests/fuzz/write_corpus tests/fuzz/corpus
// Each file is the harness's mode byte (fuzz_line.h, and the harness's own bits) and the line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fuzz_line.h"

#include "common/reset_all.h"
#include "common/run_harness.h"
#include "core/core.h"
#include "platform/platform.h"
#include "serial/serial.h"
#include "zmodem/zmodem.h"

#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

int far_fd = -1;
int near_fd = -1;
std::filesystem::path root;

void fresh_line() {
    reset_all();
    platform_use_virtual_clock(2026, 12, 12, 12, 0, 0);
    wire_socket_line(0x3F8, 4, &far_fd, &near_fd);
    if (open_port(1) != PORT_OK || set_speed(115200) != PORT_OK) std::abort();
    link_speed = 115200;
}

// What `send` puts on the line.
Bytes wire_of(const std::function<void()>& send) {
    send();
    tx_drain();
    for (int i = 0; i < 5; ++i)
        yield_time_slice();
    Bytes out;
    uint8_t buffer[4096];
    for (;;) {
        ssize_t r = ::read(far_fd, buffer, sizeof buffer);
        if (r <= 0) break;
        out.insert(out.end(), buffer, buffer + r);
    }
    return out;
}

void write_input(const std::string& harness, const std::string& name, uint8_t mode,
                 const Bytes& line) {
    std::filesystem::path dir = root / harness;
    std::filesystem::create_directories(dir);
    std::FILE* f = std::fopen((dir / name).c_str(), "wb");
    if (f == nullptr) std::abort();
    std::fputc(mode, f);
    if (!line.empty()) std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---------------------------------------------------------------------------------------------
// receive_header: every form the senders write, then cut, changed and cancelled ones.

constexpr uint8_t VARIABLE_ON = 1 << 3; // receive_header's variable_headers = 1

void header_corpus() {
    const std::string h = "receive_header";
    const uint8_t rinit[13] = {0, 4, 0x2F, 0x07, 0, 0, 0, 0, 0x20, 0x00, 0x00, 0x0B, 0x00};

    fresh_line();
    put_position(0);
    tx_header[ZF0] = CANFDX | CANOVIO | CANFC32;
    Bytes hex_fixed = wire_of([] { send_hex_header(4, ZRINIT, tx_header); });
    write_input(h, "hex_fixed_zrinit", 0, hex_fixed);

    fresh_line();
    variable_headers = 1;
    Bytes hex_variable = wire_of([&] { send_hex_header(13, ZRINIT, rinit); });
    write_input(h, "hex_variable_zrinit_13", VARIABLE_ON, hex_variable);

    // One binary header in each form: the sender's encoding picks the form.
    const char* names[6] = {"crc16", "crc32", "compressed", "hyperlane", "compressed7", "packed7"};
    for (int16_t encoding = 0; encoding < 6; ++encoding) {
        for (int16_t variable = 0; variable < 2; ++variable) {
            if (encoding >= 3 && variable == 0) continue; // 3, 1 and 2 have one form only
            fresh_line();
            send_encoding = encoding;
            variable_headers = variable;
            put_position(0x12345678 + encoding);
            Bytes wire = wire_of([] { send_binary_header(4, ZRPOS, tx_header); });
            std::string name =
                std::string("binary_") + names[encoding] + (variable ? "_variable" : "_fixed");
            write_input(h, name, variable ? VARIABLE_ON : 0, wire);
        }
    }

    // A ZDATA header with control bytes in its position, sent and read with escape-all.
    fresh_line();
    send_encoding = 1;
    escape_all = 1;
    put_position(0x0D110018);
    Bytes escaped = wire_of([] { send_binary_header(4, ZDATA, tx_header); });
    write_input(h, "binary_crc32_escape_all", FUZZ_ESCAPE_ALL, escaped);

    // Broken: a changed check byte, a cut header, a hex header without its CR, five CANs,
    // noise before a header, a cut header and then the carrier gone.
    Bytes bad_check = hex_fixed;
    bad_check[bad_check.size() - 4] ^= 0x01;
    write_input(h, "broken_hex_check", 0, bad_check);
    Bytes cut(hex_variable.begin(), hex_variable.begin() + 12);
    write_input(h, "broken_cut_then_hang_up", VARIABLE_ON | FUZZ_HANG_UP, cut);
    Bytes no_cr(hex_fixed.begin(), hex_fixed.end() - 3);
    write_input(h, "broken_hex_without_cr", FUZZ_SHORT_WAITS, no_cr);
    write_input(h, "cancel_five_cans", 0, Bytes(5, ZDLE));
    Bytes noise = {0x11, 0x91, 0x16, 'x', 0x2A, 0x18, 0x18, 'k', 0x2A, 0xAA, 0x98};
    write_input(h, "noise_then_header", 0, cat(noise, hex_fixed));
}

// ---------------------------------------------------------------------------------------------
// receive_data: subpackets of each encoding, short, long, at the limits, cut and changed.

constexpr uint8_t LIMIT_32 = 1 << 3;
constexpr uint8_t LIMIT_8192 = 2 << 3;

Bytes text_bytes(size_t n) {
    static const char line[] =
        "    if (count > 0) {\n        total   += count;   ~~ done\n    }\n\n";
    Bytes b;
    while (b.size() < n)
        b.insert(b.end(), line, line + sizeof line - 1);
    b.resize(n);
    return b;
}

// Bytes that the escaping and the coders treat specially, and runs of them.
Bytes tricky(size_t n) {
    static const uint8_t special[] = {0x18, 0x98, 0x10, 0x11, 0x13, 0x90, 0x91, 0x93, 0x7E, 0x7F,
                                      0xFF, 0x0D, 0x8D, 0x40, 0xC0, 0x0E, 0x8E, 0x80, 0x00, 0x20};
    Bytes b;
    uint32_t x = 1991;
    while (b.size() < n) {
        x = x * 1103515245u + 12345u;
        uint8_t v =
            (x >> 16) & 1 ? special[(x >> 17) % sizeof special] : static_cast<uint8_t>(x >> 8);
        size_t run = (x >> 24) % 5 == 0 ? 1 + (x >> 12) % 70 : 1;
        b.insert(b.end(), run, v);
    }
    b.resize(n);
    return b;
}

Bytes subpacket(int16_t encoding, const Bytes& data, uint8_t frame_end, bool all = false) {
    fresh_line();
    sent_encoding = encoding;
    escape_all = all;
    return wire_of([&] { send_data(data.data(), static_cast<uint16_t>(data.size()), frame_end); });
}

void data_corpus() {
    const char* names[6] = {"crc16", "crc32", "compressed", "hyperlane", "compressed7", "packed7"};
    for (int16_t encoding = 0; encoding < 6; ++encoding) {
        const std::string h = std::string("receive_data_") + names[encoding];
        write_input(h, "empty_zcrce", 0, subpacket(encoding, {}, ZCRCE));
        write_input(h, "text_zcrcq", 0, subpacket(encoding, text_bytes(300), ZCRCQ));
        Bytes full = subpacket(encoding, tricky(1024), ZCRCW);
        write_input(h, "tricky_1024_zcrcw", 0, full);
        write_input(h, "tricky_escape_all_zcrcg", FUZZ_ESCAPE_ALL | 0x20,
                    subpacket(encoding, tricky(200), ZCRCG, true));
        write_input(h, "long_8192_zcrcg", LIMIT_8192, subpacket(encoding, tricky(8192), ZCRCG));
        write_input(h, "attention_33_over_32", LIMIT_32,
                    subpacket(encoding, text_bytes(33), ZCRCW));
        Bytes changed = full;
        changed[changed.size() / 2] ^= 0x04;
        write_input(h, "broken_changed_byte", 0, changed);
        Bytes cut(full.begin(), full.begin() + static_cast<long>(full.size() / 3));
        write_input(h, "broken_cut_then_hang_up", FUZZ_HANG_UP, cut);
        Bytes cancelled(full.begin(), full.begin() + 40);
        Bytes cans(5, ZDLE);
        write_input(h, "cancelled", FUZZ_SHORT_WAITS, cat(cancelled, cans));
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_corpus CORPUS_DIRECTORY\n");
        return 2;
    }
    root = argv[1];
    header_corpus();
    data_corpus();
    close_port();
    return 0;
}
