// What a real terminal shows of the status screen: statusdemo runs in a detached tmux pane of
// 80 x 25, the pane is captured with its colours (capture-pane -e), and the capture is turned
// back into cells of (character, PC foreground colour) to check the frame, shadow, bars, scale
// and the colours of the program's default slots.  Skipped when tmux is not installed.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Cell {
    char32_t ch = U' ';
    int fg = -1; // PC colour 0..15; -1 = the terminal's default
};

using Screen = std::vector<std::vector<Cell>>; // [row][column], 0-based

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

bool tmux_installed() {
    return system("command -v tmux >/dev/null 2>&1") == 0;
}

// ANSI colour index (red = 1, blue = 4, ...) to PC colour (blue = 1, red = 4, ...).
int pc_colour(int ansi) {
    static const int map[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    return map[ansi & 7] + (ansi & 8);
}

void apply_sgr(const std::vector<int>& params, int* fg) {
    for (size_t i = 0; i < params.size(); ++i) {
        int p = params[i];
        if (p == 0 || p == 39) {
            *fg = -1;
        } else if (p >= 30 && p <= 37) {
            *fg = pc_colour(p - 30);
        } else if (p >= 90 && p <= 97) {
            *fg = pc_colour(p - 90 + 8);
        } else if ((p == 38 || p == 48) && i + 2 < params.size() && params[i + 1] == 5) {
            if (p == 38) *fg = params[i + 2] < 16 ? pc_colour(params[i + 2]) : -2;
            i += 2;
        } else if ((p == 38 || p == 48) && i + 4 < params.size() && params[i + 1] == 2) {
            if (p == 38) *fg = -2; // RGB: not a PC colour
            i += 4;
        }
    }
}

// Turns capture-pane -e output into cells.  UTF-8 characters, SGR colours; other escape
// sequences are skipped.
Screen parse_capture(const std::string& text) {
    Screen screen;
    int fg = -1;
    std::vector<Cell> row;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            row.resize(80);
            screen.push_back(row);
            row.clear();
            ++i;
        } else if (c == 0x1B && i + 1 < text.size() && text[i + 1] == '[') {
            size_t j = i + 2;
            std::vector<int> params{0};
            while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) {
                if (text[j] == ';') {
                    params.push_back(0);
                } else {
                    params.back() = params.back() * 10 + (text[j] - '0');
                }
                ++j;
            }
            if (j < text.size() && text[j] == 'm') apply_sgr(params, &fg);
            i = j + 1;
        } else {
            char32_t ch = c;
            int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
            if (extra > 0) ch = c & (0x3F >> extra);
            for (int k = 1; k <= extra && i + k < text.size(); ++k) {
                ch = (ch << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            }
            i += 1 + extra;
            row.push_back(Cell{ch, fg});
        }
    }
    while (screen.size() < 25)
        screen.push_back(std::vector<Cell>(80));
    return screen;
}

class StatusDemoInTmux : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!tmux_installed()) GTEST_SKIP() << "tmux is not installed";
        socket = "wufstatus" + std::to_string(getpid());
    }
    void TearDown() override {
        if (!socket.empty()) run("tmux -L " + socket + " kill-server 2>/dev/null");
    }

    // Starts statusdemo in a fresh 80 x 25 pane and returns the screen once the panel is up.
    Screen show(const std::string& arguments) {
        std::string tmux = "tmux -L " + socket;
        run(tmux + " -f /dev/null new-session -d -x 80 -y 25 -s demo '" +
            std::string(STATUSDEMO_PATH) + " --seconds 20 " + arguments + "' 2>&1");
        std::string capture;
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            capture = run(tmux + " capture-pane -p -e -t demo 2>/dev/null");
            if (capture.find("100%") != std::string::npos) break;
        }
        // One more look after the renderer's next refresh, so nothing is half drawn.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        capture = run(tmux + " capture-pane -p -e -t demo 2>/dev/null");
        return parse_capture(capture);
    }

    static std::u32string text(const Screen& s, int column, int row, int count) {
        std::u32string out;
        for (int i = 0; i < count; ++i)
            out += s[row - 1][column - 1 + i].ch;
        return out;
    }
    static int fg(const Screen& s, int column, int row) { return s[row - 1][column - 1].fg; }

    std::string socket;
};

