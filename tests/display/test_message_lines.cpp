// The four text areas of the panel, the retry reporters and the throughput figure.

#include "display_fixture.h"

#include "files/files.h"
#include "xymodem/xymodem.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern int32_t file_position; // ZMODEM
extern int16_t report_frames; // ZMODEM sender

namespace {

class MessageLines : public DisplayTest {
  protected:
    void SetUp() override {
        DisplayTest::SetUp();
        fill_sample_values();
        show_status(0);
        param_v = 0;
        attempts = 0;
        block_counter = 1;
        resume_offset = 0;
        serial_port.line_errors = 0;
        ignore_carrier = 1; // no line here: a carrier check would find it gone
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

TEST_F(MessageLines, LongTextRunsOnToTheNextRowInsteadOfBeingCut) {
    std::string name(80, 'n');
    show_message("%s", name.c_str());
    EXPECT_EQ(std::string(73, 'n'), text_at(8, 16, 73));
    EXPECT_EQ(std::string(7, 'n'), text_at(1, 17, 7));
}

// ---------------------------------------------------------------------------------------------
// Retry reports

TEST_F(MessageLines, BlockErrorShowsTheAttemptAndCountsARetry) {
    block_counter = 5;
    attempts = 2;
    transfer_status.correcting = 0;
    report_block_error("%s", "TIMEOUT");
    EXPECT_EQ("Sector   5 attempt 3: TIMEOUT", text_at(8, 16, 29));
    EXPECT_EQ(1, transfer_status.retries);
    EXPECT_EQ(1, transfer_status.correcting);
    EXPECT_EQ("   1", text_at(38, 14, 4)) << "the Retries field is brought up to date";
    EXPECT_EQ(slot(SLOT_CURRENT_STATE), attr_at(15 + 28, 13)) << "CORRECTING lit";
    EXPECT_EQ(2, attempts) << "the caller counts its own attempts";
}

TEST_F(MessageLines, ByteErrorShowsThePositionAndLeavesTheCountsAlone) {
    file_position = 123456;
    attempts = 0;
    report_frames = 1;
    transfer_status.retries = 7;
    report_byte_error("Bad CRC %d", 3);
    EXPECT_EQ("Byte 123456 attempt 1: Bad CRC 3", text_at(8, 16, 32));
    EXPECT_EQ(7, transfer_status.retries);
    EXPECT_EQ(0, report_frames);
}

TEST_F(MessageLines, QuietVerbosityHidesAndDoesNotCountRetries) {
    for (int16_t v : {-4, -20}) {
        param_v = v;
        show_message("before");
        serial_port.line_errors = 0x01;
        report_block_error("TIMEOUT");
        report_byte_error("TIMEOUT");
        EXPECT_EQ("before" + std::string(58, ' '), text_at(8, 16, 64)) << v;
        EXPECT_EQ(0, transfer_status.retries) << v;
        EXPECT_EQ(0, serial_port.line_errors) << "pending line errors are still consumed";
    }
    param_v = -3;
    report_block_error("TIMEOUT");
    EXPECT_EQ(1, transfer_status.retries);
}

TEST_F(MessageLines, LostCarrierEndsTheCallersRetryLoop) {
    // No port is open and the last modem status has no DCD: the carrier check finds it gone.
    ignore_carrier = 0;
    serial_port.last_msr = 0;
    attempts = 1;
    last_response = 'C';
    report_block_error("TIMEOUT");
    EXPECT_EQ(99, attempts);
    EXPECT_EQ(99, last_response) << "the sender must not step back a block either";
    EXPECT_EQ("No Carrier Detect", text_at(8, 17, 17));

    attempts = 1;
    report_byte_error("TIMEOUT");
    EXPECT_EQ(99, attempts);

    // With the carrier there, the loop goes on.
    serial_port.last_msr = MSR_DCD;
    attempts = 1;
    report_block_error("TIMEOUT");
    report_byte_error("TIMEOUT");
    EXPECT_EQ(1, attempts);
}

TEST_F(MessageLines, OverlongErrorTextIsCutNotOverflowed) {
    std::string text(200, 'e');
    report_block_error("%s", text.c_str());
    // 69 characters of the text fit the report buffer, after the 22-character prefix.
    EXPECT_EQ("Sector   1 attempt 1: " + std::string(51, 'e'), text_at(8, 16, 73));
    EXPECT_EQ(std::string(18, 'e') + ' ', text_at(1, 17, 19));
}

// ---------------------------------------------------------------------------------------------
// Throughput

TEST_F(MessageLines, ThroughputIsCharactersPerSecondSinceTheResumePoint) {
    platform_use_virtual_clock(2026, 3, 1, 12, 0, 0);
    struct Case {
        int32_t bytes, resumed;
        uint32_t hundredths; // time since the start value
        uint16_t expected;
    };
    const Case cases[] = {
        {10000, 2000, 400, 2000}, // 8,000 + 2 over 4 s
        {10001, 0, 400, 2500},    // rounded to the nearest
        {10002, 0, 400, 2501},
        {2000, 2000, 400, 0},        // nothing moved since the resume point
        {1000, 2000, 400, 0},        // resume point past the count
        {5000, 0, 50, 0},            // within the first second
        {2000000000, 0, 100, 65535}, // faster than the field can hold: the ceiling
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        transfer_status.throughput = 1234;
        resume_offset = c.resumed;
        uint16_t start = static_cast<uint16_t>(seconds_since_start());
        platform_advance_clock(c.hundredths);
        update_throughput(c.bytes, start);
        EXPECT_EQ(c.expected, transfer_status.throughput);
    }
}

TEST_F(MessageLines, ThroughputOfZeroLeavesTheShownFigure) {
    transfer_status.state = STATE_DATA;
    transfer_status.throughput = 1500;
    show_status(3);
    EXPECT_EQ(" 1500", text_at(21, 14, 5));
    transfer_status.throughput = 0;
    show_status(3);
    EXPECT_EQ(" 1500", text_at(21, 14, 5));
}

} // namespace
