// The transfer log: line format, status letters, files_logged, Ctrl-Z handling and devices.
#include "files_test_support.h"

#include "display/display.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class FilesLog : public FilesTest {
  protected:
    void SetUp() override {
        FilesTest::SetUp();
        log_path = "wuf.log";
        serial_port.last_msr = MSR_DCD;
    }
};

TEST_F(FilesLog, LineHasTheExactFormat) {
    link_speed = 19200;
    file_cps = 1745;
    error_total = 3;
    serial_port.flow_events = 12;
    block_length = 1024;
    write_log_line("c:/dl/a.zip", 'Z', 123456);
    // Widths are minimums: longer values widen the line.
    link_speed = 115200;
    file_cps = 9999;
    error_total = 1234;
    serial_port.flow_events = 65535;
    block_length = 128;
    write_log_line("b", 'S', 12345678);
    EXPECT_EQ(get("wuf.log"), "Z 123456 19200 bps 1745 cps   3 errors    12 1024 c:/dl/a.zip -1\r\n"
                              "S 12345678 115200 bps 9999 cps 1234 errors 65535  128 b -1\r\n");
}

// Callers read 99 as a file given up and 98 as a session that ended under the file; the file's
// own count shows otherwise, and the next file starts from its own count again.
TEST_F(FilesLog, FileCutShortLogsWhyInPlaceOfItsCount) {
    struct Case {
        FileStop stop;
        const char* errors;
    } cases[] = {
        {FILE_RAN, "  7 errors"},
        {FILE_GIVEN_UP, " 99 errors"},
        {FILE_SESSION_ENDED, " 98 errors"},
    };
    overwrite_mode = OVERWRITE_REPLACE;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errors);
        std::remove("wuf.log");
        ASSERT_EQ(open_receive_file("cut.bin"), FILE_OK);
        error_total = 7;
        file_stop = c.stop;
        close_receive_file('Z');
        ASSERT_EQ(open_receive_file("next.bin"), FILE_OK);
        close_receive_file('Z');
        std::string log = get("wuf.log");
        size_t second = log.find("\r\n");
        ASSERT_NE(second, std::string::npos) << log;
        EXPECT_NE(log.substr(0, second).find(c.errors), std::string::npos) << log;
        EXPECT_NE(log.substr(second).find("  0 errors"), std::string::npos) << log;
    }
}

TEST_F(FilesLog, StatusLettersAndTheFilesLoggedCount) {
    struct Case {
        int status;
        bool carrier;
        char letter;
        int logged;
    } cases[] = {
        {'R', true, 'R', 1}, {'z', false, 'z', 1}, {-6, true, 's', 1}, {-1, true, 'E', 0},
        {-1, false, 'L', 0}, {0, true, 'E', 0},    {32, true, 'E', 0}, {33, true, '!', 1},
    };
    for (const Case& c : cases) {
        std::remove("wuf.log");
        files_logged = 0;
        serial_port.last_msr = c.carrier ? MSR_DCD : 0;
        write_log_line("f", c.status, 0);
        EXPECT_EQ(get("wuf.log")[0], c.letter) << c.status;
        EXPECT_EQ(files_logged, c.logged) << c.status;
    }
}

TEST_F(FilesLog, NoLogConfiguredStillCountsTheFile) {
    log_path = "";
    write_log_line("f", 'Z', 10);
    EXPECT_EQ(files_logged, 1);
    EXPECT_FALSE(exists("wuf.log"));
}

TEST_F(FilesLog, CtrlZInTheLast128BytesIsOverwritten) {
    const std::string line = "Z      1 19200 bps 9999 cps   0 errors     0  128 f -1\r\n";
    link_speed = 19200;
    file_cps = 9999;
    block_length = 128;
    const std::string xs(200, 'x'), ys127(127, 'y'), ys128(128, 'y');
    struct Case {
        std::string before;
        std::string after;
    } cases[] = {
        {"old line\r\n\x1A", "old line\r\n" + line},
        // Whatever stood behind the mark was past the end of the text: it goes too.
        {"old\x1A" + std::string(100, 'j'), "old" + line},
        {"\x1A", line},
        {xs + "\x1A" + ys127, xs + line},                  // 128 bytes from the end: found
        {xs + "\x1A" + ys128, xs + "\x1A" + ys128 + line}, // further back: appended
        {"no mark\r\n", "no mark\r\n" + line},
    };
    for (const Case& c : cases) {
        put("wuf.log", c.before);
        write_log_line("f", 'Z', 1);
        EXPECT_EQ(get("wuf.log"), c.after) << c.before.size();
    }
}

TEST_F(FilesLog, DevicesAreWrittenWithoutSeeking) {
    log_path = "/dev/null";
    write_log_line("f", 'Z', 1);
    EXPECT_EQ(error_count, 0);

    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::string slave_name = ttyname(slave);
    log_path = slave_name.c_str();
    write_log_line("dev.bin", 'R', 42);
    char buf[256] = {};
    ssize_t n = read(master, buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buf).find("dev.bin -1"), std::string::npos) << buf;
    close(slave);
    close(master);
}

// The log's failures are the run's, not the file's: reported with the path and the reason,
// counted, and the caller carries on (closing and dating the file, answering the remote).
TEST_F(FilesLog, LogThatCannotBeOpenedOrWrittenIsReportedAndCounted) {
    ASSERT_EQ(mkdir("logdir", 0700), 0);
    struct Case {
        const char* path;
        const char* message;
    } cases[] = {
        {"no/such/dir/wuf.log", "no/such/dir/wuf.log: No such file or directory"},
        {"logdir", "logdir: Is a directory"},
        {"/dev/full", "/dev/full: No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        files_logged = 0;
        error_count = 0;
        clear_message_line();
        log_path = c.path;
        write_log_line("f", 'Z', 1); // returns: no DISK FULL, no end of the run
        EXPECT_EQ(files_logged, 1) << "the transfer itself is not affected";
        EXPECT_EQ(error_count, 1);
        EXPECT_EQ(message_line(), c.message);
    }
}

} // namespace
