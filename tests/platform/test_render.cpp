// The terminal mirror: exact bytes for a small terminal (SGR, UTF-8, only changed cells), the
// code page table, the view of a terminal smaller than the screen, and the path through a real
// descriptor.
#include "platform/console_internal.h"
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <chrono>
#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

class Render : public ::testing::Test {
  protected:
    void SetUp() override { platform_reset(); }
    void TearDown() override { mirror_reset(); }

    std::string render() {
        std::string out;
        mirror_render(out);
        return out;
    }
};

TEST_F(Render, FirstFrameThenOnlyTheDifference) {
    mirror_attach(-1, 2, 10); // a 10x2 terminal; the bytes are taken, not sent
    con_puts("Hi");
    EXPECT_EQ(render(), "\x1b[0m\x1b[H\x1b[2J"
                        "\x1b[?25l"
                        "\x1b[1;1H\x1b[0;37;40mHi        "
                        "\x1b[2;1H          "
                        "\x1b[1;3H\x1b[?25h");

    con_goto(5, 2);
    con_set_attr(0x1E); // yellow on blue
    con_putc(0xDB);     // full block
    EXPECT_EQ(render(), "\x1b[?25l\x1b[2;5H\x1b[0;93;44m\xe2\x96\x88\x1b[2;6H\x1b[?25h");

    EXPECT_EQ(render(), ""); // nothing changed, nothing sent

    con_goto(1, 1); // only the cursor moved
    EXPECT_EQ(render(), "\x1b[1;1H");

    // Two changed cells apart on one row: one positioning each, one SGR for both.
    con_set_attr(0x4F);
    con_goto(2, 1);
    con_putc('a');
    con_goto(9, 1);
    con_putc(0x01);
    EXPECT_EQ(render(), "\x1b[?25l\x1b[1;2H\x1b[0;97;41ma\x1b[1;9H\xe2\x98\xba\x1b[1;10H\x1b[?25h");

    // A cell changed back to what the terminal already shows is not sent again.
    con_goto(2, 1);
    con_set_attr(0x4F);
    con_putc('a');
    con_goto(1, 1);
    EXPECT_EQ(render(), "\x1b[1;1H");
}

TEST_F(Render, TerminalUntouchedUntilTheProgramUsesTheScreen) {
    mirror_attach(-1, 25, 80);
    EXPECT_EQ(render(), ""); // e.g. screenad > file: the user's terminal is not cleared
    con_putc('\a');
    EXPECT_EQ(render(), "\a"); // a bell alone rings without taking the terminal over
    con_goto(3, 3);
    EXPECT_EQ(render().rfind("\x1b[0m\x1b[H\x1b[2J", 0), 0u);
}

TEST_F(Render, CellsOutsideASmallTerminalAreNotDrawn) {
    mirror_attach(-1, 2, 4);
    con_puts("abcdefgh");
    std::string first = render();
    EXPECT_NE(first.find("abcd"), std::string::npos);
    EXPECT_EQ(first.find('e'), std::string::npos);
    con_goto(6, 2); // cursor beyond the terminal's width is shown at its last column
    con_putc('x');
    EXPECT_EQ(render(), "\x1b[2;4H");
}

TEST_F(Render, ViewFollowsTheCursorBelowTheTerminal) {
    mirror_attach(-1, 3, 80);
    render();
    con_goto(1, 4);
    con_puts("row four");
    std::string out = render();
    // Screen rows 2..4 now on terminal rows 1..3: a fresh frame, row four on the last line.
    EXPECT_EQ(out.rfind("\x1b[0m\x1b[H\x1b[2J", 0), 0u);
    EXPECT_NE(out.find("\x1b[3;1Hrow four"), std::string::npos);
    EXPECT_NE(out.find("\x1b[3;9H\x1b[?25h"), std::string::npos);
}

TEST_F(Render, CodePageTableIsComplete) {
    const struct {
        uint8_t ch;
        const char* utf8;
    } spots[] = {
        {'A', "A"},       {0x00, " "},      {0x01, "\u263A"}, {0x7F, "\u2302"}, {0x80, "\u00C7"},
        {0xB0, "\u2591"}, {0xB1, "\u2592"}, {0xB2, "\u2593"}, {0xC4, "\u2500"}, {0xC9, "\u2554"},
        {0xDB, "\u2588"}, {0xDC, "\u2584"}, {0xDD, "\u258C"}, {0xDE, "\u2590"}, {0xDF, "\u2580"},
        {0xE1, "\u00DF"}, {0xF9, "\u2219"}, {0xFA, "\u00B7"}, {0xFE, "\u25A0"}, {0xFF, "\u00A0"},
    };
    for (const auto& spot : spots)
        EXPECT_STREQ(cp437_to_utf8(spot.ch), spot.utf8) << int(spot.ch);
    // Every character but NUL (a blank, like space) has its own glyph.
    std::set<std::string> glyphs;
    for (int ch = 1; ch < 256; ch++)
        glyphs.insert(cp437_to_utf8(static_cast<uint8_t>(ch)));
    EXPECT_EQ(glyphs.size(), 255u);
}

