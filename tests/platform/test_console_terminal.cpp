// The console on a real terminal: a child process gets a pty as its controlling terminal and
// runs platform_init, and the test plays the user at the pty's master.  Checked: raw mode while
// the program runs and the saved modes back on every exit path, the mirror's output, keys
// typed at the terminal, and Ctrl-C reaching an installed break vector.
#include "platform/console_internal.h"
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct PtyChild {
    pid_t pid = -1;
    int master = -1;
    std::string output; // everything the child wrote to its terminal so far
};

// Starts body in a child whose controlling terminal is a new pty (80x25 unless said otherwise,
// cooked mode).  The child ends with body's return value unless body exits by itself.
PtyChild start_on_pty(const std::function<int()>& body, unsigned short rows = 25,
                      unsigned short columns = 80) {
    PtyChild child;
    child.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (child.master < 0 || grantpt(child.master) != 0 || unlockpt(child.master) != 0) return child;
    std::string slave_name = ptsname(child.master);
    winsize size = {rows, columns, 0, 0};
    ioctl(child.master, TIOCSWINSZ, &size);
    fflush(stdout);
    fflush(stderr);
    child.pid = fork();
    if (child.pid == 0) {
        setsid();
        int slave = open(slave_name.c_str(), O_RDWR);
        if (slave < 0) _exit(90);
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        dup2(slave, STDERR_FILENO);
        close(child.master);
        _exit(body());
    }
    return child;
}

// Reads what the child wrote until text appears or the time is up.
bool wait_for_output(PtyChild& child, const std::string& text, int milliseconds = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (child.output.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pollfd p = {child.master, POLLIN, 0};
        char buffer[4096];
        ssize_t n = poll(&p, 1, 10) > 0 ? read(child.master, buffer, sizeof buffer) : 0;
        if (n > 0)
            child.output.append(buffer, static_cast<size_t>(n));
        else
            usleep(10000); // nothing, or the slave side is closed: do not spin
    }
    return true;
}

// Reads what is left once the child is gone.
void drain(PtyChild& child) {
    char buffer[4096];
    for (;;) {
        pollfd p = {child.master, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) return;
        ssize_t n = read(child.master, buffer, sizeof buffer);
        if (n <= 0) return;
        child.output.append(buffer, static_cast<size_t>(n));
    }
}

int wait_exit(PtyChild& child) {
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        wait_for_output(child, "\x01never", 10); // keeps the pty from filling up
        if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
            drain(child);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        }
    }
    kill(child.pid, SIGKILL);
    waitpid(child.pid, &status, 0);
    return -1;
}

bool terminal_is_raw(int master) {
    termios modes;
    if (tcgetattr(master, &modes) != 0) return false;
    return !(modes.c_lflag & (ICANON | ECHO | ISIG));
}

bool terminal_is_cooked(int master) {
    termios modes;
    if (tcgetattr(master, &modes) != 0) return false;
    return (modes.c_lflag & (ICANON | ECHO | ISIG)) == (ICANON | ECHO | ISIG);
}

// The child draws this and then, past its last delivery point, says it is running.
const char READY[] = "ready";
const char RUNNING[] = "#running#";

void say_ready() {
    con_puts(READY);
    con_flush();
    ssize_t ignored = write(STDOUT_FILENO, RUNNING, sizeof RUNNING - 1);
    (void)ignored;
}

void wait_for_go() {
    while (bios_key_read() != 0x2267) { // 'g'
    }
}

class Terminal : public ::testing::Test {
  protected:
    void TearDown() override {
        if (child.master >= 0) close(child.master);
    }
    PtyChild child;
};

TEST_F(Terminal, RawWhileRunningRestoredAtPlatformExit) {
    child = start_on_pty([]() -> int {
        platform_init(PROGRAM_WUF);
        con_set_attr(0x1E);
        say_ready();
        wait_for_go();
        platform_exit(3);
    });
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(wait_for_output(child, RUNNING));
    EXPECT_TRUE(terminal_is_raw(child.master));
    EXPECT_TRUE(con_terminal_present() == false); // the test process itself stays headless
    // The mirror drew the word in yellow on blue, as UTF-8 text after a clear.
    EXPECT_NE(child.output.find("\x1b[2J"), std::string::npos);
    EXPECT_NE(child.output.find("\x1b[0;93;44mready"), std::string::npos);
    ASSERT_EQ(write(child.master, "g", 1), 1);
    EXPECT_EQ(wait_exit(child), 3);
    EXPECT_TRUE(terminal_is_cooked(child.master));
    EXPECT_NE(child.output.find("\x1b[?25h"), std::string::npos); // cursor shown again
}

TEST_F(Terminal, RestoredWhenTheProgramCrashes) {
    child = start_on_pty([]() -> int {
        platform_init(PROGRAM_WUF);
        say_ready();
        wait_for_go();
        raise(SIGSEGV);
        return 0;
    });
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(wait_for_output(child, RUNNING));
    EXPECT_TRUE(terminal_is_raw(child.master));
    ASSERT_EQ(write(child.master, "g", 1), 1);
    EXPECT_EQ(wait_exit(child), 1000 + SIGSEGV); // the signal still kills it
    EXPECT_TRUE(terminal_is_cooked(child.master));
}

