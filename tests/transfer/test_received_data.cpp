// What every receiver does with accepted data: the limits that refuse it and the write itself.
#include "common/line_fixture.h"

namespace {

using ReceivedData = LineTest;

TEST_F(ReceivedData, MaxBytesRefusesAnAnnouncedLengthBeforeItsData) {
    byte_limit = 10000;
    run_bytes = 8000;
    expected_length = LENGTH_UNKNOWN;
    EXPECT_EQ(check_byte_limit(), WRITE_ALLOWED);
    expected_length = 2000;
    EXPECT_EQ(check_byte_limit(), WRITE_ALLOWED);
    expected_length = 2001;
    EXPECT_EQ(check_byte_limit(), WRITE_PAST_MAXBYTES);
}

// No file grows past what its 32-bit count and its log line can hold, MAXBYTES or not.
TEST_F(ReceivedData, WriteLimitsOfTheRunAndOfOneFile) {
    struct Case {
        int32_t limit, run, file, count;
        WriteLimit result;
    } cases[] = {
        {0, 0, INT32_MAX - 1024, 1024, WRITE_ALLOWED},
        {0, 0, INT32_MAX - 1024, 1025, WRITE_PAST_2GIB},
        {0, 0, INT32_MAX, 1, WRITE_PAST_2GIB},
        {10000, 5000, 4000, 1000, WRITE_ALLOWED},
        {10000, 5000, 4000, 1001, WRITE_PAST_MAXBYTES},
        {INT32_MAX, INT32_MAX - 10, 0, 128, WRITE_PAST_MAXBYTES},
        {INT32_MAX, 0, INT32_MAX - 10, 128, WRITE_PAST_2GIB},
    };
    for (const Case& c : cases) {
        byte_limit = c.limit;
        run_bytes = c.run;
        rx_file_bytes = c.file;
        EXPECT_EQ(check_write_limit(c.count), c.result) << &c - cases;
    }
}

TEST_F(ReceivedData, TextConversionOfReceivedData) {
    ascii_mode = 1;
    std::string name = path_of("t.txt");
    ASSERT_EQ(open_receive_file(name.c_str()), FILE_OK);
    const uint8_t data[] = {'A', '\n', 'B', '\r', '\n', 0, 0x7F, 0xFF, 'C', 0x1A, 'x', 'y'};
    write_received_data(data, sizeof data);
    EXPECT_EQ(rx_file_bytes, static_cast<int32_t>(sizeof data));
    close_receive_file('R');
    Bytes got = read_file(name);
    EXPECT_EQ(std::string(got.begin(), got.end()), "A\r\nB\r\nC");
}

} // namespace
