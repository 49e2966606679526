// Opening, overwriting, closing and logging received and sent files.
#include "files_test_support.h"

#include "display/display.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class FilesOpenClose : public FilesTest {
  protected:
    void SetUp() override {
        FilesTest::SetUp();
        log_path = "transfer.log";
    }
    // Receives content into name with the given overwrite mode; returns open_receive_file's
    // result and closes with letter on success.
    int receive(const char* name, const std::string& content, int16_t mode, int letter = 'Z') {
        overwrite_mode = mode;
        int r = open_receive_file(name);
        if (r != 0) return r;
        std::fwrite(content.data(), 1, content.size(), rx_file);
        rx_file_bytes += static_cast<int32_t>(content.size());
        close_receive_file(letter);
        return 0;
    }
    std::string log() { return get("transfer.log"); }
    static time_t null_date() {
        struct tm t {};
        t.tm_year = 80;
        t.tm_mday = 1;
        t.tm_isdst = -1;
        return mktime(&t);
    }
    time_t mtime(const std::string& name) {
        struct stat st;
        return stat((dir + "/" + name).c_str(), &st) == 0 ? st.st_mtime : -1;
    }
};

TEST_F(FilesOpenClose, OverwriteModes) {
    struct Case {
        int16_t mode;
        int result;
        const char* content;
    } cases[] = {
        {OVERWRITE_NEVER, -1, "old"},
        {OVERWRITE_REPLACE, 0, "new"},
        {OVERWRITE_APPEND, 0, "oldnew"},
    };
    for (const Case& c : cases) {
        put("a.zip", "old");
        show_error("%s", "");
        EXPECT_EQ(receive("a.zip", "new", c.mode), c.result) << char(c.mode);
        EXPECT_EQ(get("a.zip"), c.content) << char(c.mode);
        if (c.result != 0) {
            EXPECT_EQ(error_line(), "Not allowed to overwrite a.zip");
        }
    }
    EXPECT_EQ(error_count, 0) << "a refusal is the protocol's to count";

    // Append to a file that is not there yet simply creates it.
    EXPECT_EQ(receive("fresh.bin", "abc", OVERWRITE_APPEND), 0);
    EXPECT_EQ(get("fresh.bin"), "abc");

    // Hidden files and directories count as existing too.
    put(".profile", "keep");
    EXPECT_EQ(receive(".profile", "evil", OVERWRITE_NEVER), -1);
    EXPECT_EQ(get(".profile"), "keep");
    ASSERT_EQ(mkdir((dir + "/d").c_str(), 0755), 0);
    EXPECT_EQ(receive("d", "x", OVERWRITE_NEVER), -1);
}

TEST_F(FilesOpenClose, ReceivedFileGoesToTheDownloadDirectoryWithItsLength) {
    download_dir = "c:/dl/";
    expected_length = 1234;
    ASSERT_EQ(open_receive_file("remote/dir/my file.txt"), FILE_OK);
    EXPECT_STREQ(received_path, "c:/dl/my_file.txt");
    EXPECT_STREQ(transfer_status.file_name, "c:/dl/my_file.txt");
    EXPECT_EQ(transfer_status.file_length, 1234);
    close_receive_file('Z');
    EXPECT_TRUE(exists("dl/my_file.txt")) << "the drive's download directory is created";

    // An estimate serves one file only; then the announced length, then unknown.
    estimate_length = 777;
    ASSERT_EQ(open_receive_file("a"), FILE_OK);
    EXPECT_EQ(transfer_status.file_length, 777);
    EXPECT_EQ(estimate_length, 0);
    expected_length = 2000000000;
    ASSERT_EQ(open_receive_file("b"), FILE_OK) << "opening closes the earlier file as failed";
    EXPECT_EQ(transfer_status.file_length, -1);
    EXPECT_EQ(error_count, 1);
}

