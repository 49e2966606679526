// bench_zmodem - the ZMODEM framing layer in memory: the two check sequences, and send_data plus
// receive_data over 64 MiB (random data through CRC-32 and Hyperlane, program text through
// COMPRESSED), in MB/s of data.
//
// The line is memory.  The port is open on a socketpair only so that the driver has a UART; the
// processor's interrupt flag stays off, so the UART model never runs, and the benchmark plays
// the interrupt routine's part at every yield: it takes what send_data queued in the transmit
// ring and puts it into the receive ring, where receive_data reads it (straight from the ring,
// and through read_byte_timed when it runs dry).  What is measured is the coders, the escaping,
// the checks and the ring operations of both ends; not the UART model, the host line or a peer.
// Every subpacket is checked: a round trip that changes a byte ends the run.
//
//   bench_zmodem [Google Benchmark flags]
//   bench_zmodem --loop crc32|hyperlane|compressed-text BYTES
//        one round trip of BYTES, nothing else: the program callgrind counts (bench_zmodem_ipb)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/core.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "serial/serial.h"
#include "zmodem/zmodem.h"

#include <sys/socket.h>
#include <unistd.h>

#if __has_include(<benchmark/benchmark.h>)
#include <benchmark/benchmark.h>
#define HAVE_GOOGLE_BENCHMARK 1
#endif

namespace {

constexpr size_t ROUND_TRIP_BYTES = size_t{64} << 20;
constexpr uint16_t SUBPACKET = 1024; // what the sender sends

// ---------------------------------------------------------------------------------------------
// The memory line

struct MemoryLine {
    // Bytes sent and not yet in the receive ring: wire[taken..filled).  Room for the longest
    // subpacket that round_trip sends, escaped throughout, and its frame end.
    std::vector<uint8_t> wire = std::vector<uint8_t>(4 * SUBPACKET_RECEIVE_MAX);
    size_t filled = 0;
    size_t taken = 0;
    int far_end = -1;

    // Ring spans are copied whole: this stand-in for the interrupt routine should cost next to
    // nothing beside the code it serves.
    void take_transmitted() {
        SerialPort& p = serial_port;
        while (p.tx_out != p.tx_in) {
            size_t end = p.tx_in > p.tx_out ? size_t{p.tx_in} : size_t{TX_SLOTS};
            size_t n = end - p.tx_out;
            if (filled + n > wire.size()) std::abort();
            std::memcpy(wire.data() + filled, p.tx.slot + p.tx_out, n);
            filled += n;
            p.tx_out = static_cast<uint16_t>(end == TX_SLOTS ? 0 : end);
        }
        p.tx_busy = 0;
        p.kick_count = 0; // bytes left the ring: the driver's lost-interrupt count starts again
    }

    void fill_receive_ring() {
        SerialPort& p = serial_port;
        while (taken < filled) {
            // Free slots from rx_in up to the end of the ring or to one before rx_out.
            constexpr size_t SLOTS = RX_SLOTS;
            size_t end =
                p.rx_out > p.rx_in ? p.rx_out - size_t{1} : (p.rx_out == 0 ? SLOTS - 1 : SLOTS);
            size_t n = std::min(end - p.rx_in, filled - taken);
            if (n == 0) break;
            std::memcpy(p.rx.slot + p.rx_in, wire.data() + taken, n);
            taken += n;
            p.rx_in = static_cast<uint16_t>(p.rx_in + n == RX_SLOTS ? 0 : p.rx_in + n);
        }
        if (taken == filled) taken = filled = 0;
    }

    static void at_yield(void* context) {
        MemoryLine* line = static_cast<MemoryLine*>(context);
        line->take_transmitted();
        line->fill_receive_ring();
    }
};

MemoryLine line;

void open_memory_line() {
    platform_reset();
    frame_reset();
    serial_reset();
    zmodem_reset();
    platform_use_virtual_clock(2026, 12, 12, 12, 0, 0);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    std::string text = "fd:" + std::to_string(sv[0]);
    if (platform_wire_line(0x3F8, 4, text.c_str()) != 0 || open_port(1) != PORT_OK ||
        set_speed(115200) != PORT_OK) {
        std::fprintf(stderr, "bench_zmodem: no virtual port\n");
        std::exit(1);
    }
    line.far_end = sv[1];
    link_speed = 115200;
    interrupts_off();
    platform_set_yield_hook(MemoryLine::at_yield, &line);
}

void close_memory_line() {
    platform_set_yield_hook(nullptr, nullptr);
    interrupts_on();
    close_port();
    ::close(line.far_end);
    platform_reset();
}

// ---------------------------------------------------------------------------------------------
// Data

std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> b(n);
    std::mt19937_64 rng(1991);
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = rng();
        std::memcpy(b.data() + i, &v, 8);
    }
    return b;
}

