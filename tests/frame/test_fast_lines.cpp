// The speed command and the parameter listing on a line whose UART has a faster crystal.
#include "frame_harness.h"

#include "core/core.h"
#include "platform/platform.h"
#include "serial/serial.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class FastLine : public ::testing::Test {
  protected:
    int pair[2] = {-1, -1};
    // COM1 rewired with the options given; its far end is this test's.
    void rewire_com1(const char* options) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        fcntl(pair[1], F_SETFL, O_NONBLOCK);
        std::string text = "fd:" + std::to_string(pair[0]) + options;
        ASSERT_EQ(platform_wire_line(0x3F8, 4, text.c_str()), 0) << platform_line_error(0x3F8);
    }
    void TearDown() override {
        fresh_machine();
        for (int fd : pair)
            if (fd >= 0) close(fd);
    }
};

std::string d_listed(const std::string& out) {
    size_t at = out.find("D = ");
    return at == std::string::npos ? "" : out.substr(at, 10);
}

TEST_F(FastLine, SpeedAboveThePcCrystalNeedsTheLineToHaveOne) {
    struct Case {
        const char* options;
        std::vector<const char*> words;
        int code;
        const char* d;      // as the listing shows it
        const char* status; // the port line of the start status, or the error report's end
    } cases[] = {
        {",clock=8x", {"1", "speed", "921600", "p"}, 1, "D =  46080", "COM1 921600 bps"},
        {",clock=48000000", {"1", "speed", "3000000", "p"}, 1, "D = 150000", "COM1 3000000 bps"},
        // The PC's crystal as described: D 5760 and nothing above 115,200.
        {"", {"1", "p", "speed", "230400"}, 1, "D =   5760", "Bad Speed"},
        // A p word is the user's word for the card, whatever the line says.
        {",clock=8x", {"pD5760", "1", "p", "speed", "921600"}, 1, "D =   5760", "Bad Speed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.back());
        fresh_machine();
        rewire_com1(c.options);
        WufRun run = run_wuf(c.words);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(d_listed(run.out), c.d) << run.out;
        EXPECT_NE(run.out.find(c.status), std::string::npos) << run.out;
        close(pair[0]);
        close(pair[1]);
        pair[0] = pair[1] = -1;
    }
}

} // namespace