// For a terminal whose locale is not UTF-8: the glyphs of the status panel, the box lines and
// accented letters come out as their nearest ASCII character, and nothing else as a byte above
// 0x7E or below 0x20.
TEST_F(Render, AsciiTableForTerminalsWithoutUtf8) {
    const struct {
        uint8_t ch;
        char ascii;
    } spots[] = {
        {'A', 'A'},  {'~', '~'},  {0x00, ' '}, {0xFF, ' '}, {0xDB, '#'}, {0xDC, '-'}, {0xDF, '-'},
        {0xB0, '.'}, {0xB1, ':'}, {0xB2, '#'}, {0xF9, '.'}, {0xFA, '.'}, {0xC4, '-'}, {0xB3, '|'},
        {0xBA, '|'}, {0xDA, '+'}, {0xC5, '+'}, {0xC9, '+'}, {0xBC, '+'}, {0xCD, '='}, {0x82, 'e'},
        {0x8E, 'A'}, {0x99, 'O'}, {0xE1, 's'}, {0x10, '>'}, {0x1E, '^'}, {0xFE, '#'},
    };
    for (const auto& spot : spots)
        EXPECT_EQ(std::string(1, spot.ascii), cp437_to_ascii(spot.ch)) << int(spot.ch);
    for (int ch = 0; ch < 256; ch++) {
        const char* text = cp437_to_ascii(static_cast<uint8_t>(ch));
        ASSERT_EQ(1u, strlen(text)) << ch;
        EXPECT_TRUE(text[0] >= 0x20 && text[0] < 0x7F) << ch;
    }
}

TEST_F(Render, AsciiTerminalGetsTheSameScreenInAscii) {
    mirror_attach(-1, 2, 10);
    con_putc(0xDB);
    con_putc(0xDF);
    con_putc(0xB1);
    con_putc(0x82);
    console_set_ascii(true);
    EXPECT_EQ(render(), "\x1b[0m\x1b[H\x1b[2J"
                        "\x1b[?25l"
                        "\x1b[1;1H\x1b[0;37;40m#-:e      "
                        "\x1b[2;1H          "
                        "\x1b[1;5H\x1b[?25h");
}

// The locale decision as a shell sets it up: LC_ALL over LC_CTYPE over LANG, and the POSIX
// locale (nothing set) is not UTF-8.
TEST_F(Render, LocaleDecidesBetweenUtf8AndAscii) {
    const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    std::string saved[3];
    bool was_set[3];
    for (int i = 0; i < 3; i++) {
        const char* value = getenv(names[i]);
        was_set[i] = value != nullptr;
        saved[i] = value != nullptr ? value : "";
    }
    const struct {
        const char *lc_all, *lc_ctype, *lang;
        bool utf8;
    } cases[] = {
        {nullptr, nullptr, nullptr, false},
        {"C", nullptr, "C.UTF-8", false},
        {"C.UTF-8", nullptr, "C", true},
        {"", "C.UTF-8", "C", true},
        {nullptr, "POSIX", "C.UTF-8", false},
        {nullptr, nullptr, "C.UTF-8", true},
        {nullptr, nullptr, "xx_NOWHERE.utf8", true}, // named but not installed: by its name
        {nullptr, nullptr, "xx_NOWHERE.ISO-8859-1", false},
    };
    for (const auto& c : cases) {
        const char* values[] = {c.lc_all, c.lc_ctype, c.lang};
        for (int i = 0; i < 3; i++) {
            if (values[i] != nullptr)
                setenv(names[i], values[i], 1);
            else
                unsetenv(names[i]);
        }
        EXPECT_EQ(c.utf8, locale_is_utf8())
            << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_ctype ? c.lc_ctype : "-") << " "
            << (c.lang ? c.lang : "-");
    }
    for (int i = 0; i < 3; i++) {
        if (was_set[i])
            setenv(names[i], saved[i].c_str(), 1);
        else
            unsetenv(names[i]);
    }
    EXPECT_STREQ("C", setlocale(LC_CTYPE, nullptr)) << "the program's own locale is left alone";
}