TEST_F(Terminal, SignalsAreBreaksAndAStuckProgramCanStillBeEnded) {
    child = start_on_pty([]() -> int {
        platform_init(PROGRAM_WUF);
        // Never reaches a delivery point: breaks pile up.  After each handler has returned the
        // child says so, which shows it survived that signal (a slow child only says it later).
        // The signals wait blocked outside sigsuspend, so none is taken before the child waits.
        sigset_t blocked, waiting;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigaddset(&blocked, SIGTERM);
        sigprocmask(SIG_BLOCK, &blocked, &waiting);
        sigdelset(&waiting, SIGINT);
        sigdelset(&waiting, SIGTERM);
        say_ready();
        for (char n = '1';; ++n) {
            sigsuspend(&waiting);
            const char survived[] = {'#', 's', 'i', 'g', 'n', 'a', 'l', ' ', n, '#'};
            ssize_t ignored = write(STDOUT_FILENO, survived, sizeof survived);
            (void)ignored;
        }
    });
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(wait_for_output(child, RUNNING));
    kill(child.pid, SIGTERM);
    ASSERT_TRUE(wait_for_output(child, "#signal 1#")) << "one signal is only a break";
    kill(child.pid, SIGINT);
    ASSERT_TRUE(wait_for_output(child, "#signal 2#")) << "two are still breaks";
    kill(child.pid, SIGTERM);
    EXPECT_EQ(wait_exit(child), 128 + SIGTERM);
    EXPECT_EQ(child.output.find("#signal 3#"), std::string::npos);
    EXPECT_TRUE(terminal_is_cooked(child.master));
}

TEST_F(Terminal, ResizedTerminalIsRedrawnAtItsNewSize) {
    child = start_on_pty([]() -> int {
        platform_init(PROGRAM_WUF);
        con_goto(1, 2);
        con_puts(std::string(79, 'x').c_str());
        say_ready();
        wait_for_go();
        con_goto(1, 3);
        con_puts("after");
        con_flush();
        wait_for_go();
        return 0;
    });
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(wait_for_output(child, RUNNING));
    winsize small = {10, 40, 0, 0};
    ASSERT_EQ(ioctl(child.master, TIOCSWINSZ, &small), 0); // the child gets SIGWINCH
    usleep(20000);
    child.output.clear();
    ASSERT_EQ(write(child.master, "g", 1), 1);
    ASSERT_TRUE(wait_for_output(child, "after"));
    // A fresh frame at 40 columns: the terminal cleared, row 2 drawn again but cut at 40.
    EXPECT_NE(child.output.find("\x1b[2J"), std::string::npos);
    EXPECT_NE(child.output.find(std::string(40, 'x')), std::string::npos);
    EXPECT_EQ(child.output.find(std::string(41, 'x')), std::string::npos);
    ASSERT_EQ(write(child.master, "g", 1), 1);
    EXPECT_EQ(wait_exit(child), 0);
}

