// Standard output routing: bytes when redirected, the screen when stdout is the terminal or the
// CON word was given, standard error when the console has no terminal, and write failures.
#include "platform/console_internal.h"
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string row_text(int row, int first_column, int last_column) {
    std::string text;
    for (int column = first_column; column <= last_column; column++)
        text += static_cast<char>(con_cell(column, row).ch);
    return text;
}

// Points a standard descriptor at a fresh temporary file for the life of the object.
class Capture {
  public:
    explicit Capture(int target) : target_(target) {
        fflush(stdout);
        fflush(stderr);
        char path[] = "/tmp/wuf_stdout_XXXXXX";
        file_ = mkstemp(path);
        unlink(path);
        saved_ = dup(target_);
        dup2(file_, target_);
    }
    ~Capture() { restore(); }
    std::string restore() {
        if (saved_ >= 0) {
            fflush(stdout);
            fflush(stderr);
            dup2(saved_, target_);
            close(saved_);
            saved_ = -1;
            char buffer[4096];
            ssize_t n = pread(file_, buffer, sizeof buffer, 0);
            text_.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
            close(file_);
        }
        return text_;
    }

  private:
    int target_, file_, saved_;
    std::string text_;
};

class StandardOutput : public ::testing::Test {
  protected:
    void SetUp() override { platform_reset(); }
    void TearDown() override { platform_reset(); }
};

TEST_F(StandardOutput, RedirectedStdoutGetsTheBytesUnchanged) {
    Capture out(STDOUT_FILENO);
    Capture err(STDERR_FILENO);
    std_printf("sign-on %d\n", 7);
    std_write("\x1b[31mraw\r\n", 10);
    std_flush();
    EXPECT_EQ(out.restore(), "sign-on 7\n\x1b[31mraw\r\n");
    EXPECT_EQ(err.restore(), "");
    EXPECT_EQ(row_text(1, 1, 8), "        "); // the screen never saw it
    EXPECT_FALSE(std_failed());
}

TEST_F(StandardOutput, ConsoleWithoutTerminalAlsoGoesToStandardError) {
    Capture out(STDOUT_FILENO);
    Capture err(STDERR_FILENO);
    std_reopen_console(); // the CON word
    std_printf("one\ntwo %s\n", "x");
    dos_direct_console_out('!');
    std_flush();
    EXPECT_EQ(out.restore(), "");
    EXPECT_EQ(err.restore(), "one\ntwo x\n!");
    // On the screen LF is CR LF, as text written to CON.
    EXPECT_EQ(row_text(1, 1, 4), "one ");
    EXPECT_EQ(row_text(2, 1, 6), "two x ");
    EXPECT_EQ(row_text(3, 1, 2), "! ");
}

// Nobody sees the screen: a message line goes to standard error as one line of UTF-8, on a
// line of its own even after console text that left a line open.
TEST_F(StandardOutput, MessageLinesReachStandardErrorWhenNobodySeesTheScreen) {
    Capture err(STDERR_FILENO);
    con_report_line("caf\x82 \xB3 ok");
    std_reopen_console();
    std_printf("Wait...");
    con_report_line("No Carrier Detect on COM1");
    EXPECT_EQ(err.restore(), "caf\xC3\xA9 \xE2\x94\x82 ok\nWait...\nNo Carrier Detect on COM1\n");
}

TEST_F(StandardOutput, MessageLinesStayOffStandardErrorWhenATerminalShowsThem) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    mirror_attach(pipe_fds[1], 25, 80);
    Capture err(STDERR_FILENO);
    con_report_line("shown on the screen");
    EXPECT_EQ(err.restore(), "");
    mirror_reset();
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

// A door started with its connection on descriptors 1 and 2 (inetd does that): a line wired on
// standard error gets none of the console's text or message lines.
TEST_F(StandardOutput, StandardErrorThatIsTheLineIsNeverWritten) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Capture err(STDERR_FILENO);
    std::string text = "fd:" + std::to_string(sv[0]) + ",2";
    ASSERT_EQ(platform_wire_line(0x3F8, 4, text.c_str()), 0);
    std_reopen_console();
    std_printf("console text\n");
    con_report_line("a message line");
    machine_reset();
    EXPECT_EQ(err.restore(), "");
    close(sv[0]);
    close(sv[1]);
}

TEST_F(StandardOutput, ConsoleWithTerminalGoesToTheScreenOnly) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    mirror_attach(pipe_fds[1], 25, 80);
    Capture out(STDOUT_FILENO);
    Capture err(STDERR_FILENO);
    std_reopen_console();
    std_printf("\x1b[1;33mhello\n");
    con_flush();
    EXPECT_EQ(out.restore(), "");
    EXPECT_EQ(err.restore(), "");
    EXPECT_EQ(row_text(1, 1, 5), "hello");
    EXPECT_EQ(con_cell(1, 1).attr, 0x0E); // through the ANSI interpreter
    char buffer[8192];
    EXPECT_GT(read(pipe_fds[0], buffer, sizeof buffer), 0);
    mirror_reset();
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

TEST_F(StandardOutput, StdoutOnATerminalIsTheConsole) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(slave, STDOUT_FILENO);
    Capture err(STDERR_FILENO);
    std_printf("on the screen");
    std_flush();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_EQ(row_text(1, 1, 13), "on the screen");
    EXPECT_EQ(err.restore(), "on the screen"); // no mirror in this test: nobody sees it
    close(slave);
    close(master);
}

TEST_F(StandardOutput, FullDiskIsReportedNotSwallowed) {
    int full = open("/dev/full", O_WRONLY);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(full, STDOUT_FILENO);
    std_write("x", 1);
    std_flush();
    bool failed = std_failed();
    clearerr(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(full);
    EXPECT_TRUE(failed);
    platform_reset();
    EXPECT_FALSE(std_failed());
}

// With the serial line on stdio, stdout belongs to the remote: a message written there would
// be line noise in the middle of a transfer.  It goes to the console (here: standard error).
TEST_F(StandardOutput, StdioLineKeepsMessagesOffTheLine) {
    EXPECT_EXIT(
        {
            int line[2];
            if (pipe(line) != 0) _exit(9);
            dup2(line[1], STDOUT_FILENO); // the "remote" reads this end
            dup2(line[0], STDIN_FILENO);
            if (platform_wire_line(0x3F8, 4, "stdio") != 0) _exit(10);
            std_printf("a message for the user\n");
            std_flush();
            fcntl(line[0], F_SETFL, O_NONBLOCK);
            char buffer[64];
            _exit(read(line[0], buffer, sizeof buffer) > 0 ? 11 : 0);
        },
        ::testing::ExitedWithCode(0), "a message for the user");
}

// The sign-on comes before the port word opens the line: a line named stdio in the
// environment already keeps stdout for the remote.
TEST_F(StandardOutput, StdioLineNamedButNotYetOpenIsRespected) {
    EXPECT_EXIT(
        {
            int line[2];
            if (pipe(line) != 0) _exit(9);
            dup2(line[1], STDOUT_FILENO);
            setenv("WUFCOM2", "stdio,local", 1);
            stdout_reset();
            std_printf("sign-on before the port is open\n");
            std_flush();
            fcntl(line[0], F_SETFL, O_NONBLOCK);
            char buffer[64];
            _exit(read(line[0], buffer, sizeof buffer) > 0 ? 11 : 0);
        },
        ::testing::ExitedWithCode(0), "sign-on before the port is open");
}

} // namespace
