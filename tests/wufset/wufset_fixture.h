// wufset_fixture.h - a clean virtual PC for the customiser, program files with a block made to
// order in a scratch directory, keys typed into the keyboard, the end of the run caught, and
// readers of the screen.
#pragma once

#include "common/reset_all.h"
#include "display/display.h"
#include "platform/console_internal.h"
#include "platform/platform.h"
#include "wufset/wufset.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// What a run left behind: its exit code (-1 when the action returned) and its standard output.
struct WufsetRun {
    int code = -1;
    std::string out;
};

// The block of the program file as the fixture builds it: the notice, then version, check
// word, 253 reserved bytes, the port, directory and colour fields.  Text fields carry bytes
// behind their NUL, so that a save which rewrote them would show.
struct MadeBlock {
    uint16_t version = 3;
    uint16_t check = 0xFFFD;
    std::string port = "2";
    std::string directory = "c:/dl/";
    uint8_t colours[16] = {14, 7, 8, 15, 9, 3, 13, 5, 15, 7, 8, 8, 9, 15, 14, 0};
    size_t cut_after = SIZE_MAX; // bytes of the block kept (a file that ends inside it)
};

// Offsets of the block fields from the block's start.
inline constexpr size_t PORT_AT = 257, DIRECTORY_AT = 265, COLOURS_AT = 297, BLOCK_SIZE = 313;

namespace wufset_test {
inline std::jmp_buf exit_jump;
inline int exit_code = -1;
[[noreturn]] inline void catch_exit(int code) {
    exit_code = code;
    std::longjmp(exit_jump, 1);
}
} // namespace wufset_test

class WufsetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_all();
        wufset_reset();
        platform_use_virtual_clock(2026, 3, 1, 12, 0, 0);
        char pattern[] = "/tmp/wufsetunitXXXXXX"; // no ".t" in it: that would pick the script form
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }

    void TearDown() override {
        end_pipe_keys();
        wufset_reset();
        chmod((dir + "/wuf").c_str(), 0644);
        ASSERT_EQ(chdir("/"), 0);
        std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    // Junk, the notice and the block, more junk: a program file in miniature.  Returns the
    // offset of the block in the file.
    static size_t program_file(const MadeBlock& made, Bytes& file) {
        static const char junk[] =
            "MZ\x90\0\x03 this program can't run under DOS; Copy of nothing\n";
        file.assign(junk, junk + sizeof junk - 1);
        std::string notice =
            std::string("C") + "opyright (C) 1991 test authors.  All rights reser" + "ved\x1A";
        file.insert(file.end(), notice.begin(), notice.end());
        size_t at = file.size();
        Bytes block(BLOCK_SIZE, 0xEE);
        block[0] = static_cast<uint8_t>(made.version);
        block[1] = static_cast<uint8_t>(made.version >> 8);
        block[2] = static_cast<uint8_t>(made.check);
        block[3] = static_cast<uint8_t>(made.check >> 8);
        put_text_field(block, PORT_AT, 8, made.port);
        put_text_field(block, DIRECTORY_AT, 32, made.directory);
        std::memcpy(&block[COLOURS_AT], made.colours, 16);
        bool cut = made.cut_after < block.size();
        if (cut) block.resize(made.cut_after);
        file.insert(file.end(), block.begin(), block.end());
        for (int i = 0; i < (cut ? 0 : 300); i++)
            file.push_back(static_cast<uint8_t>(i * 7));
        return at;
    }

    // The text, its NUL, then 'Z' to the end of the field.
    static void put_text_field(Bytes& block, size_t at, size_t size, const std::string& text) {
        for (size_t i = 0; i < size; i++)
            block[at + i] = 'Z';
        std::memcpy(&block[at], text.c_str(), text.size() + 1);
    }

    static void write_file(const std::string& path, const Bytes& bytes) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }

    static void write_file(const std::string& path, const std::string& text) {
        write_file(path, Bytes(text.begin(), text.end()));
    }

    static Bytes read_file(const std::string& path) {
        Bytes bytes;
        FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) return bytes;
        int ch;
        while ((ch = std::getc(f)) != EOF)
            bytes.push_back(static_cast<uint8_t>(ch));
        std::fclose(f);
        return bytes;
    }

    static std::string read_text(const std::string& path) {
        Bytes b = read_file(path);
        return std::string(b.begin(), b.end());
    }

    // Keys as a terminal sends them: "\r" Enter, "\x03" Ctrl-C, "\x1b" alone Esc.
    static void type(const std::string& keys) {
        keyboard_feed_bytes(reinterpret_cast<const uint8_t*>(keys.data()), keys.size());
    }

    // Keys from a pipe, as a script's standard input brings them, beyond the 64 the key queue
    // holds: the program waits for them in its yields, where `at_yield` may look at the screen
    // and send more.  Closing the pipe is the end of the keys.
    void keys_from_pipe() {
        end_pipe_keys();
        ASSERT_EQ(pipe(key_pipe), 0);
        fcntl(key_pipe[0], F_SETFL, O_NONBLOCK);
        keyboard_attach(key_pipe[0], true);
        yields = 0;
        platform_set_yield_hook(
            [](void* self) {
                auto* test = static_cast<WufsetTest*>(self);
                test->yields++;
                if (test->at_yield) test->at_yield();
            },
            this);
    }

    void send(const std::string& keys) {
        ASSERT_EQ(write(key_pipe[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    void close_keys() {
        if (key_pipe[1] >= 0) close(key_pipe[1]);
        key_pipe[1] = -1;
    }

    // Keys from a pipe that ends after them.
    void piped_keys(const std::string& keys) {
        keys_from_pipe();
        send(keys);
        close_keys();
    }

    void end_pipe_keys() {
        platform_set_yield_hook(nullptr, nullptr);
        at_yield = nullptr;
        close_keys();
        if (key_pipe[0] >= 0) {
            keyboard_reset();
            close(key_pipe[0]);
        }
        key_pipe[0] = -1;
    }

    int key_pipe[2] = {-1, -1};
    int yields = 0;
    std::function<void()> at_yield;

    // Runs the action with standard output captured and the end of the run caught.
    template <typename Action> static WufsetRun run(Action action) {
        WufsetRun result;
        std::fflush(stdout);
        FILE* capture = std::tmpfile();
        int saved_stdout = dup(1);
        dup2(fileno(capture), 1);
        wufset_test::exit_code = -1;
        wufset_exit_hook = wufset_test::catch_exit;
        if (setjmp(wufset_test::exit_jump) == 0) action();
        wufset_exit_hook = nullptr;
        result.code = wufset_test::exit_code;
        std_flush();
        std::fflush(stdout);
        dup2(saved_stdout, 1);
        close(saved_stdout);
        std::rewind(capture);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, capture)) > 0)
            result.out.append(buffer, n);
        std::fclose(capture);
        return result;
    }

    // The whole program with these arguments after its name.
    static WufsetRun run_wufset(const std::vector<std::string>& arguments) {
        static std::vector<std::string> words;
        static std::vector<char*> argv;
        words.assign(1, "wufset");
        words.insert(words.end(), arguments.begin(), arguments.end());
        argv.clear();
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        return run([] { wufset_main(static_cast<int>(words.size()), argv.data()); });
    }

    // The screen's rows as text, one line each, trailing blanks dropped.
    static std::string screen_text() {
        std::string all;
        for (int row = 1; row <= 25; row++) {
            std::string line;
            for (int column = 1; column <= 80; column++)
                line += static_cast<char>(con_cell(column, row).ch);
            line.erase(line.find_last_not_of(' ') + 1);
            all += line + "\n";
        }
        return all;
    }

    static std::string row_text(int row) {
        std::string line;
        for (int column = 1; column <= 80; column++)
            line += static_cast<char>(con_cell(column, row).ch);
        line.erase(line.find_last_not_of(' ') + 1);
        return line;
    }

    // Offsets where two files differ (the shorter one's end counts as a difference).
    static std::vector<size_t> differences(const Bytes& a, const Bytes& b) {
        std::vector<size_t> at;
        for (size_t i = 0; i < std::max(a.size(), b.size()); i++)
            if (i >= a.size() || i >= b.size() || a[i] != b[i]) at.push_back(i);
        return at;
    }

    std::string dir;
};
