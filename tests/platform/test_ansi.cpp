// The ANSI interpreter behind direct console output: a fixture of sequences and the cells and
// attributes they leave, and malformed input that must neither crash nor swallow text.
#include "platform/console_internal.h"
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <string>

namespace {

// Straight into the interpreter: the routing of direct console output is tested elsewhere, and
// without a terminal it would copy every byte to standard error.
void out(const std::string& bytes) {
    for (char c : bytes)
        ansi_putc(static_cast<uint8_t>(c));
}

std::string row_text(int row, int first_column, int last_column) {
    std::string text;
    for (int column = first_column; column <= last_column; column++)
        text += static_cast<char>(con_cell(column, row).ch);
    return text;
}

std::string printable(const char* text) {
    std::string result;
    for (; *text; text++)
        result += *text == 0x1b ? std::string("ESC") : std::string(1, *text);
    return result;
}

class Ansi : public ::testing::Test {
  protected:
    void SetUp() override { platform_reset(); }
};

TEST_F(Ansi, GraphicRenditionGivesPcAttributes) {
    struct Case {
        const char* sequence;
        uint8_t attribute;
    };
    const Case cases[] = {
        {"", 0x07},
        {"\x1b[31m", 0x04},          // ANSI red is PC colour 4
        {"\x1b[34m", 0x01},          // ANSI blue is PC colour 1
        {"\x1b[33;44m", 0x16},       // brown on blue
        {"\x1b[1;36m", 0x0B},        // bright cyan
        {"\x1b[0;1;5;37;41m", 0xCF}, // blinking bright white on red
        {"\x1b[7m", 0x70},           // reverse of grey on black
        {"\x1b[32;7m", 0x20},
        {"\x1b[1;31;7m", 0x48}, // bold stays with the foreground after the swap
        {"\x1b[35;45;0m", 0x07},
        {"\x1b[m", 0x07}, // no parameter is 0
        {"\x1b[1;32;22m", 0x02},
        {"\x1b[38;5;196m", 0x07}, // extended colour: ignored, not read as blink
    };
    for (const Case& c : cases) {
        platform_reset();
        out(std::string(c.sequence) + "A");
        EXPECT_EQ(con_cell(1, 1).ch, 'A') << printable(c.sequence);
        EXPECT_EQ(con_cell(1, 1).attr, c.attribute) << printable(c.sequence);
    }
}

TEST_F(Ansi, CursorMovementSaveRestoreAndErase) {
    out("\x1b[44m\x1b[2J"); // blue screen, cursor home
    EXPECT_EQ(con_cell(80, 25).attr, 0x17);
    EXPECT_EQ(con_where_x(), 1);
    EXPECT_EQ(con_where_y(), 1);
    out("\x1b[5;10HA");               // row 5, column 10
    out("\x1b[2BB");                  // down 2 (column 11 now)
    out("\x1b[3CC");                  // forward 3
    out("\x1b[AD");                   // up 1 (no parameter is 1)
    out("\x1b[4DE");                  // back 4
    out("\x1b[sF\x1b[10;1fG\x1b[uH"); // save, jump, restore
    EXPECT_EQ(con_cell(10, 5).ch, 'A');
    EXPECT_EQ(con_cell(11, 7).ch, 'B');
    EXPECT_EQ(con_cell(15, 7).ch, 'C');
    EXPECT_EQ(con_cell(16, 6).ch, 'D');
    EXPECT_EQ(con_cell(13, 6).ch, 'E');
    EXPECT_EQ(con_cell(14, 6).ch, 'H'); // restored over F's cell
    EXPECT_EQ(con_cell(1, 10).ch, 'G');
    out("\x1b[99;99H"); // clipped to the bottom-right corner
    EXPECT_EQ(con_where_x(), 80);
    EXPECT_EQ(con_where_y(), 25);
    out("\x1b[99A\x1b[99D\x1b[0;0HY"); // clipped to the top-left; 0 means 1
    EXPECT_EQ(con_cell(1, 1).ch, 'Y');

    out("\x1b[6;12H\x1b[32;40m\x1b[K"); // erase to the end of row 6 in green on black
    EXPECT_EQ(row_text(6, 1, 16), std::string(16, ' ')); // E, H and D erased
    EXPECT_EQ(con_cell(12, 6).attr, 0x02);
    EXPECT_EQ(con_cell(11, 6).attr, 0x17);
    EXPECT_EQ(con_cell(80, 6).attr, 0x02);
}

TEST_F(Ansi, PositionsStayInsideTheWindow) {
    con_window(21, 5, 40, 10);
    out("\x1b[2J\x1b[3;4HX\x1b[99;99H");
    EXPECT_EQ(con_cell(24, 7).ch, 'X');
    EXPECT_EQ(con_where_x(), 20);
    EXPECT_EQ(con_where_y(), 6);
    out("Y"); // the window's last cell: the window scrolls, the screen around it does not
    EXPECT_EQ(con_cell(40, 9).ch, 'Y');
    EXPECT_EQ(con_cell(24, 6).ch, 'X');
    EXPECT_EQ(con_cell(41, 9).ch, ' ');
}

TEST_F(Ansi, UnknownAndMalformedSequencesNeverEatText) {
    struct Case {
        const char* input;
        const char* shown;
    };
    const Case cases[] = {
        {"a\x1b[?25lb", "ab"}, // private sequence dropped whole
        {"a\x1b[5nb", "ab"},   // unknown final dropped
        {"a\x1b[12;34;56;78;90;1;2;3;4;5;6;7;8;9;10;11;12;13;14Xb", "ab"},
        {"a\x1b"
         "cb",
         "ab"},                        // unknown two-byte escape
        {"a\x1b[12\rb", "b"},          // CR breaks the sequence and acts
        {"a\x1b\x1b[31mb", "ab"},      // doubled ESC
        {"a\x1b[99999999999mb", "ab"}, // huge number
        {"a\x1b[;;;mb", "ab"},
    };
    for (const Case& c : cases) {
        platform_reset();
        out(c.input);
        std::string shown = row_text(1, 1, static_cast<int>(strlen(c.shown)));
        EXPECT_EQ(shown, c.shown) << printable(c.input);
    }
}

TEST_F(Ansi, KeepsItsOwnAttributeApartFromConio) {
    con_set_attr(0x1E);
    out("\x1b[31mr");
    con_putc('c');
    EXPECT_EQ(con_cell(1, 1).attr, 0x04);
    EXPECT_EQ(con_cell(2, 1).attr, 0x1E);
    EXPECT_EQ(con_get_attr(), 0x1E);
}

TEST_F(Ansi, RandomBytesKeepTheCursorOnTheScreen) {
    std::mt19937 random(12345);
    const char alphabet[] = "\x1b[;0123456789mABCDHfsuJK?\r\n\b\t\a xyz";
    for (int i = 0; i < 200000; i++) {
        ansi_putc(static_cast<uint8_t>(alphabet[random() % (sizeof alphabet - 1)]));
        ASSERT_GE(con_where_x(), 1);
        ASSERT_LE(con_where_x(), 80);
        ASSERT_GE(con_where_y(), 1);
        ASSERT_LE(con_where_y(), 25);
    }
}

} // namespace