TEST_F(FilesOpenClose, FailedReceivedFileIsMarkedOrRemoved) {
    struct Case {
        int16_t param_r;
        int16_t restricted;
        bool carrier;
        bool removed;
        const char* line_start;
    } cases[] = {
        {0, 0, true, false, "E    300 "},
        {0, 0, false, false, "L    300 "},
        {1, 0, true, true, "U    300 "},
        {0, 1, true, true, "U    300 "},
    };
    for (const Case& c : cases) {
        std::remove("transfer.log");
        param_R = c.param_r;
        restricted_mode = c.restricted;
        serial_port.last_msr = c.carrier ? MSR_DCD : 0;
        error_count = 0;
        files_logged = 0;
        show_error("%s", "");
        ASSERT_EQ(receive("part.bin", std::string(300, 'p'), OVERWRITE_REPLACE, CLOSE_FAILED), 0);
        EXPECT_EQ(error_count, 1);
        EXPECT_EQ(exists("part.bin"), !c.removed);
        if (c.removed) {
            EXPECT_EQ(error_line(), "part.bin removed");
            EXPECT_EQ(files_logged, 1) << "U is a transfer status";
        } else {
            EXPECT_EQ(mtime("part.bin"), null_date()) << "a partial file stands out";
            EXPECT_EQ(files_logged, 0);
        }
        EXPECT_EQ(log().rfind(c.line_start, 0), 0u) << log();
    }
}

TEST_F(FilesOpenClose, ByteLimitEndsTheBatchWhenPassed) {
    struct Case {
        int32_t limit;
        int32_t first, second;
        bool ends_after_first, ends_after_second;
    } cases[] = {
        {100000, 60000, 50000, false, true},
        {100000, 100000, 1, false, true}, // reaching the limit is allowed, passing it is not
        {100000, 100001, 0, true, true},
        {0, 3000000, 3000000, false, false}, // 0: no limit
    };
    for (const Case& c : cases) {
        files_reset();
        skip_batch = skip_file = 0;
        byte_limit = c.limit;
        ASSERT_EQ(receive("one", std::string(size_t(c.first), 'a'), OVERWRITE_REPLACE), 0);
        EXPECT_EQ(skip_batch != 0, c.ends_after_first) << c.first;
        EXPECT_EQ(skip_file, skip_batch);
        ASSERT_EQ(receive("two", std::string(size_t(c.second), 'b'), OVERWRITE_REPLACE), 0);
        EXPECT_EQ(skip_batch != 0 || c.ends_after_first, c.ends_after_second) << c.second;
        EXPECT_EQ(run_bytes, c.first + c.second);
    }
}

TEST_F(FilesOpenClose, ThroughputRoundsAndCapsShortFiles) {
    struct Case {
        int32_t bytes;
        uint32_t seconds;
        int32_t cps;
    } cases[] = {
        {0, 0, 0},       {1, 0, 9999}, {5000000, 0, 9999}, {1000, 3, 333},      {1001, 2, 501},
        {2999, 2, 1500}, {10, 20, 1},  {9, 20, 0},         {115200, 10, 11520},
    };
    for (const Case& c : cases) {
        int16_t start = seconds_since_start();
        platform_advance_clock(c.seconds * 100);
        measure_file_cps(c.bytes, start);
        EXPECT_EQ(file_cps, c.cps) << c.bytes << " bytes in " << c.seconds << " s";
    }
    param_v = -21; // throughput is left alone
    measure_file_cps(1, seconds_since_start());
    EXPECT_EQ(file_cps, 11520);
}

