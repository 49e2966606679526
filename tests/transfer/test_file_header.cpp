// The file header: what a sender puts in block 0 and what a receiver takes out of it, and the
// DOS <-> seconds conversions the header's time field goes through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>
#include <string>

#include "common/reset_all.h"
#include "display/display.h"
#include "files/files.h"
#include "core/core.h"
#include "platform/platform.h"
#include "transfer/transfer.h"

namespace {

// reset_all gives every test the starting state, so globals that earlier tests set, such as
// zone_minutes, name_prefix and path_levels, do not leak into it.
class FileHeader : public ::testing::Test {
  protected:
    void SetUp() override { reset_all(); }

    // Builds a SendEntry like the ones the sender works from; snprintf cuts a path too long for
    // e.path.
    static SendEntry entry(const char* path, int32_t size, uint16_t date, uint16_t time) {
        SendEntry e{};
        snprintf(e.path, sizeof e.path, "%s", path);
        e.size = size;
        e.date = date;
        e.time = time;
        return e;
    }

    // The header starts with the NUL-terminated file name at byte 0.
    static std::string header_name() { return reinterpret_cast<const char*>(transfer_buffer); }
    // The text fields start right after the name's terminator.
    static std::string header_text() {
        const char* name = reinterpret_cast<const char*>(transfer_buffer);
        return name + strlen(name) + 1;
    }
    // Reads the 64 cells of row 16 from column 8 to 71, where the message line is, with trailing
    // blanks removed.
    static std::string message_line() {
        std::string row;
        for (int column = 8; column <= 71; ++column)
            row += static_cast<char>(con_cell(column, 16).ch);
        while (!row.empty() && row.back() == ' ')
            row.pop_back();
        return row;
    }
};

// DOS date word: years since 1980 times 512, plus month times 32, plus day; date_word(1991, 1, 2)
// is 11 * 512 + 32 + 2 = 5666.
constexpr uint16_t date_word(int year, int month, int day) {
    return static_cast<uint16_t>((year - 1980) * 512 + month * 32 + day);
}
// DOS time word holds seconds in two-second steps; time_word(12, 0, 0) is 12 * 2048 = 24576.
constexpr uint16_t time_word(int hour, int minute, int second) {
    return static_cast<uint16_t>(hour * 2048 + minute * 32 + second / 2);
}

TEST_F(FileHeader, BuildsNameTextAndRecordCountAndCountsTheBatchDown) {
    files_left = 3;
    bytes_left = 10000;
    SendEntry e = entry("REPORT.TXT", 2500, date_word(1991, 1, 2), time_word(12, 0, 0));
    int length = build_file_header(&e);

    EXPECT_EQ(header_name(), "report.txt");
    // The header announces files_left and bytes_left as they were before this file, 3 and 10000,
    // and only then counts them down.
    EXPECT_EQ(header_text(), "2500 4740345500 0 0 3 10000 0");
    // "report.txt" plus its NUL is 11 bytes, and the 29-character text plus its NUL is 30.
    EXPECT_EQ(length, 11 + 30);
    EXPECT_EQ(transfer_buffer[126], 20); // 2,500 bytes are 20 records
    EXPECT_EQ(transfer_buffer[127], 0);
    // Everything from the end of the text up to byte 126 must be zero.
    for (int i = length; i < 126; ++i)
        ASSERT_EQ(transfer_buffer[i], 0) << i;
    EXPECT_EQ(files_left, 2);
    EXPECT_EQ(bytes_left, 7500);
    // file_header_length takes the size of the file just announced.
    EXPECT_EQ(file_header_length, 2500);

    // The last file of a counted batch announces 1, then both counters are 0.
    files_left = 1;
    // With files_left at 1, the header shows " 1 100 0" and both counters reach 0, not below.
    bytes_left = 100;
    SendEntry last = entry("x", 100, date_word(1991, 1, 2), 0);
    build_file_header(&last);
    EXPECT_NE(header_text().find(" 1 100 0"), std::string::npos) << header_text();
    EXPECT_EQ(files_left, 0);
    EXPECT_EQ(bytes_left, 0);
}

TEST_F(FileHeader, NameRulesForPathLevelsPrefixAndOverride) {
    struct Case {
        int16_t levels;
        const char* prefix;
        const char* override_name;
        const char* expected;
    } cases[] = {
        {0, "", "", "x.zip"},
        {1, "", "", "/data/x.zip"},   // up to the colon dropped, separators turned
        {3, "", "", "c:/data/x.zip"}, // -fff keeps the drive
        {0, "up/", "", "up/x.zip"},
        {1, "up/", "", "up//data/x.zip"},
        {0, "", "Report.TXT", "Report.TXT"}, // copied unchanged
        {0, "in/", "a", "in/a"},
    };
    // The source is always "C:\DATA\X.ZIP": levels 0 keeps only the name, 1 keeps the directories
    // from the colon on, and 3 keeps the drive too; the prefix goes in front as given, so "up/"
    // and "/data" give a double slash; an override replaces the derived name but still gets the
    // prefix.
    for (const Case& c : cases) {
        path_levels = c.levels;
        snprintf(name_prefix, sizeof name_prefix, "%s", c.prefix);
        snprintf(name_override, sizeof name_override, "%s", c.override_name);
        SendEntry e = entry("C:\\DATA\\X.ZIP", 10, date_word(2000, 1, 1), 0);
        build_file_header(&e);
        EXPECT_EQ(header_name(), c.expected) << "levels " << c.levels << " prefix " << c.prefix;
        // build_file_header lower-cases e.path in place whatever the levels, prefix or override.
        EXPECT_STREQ(e.path, "c:\\data\\x.zip"); // lower-cased in place
    }
}

TEST_F(FileHeader, ZoneMinutesMoveSentTimesButNotTheNoTimeMarks) {
    zone_minutes = 60;
    SendEntry e = entry("a", 1, date_word(1991, 1, 2), time_word(12, 0, 0));
    // The time field is octal: "4740345500" in the first test stands for 662817600, and
    // "4740354520" here is 3,600 more, the 60 zone minutes in seconds.
    build_file_header(&e);
    // 12:00 local travels as 13:00: 663,249,600 + 3,600 seconds.
    EXPECT_EQ(header_text(), "1 4740354520 0 0 0 0 0");
}

TEST_F(FileHeader, EndOfBatchHeaderIsAllZero) {
    snprintf(name_prefix, sizeof name_prefix, "%s", "");
    SendEntry e{};
    // An entry with no path gives length 0 and a header that is all zeros, the end-of-batch block.
    EXPECT_EQ(build_file_header(&e), 0);
    for (uint8_t b : transfer_buffer)
        ASSERT_EQ(b, 0);
}

TEST_F(FileHeader, ParsesAnyPrefixOfTheFields) {
    struct Case {
        const char* text; // fields after the name
        int32_t length;
        int32_t mtime;
    } cases[] = {
        {"", LENGTH_UNKNOWN, 0},
        {"1234", 1234, 0},
        {"5 0 0 0 0 0", 5, 0},
        {"5 1", 5, 1},
        {"300 4740345500 100644 0 3 10000 0", 300, 662817600},
        {"300 4740345500 0 0 3 10000 0 99 extra", 300, 662817600},
        {"junk", LENGTH_UNKNOWN, 0},
    };
    // Fields are read left to right and missing ones keep their defaults: empty or non-numeric
    // text leaves the length LENGTH_UNKNOWN, a missing time leaves file_mtime 0, and fields past
    // the seventh are ignored.
    for (const Case& c : cases) {
        memset(transfer_buffer, 0, sizeof transfer_buffer);
        strcpy(reinterpret_cast<char*>(transfer_buffer), "a.txt");
        // "a.txt" and its NUL fill bytes 0 to 5, so the text starts at byte 6.
        strcpy(reinterpret_cast<char*>(transfer_buffer) + 6, c.text);
        ASSERT_EQ(parse_file_header(reinterpret_cast<char*>(transfer_buffer)), HEADER_OK) << c.text;
        EXPECT_EQ(expected_length, c.length) << c.text;
        EXPECT_EQ(file_mtime, c.mtime) << c.text;
        EXPECT_STREQ(received_path, "a.txt");
        // file_header_length mirrors expected_length, except that an unknown length shows as 0.
        EXPECT_EQ(file_header_length, c.length == LENGTH_UNKNOWN ? 0 : c.length);
    }
}

TEST_F(FileHeader, ZoneCorrectionOnReceiveSkipsTimesZeroAndOne) {
    // On receipt the 3,600 seconds are taken off again, except from the times 0 and 1, which pass
    // through unchanged.
    zone_minutes = 60;
    const char* texts[] = {"5 0", "5 1", "5 4740354520"};
    int32_t expected[] = {0, 1, 662817600};
    for (int i = 0; i < 3; ++i) {
        memset(transfer_buffer, 0, sizeof transfer_buffer);
        // The name "f" fills byte 0 and its NUL byte 1, so the text goes at byte 2.
        strcpy(reinterpret_cast<char*>(transfer_buffer) + 2, texts[i]);
        transfer_buffer[0] = 'f';
        parse_file_header(reinterpret_cast<char*>(transfer_buffer));
        EXPECT_EQ(file_mtime, expected[i]) << texts[i];
    }
}

TEST_F(FileHeader, FirstHeaderOfACommandSetsTheBatchCountsLaterOnesCountFiles) {
    // Only the header parsed while first_header_pending is set takes the batch's file count and
    // byte total from its fifth and sixth fields.
    first_header_pending = 1;
    // The literal is split after "\0" so that the digits that follow are not read into an octal
    // escape.
    const char first[] = "a\0"
                         "10 0 0 0 3 5000";
    parse_file_header(first);
    EXPECT_EQ(transfer_status.file_number, 1);
    EXPECT_EQ(transfer_status.file_count, 3);
    EXPECT_EQ(transfer_status.batch_bytes, 5000);
    const char second[] = "b\0"
                          "10 0 0 0 2 4990";
    // The second header's own counts, 2 and 4990, are ignored: only the file number moves on.
    parse_file_header(second);
    EXPECT_EQ(transfer_status.file_number, 2);
    EXPECT_EQ(transfer_status.file_count, 3);
    EXPECT_EQ(transfer_status.batch_bytes, 5000);
}

TEST_F(FileHeader, NameLengthLimitAndResetWithoutText) {
    std::string name67(67, 'n');
    std::string name68(68, 'n');
    memset(transfer_buffer, 0, sizeof transfer_buffer);
    // The buffer was zeroed first, so the 67-character name is terminated.
    memcpy(transfer_buffer, name67.data(), name67.size());
    EXPECT_EQ(parse_file_header(reinterpret_cast<char*>(transfer_buffer)), HEADER_OK);
    // Writing 68 characters over it leaves the next byte zero, so this name is terminated too, one
    // character longer.
    memcpy(transfer_buffer, name68.data(), name68.size());
    EXPECT_EQ(parse_file_header(reinterpret_cast<char*>(transfer_buffer)), HEADER_REFUSED);
    EXPECT_EQ(message_line(), "Pathname too Long");

    // A header with no NUL anywhere in the buffer is refused, never read past the buffer.
    memset(transfer_buffer, 'z', sizeof transfer_buffer);
    // With no NUL, the name has no end inside the buffer, and the header is refused.
    EXPECT_EQ(parse_file_header(reinterpret_cast<char*>(transfer_buffer)), HEADER_REFUSED);

    expected_length = 5;
    file_mtime = 7;
    strcpy(received_path, "old");
    // A null header clears the length, time and path and still returns HEADER_OK.
    EXPECT_EQ(parse_file_header(nullptr), HEADER_OK);
    EXPECT_EQ(expected_length, LENGTH_UNKNOWN);
    EXPECT_EQ(file_mtime, 0);
    EXPECT_STREQ(received_path, "");
}

TEST_F(FileHeader, RemoteNamesStayUnderTheReceiveDirectory) {
    // Every accepted name ends up under this directory.
    strcpy(receive_directory, "in/");
    struct Case {
        const char* name;
        HeaderResult result;
        const char* path;
    } cases[] = {
        {"sub/a.txt", HEADER_OK, "in/sub/a.txt"},
        {"c:\\autoexec.bat", HEADER_OK, "in/autoexec.bat"},
        {"/etc/passwd", HEADER_OK, "in/etc/passwd"},
        {"../x", HEADER_REFUSED, ""},
        {"a/../../x", HEADER_REFUSED, ""},
    };
    // A drive and a leading slash are dropped and the rest is kept under receive_directory; names
    // whose ".." steps climb out of it are refused.
    for (const Case& c : cases) {
        memset(transfer_buffer, 0, sizeof transfer_buffer);
        strcpy(reinterpret_cast<char*>(transfer_buffer), c.name);
        EXPECT_EQ(parse_file_header(reinterpret_cast<char*>(transfer_buffer)), c.result) << c.name;
        if (c.result == HEADER_OK) {
            EXPECT_STREQ(received_path, c.path) << c.name;
        }
    }
}

TEST_F(FileHeader, DosTimeConversionsRoundTripAndRefuseWhatTheWordsCannotHold) {
    EXPECT_EQ(entry_unix_time(time_word(12, 0, 0), date_word(1991, 1, 2)), 662817600);
    // The earliest moment the words can hold, 1980-01-01 00:00, gives 315,532,800, the lower bound
    // that the refusals below are measured against.
    EXPECT_EQ(entry_unix_time(0, date_word(1980, 1, 1)), 315532800);
    EXPECT_EQ(entry_unix_time(time_word(23, 59, 58), date_word(2000, 2, 29)), 951868798);
    EXPECT_EQ(entry_unix_time(0, date_word(2030, 6, 1)), 1906502400);

    struct Case {
        int32_t seconds;
        bool ok;
    } cases[] = {{315532800, true},  {662817600, true},  {951868798, true},
                 {1325376000, true}, // 2012: outside the old 1980..2011 window, still held
                 {2147483646, true}, {315532799, false}, {0, false},
                 {-5, false}};
    for (const Case& c : cases) {
        // Both words start at 1 so that the test can see a refusal set them to 0.
        uint16_t date = 1, time = 1;
        EXPECT_EQ(unix_to_dos_time(c.seconds, &date, &time), c.ok) << c.seconds;
        if (c.ok) {
            // The words keep two-second steps, so an odd count comes back one less; c.seconds & ~1
            // drops that bit.
            EXPECT_EQ(entry_unix_time(time, date), c.seconds & ~1) << c.seconds;
        } else {
            EXPECT_EQ(date | time, 0);
        }
    }
}

TEST_F(FileHeader, ReceivedFileTakesTheHeadersTimeEvenBefore1980) {
    // UTC makes the expected st_mtime values independent of the machine's zone.
    setenv("TZ", "UTC", 1);
    tzset();
    char path[] = "/tmp/wuf_xy_time_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    struct Case {
        int16_t d;
        int32_t seconds;
        time_t expected; // 0: the file keeps its own time
    } cases[] = {
        {1, 662817600, 662817600},   // DOS words hold it
        {1, 1325376000, 1325376000}, // 2012: past the old 1980..2011 window
        {1, 100000000, 100000000},   // 1973: set directly on the host
        {0, 662817600, 0},           // parameter d off
    };
    for (const Case& c : cases) {
        struct stat before;
        ASSERT_EQ(stat(path, &before), 0);
        param_d = c.d;
        // With param_d 0 the file keeps the time stat saw before; with 1 it takes the header's
        // seconds, including the 1973 value from before the DOS words' 1980 start.
        set_received_file_time(path, c.seconds);
        struct stat after;
        ASSERT_EQ(stat(path, &after), 0);
        EXPECT_EQ(after.st_mtime, c.expected ? c.expected : before.st_mtime) << c.seconds;
    }
    unlink(path);
}

} // namespace
