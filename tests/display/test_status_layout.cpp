// The whole panel after a full redraw, cell by cell (character and attribute), compared with
// checked-in pictures for each window height.  The pictures are the review copy of the layout:
// when the layout changes on purpose, run with WUF_UPDATE_FIXTURES=1 and read the diff.

#include "display_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// CP437 glyphs of the panel as the UTF-8 characters that look like them.
std::string glyph_text(uint8_t ch) {
    switch (ch) {
    case 0xB0: return "\u2591";
    case 0xB1: return "\u2592";
    case 0xB2: return "\u2593";
    case 0xC4: return "\u2500";
    case 0xDB: return "\u2588";
    case 0xDC: return "\u2584";
    case 0xDF: return "\u2580";
    case 0xF9: return "\u2219";
    case 0xFA: return "\u00B7";
    default: break;
    }
    if (ch >= 0x20 && ch < 0x7F) return std::string(1, static_cast<char>(ch));
    char hex[8];
    snprintf(hex, sizeof hex, "<%02X>", ch);
    return hex;
}

// One character per attribute: the foreground's hex digit on black, '#' on any background.
char attribute_code(uint8_t attr) {
    if ((attr & 0xF0) != 0) return '#';
    return "0123456789ABCDEF"[attr & 15];
}

// Rows 20 and 21 hold the start status lines, whose text belongs to the frame: only their
// presence is part of this picture (checked separately), so their middle is masked.
bool masked(int lines, int column, int row) {
    return lines > 22 && (row == 20 || row == 21) && column >= 10 && column <= 73;
}

std::string picture_of_screen(int lines) {
    std::ostringstream out;
    out << "# status screen, " << lines << " lines: text row, then attribute row\n";
    out << "# attribute: foreground colour in hex on black, # on a background; ~ masked\n";
    for (int row = 1; row <= 25; ++row) {
        std::string text, attrs;
        for (int column = 1; column <= 80; ++column) {
            ConCell cell = con_cell(column, row);
            if (masked(lines, column, row)) {
                text += '~';
                attrs += '~';
            } else {
                text += glyph_text(cell.ch);
                attrs += attribute_code(cell.attr);
            }
        }
        char label[16];
        snprintf(label, sizeof label, "%02d", row);
        out << label << " |" << text << "|\n";
        out << "   |" << attrs << "|\n";
    }
    return out.str();
}

std::string fixture_path(int lines) {
    return std::string(WUF_SOURCE_DIR) + "/tests/display/fixtures/status_" + std::to_string(lines) +
           "_lines.txt";
}

class StatusLayout : public DisplayTest, public ::testing::WithParamInterface<int> {};

TEST_P(StatusLayout, FullRedrawMatchesPicture) {
    int lines = GetParam();
    use_lines(lines);
    show_sample_status();
    std::string actual = picture_of_screen(lines);
    std::string path = fixture_path(lines);
    if (getenv("WUF_UPDATE_FIXTURES") != nullptr) {
        std::ofstream(path) << actual;
        GTEST_SKIP() << "rewrote " << path;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << "missing fixture " << path;
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(expected.str(), actual);
}

INSTANTIATE_TEST_SUITE_P(WindowHeights, StatusLayout, ::testing::Values(25, 24, 23, 22));

TEST_F(DisplayTest, StartStatusLinesOnlyWhenTheWindowHasRoomForThem) {
    for (int lines : {25, 23, 22, 21}) {
        SCOPED_TRACE(lines);
        platform_reset();
        use_lines(lines);
        show_sample_status();
        bool shown = ch_at(10, 20) != ' ';
        EXPECT_EQ(lines > 22, shown);
        if (shown) {
            EXPECT_EQ(slot(SLOT_OPTIONS), attr_at(10, 20));
        }
    }
}

TEST_F(DisplayTest, OperationTitleCentredOnRowFour) {
    struct Case {
        const char* title;
        int column; // 39 minus half the length, rounded down
    };
    const Case cases[] = {{"ZMODEM SEND", 34},    {"YMODEM SEND", 34},    {"XMODEM SEND", 34},
                          {"ZMODEM RECEIVE", 32}, {"YMODEM RECEIVE", 32}, {"XMODEM RECEIVE", 32}};
    for (const Case& c : cases) {
        platform_reset();
        use_lines(25);
        transfer_status.title = c.title;
        show_status(STATUS_NEW_COMMAND);
        int length = static_cast<int>(strlen(c.title));
        EXPECT_EQ(' ', ch_at(c.column - 1, 4)) << c.title;
        EXPECT_EQ(c.title, text_at(c.column, 4, length));
        EXPECT_EQ(slot(SLOT_NUMBERS), attr_at(c.column, 4));
    }
}

TEST_F(DisplayTest, ColourSlotsKeepTheirBackgroundButNeverBlink) {
    custom_block.colours[SLOT_BACKGROUND] = 0x1E;   // yellow on blue
    custom_block.colours[SLOT_PROGRAM_NAME] = 0x9F; // white on blue, blinking
    show_sample_status();
    EXPECT_EQ(0x1E, attr_at(1, 1));
    EXPECT_EQ(0x1E, attr_at(40, 3));
    EXPECT_EQ(0x1F, attr_at(19, 2));
}

} // namespace
