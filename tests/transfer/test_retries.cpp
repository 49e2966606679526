// The retry reporters of the protocols and the throughput figure, as the status screen shows them.

#include "common/stderr_capture.h"
#include "display/display_fixture.h"

#include "files/files.h"
#include "serial/serial.h"
#include "transfer/transfer.h"

#include <sstream>
#include <string>
#include <vector>

namespace {

class RetryReports : public DisplayTest {
  protected:
    void SetUp() override {
        DisplayTest::SetUp();
        serial_reset();
        files_reset();
        transfer_reset();
        show_sample_status();
        param_v = 0;
        attempts = 0;
        block_counter = 1;
        resume_offset = 0;
        serial_port.line_errors = 0;
        ignore_carrier = 1; // no line here: a carrier check would find it gone
    }
};

// ---------------------------------------------------------------------------------------------
// Retry reports

TEST_F(RetryReports, BlockErrorShowsTheAttemptAndCountsARetry) {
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

TEST_F(RetryReports, ByteErrorShowsThePositionAndLeavesTheCountsAlone) {
    file_position = 123456;
    attempts = 0;
    report_frames = 1;
    transfer_status.retries = 7;
    report_byte_error("Bad CRC %d", 3);
    EXPECT_EQ("Byte 123456 attempt 1: Bad CRC 3", text_at(8, 16, 32));
    EXPECT_EQ(7, transfer_status.retries);
    EXPECT_EQ(0, report_frames);
}

TEST_F(RetryReports, QuietVerbosityHidesAndDoesNotCountRetries) {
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

TEST_F(RetryReports, LostCarrierEndsTheCallersRetryLoop) {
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

TEST_F(RetryReports, OverlongErrorTextIsCutNotOverflowed) {
    std::string text(200, 'e');
    report_block_error("%s", text.c_str());
    // The report buffer holds 69 characters of the text; the message line shows what fits in
    // its 64 cells after the 22-character prefix and leaves the row below alone.
    EXPECT_EQ("Sector   1 attempt 1: " + std::string(42, 'e'), text_at(8, 16, 64));
    EXPECT_EQ(std::string::npos, text_at(1, 17, 80).find('e'));
}

// ---------------------------------------------------------------------------------------------
// Throughput

TEST_F(RetryReports, ThroughputIsCharactersPerSecondSinceTheResumePoint) {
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

} // namespace

// ---------------------------------------------------------------------------------------------
// Progress lines for a caller without a screen (the tests have no terminal)

namespace {

std::vector<std::string> lines_about(const std::string& text, const std::string& name) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) out.push_back(line);
    return out;
}

// One file of 100,000 bytes moving 1,000 bytes a second for `seconds`, one update a second.
void move_file(const char* name, int16_t number, int seconds) {
    snprintf(transfer_status.file_name, sizeof transfer_status.file_name, "%s", name);
    transfer_status.file_number = number;
    transfer_status.file_length = 100000;
    uint16_t start = static_cast<uint16_t>(seconds_since_start());
    for (int s = 1; s <= seconds; ++s) {
        platform_advance_clock(100);
        update_throughput(s * 1000, start);
    }
}

} // namespace

TEST_F(RetryReports, ProgressLineEveryTenSecondsOfAFileAndOneAtItsEnd) {
    platform_use_virtual_clock(2026, 12, 12, 12, 0, 0);
    start_seconds = clock_seconds();
    StderrCapture err;
    move_file("a.bin", 1, 35);
    std::vector<std::string> lines = lines_about(err.text(), "a.bin");
    ASSERT_EQ(lines.size(), 3u) << err.text();
    EXPECT_EQ(lines[0], "a.bin: 10000 of 100000 bytes, 1000 cps");
    EXPECT_EQ(lines[2], "a.bin: 30000 of 100000 bytes, 1000 cps");

    // The next file starts its own interval: nothing after 9 s of it.
    move_file("b.bin", 2, 9);
    EXPECT_TRUE(lines_about(err.text(), "b.bin").empty()) << err.text();

    file_cps = 1000;
    write_log_line("b.bin", 'S', 9000);
    lines = lines_about(err.text(), "b.bin");
    ASSERT_EQ(lines.size(), 1u) << err.text();
    EXPECT_EQ(lines[0], "b.bin: end, 9000 bytes, 1000 cps, log letter S");
}

TEST_F(RetryReports, NoProgressLinesBelowVerbosityZero) {
    platform_use_virtual_clock(2026, 12, 12, 12, 0, 0);
    start_seconds = clock_seconds();
    param_v = -1;
    StderrCapture err;
    move_file("a.bin", 1, 25);
    write_log_line("a.bin", 'S', 25000);
    EXPECT_TRUE(lines_about(err.text(), "a.bin").empty()) << err.text();
}