// A pty or a socket takes bytes as fast as the host can move them whatever speed it claims; the
// log's cps never says more than its bps can carry.
TEST_F(FilesOpenClose, ThroughputNeverExceedsTheLineSpeed) {
    struct Case {
        int32_t link_speed;
        int32_t bytes;
        int32_t cps;
    } cases[] = {
        {921600, 3000000, 92160}, // 300,000 cps measured on a pty
        {921600, 800000, 80000},
        {115200, 873810, 11520}, // the 87,381 cps of a 921,600 line mistaken for 115,200
        {0, 873810, 87381},      // no speed known: as measured
    };
    for (const Case& c : cases) {
        link_speed = c.link_speed;
        int16_t start = seconds_since_start();
        platform_advance_clock(1000);
        measure_file_cps(c.bytes, start);
        EXPECT_EQ(file_cps, c.cps) << c.bytes << " bytes at " << c.link_speed;
    }
    link_speed = 0;
}

TEST_F(FilesOpenClose, ReopenStartsTheFileAgain) {
    overwrite_mode = OVERWRITE_REPLACE;
    ASSERT_EQ(open_receive_file("again.bin"), FILE_OK);
    std::fputs("first attempt", rx_file);
    rx_file_bytes = 13;
    error_total = 4;
    ASSERT_EQ(reopen_receive_file(), FILE_OK);
    EXPECT_EQ(rx_open, 1);
    EXPECT_EQ(error_total, 0);
    std::fputs("2nd", rx_file);
    rx_file_bytes = 3;
    close_receive_file('Z');
    EXPECT_EQ(get("again.bin"), "2nd");

    // When the fresh start cannot be had the file is failed and logged with no bytes.
    ASSERT_EQ(open_receive_file("gone.bin"), FILE_OK);
    ASSERT_EQ(std::remove("gone.bin"), 0);
    ASSERT_EQ(mkdir("gone.bin", 0755), 0); // even root cannot open a directory for writing
    std::remove("transfer.log");
    serial_port.last_msr = MSR_DCD;
    EXPECT_EQ(reopen_receive_file(), FILE_FAILED);
    EXPECT_EQ(rx_open, 0);
    EXPECT_EQ(log().substr(0, 9), "E      0 ") << log();
    EXPECT_EQ(mtime("gone.bin"), null_date());
}