// wuf without WUFWINDOW takes the terminal's size: rows 21..24 as the same WUFWINDOW value,
// 25 and more (or no size reported) the full screen, anything smaller no screen at all.
TEST_F(Render, TerminalSizeChoosesTheScreenRows) {
    const struct {
        int rows, columns, lines;
    } cases[] = {
        {25, 80, 25}, {50, 200, 25}, {24, 80, 24}, {23, 132, 23}, {21, 80, 21},
        {20, 80, 0},  {24, 79, 0},   {40, 60, 0},  {1, 1, 0},     {0, 0, 25},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.lines, console_fit_lines(c.rows, c.columns)) << c.rows << "x" << c.columns;
}

TEST_F(Render, BrightForegroundsAndBackgroundsMapToAnsi) {
    mirror_attach(-1, 1, 16);
    render();
    for (int colour = 0; colour < 16; colour++) {
        con_set_attr(static_cast<uint8_t>(colour | (colour & 7) << 4 | 0x80)); // blink ignored
        con_putc('x');
    }
    std::string out = render();
    const char* expected[16] = {"30;40", "34;44", "32;42", "36;46", "31;41", "35;45",
                                "33;43", "37;47", "90;40", "94;44", "92;42", "96;46",
                                "91;41", "95;45", "93;43", "97;47"};
    for (const char* sgr : expected)
        EXPECT_NE(out.find(std::string("\x1b[0;") + sgr + "mx"), std::string::npos) << sgr;
}

// An idle program sleeps through everything but what the console must still do: mirror a
// screen that changed (within the refresh interval), finish a cut-short escape sequence, deliver
// a break.  An unchanged screen asks for nothing.
TEST_F(Render, ConsoleAsksToBeWokenOnlyForWhatChanged) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    mirror_attach(pipe_fds[1], 25, 80);
    EXPECT_EQ(console_wake_ns(), -1);
    const int64_t refresh = 40'000'000;
    struct Change {
        const char* what;
        void (*make)();
    } changes[] = {
        {"cell", [] { con_puts("x"); }},
        {"cursor", [] { con_goto(10, 10); }},
        {"bell", [] { con_putc('\a'); }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        mirror_refresh();
        EXPECT_EQ(console_wake_ns(), -1);
        c.make();
        int64_t wake = console_wake_ns();
        EXPECT_GE(wake, 0);
        EXPECT_LE(wake, refresh);
        mirror_maybe_refresh(); // too soon after the last one: still due
        std::this_thread::sleep_for(std::chrono::milliseconds(45));
        EXPECT_EQ(console_wake_ns(), 0);
        mirror_maybe_refresh();
        EXPECT_EQ(console_wake_ns(), -1);
    }
    char buffer[4096];
    while (read(pipe_fds[0], buffer, sizeof buffer) > 0) {
    }

    const uint8_t esc = 0x1B;
    keyboard_decode(&esc, 1, false); // Esc, or the start of a sequence: decided after a gap
    int64_t wake = console_wake_ns();
    EXPECT_GE(wake, 0);
    EXPECT_LE(wake, 50'000'000);
    keyboard_decode(nullptr, 0, true);
    EXPECT_EQ(console_wake_ns(), -1);

    platform_raise_break();
    EXPECT_EQ(console_wake_ns(), 0);
    mirror_reset();
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

// At exit the shell's prompt must not land among the program's last words: a cursor with text
// before it on its row goes on to the next line; one at the start of a row (after a line feed,
// as screenad leaves it) stays there.
TEST_F(Render, LeavingPutsThePromptOnALineOfItsOwn) {
    const struct {
        const char* text;
        const char* ending;
    } cases[] = {
        {"WUF FINISHED! exit code = 0 ", "\x1b[0m\x1b[?25h\r\n"},
        {"last line\r\n", "\x1b[0m\x1b[?25h"},
    };
    for (const auto& c : cases) {
        platform_reset();
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
        mirror_attach(pipe_fds[1], 25, 80);
        con_goto(1, 24);
        con_puts(c.text);
        mirror_detach();
        char buffer[8192];
        ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        std::string sent(buffer, static_cast<size_t>(n));
        std::string ending = c.ending;
        ASSERT_GE(sent.size(), ending.size());
        EXPECT_EQ(ending, sent.substr(sent.size() - ending.size())) << c.text;
        close(pipe_fds[0]);
        close(pipe_fds[1]);
    }
}

TEST_F(Render, FlushSendsToTheTerminalAndTheBellRings) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    mirror_attach(pipe_fds[1], 1, 3);
    EXPECT_TRUE(con_terminal_present());
    con_puts("ok\a");
    con_flush();
    char buffer[512];
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    std::string sent(buffer, static_cast<size_t>(n));
    EXPECT_NE(sent.find("ok "), std::string::npos);
    EXPECT_EQ(sent.back(), '\a');

    // Right after a refresh a rate-limited one waits, an explicit flush does not.
    auto before = std::chrono::steady_clock::now();
    con_puts("!");
    mirror_refresh();
    con_goto(1, 1);
    con_putc('?');
    mirror_maybe_refresh();
    auto elapsed = std::chrono::steady_clock::now() - before;
    while (read(pipe_fds[0], buffer, sizeof buffer) > 0) {
    }
    if (elapsed < std::chrono::milliseconds(30)) {
        EXPECT_LT(read(pipe_fds[0], buffer, sizeof buffer), 0);
    }
    con_flush();
    n = read(pipe_fds[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buffer, static_cast<size_t>(n)).find('?'), std::string::npos);

    // A terminal that goes away leaves the program running headless.
    close(pipe_fds[0]);
    signal(SIGPIPE, SIG_IGN);
    con_puts("more");
    con_flush();
    EXPECT_FALSE(con_terminal_present());
    close(pipe_fds[1]);
}

