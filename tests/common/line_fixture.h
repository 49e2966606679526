// A far end for the protocol tests: a socketpair wired to COM1 of the virtual PC, played by a
// script that runs at every yield of the program under test (virtual clock, 10 ms a yield), so
// time limits of minutes pass in milliseconds.  ScriptPeer knows nothing of any protocol; the
// block builders below are XMODEM/YMODEM's, and ZMODEM's frame builders belong beside them.
// Blocks are checked with the bitwise references of reference_crc.h, never with the code under
// test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/reference_crc.h"
#include "common/reset_all.h"
#include "display/display.h"
#include "files/files.h"
#include "core/core.h"
#include "platform/platform.h"
#include "serial/serial.h"
#include "transfer/transfer.h"

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// One scripted far end.  Steps run in order; a wait step holds the script until what it
// waits for has arrived from the program.
struct ScriptPeer {
    enum Kind { STEP_SEND, STEP_WAIT_ANY, STEP_WAIT_COUNT, STEP_IDLE };
    struct Step {
        Kind kind;
        Bytes bytes;  // STEP_SEND: what to write; STEP_WAIT_ANY: any of these bytes
        size_t count; // STEP_WAIT_COUNT: bytes; STEP_IDLE: yields
    };

    int fd = -1;
    Bytes in;          // everything the program sent
    size_t cursor = 0; // how far the wait steps have looked
    std::vector<Step> steps;
    size_t next = 0;
    size_t idle_left = 0;
    bool idling = false;
    std::vector<size_t> marks; // `in` positions where each STEP_WAIT_COUNT ended

    ScriptPeer& send(const Bytes& b) {
        steps.push_back({STEP_SEND, b, 0});
        return *this;
    }
    ScriptPeer& send(uint8_t c) { return send(Bytes{c}); }
    ScriptPeer& wait_any(const Bytes& set) {
        steps.push_back({STEP_WAIT_ANY, set, 0});
        return *this;
    }
    ScriptPeer& wait_for(uint8_t c) { return wait_any(Bytes{c}); }
    ScriptPeer& wait_count(size_t n) {
        steps.push_back({STEP_WAIT_COUNT, {}, n});
        return *this;
    }
    ScriptPeer& idle(size_t yields) {
        steps.push_back({STEP_IDLE, {}, yields});
        return *this;
    }
    bool done() const { return next >= steps.size(); }

    // A new script on the same line; what was received so far is forgotten.
    void restart() {
        in.clear();
        cursor = 0;
        steps.clear();
        next = 0;
        idle_left = 0;
        idling = false;
        marks.clear();
    }

    void write_all(const Bytes& b) {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t w = ::write(fd, b.data() + off, b.size() - off);
            if (w > 0) {
                off += static_cast<size_t>(w);
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                return;
            } else {
                usleep(100);
            }
        }
    }

    void pump() {
        uint8_t buffer[8192];
        for (;;) {
            ssize_t r = ::read(fd, buffer, sizeof buffer);
            if (r <= 0) break;
            in.insert(in.end(), buffer, buffer + r);
        }
        while (next < steps.size()) {
            Step& s = steps[next];
            if (s.kind == STEP_SEND) {
                write_all(s.bytes);
            } else if (s.kind == STEP_WAIT_ANY) {
                size_t i = cursor;
                while (i < in.size() &&
                       std::find(s.bytes.begin(), s.bytes.end(), in[i]) == s.bytes.end())
                    ++i;
                if (i >= in.size()) return;
                cursor = i + 1;
            } else if (s.kind == STEP_WAIT_COUNT) {
                if (in.size() - cursor < s.count) return;
                cursor += s.count;
                marks.push_back(cursor);
            } else {
                if (!idling) {
                    idling = true;
                    idle_left = s.count;
                }
                if (idle_left > 0) {
                    --idle_left;
                    return;
                }
                idling = false;
            }
            ++next;
        }
    }

    static void hook(void* context) { static_cast<ScriptPeer*>(context)->pump(); }
};