// Received paths are resolved beneath the receive directory without following links: a link
// planted there, as a directory the remote's name passes through or as the file itself, is a
// file that cannot be opened, whatever the overwrite mode and in restricted mode too.  The
// user's own directories (the download directory, a local name's directories) may be links.
TEST_F(FilesOpenClose, ReceivedFilesNeverWriteThroughLinks) {
    ASSERT_EQ(mkdir("dl", 0755), 0);
    ASSERT_EQ(mkdir("elsewhere", 0755), 0);
    put("elsewhere/target", "keep");
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), "dl/sd"), 0);
    ASSERT_EQ(symlink((dir + "/elsewhere/target").c_str(), "dl/file"), 0);
    ASSERT_EQ(symlink((dir + "/elsewhere/new").c_str(), "dl/dangling"), 0);
    struct Case {
        const char* directory;
        const char* name; // all of it from the remote
        int16_t mode;
        const char* shown; // message line; "" for a refusal of an existing name
    } cases[] = {
        {"dl", "sd/evil", OVERWRITE_NEVER, "dl/sd/evil: Too many levels of symbolic links"},
        {"dl", "sd/evil", OVERWRITE_REPLACE, "dl/sd/evil: Too many levels of symbolic links"},
        {"dl", "sd/evil", OVERWRITE_APPEND, "dl/sd/evil: Too many levels of symbolic links"},
        {"c:/dl", "sd/sub/evil", OVERWRITE_NEVER,
         "c:/dl/sd/sub/evil: Too many levels of symbolic links"}, // no directory made through it
        {"dl", "file", OVERWRITE_REPLACE, "dl/file: Too many levels of symbolic links"},
        {"dl", "file", OVERWRITE_APPEND, "dl/file: Too many levels of symbolic links"},
        {"dl", "dangling", OVERWRITE_REPLACE, "dl/dangling: Too many levels of symbolic links"},
        {"dl", "file", OVERWRITE_NEVER, ""},
        {"dl", "dangling", OVERWRITE_NEVER, ""},
    };
    for (int restricted : {0, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.directory) + " " + c.name + " " + char(c.mode) +
                         (restricted ? " restricted" : ""));
            restricted_mode = static_cast<int16_t>(restricted);
            download_dir = c.directory;
            overwrite_mode = c.mode;
            remote_part_start = 0;
            clear_message_line();
            show_error("%s", "");
            EXPECT_EQ(open_receive_file(c.name), FILE_FAILED);
            EXPECT_EQ(rx_open, 0);
            if (c.shown[0] != '\0')
                EXPECT_EQ(message_line(), c.shown);
            else
                EXPECT_EQ(error_line(),
                          "Not allowed to overwrite " + std::string(c.directory) + "/" + c.name);
        }
    }
    restricted_mode = 0;
    EXPECT_EQ(get("elsewhere/target"), "keep");
    EXPECT_FALSE(exists("elsewhere/evil"));
    EXPECT_FALSE(exists("elsewhere/sub"));
    EXPECT_FALSE(exists("elsewhere/new"));

    // Real directories the remote names are made (on a drive) and walked as usual.
    download_dir = "c:/dl";
    overwrite_mode = OVERWRITE_NEVER;
    remote_part_start = 0;
    ASSERT_EQ(open_receive_file("sub/deeper/a.bin"), FILE_OK);
    close_receive_file('Z');
    EXPECT_TRUE(exists("dl/sub/deeper/a.bin"));

    // A file that turned into a link after it was opened is not started again through it.
    overwrite_mode = OVERWRITE_REPLACE;
    download_dir = "dl";
    remote_part_start = 0;
    ASSERT_EQ(open_receive_file("swap.bin"), FILE_OK);
    ASSERT_EQ(std::remove("dl/swap.bin"), 0);
    ASSERT_EQ(symlink((dir + "/elsewhere/target").c_str(), "dl/swap.bin"), 0);
    EXPECT_EQ(reopen_receive_file(), FILE_FAILED);
    EXPECT_EQ(get("elsewhere/target"), "keep");

    // The user's links are the user's choice: a download directory that is a link, and a local
    // name through a linked directory, are used as they are.
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), "linked"), 0);
    download_dir = "linked";
    remote_part_start = 0;
    ASSERT_EQ(open_receive_file("in.bin"), FILE_OK);
    close_receive_file('Z');
    EXPECT_TRUE(exists("elsewhere/in.bin"));
    download_dir = "";
    remote_part_start = -1;
    ASSERT_EQ(open_receive_file("linked/local.bin"), FILE_OK);
    close_receive_file('Z');
    EXPECT_TRUE(exists("elsewhere/local.bin"));
    // ... but the file itself is never a link, whoever named it.
    remote_part_start = -1;
    EXPECT_EQ(open_receive_file("dl/file"), FILE_FAILED);
    EXPECT_EQ(message_line(), "dl/file: Too many levels of symbolic links");
    EXPECT_EQ(get("elsewhere/target"), "keep");
}

TEST_F(FilesOpenClose, SendFileOpenAndCloseStatuses) {
    put("out.bin", std::string(2048, 's'));
    serial_port.last_msr = MSR_DCD;

    ASSERT_EQ(open_send_file("missing.bin"), FILE_FAILED);
    EXPECT_EQ(error_count, 1);
    EXPECT_EQ(message_line(), "missing.bin: No such file or directory");

    struct Case {
        int status;
        int16_t near;
        int16_t errors_added;
        int16_t logged_added;
        char letter;
    } cases[] = {
        {'z', 0, 0, 1, 'z'},
        {CLOSE_SKIPPED, 0, 0, 1, 's'},
        {CLOSE_FAILED, 1, 0, 1, 'Q'}, // all data went across
        {CLOSE_FAILED, 0, 1, 0, 'E'},
    };
    for (const Case& c : cases) {
        std::remove("transfer.log");
        int16_t errors = error_count, logged = files_logged;
        ASSERT_EQ(open_send_file("out.bin"), FILE_OK);
        near_end = c.near;
        tx_bytes = 2048;
        close_send_file(c.status);
        EXPECT_EQ(tx_open, 0);
        EXPECT_EQ(error_count - errors, c.errors_added) << c.letter;
        EXPECT_EQ(files_logged - logged, c.logged_added) << c.letter;
        EXPECT_EQ(log().substr(0, 8), std::string(1, c.letter) + "   2048") << log();
    }
    close_send_file('z');
    EXPECT_EQ(files_logged, 3) << "closing a closed file does nothing";
}

