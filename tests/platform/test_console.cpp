// The text console: teletype control characters, wrapping and scrolling inside the window,
// window-relative positions, and the count of cell writes the status display's economy is
// measured with.
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <string>

namespace {

std::string row_text(int row, int first_column = 1, int last_column = 80) {
    std::string text;
    for (int column = first_column; column <= last_column; column++)
        text += static_cast<char>(con_cell(column, row).ch);
    return text;
}

class Console : public ::testing::Test {
  protected:
    void SetUp() override { platform_reset(); }
};

TEST_F(Console, PowerOnScreenIsBlankLightGreyWithCursorHome) {
    EXPECT_EQ(row_text(1), std::string(80, ' '));
    EXPECT_EQ(con_cell(80, 25).attr, 0x07);
    EXPECT_EQ(con_where_x(), 1);
    EXPECT_EQ(con_where_y(), 1);
    EXPECT_EQ(con_cell(0, 1).ch, 0); // outside the screen
    EXPECT_EQ(con_cell(81, 1).ch, 0);
    EXPECT_EQ(con_cell(1, 26).ch, 0);
}

TEST_F(Console, TeletypeControlCharacters) {
    con_puts("abcdef");
    con_putc('\b');
    con_putc('\b');
    con_putc('X'); // BS moves back without erasing
    EXPECT_EQ(row_text(1, 1, 6), "abcdXf");
    con_putc('\r');
    EXPECT_EQ(con_where_x(), 1);
    EXPECT_EQ(con_where_y(), 1);
    con_putc('\n'); // LF keeps the column
    con_puts("12");
    con_putc('\n');
    EXPECT_EQ(con_where_x(), 3);
    EXPECT_EQ(con_where_y(), 3);
    con_putc('\r');
    con_putc('\b'); // at the left edge BS stays
    EXPECT_EQ(con_where_x(), 1);
    con_puts("ab\tc");
    EXPECT_EQ(row_text(3, 1, 10), "ab      c ");
    EXPECT_EQ(con_where_x(), 10);
    uint32_t before = con_cells_written();
    con_putc('\a'); // the bell writes no cell and does not move
    EXPECT_EQ(con_cells_written(), before);
    EXPECT_EQ(con_where_x(), 10);
}

TEST_F(Console, WrapsAtWindowEdgeAndScrollsOnlyTheWindow) {
    con_set_attr(0x1F);
    con_clear(); // whole screen blue
    con_goto(1, 25);
    con_puts("below");
    con_window(11, 3, 20, 5); // 10 columns, 3 rows
    con_set_attr(0x2E);
    con_clear();
    EXPECT_EQ(con_where_x(), 1);
    EXPECT_EQ(con_where_y(), 1);
    con_puts("0123456789ABC"); // wraps after the tenth character
    EXPECT_EQ(row_text(3, 11, 20), "0123456789");
    EXPECT_EQ(row_text(4, 11, 13), "ABC");
    EXPECT_EQ(con_where_x(), 4);
    EXPECT_EQ(con_where_y(), 2);
    con_puts("\r\nrow3\r\nrow4"); // the fourth row scrolls the window
    EXPECT_EQ(row_text(3, 11, 20), "ABC       ");
    EXPECT_EQ(row_text(4, 11, 14), "row3");
    EXPECT_EQ(row_text(5, 11, 20), "row4      ");
    EXPECT_EQ(con_cell(20, 5).attr, 0x2E); // the new row takes the writing attribute
    // Outside the window nothing moved.
    EXPECT_EQ(con_cell(10, 3).attr, 0x1F);
    EXPECT_EQ(con_cell(21, 5).attr, 0x1F);
    EXPECT_EQ(row_text(25, 1, 5), "below");
    EXPECT_EQ(row_text(2, 11, 20), std::string(10, ' '));
    // Writing in the last cell of the window scrolls at once, as the BIOS does.
    con_goto(10, 3);
    con_putc('Z');
    EXPECT_EQ(row_text(4, 20, 20), "Z");
    EXPECT_EQ(con_where_x(), 1);
    EXPECT_EQ(con_where_y(), 3);
}

TEST_F(Console, PositionsAreWindowRelativeAndBadOnesIgnored) {
    con_window(5, 10, 40, 20);
    con_goto(3, 2);
    EXPECT_EQ(con_where_x(), 3);
    EXPECT_EQ(con_where_y(), 2);
    con_putc('*');
    EXPECT_EQ(con_cell(7, 11).ch, '*');
    con_goto(37, 1); // beyond the window's 36 columns
    con_goto(0, 1);
    con_goto(1, 12);
    EXPECT_EQ(con_where_x(), 4);
    EXPECT_EQ(con_where_y(), 2);
    con_window(10, 1, 5, 25); // left beyond right: ignored
    con_window(1, 1, 81, 25); // off the screen: ignored
    con_goto(36, 11);
    EXPECT_EQ(con_where_x(), 36);
    EXPECT_EQ(con_where_y(), 11);
}

TEST_F(Console, CellsWrittenCountsOnlyChanges) {
    con_set_attr(0x07);
    uint32_t start = con_cells_written();
    con_puts("   "); // blanks over blanks in the same attribute
    EXPECT_EQ(con_cells_written(), start);
    con_goto(1, 1);
    con_puts("abc");
    EXPECT_EQ(con_cells_written(), start + 3);
    con_goto(1, 1);
    con_puts("abc");
    EXPECT_EQ(con_cells_written(), start + 3);
    con_set_attr(0x70); // same characters, another attribute: a change
    con_goto(2, 1);
    con_putc('b');
    EXPECT_EQ(con_cells_written(), start + 4);
    EXPECT_EQ(con_get_attr(), 0x70);
}

TEST_F(Console, PrintfFormatsAndHandlesLongOutput) {
    con_printf("%4d|%-3s|%05.1f", 42, "x", 3.14159);
    EXPECT_EQ(row_text(1, 1, 14), "  42|x  |003.1");
    con_goto(1, 2);
    std::string long_text(700, 'q'); // longer than any fixed buffer a printf might use
    con_printf("%s!", long_text.c_str());
    // 700 'q' fill rows 2..9 and 60 cells of row 10, then '!'.
    EXPECT_EQ(row_text(10, 59, 62), "qq! ");
}

TEST_F(Console, ClearFillsTheWindowInTheCurrentAttribute) {
    con_puts("outside");
    con_window(3, 3, 6, 4);
    con_set_attr(0x4F);
    con_puts("xy");
    con_clear();
    for (int row = 3; row <= 4; row++)
        for (int column = 3; column <= 6; column++) {
            EXPECT_EQ(con_cell(column, row).ch, ' ');
            EXPECT_EQ(con_cell(column, row).attr, 0x4F);
        }
    EXPECT_EQ(con_cell(2, 3).attr, 0x07);
    EXPECT_EQ(row_text(1, 1, 7), "outside");
}

} // namespace