// Blocks on the wire as a sender puts them.
inline Bytes make_block(int number, const Bytes& data, bool crc, uint8_t header = 0) {
    size_t length = data.size() > 128 ? 1024 : 128;
    Bytes payload(data);
    payload.resize(length, 0x1A);
    Bytes b;
    b.push_back(header ? header : static_cast<uint8_t>(length == 1024 ? XY_STX : XY_SOH));
    b.push_back(static_cast<uint8_t>(number));
    b.push_back(static_cast<uint8_t>(255 - (number & 255)));
    b.insert(b.end(), payload.begin(), payload.end());
    if (crc && header != XY_SYN) {
        uint16_t c = reference_crc16(payload.data(), payload.size());
        b.push_back(static_cast<uint8_t>(c >> 8));
        b.push_back(static_cast<uint8_t>(c));
    } else {
        b.push_back(reference_sum8(payload.data(), payload.size()));
    }
    return b;
}

// Block 0 with a name and an information text.
inline Bytes make_header(const std::string& name, const std::string& text, bool crc = true) {
    Bytes data(128, 0);
    memcpy(data.data(), name.data(), name.size());
    memcpy(data.data() + name.size() + 1, text.data(), text.size());
    return make_block(0, data, crc);
}

inline Bytes pattern(size_t n, uint32_t start = 1) {
    Bytes b(n);
    uint32_t x = start;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

class LineTest : public ::testing::Test {
  protected:
    ScriptPeer peer;
    std::string dir;
    std::string download;
    std::string log;

    void SetUp() override {
        reset_all();
        platform_use_virtual_clock(2026, 3, 4, 12, 0, 0);
        start_seconds = clock_seconds();
        read_clock(&start_time);

        char templ[] = "/tmp/wuf_xy_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        download = dir + "/";
        download_dir = download.c_str();
        log = dir + "/log.txt";
        log_path = log.c_str();

        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer.fd = sv[1];
        fcntl(peer.fd, F_SETFL, fcntl(peer.fd, F_GETFL) | O_NONBLOCK);
        char text[32];
        snprintf(text, sizeof text, "fd:%d", sv[0]);
        ASSERT_EQ(platform_wire_line(0x3F8, 4, text), 0) << platform_line_error(0x3F8);
        ASSERT_EQ(open_port(1), PORT_OK);
        ASSERT_EQ(set_speed(115200), PORT_OK);
        link_speed = 115200;
        platform_set_yield_hook(ScriptPeer::hook, &peer);
    }

    void TearDown() override {
        platform_set_yield_hook(nullptr, nullptr);
        files_reset();
        close_port();
        platform_reset();
        if (peer.fd >= 0) ::close(peer.fd);
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir;
    }

    // Lets the last bytes the program queued reach the far end (and its script run).
    static void settle() {
        for (int i = 0; i < 5; ++i)
            yield_time_slice();
    }

    std::string path_of(const std::string& name) const { return dir + "/" + name; }

    static Bytes read_file(const std::string& path) {
        Bytes b;
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) return b;
        int c;
        while ((c = fgetc(f)) != EOF)
            b.push_back(static_cast<uint8_t>(c));
        fclose(f);
        return b;
    }
    static void write_file(const std::string& path, const Bytes& b) {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!b.empty()) fwrite(b.data(), 1, b.size(), f); // an empty vector's data() may be null
        fclose(f);
    }
    std::string log_text() const {
        Bytes b = read_file(log);
        return std::string(b.begin(), b.end());
    }
    static std::string row(int r) {
        std::string s;
        for (int column = 1; column <= 80; ++column)
            s += static_cast<char>(con_cell(column, r).ch);
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        return s;
    }
    // Count of byte c in what the program sent.
    size_t sent_count(uint8_t c) const { return std::count(peer.in.begin(), peer.in.end(), c); }
};