TEST_F(FilesOpenClose, OpenStreamsNeverShareTheRunBuffer) {
    // The send file and the received file are open together; each must keep its own data.
    std::string source;
    for (int i = 0; i < 5000; ++i)
        source += char('A' + i % 23);
    put("src.bin", source);
    param_B = 1024;
    ASSERT_EQ(open_send_file("src.bin"), FILE_OK);
    overwrite_mode = OVERWRITE_REPLACE;
    ASSERT_EQ(open_receive_file("dst.bin"), FILE_OK);
    std::string read_back, written;
    char chunk[300];
    for (int round = 0; round < 16; ++round) {
        size_t n = std::fread(chunk, 1, sizeof chunk, tx_file);
        read_back.append(chunk, n);
        std::string out(200, char('a' + round));
        std::fwrite(out.data(), 1, out.size(), rx_file);
        written += out;
    }
    EXPECT_EQ(read_back, source.substr(0, read_back.size()));
    close_receive_file('Z');
    close_send_file('z');
    EXPECT_EQ(get("dst.bin"), written);
}

TEST_F(FilesOpenClose, BufferThatCannotBeHadIsReported) {
    param_B = 20000; // above 16384: never allocated
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    FILE* f = open_file("x.bin", "wb");
    std::string out = testing::internal::GetCapturedStdout();
    out += testing::internal::GetCapturedStderr();
    ASSERT_NE(f, nullptr) << "the stream still opens with the library's buffer";
    close_file(f);
    EXPECT_NE(out.find("Can't alloc 20000 byte buffer\n"), std::string::npos) << out;
}

// In a death test: receives more than the file size limit lets the disk take.
void receive_past_the_file_size_limit(int16_t remove_failed) {
    dup2(2, 1);
    param_R = remove_failed;
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    overwrite_mode = OVERWRITE_REPLACE;
    if (open_receive_file("big.bin") != FILE_OK) std::exit(3);
    std::string data(10000, 'd');
    std::fwrite(data.data(), 1, data.size(), rx_file);
    rx_file_bytes = 10000;
    close_receive_file('Z');
    std::exit(4); // a failed write must not read as success
}

// The flush at the close fails: the file is a failed one with its log line before the run ends.
TEST_F(FilesOpenClose, FailedWriteIsADiskFullNotASuccess) {
    for (int16_t remove_failed : {0, 1}) {
        std::remove((dir + "/transfer.log").c_str());
        EXPECT_EXIT(receive_past_the_file_size_limit(remove_failed), ::testing::ExitedWithCode(1),
                    "WUF Error 30: DISK FULL");
        if (remove_failed) {
            EXPECT_EQ(mtime("big.bin"), -1) << "removed under parameter R";
            EXPECT_EQ(log().substr(0, 9), "U  10000 ") << log();
        } else {
            EXPECT_EQ(get("big.bin"), std::string(4096, 'd')) << "the bytes that fitted, in order";
            EXPECT_EQ(mtime("big.bin"), null_date());
            std::string line = log();
            EXPECT_TRUE(line.rfind("E  10000 ", 0) == 0 || line.rfind("L  10000 ", 0) == 0)
                << "a failure letter without carrier: " << line;
        }
    }
}

} // namespace