// wuf fits its screen to the terminal: 21..24 rows give that many screen lines; a terminal
// too small for the panel gets one line saying so and no drawing, but keeps its keyboard.
TEST_F(Terminal, ScreenFitsTheTerminalOrStaysOffIt) {
    const struct {
        unsigned short rows, columns;
        int lines;
        bool drawn;
    } cases[] = {{25, 80, 25, true}, {24, 80, 24, true}, {20, 80, 25, false}, {30, 70, 25, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
        child = start_on_pty(
            []() -> int {
                platform_init(PROGRAM_WUF);
                int lines = con_fit_terminal();
                con_puts("drawn");
                con_flush();
                return lines | (con_terminal_present() ? 64 : 0) | (keyboard_present() ? 128 : 0);
            },
            c.rows, c.columns);
        ASSERT_GT(child.pid, 0);
        int code = wait_exit(child);
        EXPECT_EQ(c.lines | (c.drawn ? 64 : 0) | 128, code);
        std::string said = "Terminal " + std::to_string(c.columns) + "x" + std::to_string(c.rows) +
                           ": too small for the status screen (80x21)";
        if (c.drawn) {
            EXPECT_NE(child.output.find("drawn"), std::string::npos);
            EXPECT_EQ(child.output.find("too small"), std::string::npos);
        } else {
            EXPECT_EQ(child.output.find("drawn"), std::string::npos);
            EXPECT_EQ(child.output.rfind(said, 0), 0u) << child.output;
        }
        close(child.master);
        child.master = -1;
    }
}

int break_count;
void count_break() {
    break_count++;
}

TEST_F(Terminal, KeysAndCtrlCFromTheTerminal) {
    child = start_on_pty([]() -> int {
        platform_init(PROGRAM_WUF);
        set_vector(0x23, count_break);
        say_ready();
        // F1, Alt-X, Enter, then Ctrl-C (a break, not a key), then 'g'.
        uint16_t expected[] = {0x3B00, 0x2D00, 0x1C0D, 0x2267};
        for (uint16_t key : expected)
            if (bios_key_read() != key) return 20;
        return break_count == 1 ? 0 : 21;
    });
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(wait_for_output(child, RUNNING));
    const char typed[] = "\x1bOP\x1bx\r\x03g";
    ASSERT_EQ(write(child.master, typed, sizeof typed - 1), static_cast<ssize_t>(sizeof typed - 1));
    EXPECT_EQ(wait_exit(child), 0);
}

TEST_F(Terminal, LoneEscapeIsEscAfterAShortGap) {
    child = start_on_pty([]() -> int {
        platform_init(PROGRAM_WUF);
        say_ready();
        return bios_key_read() == 0x011B ? 0 : 30;
    });
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(wait_for_output(child, RUNNING));
    ASSERT_EQ(write(child.master, "\x1b", 1), 1);
    EXPECT_EQ(wait_exit(child), 0); // not left waiting for the rest of a sequence
}

TEST_F(Terminal, ScriptedWufsetWithoutTerminalReadsStandardInput) {
    // No controlling terminal at all: keys come from a pipe on standard input.
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        setsid(); // no controlling terminal any more
        dup2(keys[0], STDIN_FILENO);
        close(keys[1]);
        platform_init(PROGRAM_WUFSET);
        if (con_terminal_present()) _exit(40);
        if (bios_key_read() != 0x1E61) _exit(41);
        bios_key_read(); // end of input
        _exit(42);
    }
    close(keys[0]);
    ASSERT_EQ(write(keys[1], "a", 1), 1);
    close(keys[1]);
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

// A door: the serial line is the controlling terminal itself.  Found by its device, whatever
// name it is given (here a link in /tmp), before anything is drawn when the environment names
// it, or when it is wired; from then on nothing is drawn there and no key is read from it.
TEST_F(Terminal, LineThatIsTheTerminalMakesTheConsoleHeadless) {
    enum How { NAMED_STDIO, NAMED_LINK, WIRED_LINK, OTHER_LINE };
    struct Case {
        const char* name;
        How how;
        bool headless;
    } cases[] = {
        {"WUFCOM1=stdio", NAMED_STDIO, true},
        {"WUFCOM1=a link to the pty", NAMED_LINK, true},
        {"the pty wired after start", WIRED_LINK, true},
        {"another line", OTHER_LINE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string link = "/tmp/wuf_door_link_" + std::to_string(getpid());
        unlink(link.c_str());
        child = start_on_pty([&c, link]() -> int {
            if (symlink(ttyname(STDIN_FILENO), link.c_str()) != 0) return 90;
            if (c.how == NAMED_STDIO) setenv("WUFCOM1", "stdio", 1);
            if (c.how == NAMED_LINK) setenv("WUFCOM1", link.c_str(), 1);
            if (c.how == OTHER_LINE) setenv("WUFCOM1", "/nonexistent/tty", 1);
            platform_init(PROGRAM_WUF);
            if (c.how == WIRED_LINK && platform_wire_line(0x3F8, 4, link.c_str()) != 0) return 91;
            if (c.how == OTHER_LINE) port_in(0x3FD); // wires (fails) and says so on stderr
            con_puts("drawn");
            std_printf("printed\n");
            con_flush();
            ssize_t ignored = write(STDOUT_FILENO, RUNNING, sizeof RUNNING - 1);
            (void)ignored;
            // Said to whoever sits at the terminal that is the line, and said once.
            bool noticed = con_line_terminal_notice("NOTICE");
            bool again = con_line_terminal_notice("NOTICE");
            uint16_t key = 0;
            bool typed = false;
            for (int tick = 0; tick < 50 && !typed; tick++) { // half a second to type
                yield_time_slice();
                typed = bios_key_peek(&key);
            }
            return (con_terminal_present() ? 1 : 0) | (keyboard_present() ? 2 : 0) |
                   (typed ? 4 : 0) | (noticed ? 8 : 0) | (again ? 16 : 0);
        });
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(wait_for_output(child, RUNNING));
        ASSERT_EQ(write(child.master, "k", 1), 1);
        int code = wait_exit(child);
        unlink(link.c_str());
        size_t running = child.output.find(RUNNING);
        std::string before = child.output.substr(0, running);
        size_t notice = child.output.find("NOTICE\r\n");
        if (c.headless) {
            EXPECT_EQ(code, 8); // no mirror, no keyboard, the typed key not taken; the notice
            EXPECT_NE(notice, std::string::npos);
            EXPECT_EQ(child.output.find("NOTICE", notice + 1), std::string::npos) << "only once";
            if (c.how != WIRED_LINK) {
                EXPECT_EQ(before, ""); // nothing at all went to the terminal
            }
            EXPECT_EQ(child.output.find("drawn"), std::string::npos);
            EXPECT_EQ(child.output.find("printed"), std::string::npos);
        } else {
            EXPECT_EQ(code, 1 | 2 | 4);
            EXPECT_NE(before.find("drawn"), std::string::npos);
            EXPECT_EQ(notice, std::string::npos);
        }
    }
}

} // namespace
