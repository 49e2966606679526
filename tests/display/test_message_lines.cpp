// The four text areas of the panel and the throughput figure.

#include "display_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

class MessageLines : public DisplayTest {
  protected:
    void SetUp() override {
        DisplayTest::SetUp();
        show_sample_status();
        param_v = 0;
    }

    static std::string row_text(int row) { return text_at(1, row, 80); }
};

// No terminal here, as in a door or a script: each text of the message, error and detail
// lines also reaches standard error as a line of its own; the protocol tag does not.
TEST_F(MessageLines, TextsReachStandardErrorWhenNobodySeesTheScreen) {
    fflush(stderr);
    char path[] = "/tmp/wuf_lines_XXXXXX";
    int file = mkstemp(path);
    ASSERT_GE(file, 0);
    unlink(path);
    int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    show_message("Sector %3d attempt %d: %s", 5, 3, "TIMEOUT");
    show_error("Not allowed to overwrite %s", "old.zip");
    show_detail("%s", "position 4096");
    show_transport("YMODEM");
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    char buffer[512] = {};
    ssize_t n = pread(file, buffer, sizeof buffer - 1, 0);
    close(file);
    EXPECT_EQ(std::string(buffer, n > 0 ? size_t(n) : 0),
              "Sector   5 attempt 3: TIMEOUT\nNot allowed to overwrite old.zip\nposition 4096\n");
}

TEST_F(MessageLines, EachLineReplacesItsOldTextCompletely) {
    struct Case {
        void (*show)(const char* text);
        int column, row, blanked;
        int colour_slot;
    };
    const Case cases[] = {
        {[](const char* t) { show_message("%s", t); }, 8, 16, 64, SLOT_MESSAGE},
        {[](const char* t) { show_error("%s", t); }, 8, 17, 61, SLOT_MESSAGE},
        {[](const char* t) { show_detail("%s", t); }, 29, 19, 40, SLOT_NUMBERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        std::string longer(c.blanked, 'x');
        c.show(longer.c_str());
        EXPECT_EQ(longer, text_at(c.column, c.row, c.blanked));
        c.show("short");
        EXPECT_EQ("short" + std::string(c.blanked - 5, ' '), text_at(c.column, c.row, c.blanked));
        EXPECT_EQ(slot(c.colour_slot), attr_at(c.column, c.row));
        // The blanks are in the background colour, except the detail line's.
        uint8_t blank_colour =
            c.colour_slot == SLOT_NUMBERS ? slot(SLOT_NUMBERS) : slot(SLOT_BACKGROUND);
        EXPECT_EQ(blank_colour, attr_at(c.column + 10, c.row));
    }
}

TEST_F(MessageLines, FormatsTheirArguments) {
    show_message("Can't open %s errno = %d", "A.TXT", 13);
    EXPECT_EQ("Can't open A.TXT errno = 13", text_at(8, 16, 27));
    show_error("Serial Input Error: Line Status Register LSR %02X", 0x1E);
    EXPECT_EQ("Serial Input Error: Line Status Register LSR 1E", text_at(8, 17, 47));
    show_detail("Crash Recovery at %ld", 123456L);
    EXPECT_EQ("Crash Recovery at 123456", text_at(29, 19, 24));
}

TEST_F(MessageLines, CursorAfterEachOperation) {
    show_message("hello");
    EXPECT_EQ(1, con_where_x());
    EXPECT_EQ(23, con_where_y());
    EXPECT_EQ(LIGHTGRAY, con_get_attr());

    show_error("oops");
    EXPECT_EQ(12, con_where_x());
    EXPECT_EQ(17, con_where_y());

    show_detail("d");
    EXPECT_EQ(30, con_where_x());
    EXPECT_EQ(19, con_where_y());

    show_transport("ZMODEM");
    EXPECT_EQ(52, con_where_x());
    EXPECT_EQ(18, con_where_y());

    clear_message_line();
    EXPECT_EQ(8, con_where_x());
    EXPECT_EQ(16, con_where_y());
    EXPECT_EQ(slot(SLOT_MESSAGE), con_get_attr());
    EXPECT_EQ(std::string(64, ' '), text_at(8, 16, 64));

    // A window too short for row 23 keeps the cursor inside it.
    use_lines(21);
    show_message("short window");
    EXPECT_EQ(20, con_where_y());
}

TEST_F(MessageLines, TransportTagIsPaddedToTwelve) {
    show_transport("YMODEM-k CRC");
    show_transport("ZMODEM");
    EXPECT_EQ("ZMODEM      ", text_at(40, 18, 12));
    EXPECT_EQ(slot(SLOT_NUMBERS), attr_at(40, 18));
}

// A long text stays inside its stretch of the panel, never crossing the frame at column 74 or
// reaching the row below; a control character in it cannot move it out either.  Afterwards a
// short text on the same line leaves nothing of the long one.
TEST_F(MessageLines, LongTextIsCutAtTheEndOfItsLine) {
    const std::string long_text(100, 'n');
    const struct {
        const char* what;
        void (*show)(const char* format, ...);
        int column, row, width;
    } lines[] = {
        {"message", show_message, 8, 16, 64},
        {"error", show_error, 8, 17, 61},
        {"detail", show_detail, 29, 19, 40},
    };
    for (const auto& line : lines) {
        show_sample_status();
        const std::string row_below = row_text(line.row + 1);
        const std::string frame_column = text_at(74, line.row, 3);
        line.show("%s", long_text.c_str());
        EXPECT_EQ(std::string(static_cast<size_t>(line.width), 'n'),
                  text_at(line.column, line.row, line.width))
            << line.what;
        EXPECT_EQ(frame_column, text_at(74, line.row, 3)) << line.what;
        EXPECT_EQ(row_below, row_text(line.row + 1)) << line.what;

        line.show("a\nb\rc\td");
        EXPECT_EQ("a b c d" + std::string(static_cast<size_t>(line.width) - 7, ' '),
                  text_at(line.column, line.row, line.width))
            << line.what;
        EXPECT_EQ(row_below, row_text(line.row + 1)) << line.what;
    }
}

// ---------------------------------------------------------------------------------------------
// Throughput

TEST_F(MessageLines, ThroughputOfZeroLeavesTheShownFigure) {
    transfer_status.state = STATE_DATA;
    transfer_status.throughput = 1500;
    show_status(STATUS_PROGRESS);
    EXPECT_EQ(" 1500", text_at(21, 14, 5));
    transfer_status.throughput = 0;
    show_status(STATUS_PROGRESS);
    EXPECT_EQ(" 1500", text_at(21, 14, 5));
}

} // namespace