std::string narrow(const std::u32string& s) {
    std::string out;
    for (char32_t c : s)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

TEST_F(StatusDemoInTmux, FrameBarsAndColoursAsDrawn) {
    Screen s = show("");
    ASSERT_EQ(U"100%", text(s, 65, 11, 4)) << "panel not shown:\n" << narrow(text(s, 1, 11, 80));

    // Frame, shadow.
    EXPECT_EQ(U"█" + std::u32string(69, U'▀') + U"█", text(s, 4, 1, 71));
    EXPECT_EQ(U"█" + std::u32string(69, U'▄') + U"█▒▒", text(s, 4, 22, 73));
    EXPECT_EQ(std::u32string(72, U'▒'), text(s, 5, 23, 72));
    EXPECT_EQ(U"█▒▒", text(s, 74, 12, 3));

    // Title, scale, bars, state line.
    EXPECT_EQ(U" W U F ", text(s, 19, 2, 7));
    EXPECT_EQ(U"0" + std::u32string(24, U'─') + U"50", text(s, 14, 11, 27));
    EXPECT_EQ(std::u32string(12, U'█') + U"░", text(s, 15, 10, 13));
    EXPECT_EQ(std::u32string(20, U'█') + U"▓", text(s, 15, 12, 21));
    EXPECT_EQ(U"START FILENAME COMPARE DATA CORRECTING FINISH WAIT", text(s, 15, 13, 50));
    EXPECT_EQ(U"WUFDEMO.ZIP", text(s, 14, 6, 11));

    // The program's colours, slot by slot.
    struct Expect {
        const char* what;
        int column, row, colour;
    };
    const Expect colours[] = {
        {"frame", 4, 5, 7},        {"shadow", 75, 5, 8},          {"program name", 20, 2, 15},
        {"notice", 27, 2, 9},      {"scale", 20, 11, 3},          {"progress", 16, 10, 13},
        {"state line", 15, 13, 5}, {"current state", 38, 13, 15}, {"static text", 8, 6, 7},
        {"dim text", 8, 18, 8},    {"file name", 14, 6, 9},       {"numbers", 23, 8, 15},
    };
    for (const Expect& e : colours)
        EXPECT_EQ(e.colour, fg(s, e.column, e.row)) << e.what;
}

TEST_F(StatusDemoInTmux, BarThatWentBackShowsRed) {
    Screen s = show("--rewind");
    ASSERT_EQ(U"100%", text(s, 65, 11, 4));
    EXPECT_EQ(13, fg(s, 26, 10)) << "still done: progress colour";
    EXPECT_EQ(U'░', s[9][26].ch) << "partial cell at column 27";
    for (int column = 28; column <= 54; ++column) {
        EXPECT_EQ(U'█', s[9][column - 1].ch) << column;
        EXPECT_EQ(4, fg(s, column, 10)) << column;
    }
    EXPECT_EQ(U' ', s[9][54].ch);
    EXPECT_EQ(U"Resuming at 2500", text(s, 8, 16, 16));
    EXPECT_EQ(14, fg(s, 8, 16)) << "message colour";
}

TEST_F(StatusDemoInTmux, ShortWindowHasNoFrame) {
    Screen s = show("--lines 23");
    ASSERT_EQ(U"100%", text(s, 65, 11, 4));
    EXPECT_EQ(U"   ", text(s, 4, 1, 3));
    EXPECT_EQ(U' ', s[11][73].ch) << "no frame at column 74";
    EXPECT_EQ(U' ', s[22][10].ch) << "no shadow on row 23";
}

} // namespace