// C-like source: indented lines of keywords, names, numbers and comments, the kind of text a
// BBS file area is full of and the run-length coder's spaces are made for.
std::vector<uint8_t> program_text(size_t n) {
    static const char* const words[] = {"int",     "count",  "buffer", "length", "return", "if",
                                        "else",    "for",    "while",  "static", "const",  "char",
                                        "uint8_t", "size_t", "result", "next",   "struct", "void",
                                        "line",    "byte",   "state",  "header", "check",  "file"};
    static const char* const ops[] = {" = ", " + ", " < ", " == ", ", ", "; ", " - ", " * "};
    std::mt19937 rng(1991);
    std::string s;
    int depth = 0;
    while (s.size() < n) {
        int r = static_cast<int>(rng() % 16);
        if (r == 0 && depth > 0) {
            --depth;
            s.append(static_cast<size_t>(4 * depth), ' ');
            s += "}\n";
            continue;
        }
        s.append(static_cast<size_t>(4 * depth), ' ');
        if (r == 1) {
            s += "/* ";
            for (int i = 0, k = 3 + static_cast<int>(rng() % 8); i < k; ++i)
                s += std::string(words[rng() % 24]) + " ";
            s += "*/\n";
            continue;
        }
        for (int i = 0, k = 2 + static_cast<int>(rng() % 5); i < k; ++i) {
            s += words[rng() % 24];
            if (rng() % 3 == 0) s += std::to_string(rng() % 1000);
            s += ops[rng() % 8];
        }
        if (r == 2 && depth < 6) {
            s += "{\n";
            ++depth;
        } else {
            if (rng() % 4 == 0) s.append(static_cast<size_t>(8 + rng() % 24), ' ') += "// note";
            s += "\n";
        }
    }
    s.resize(n);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// ---------------------------------------------------------------------------------------------
// One round trip

// Sends `data` as subpackets of 1024 in `encoding` and reads each back; false when one does not
// come back whole and identical.
bool round_trip(int16_t encoding, const uint8_t* data, size_t length) {
    static uint8_t received[SUBPACKET_RECEIVE_MAX];
    sent_encoding = encoding;
    received_encoding = encoding;
    for (size_t at = 0; at < length; at += SUBPACKET) {
        uint16_t n = static_cast<uint16_t>(std::min<size_t>(SUBPACKET, length - at));
        send_data(data + at, n, ZCRCG);
        line.take_transmitted();
        int16_t r = receive_data(received, SUBPACKET_RECEIVE_MAX);
        if (r != int16_t{FRAME_END} + ZCRCG || rx_count != n ||
            std::memcmp(received, data + at, n) != 0)
            return false;
    }
    return line.filled == 0;
}

struct Case {
    const char* name;
    int16_t encoding;
    bool text;
};

const Case CASES[] = {
    {"crc32", ENC_CRC32, false},
    {"hyperlane", ENC_HYPERLANE, false},
    {"compressed-text", ENC_COMPRESSED, true},
};

int loop_main(const char* name, const char* bytes_text) {
    size_t bytes = std::strtoull(bytes_text, nullptr, 10);
    for (const Case& c : CASES) {
        if (std::strcmp(c.name, name) != 0) continue;
        std::vector<uint8_t> data = c.text ? program_text(bytes) : random_bytes(bytes);
        open_memory_line();
        bool same = round_trip(c.encoding, data.data(), data.size());
        close_memory_line();
        if (!same) std::fprintf(stderr, "bench_zmodem: %s round trip differs\n", name);
        return same ? 0 : 1;
    }
    std::fprintf(stderr, "bench_zmodem: no case %s\n", name);
    return 2;
}

#ifdef HAVE_GOOGLE_BENCHMARK

void BM_crc32_block(benchmark::State& state) {
    std::vector<uint8_t> b = random_bytes(static_cast<size_t>(state.range(0)));
    uint32_t crc = 0xFFFFFFFFu;
    for (auto _ : state) {
        crc = crc32_block(b.data(), b.size(), crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_crc32_block)->Arg(1024)->Arg(65536);

void BM_crc16_update(benchmark::State& state) {
    std::vector<uint8_t> b = random_bytes(static_cast<size_t>(state.range(0)));
    uint16_t crc = 0;
    for (auto _ : state) {
        for (uint8_t byte : b)
            crc = crc16_update(byte, crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_crc16_update)->Arg(1024);

void BM_round_trip(benchmark::State& state, Case c) {
    std::vector<uint8_t> data =
        c.text ? program_text(ROUND_TRIP_BYTES) : random_bytes(ROUND_TRIP_BYTES);
    open_memory_line();
    for (auto _ : state) {
        if (!round_trip(c.encoding, data.data(), data.size())) {
            state.SkipWithError("round trip differs");
            break;
        }
    }
    close_memory_line();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(ROUND_TRIP_BYTES));
}
BENCHMARK_CAPTURE(BM_round_trip, crc32_random_64MiB, CASES[0])
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_round_trip, hyperlane_random_64MiB, CASES[1])
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_round_trip, compressed_text_64MiB, CASES[2])
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

#endif

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--loop") == 0) return loop_main(argv[2], argv[3]);
#ifdef HAVE_GOOGLE_BENCHMARK
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
#else
    std::printf("bench_zmodem: Google Benchmark is not installed; only --loop runs\n");
    return 0;
#endif
}