TEST_F(Render, SlowTerminalDelaysTheMirrorNotTheProgram) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    fcntl(pipe_fds[0], F_SETPIPE_SZ, 4096);
    fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK); // as the terminal is opened
    mirror_attach(pipe_fds[1], 25, 80);
    for (int row = 1; row <= 25; row++) {
        con_set_attr(static_cast<uint8_t>(row));
        con_goto(1, row);
        con_printf("row %02d %s", row, std::string(60, static_cast<char>(0xB1)).c_str());
    }
    mirror_refresh(); // a frame far bigger than the pipe, and nobody reading: must not block
    con_goto(5, 5);

    std::string received;
    std::thread reader([&] {
        char buffer[1024];
        ssize_t n;
        while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
            received.append(buffer, static_cast<size_t>(n));
    });
    con_flush(); // waits until the terminal has taken everything
    mirror_reset();
    close(pipe_fds[1]);
    reader.join();
    close(pipe_fds[0]);
    EXPECT_NE(received.find("row 01"), std::string::npos);
    EXPECT_NE(received.find("row 25 \xe2\x96\x92"), std::string::npos);
    EXPECT_EQ(received.substr(received.size() - 6), "\x1b[5;5H"); // in order, nothing lost
}

// Whatever the screen holds and however small the terminal, every position the mirror sends is
// on the terminal, so nothing it draws can wrap or scroll the user's terminal.
TEST_F(Render, NeverPositionsOutsideTheTerminal) {
    std::mt19937 random(7);
    for (int round = 0; round < 300; round++) {
        int rows = 1 + static_cast<int>(random() % 40),
            columns = 1 + static_cast<int>(random() % 100);
        platform_reset();
        mirror_attach(-1, rows, columns);
        std::string out;
        for (int step = 0; step < 5; step++) {
            for (int k = 0; k < 50; k++) {
                con_goto(1 + static_cast<int>(random() % 80), 1 + static_cast<int>(random() % 25));
                con_set_attr(static_cast<uint8_t>(random()));
                con_putc(static_cast<uint8_t>(random()));
            }
            con_goto(1 + static_cast<int>(random() % 80), 1 + static_cast<int>(random() % 25));
            if (random() % 4 == 0) {
                rows = 1 + static_cast<int>(random() % 40);
                mirror_resize(rows, columns);
            }
            out.clear();
            mirror_render(out);
            for (size_t at = out.find("\x1b["); at != std::string::npos;
                 at = out.find("\x1b[", at + 1)) {
                int row, column;
                char final;
                if (sscanf(out.c_str() + at, "\x1b[%d;%d%c", &row, &column, &final) == 3 &&
                    final == 'H') {
                    ASSERT_GE(row, 1);
                    ASSERT_GE(column, 1);
                    ASSERT_LE(row, rows);
                    ASSERT_LE(column, columns);
                }
            }
        }
    }
}

} // namespace
