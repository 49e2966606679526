// Every kind of host line against a real counterpart: socketpair and pipes through fd:, a pty,
// a TCP listener and a scripted telnet server, all played by the test itself.
#include "test_machine_fixture.h"

#include "platform/uart.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace {

constexpr uint16_t kBase = 0x2F8;
// The C library's termios shows a speed without a name as the kernel's "other" code.
constexpr speed_t kSpeedByNumber = 0010000;

uint8_t reg(uint8_t offset) {
    return port_in(uint16_t(kBase + offset));
}
void set_reg(uint8_t offset, uint8_t value) {
    port_out(uint16_t(kBase + offset), value);
}

void program_uart() {
    set_reg(3, 0x03);
    set_reg(2, 0x01);
    set_reg(4, 0x0B);
    set_reg(1, 0x00);
}

// Sends bytes through THR as a polling driver would, yielding while THRE is clear.
void send_through_uart(const std::string& bytes) {
    for (char c : bytes) {
        for (int i = 0; i < 1000 && !(reg(5) & 0x20); i++)
            yield_time_slice();
        set_reg(0, uint8_t(c));
    }
    yield_time_slice();
    yield_time_slice();
}

// Collects received bytes until count have come or the yields run out.
std::string receive_through_uart(size_t count) {
    std::string got;
    for (int i = 0; i < 2000 && got.size() < count; i++) {
        while (reg(5) & 0x01)
            got += char(reg(0));
        if (got.size() < count) yield_time_slice();
    }
    return got;
}

std::string read_available(int fd, size_t want) {
    std::string got;
    char buffer[4096];
    for (int i = 0; i < 200 && got.size() < want; i++) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, size_t(n));
    }
    return got;
}

std::string all_byte_values() {
    std::string s(256, '\0');
    for (int i = 0; i < 256; i++)
        s[size_t(i)] = char(i);
    return s;
}

class HostLines : public ::testing::Test {
  protected:
    void SetUp() override {
        machine_reset();
        platform_use_virtual_clock(2026, 3, 14, 12, 0, 0);
    }
    void TearDown() override { machine_reset(); }
};

int listen_loopback(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd, 1);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

} // namespace

TEST_F(HostLines, SocketpairCarriesEveryByteValueBothWays) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(platform_wire_line(kBase, 3, ("fd:" + std::to_string(sv[0])).c_str()), 0);
    program_uart();
    std::string bytes = all_byte_values();
    send_through_uart(bytes);
    EXPECT_EQ(read_available(sv[1], bytes.size()), bytes);
    ASSERT_EQ(write(sv[1], bytes.data(), bytes.size()), 256);
    EXPECT_EQ(receive_through_uart(bytes.size()), bytes);
    machine_reset();
    // The descriptors were lent, not given: the line leaves them open.
    EXPECT_EQ(fcntl(sv[0], F_GETFD), 0);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(HostLines, EndOfFileDropsCarrierEvenOnALocalLine) {
    for (const char* option : {"", ",local"}) {
        SCOPED_TRACE(option);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::string text = "fd:" + std::to_string(sv[0]) + option;
        ASSERT_EQ(platform_wire_line(kBase, 3, text.c_str()), 0);
        program_uart();
        EXPECT_EQ(reg(6) & 0x80, 0x80);
        ASSERT_EQ(write(sv[1], "bye", 3), 3);
        close(sv[1]);
        // Bytes sent before the end still arrive, then the carrier goes.
        EXPECT_EQ(receive_through_uart(3), "bye");
        for (int i = 0; i < 3; i++)
            yield_time_slice();
        EXPECT_EQ(reg(6) & 0x88, 0x08); // DCD off, with its delta
        // Output to a line that is gone is discarded, so a drain cannot hang.
        send_through_uart("lost");
        EXPECT_EQ(reg(5) & 0x60, 0x60);
        machine_reset();
        platform_use_virtual_clock(2026, 3, 14, 12, 0, 0);
        close(sv[0]);
    }
}

TEST_F(HostLines, PipesWithAClosedReaderMeanLostCarrierNotSigpipe) {
    int to_us[2], from_us[2];
    ASSERT_EQ(pipe(to_us), 0);
    ASSERT_EQ(pipe(from_us), 0);
    std::string text = "fd:" + std::to_string(to_us[0]) + "," + std::to_string(from_us[1]);
    ASSERT_EQ(platform_wire_line(kBase, 3, text.c_str()), 0) << platform_line_error(kBase);
    program_uart();
    send_through_uart("ok");
    EXPECT_EQ(read_available(from_us[0], 2), "ok");
    ASSERT_EQ(write(to_us[1], "in", 2), 2);
    EXPECT_EQ(receive_through_uart(2), "in");
    close(from_us[0]);
    send_through_uart("nobody reads this");
    for (int i = 0; i < 10 && (reg(6) & 0x80); i++)
        yield_time_slice();
    EXPECT_EQ(reg(6) & 0x80, 0);
    machine_reset();
    // The pipe's flags are as we found them (the line made them non-blocking while it ran).
    EXPECT_EQ(fcntl(to_us[0], F_GETFL) & O_NONBLOCK, 0);
    close(to_us[0]);
    close(to_us[1]);
    close(from_us[1]);
}

// Under both clocks: the real one blocks in poll() for output room, the virtual one does not.
class HostLinesBothClocks : public HostLines, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        HostLines::SetUp();
        if (!GetParam()) machine_reset(); // back to the real clock
    }
};

INSTANTIATE_TEST_SUITE_P(Clock, HostLinesBothClocks, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Virtual" : "Real"; });

TEST_P(HostLinesBothClocks, TransmitterBusyWhileThePeerDoesNotRead) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(platform_wire_line(kBase, 3, ("fd:" + std::to_string(sv[0])).c_str()), 0);
    program_uart();
    // Write as fast as THRE allows until it stays clear through many yields.
    size_t written = 0;
    int stalled = 0;
    while (stalled < 50 && written < (64u << 20)) {
        if (reg(5) & 0x20) {
            for (int i = 0; i < 16; i++)
                set_reg(0, uint8_t(written++));
            stalled = 0;
        } else {
            stalled++;
        }
        yield_time_slice();
    }
    ASSERT_EQ(stalled, 50) << "the host never pushed back";
    // What the model holds back beyond the kernel is short: a retransmission request must not
    // wait behind a deep hidden queue.
    int queued = 0;
    ASSERT_EQ(ioctl(sv[1], FIONREAD, &queued), 0);
    EXPECT_LE(written - size_t(queued), 512u + 16u);
    EXPECT_GT(written - size_t(queued), 0u);
    // The peer reads: the transmitter runs again and nothing was lost or reordered.
    std::string got = read_available(sv[1], size_t(queued));
    for (int i = 0; i < 100 && !(reg(5) & 0x20); i++)
        yield_time_slice();
    EXPECT_EQ(reg(5) & 0x20, 0x20);
    for (int i = 0; i < 10; i++)
        yield_time_slice();
    got += read_available(sv[1], written - got.size());
    ASSERT_EQ(got.size(), written);
    for (size_t i = 0; i < got.size(); i++) {
        if (uint8_t(got[i]) != uint8_t(i)) FAIL() << "byte " << i;
    }
    machine_reset();
    close(sv[0]);
    close(sv[1]);
}

// Output to a socket goes out in batches larger than the short buffer while the kernel has
// room, but whatever the size of the kernel's send buffer, once the peer stops reading no more
// than the short buffer (and the FIFO) is held back, and nothing is lost or reordered.
TEST_F(HostLines, BatchedOutputHoldsBackLittleWhateverTheSendBuffer) {
    for (int send_buffer : {0, 2048, 16384, 200000}) {
        SCOPED_TRACE(send_buffer);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        if (send_buffer) {
            ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer),
                      0);
        }
        ASSERT_EQ(platform_wire_line(kBase, 3, ("fd:" + std::to_string(sv[0])).c_str()), 0);
        program_uart();
        // A sender that never pauses: delivery points between FIFO loads, a yield only when
        // THRE stays clear.
        size_t written = 0;
        int stalled = 0;
        while (stalled < 50 && written < (64u << 20)) {
            if (reg(5) & 0x20) {
                for (int i = 0; i < 16; i++)
                    set_reg(0, uint8_t(written++ * 7));
                stalled = 0;
                deliver_interrupts();
            } else {
                stalled++;
                yield_time_slice();
            }
        }
        ASSERT_EQ(stalled, 50) << "the host never pushed back";
        int queued = 0;
        ASSERT_EQ(ioctl(sv[1], FIONREAD, &queued), 0);
        EXPECT_LE(written - size_t(queued), 512u + 16u);
        std::string got;
        char buffer[65536];
        for (int i = 0; i < 100000 && got.size() < written; i++) {
            ssize_t n = recv(sv[1], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) got.append(buffer, size_t(n));
            yield_time_slice();
        }
        ASSERT_EQ(got.size(), written);
        for (size_t i = 0; i < got.size(); i++) {
            if (uint8_t(got[i]) != uint8_t(i * 7)) FAIL() << "byte " << i;
        }
        machine_reset();
        platform_use_virtual_clock(2024, 1, 1, 12, 0, 0);
        close(sv[0]);
        close(sv[1]);
    }
}

TEST_F(HostLines, TerminalDeviceGetsSpeedAndFramingFromTheRegisters) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    // A pty has no modem lines: ",local" is how such a device is used.
    ASSERT_EQ(platform_wire_line(kBase, 3, (slave + ",local").c_str()), 0)
        << platform_line_error(kBase);
    EXPECT_EQ(reg(6) & 0x80, 0x80);
    int probe = open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(probe, 0);
    struct {
        uint16_t divisor;
        uint8_t lcr;
        speed_t speed; // the name the C library's termios sees
        uint32_t bps;
        tcflag_t stop;
    } cases[] = {{12, 0x03, B9600, 9600, 0},
                 {1, 0x07, B115200, 115200, CSTOPB},
                 {384, 0x03, B300, 300, 0},
                 // 5760 bps has no name: the device gets the number, not the nearest name
                 {20, 0x03, kSpeedByNumber, 5760, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.divisor);
        set_reg(3, 0x80);
        set_reg(0, uint8_t(c.divisor));
        set_reg(1, uint8_t(c.divisor >> 8));
        set_reg(3, c.lcr);
        struct termios tio;
        ASSERT_EQ(tcgetattr(probe, &tio), 0);
        EXPECT_EQ(cfgetospeed(&tio), c.speed);
        EXPECT_EQ(host_terminal_speed(probe), c.bps);
        EXPECT_EQ(tio.c_cflag & CSTOPB, c.stop);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u); // raw
    }
    program_uart();
    std::string bytes = all_byte_values();
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), 256);
    EXPECT_EQ(receive_through_uart(256), bytes);
    send_through_uart(bytes);
    EXPECT_EQ(read_available(master, 256), bytes);
    close(probe);
    // The other side hangs up: no carrier, whatever ",local" says.
    close(master);
    for (int i = 0; i < 10 && (reg(6) & 0x80); i++)
        yield_time_slice();
    EXPECT_EQ(reg(6) & 0x80, 0);
}

TEST_F(HostLines, TerminalSpeedIsReadIntoTheDivisorLatch) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    std::string slave = ptsname(master);
    int probe = open(slave.c_str(), O_RDWR | O_NOCTTY);
    struct termios tio;
    tcgetattr(probe, &tio);
    cfsetspeed(&tio, B2400);
    tcsetattr(probe, TCSANOW, &tio);
    ASSERT_EQ(platform_wire_line(kBase, 3, slave.c_str()), 0);
    set_reg(3, 0x80);
    EXPECT_EQ(reg(0) | reg(1) << 8, 48);
    set_reg(3, 0x03);
    machine_reset();
    // The device's own settings come back when the line closes.
    tcgetattr(probe, &tio);
    EXPECT_NE(tio.c_lflag & ICANON, 0u);
    close(probe);
    close(master);
}

TEST_F(HostLines, TcpConnectionCarriesRawBytes) {
    uint16_t port = 0;
    int listener = listen_loopback(&port);
    std::string text = "tcp:127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(platform_wire_line(kBase, 3, text.c_str()), 0) << platform_line_error(kBase);
    int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    program_uart();
    std::string bytes = all_byte_values();
    send_through_uart(bytes);
    EXPECT_EQ(read_available(server, 256), bytes);
    ASSERT_EQ(write(server, bytes.data(), bytes.size()), 256);
    EXPECT_EQ(receive_through_uart(256), bytes);
    // A reset connection is a lost carrier.
    struct linger hard = {1, 0};
    setsockopt(server, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(server);
    for (int i = 0; i < 20 && (reg(6) & 0x80); i++)
        yield_time_slice();
    EXPECT_EQ(reg(6) & 0x80, 0);
    close(listener);
}

TEST_F(HostLines, TelnetNegotiatesBinaryAndEscapesIac) {
    uint16_t port = 0;
    int listener = listen_loopback(&port);
    std::string text = "telnet:localhost:" + std::to_string(port);
    ASSERT_EQ(platform_wire_line(kBase, 3, text.c_str()), 0) << platform_line_error(kBase);
    int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    program_uart();
    yield_time_slice();
    const std::string IAC = "\xFF", WILL = "\xFB", WONT = "\xFC", DO = "\xFD", DONT = "\xFE";
    const std::string BINARY = std::string(1, '\0'), SGA = "\x03", TTYPE = "\x18";
    std::string offer = read_available(server, 12);
    EXPECT_NE(offer.find(IAC + WILL + BINARY), std::string::npos);
    EXPECT_NE(offer.find(IAC + DO + BINARY), std::string::npos);
    // The server agrees, asks for something we do not do, and wraps data in negotiation.
    std::string script = IAC + DO + BINARY + IAC + WILL + BINARY + IAC + DO + SGA + IAC + WILL +
                         SGA + IAC + DO + TTYPE + "A" + IAC + IAC + "B" + IAC + "\xFA" + TTYPE +
                         "\x01" + IAC + "\xF0" + "C\r" + std::string(1, '\0') + "D";
    ASSERT_EQ(write(server, script.data(), script.size()), ssize_t(script.size()));
    // In binary mode CR NUL is two data bytes.
    EXPECT_EQ(receive_through_uart(7), "A\xFF"
                                       "BC\r" +
                                           std::string(1, '\0') + "D");
    std::string answer = read_available(server, 3);
    EXPECT_EQ(answer, IAC + WONT + TTYPE); // agreements are not answered again: no loops
    send_through_uart("x\xFFy");
    EXPECT_EQ(read_available(server, 4), "x" + IAC + IAC + "y");
    // A break on the UART becomes the telnet BREAK command.
    set_reg(3, 0x43);
    yield_time_slice();
    set_reg(3, 0x03);
    yield_time_slice();
    EXPECT_EQ(read_available(server, 2), IAC + "\xF3");
    (void)DONT;
    close(server);
    close(listener);
}

TEST_F(HostLines, TelnetPeerOutsideBinaryModeSendsCrNul) {
    uint16_t port = 0;
    int listener = listen_loopback(&port);
    ASSERT_EQ(platform_wire_line(kBase, 3, ("telnet:127.0.0.1:" + std::to_string(port)).c_str()),
              0);
    int server = accept(listener, nullptr, nullptr);
    program_uart();
    yield_time_slice();
    read_available(server, 12);
    std::string script = "\xFF\xFE" + std::string(1, '\0') + "a\r" + std::string(1, '\0') + "b";
    ASSERT_EQ(write(server, script.data(), script.size()), ssize_t(script.size()));
    EXPECT_EQ(receive_through_uart(4), "a\rb");
    close(server);
    close(listener);
}

// What we send: a CR is CR NUL until the peer agrees to binary from us, then a plain byte.
TEST_F(HostLines, TelnetCarriageReturnIsCrNulUntilBinaryIsAgreed) {
    uint16_t port = 0;
    int listener = listen_loopback(&port);
    ASSERT_EQ(platform_wire_line(kBase, 3, ("telnet:127.0.0.1:" + std::to_string(port)).c_str()),
              0);
    int server = accept(listener, nullptr, nullptr);
    program_uart();
    yield_time_slice();
    read_available(server, 12);
    const std::string NUL(1, '\0');
    // The server refuses binary from us (DONT BINARY): CR goes out as CR NUL, CR LF as
    // CR NUL LF (a carriage return, then the line feed), and IAC is still doubled.
    std::string refuse = "\xFF\xFE" + NUL;
    ASSERT_EQ(write(server, refuse.data(), refuse.size()), ssize_t(refuse.size()));
    yield_time_slice();
    send_through_uart("ab\rc\r\n\xFF");
    EXPECT_EQ(read_available(server, 10), "ab\r" + NUL + "c\r" + NUL + "\n\xFF\xFF");
    // Agreed later (DO BINARY): CR is a byte like any other.
    std::string agree = "\xFF\xFD" + NUL;
    ASSERT_EQ(write(server, agree.data(), agree.size()), ssize_t(agree.size()));
    yield_time_slice();
    read_available(server, 3); // our WILL BINARY again, as the answer to a fresh DO
    send_through_uart("x\ry");
    EXPECT_EQ(read_available(server, 3), "x\ry");
    close(server);
    close(listener);
}

// A line that cannot be opened leaves a UART without carrier, not an empty slot: the serial
// driver then opens the port normally and the program ends its run on the missing carrier
// instead of finding the port "defective" and talking to nobody.
TEST_F(HostLines, LinesThatCannotOpenSayWhyAndLeaveAUartWithoutCarrier) {
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"/nonexistent/tty", "No such file"},
        {"/dev/null", "not a terminal"},
        {"/tmp", "Is a directory"},
        {"", "no line given"},
        {",local", "no line given"},
        {"fd:987", "not an open descriptor"},
        {"fd:abc", "not an open descriptor"},
        {"fd:0,988", "not an open descriptor"},
        {"fd:0,fast", "unknown option"},
        {"stdio,irq=9", "IRQ 0 to 7"},
        {"tcp:localhost", "HOST:PORT"},
        {"telnet:127.0.0.1", "HOST:PORT"},
        {"tcp:127.0.0.1:1", "refused"},
        {"tcp:127.0.0.1:0", "not in 1..65535"},
        {"tcp:127.0.0.1:65536", "not in 1..65535"},
        {"tcp:127.0.0.1:99999", "not in 1..65535"},
        {"telnet:127.0.0.1:4294967319", "not in 1..65535"}, // 2^32 + 23
        {"tcp:127.0.0.1:99999999999999999999999", "not in 1..65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(platform_wire_line(kBase, 3, c.text), -1);
        EXPECT_NE(std::string(platform_line_error(kBase)).find(c.why), std::string::npos)
            << platform_line_error(kBase);
        set_reg(7, 0x5A); // the scratch register answers
        EXPECT_EQ(reg(7), 0x5A);
        set_reg(4, 0x0B);
        EXPECT_EQ(reg(6) & 0xF0, 0x00); // no CTS, DSR, RI or DCD
        // What the program sends goes nowhere, and nothing ever arrives.
        set_reg(0, 'x');
        for (int i = 0; i < 100; i++)
            deliver_interrupts();
        EXPECT_EQ(reg(5) & 0x61, 0x60);
    }
}

TEST_F(HostLines, StdioIsTheProcessStandardInputAndOutput) {
    // Runs in a child whose descriptors 0 and 1 are a socketpair, as under a BBS.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "dial", 4), 4);
    EXPECT_EXIT(
        {
            dup2(sv[0], 0);
            dup2(sv[0], 1);
            machine_reset();
            platform_use_virtual_clock(2026, 3, 14, 12, 0, 0);
            if (platform_wire_line(kBase, 3, "stdio") != 0) _exit(2);
            if (!machine_stdio_is_line()) _exit(3);
            program_uart();
            if (receive_through_uart(4) != "dial") _exit(4);
            send_through_uart("ring");
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_available(sv[1], 4), "ring");
    close(sv[0]);
    close(sv[1]);
}

TEST_F(HostLines, ShutdownPushesOutWhatTheProgramWroteLast) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(platform_wire_line(kBase, 3, ("fd:" + std::to_string(sv[0])).c_str()), 0);
    program_uart();
    // No delivery point after these writes: they are still in the transmit FIFO.
    for (char c : std::string("\x18\x18\x18\x18\x18\x08\x08\x08\x08\x08"))
        set_reg(0, uint8_t(c));
    EXPECT_EQ(reg(5) & 0x20, 0);
    machine_shutdown();
    EXPECT_EQ(read_available(sv[1], 10), "\x18\x18\x18\x18\x18\x08\x08\x08\x08\x08");
    close(sv[0]);
    close(sv[1]);
}

TEST(TerminalErrorMarks, MarkedCharactersCarryTheirErrorsToTheUart) {
    // What a terminal with PARMRK delivers: a framing error on 'B', a data 0xFF, a break, and a
    // mark split across two reads.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    HostLine line = {};
    ASSERT_EQ(line_open(&line, ("fd:" + std::to_string(p[0])).c_str(), nullptr, 0), 0);
    line.parmrk = true;
    const std::string first = std::string("A\xFF\x00"
                                          "B",
                                          4) +
                              "\xFF\xFF" + "C" + std::string("\xFF\x00\x00", 3) + "D\xFF";
    ASSERT_EQ(write(p[1], first.data(), first.size()), ssize_t(first.size()));
    ASSERT_EQ(line_fill(&line), 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(line.in_buf), 6), std::string("AB\xFF"
                                                                                "C\x00"
                                                                                "D",
                                                                                6));
    uint8_t errors = 0;
    // Asking for all six stops after 'B', which came with a framing error.
    EXPECT_EQ(line_bytes_until_mark(&line, 6, &errors), 2u);
    EXPECT_EQ(errors, 0x08);
    line.in_pos = 2;
    EXPECT_EQ(line_bytes_until_mark(&line, 4, &errors), 3u); // ...then up to the break's NUL
    EXPECT_EQ(errors, 0x10);
    line.in_pos = 5;
    EXPECT_EQ(line_bytes_until_mark(&line, 1, &errors), 1u);
    EXPECT_EQ(errors, 0);
    line.in_pos = 6;
    line.applied_lcr = 0x0B; // parity on: a marked character is a parity error
    ASSERT_EQ(write(p[1],
                    "\x00"
                    "E",
                    2),
              2);
    ASSERT_EQ(line_fill(&line), 1u);
    EXPECT_EQ(line.in_buf[0], 'E');
    EXPECT_EQ(line_bytes_until_mark(&line, 1, &errors), 1u);
    EXPECT_EQ(errors, 0x04);
    line_close(&line, 0);
    close(p[0]);
    close(p[1]);
}

// ---------------------------------------------------------------------------------------------
// The line text and the kinds of line

TEST(LineTexts, GoodTextsTakenApart) {
    struct Case {
        const char* text;
        LineKind kind;
        const char* name;
        const char* host;
        const char* port;
        int in_fd, out_fd;
        bool local;
        int irq;
        uint32_t crystal_hz;
    } cases[] = {
        {"stdio", LINE_STDIO, "stdio", "", "", -1, -1, false, -1, 0},
        {"stdio,local,irq=5", LINE_STDIO, "stdio", "", "", -1, -1, true, 5, 0},
        {"fd:7", LINE_FD, "fd:7", "", "", 7, -1, false, -1, 0},
        {"fd:7,9,local", LINE_FD, "fd:7", "", "", 7, 9, true, -1, 0},
        {"fd:7,local,irq=0", LINE_FD, "fd:7", "", "", 7, -1, true, 0, 0},
        {"tcp:bbs.example.org:23", LINE_TCP, "tcp:bbs.example.org:23", "bbs.example.org", "23", -1,
         -1, false, -1, 0},
        {"telnet:[::1]:2323,local", LINE_TELNET, "telnet:[::1]:2323", "::1", "2323", -1, -1, true,
         -1, 0},
        {"tcp:host:telnet", LINE_TCP, "tcp:host:telnet", "host", "telnet", -1, -1, false, -1, 0},
        {"/dev/ttyUSB0,local", LINE_TTY, "/dev/ttyUSB0", "", "", -1, -1, true, -1, 0},
        {"/dev/ttyS0,clock=8x", LINE_TTY, "/dev/ttyS0", "", "", -1, -1, false, -1, 14745600},
        {"fd:3,clock=48000000", LINE_FD, "fd:3", "", "", 3, -1, false, -1, 48000000},
        {"stdio,clock=1x", LINE_STDIO, "stdio", "", "", -1, -1, false, -1, 1843200},
        {"stdio,clock=512x", LINE_STDIO, "stdio", "", "", -1, -1, false, -1, 943718400},
        // Only the exact names and prefixes are kinds: anything else is a device path.
        {"stdiox", LINE_TTY, "stdiox", "", "", -1, -1, false, -1, 0},
        {"fdx:3", LINE_TTY, "fdx:3", "", "", -1, -1, false, -1, 0},
        {"TCP:h:1", LINE_TTY, "TCP:h:1", "", "", -1, -1, false, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ParsedLine d;
        char why[160] = "untouched";
        ASSERT_EQ(line_parse(c.text, &d, why, sizeof why), LINE_TEXT_OK) << why;
        EXPECT_STREQ(why, "");
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_STREQ(d.name, c.name);
        EXPECT_STREQ(d.host, c.host);
        EXPECT_STREQ(d.port, c.port);
        EXPECT_EQ(d.in_fd, c.in_fd);
        EXPECT_EQ(d.out_fd, c.out_fd);
        EXPECT_EQ(d.local, c.local);
        EXPECT_EQ(d.irq, c.irq);
        EXPECT_EQ(d.crystal_hz, c.crystal_hz);
    }
}

// The reason is what the user reads after "cannot open the line": it must name the word at fault.
TEST(LineTexts, BadTextsSayExactlyWhy) {
    const std::string too_long(600, 'a');
    const std::string long_tail = "stdio," + std::string(600, 'l');
    struct Case {
        const char* text;
        LineKind kind; // still known from the name when only an option is bad
        const char* why;
    } cases[] = {
        {nullptr, LINE_NONE, "line text missing or too long"},
        {too_long.c_str(), LINE_NONE, "line text missing or too long"},
        {long_tail.c_str(), LINE_STDIO, "line text missing or too long"},
        {"", LINE_NONE, "no line given"},
        {",local", LINE_NONE, "no line given"},
        {"fd:abc", LINE_FD, "\"fd:abc\" is not an open descriptor"},
        {"fd:", LINE_FD, "\"fd:\" is not an open descriptor"},
        {"fd:-1", LINE_FD, "\"fd:-1\" is not an open descriptor"},
        {"fd:9999999", LINE_FD, "\"fd:9999999\" is not an open descriptor"},
        {"fd:3,9x", LINE_FD, "\"9x\" is not an open descriptor"},
        {"fd:0,fast", LINE_FD, "unknown option \"fast\""},
        {"fd:abc,fast", LINE_FD, "unknown option \"fast\""}, // options are looked at first
        {"fd:3,local,4", LINE_FD, "unknown option \"4\""},   // OUT only right after the name
        {"stdio,3", LINE_STDIO, "unknown option \"3\""},     // only fd: takes a second number
        {"stdio,LOCAL", LINE_STDIO, "unknown option \"LOCAL\""},
        {"stdio,", LINE_STDIO, "unknown option \"\""},
        {"stdio,irq=9", LINE_STDIO, "bad option \"irq=9\" (IRQ 0 to 7)"},
        {"stdio,irq=", LINE_STDIO, "bad option \"irq=\" (IRQ 0 to 7)"},
        {"stdio,irq=3x", LINE_STDIO, "bad option \"irq=3x\" (IRQ 0 to 7)"},
        {"stdio,clock=fast", LINE_STDIO,
         "bad option \"clock=fast\" (a multiple of 1843200 Hz such as 8x, or Hz)"},
        {"stdio,clock=0x", LINE_STDIO,
         "bad option \"clock=0x\" (a multiple of 1843200 Hz such as 8x, or Hz)"},
        {"stdio,clock=1000000", LINE_STDIO, // slower than the PC's own crystal
         "bad option \"clock=1000000\" (a multiple of 1843200 Hz such as 8x, or Hz)"},
        {"stdio,clock=513x", LINE_STDIO,
         "bad option \"clock=513x\" (a multiple of 1843200 Hz such as 8x, or Hz)"},
        {"stdio,clock=-8x", LINE_STDIO,
         "bad option \"clock=-8x\" (a multiple of 1843200 Hz such as 8x, or Hz)"},
        {"stdio,clock=8x8", LINE_STDIO,
         "bad option \"clock=8x8\" (a multiple of 1843200 Hz such as 8x, or Hz)"},
        {"stdio,clock=99999999999999999999", LINE_STDIO,
         "bad option \"clock=99999999999999999999\" (a multiple of 1843200 Hz such as 8x, or Hz)"},
        {"tcp:localhost", LINE_TCP, "expected HOST:PORT, got \"localhost\""},
        {"tcp:", LINE_TCP, "expected HOST:PORT, got \"\""},
        {"telnet::23", LINE_TELNET, "expected HOST:PORT, got \":23\""},
        {"tcp:host:", LINE_TCP, "expected HOST:PORT, got \"host:\""},
        {"tcp:127.0.0.1:0", LINE_TCP, "port 0 is not in 1..65535"},
        {"tcp:127.0.0.1:65536", LINE_TCP, "port 65536 is not in 1..65535"},
        {"telnet:h:4294967319", LINE_TELNET, "port 4294967319 is not in 1..65535"},
        {"tcp:h:99999999999999999999999", LINE_TCP,
         "port 99999999999999999999999 is not in 1..65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? std::string(c.text).substr(0, 40) : "(null)");
        ParsedLine d;
        char why[160] = "";
        EXPECT_EQ(line_parse(c.text, &d, why, sizeof why), LINE_TEXT_BAD);
        EXPECT_STREQ(why, c.why);
        EXPECT_EQ(d.kind, c.kind);
        // The open reports the same reason and wires a UART without carrier.
        if (c.text) {
            EXPECT_EQ(platform_wire_line(kBase, 3, c.text), -1);
            EXPECT_STREQ(platform_line_error(kBase), c.why);
        }
    }
    machine_reset();
}

// What differs per kind, seen from outside: which object a text names (the check that keeps a
// received file from landing on the line itself), whether the open leaves the descriptors'
// blocking mode as it found it, and how a break goes out.
TEST_F(HostLines, EachKindNamesItsObjectAndKeepsItsDescriptorsAsFound) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    std::string slave = ptsname(master);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct stat socket_st, pipe_st, slave_st, null_st;
    fstat(sv[0], &socket_st);
    fstat(p[1], &pipe_st);
    stat(slave.c_str(), &slave_st);
    stat("/dev/null", &null_st);
    const std::string fd_text = "fd:" + std::to_string(sv[0]);
    const std::string fd_pair = "fd:" + std::to_string(p[0]) + "," + std::to_string(p[1]);
    struct Case {
        std::string text;
        const struct stat* target;
        bool refers;
    } cases[] = {
        {slave, &slave_st, true},
        {slave + ",local,clock=8x", &slave_st, true},
        {slave, &null_st, false},
        {fd_text, &socket_st, true},
        {fd_text + ",bogus", &socket_st, true}, // the name alone decides which object
        {fd_text, &pipe_st, false},
        {fd_pair, &pipe_st, true}, // the output descriptor counts as well
        {"tcp:127.0.0.1:1", &socket_st, false},
        {"telnet:127.0.0.1:1", &socket_st, false},
        {"", &socket_st, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(line_text_refers_to(c.text.c_str(), c.target), c.refers);
    }

    // A blocking pipe is made non-blocking for the run and given back blocking; a terminal path
    // is opened non-blocking by the line itself and its own descriptor closed.
    fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) & ~O_NONBLOCK);
    fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) & ~O_NONBLOCK);
    ASSERT_EQ(platform_wire_line(kBase, 3, fd_pair.c_str()), 0);
    EXPECT_NE(fcntl(p[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(p[1], F_GETFL) & O_NONBLOCK, 0);
    machine_reset();
    EXPECT_EQ(fcntl(p[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(fcntl(p[1], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_GE(fcntl(p[0], F_GETFD), 0); // an inherited descriptor stays open

    // A break: a telnet-free socket line has no way to send one and sends nothing.
    ASSERT_EQ(platform_wire_line(kBase, 3, fd_text.c_str()), 0);
    program_uart();
    set_reg(3, 0x43);
    yield_time_slice();
    set_reg(3, 0x03);
    yield_time_slice();
    char byte;
    EXPECT_EQ(recv(sv[1], &byte, 1, MSG_DONTWAIT), -1);
    machine_reset();
    close(sv[0]);
    close(sv[1]);
    close(p[0]);
    close(p[1]);
    close(master);
}

// ---------------------------------------------------------------------------------------------
// Fast lines

namespace {

struct Pty {
    int master = -1;
    int probe = -1; // the device as another program (picocom) holds it
    std::string slave;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0) return;
        grantpt(master);
        unlockpt(master);
        slave = ptsname(master);
        probe = open(slave.c_str(), O_RDWR | O_NOCTTY);
    }
    ~Pty() {
        if (probe >= 0) close(probe);
        if (master >= 0) close(master);
    }
};

uint16_t divisor_latch() {
    set_reg(3, uint8_t(reg(3) | 0x80));
    uint16_t divisor = uint16_t(reg(0) | reg(1) << 8);
    set_reg(3, uint8_t(reg(3) & ~0x80));
    return divisor;
}

void set_divisor(uint16_t divisor) {
    set_reg(3, 0x83);
    set_reg(0, uint8_t(divisor));
    set_reg(1, uint8_t(divisor >> 8));
    set_reg(3, 0x03);
}

} // namespace

// A terminal another program left running faster than the PC's crystal can make: its UART gets a
// crystal that makes it at divisor 1, so the speed read back is the device's own, and the
// divisors below it give the device the speeds they stand for.
TEST_F(HostLines, FastTerminalFoundAtOpenGetsACrystalForItsSpeed) {
    struct Case {
        uint32_t found;
        uint32_t crystal_hz;
        uint16_t latch;   // as found at open
        uint16_t divisor; // then programmed
        uint32_t result;  // the device's speed after that
    } cases[] = {
        {57600, 1843200, 2, 12, 9600}, // the PC's crystal up to 115,200
        {115200, 1843200, 1, 1, 115200},
        {230400, 3686400, 1, 2, 115200},
        {460800, 7372800, 1, 4, 115200},
        {921600, 14745600, 1, 8, 115200},
        {1000000, 16000000, 1, 2, 500000},
        {1500000, 24000000, 1, 3, 500000},
        {2000000, 32000000, 1, 1, 2000000},
        {3000000, 48000000, 1, 2, 1500000},
        {4000000, 64000000, 1, 1, 4000000},
        {250000, 4000000, 1, 1, 250000}, // no name: set and read by number
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.found);
        Pty pty;
        ASSERT_GE(pty.probe, 0);
        ASSERT_TRUE(host_terminal_set(pty.probe, c.found, 0, 0));
        ASSERT_EQ(platform_wire_line(kBase, 3, (pty.slave + ",local").c_str()), 0)
            << platform_line_error(kBase);
        EXPECT_EQ(platform_uart_crystal(kBase), c.crystal_hz);
        EXPECT_EQ(divisor_latch(), c.latch);
        set_divisor(c.divisor);
        EXPECT_EQ(host_terminal_speed(pty.probe), c.result);
        // Bytes still pass at the new speed.
        set_reg(4, 0x0B);
        ASSERT_EQ(write(pty.master, "fast", 4), 4);
        EXPECT_EQ(receive_through_uart(4), "fast");
        machine_reset();
        // The device's own speed comes back when the line closes, named or not.
        EXPECT_EQ(host_terminal_speed(pty.probe), c.found);
    }
}

// ",clock=" gives the UART the crystal of a faster card whatever the device runs at now.
TEST_F(HostLines, ClockOptionGivesTheUartAFasterCrystal) {
    Pty pty;
    ASSERT_GE(pty.probe, 0);
    ASSERT_TRUE(host_terminal_set(pty.probe, 9600, 0, 0));
    ASSERT_EQ(platform_wire_line(kBase, 3, (pty.slave + ",local,clock=8x").c_str()), 0);
    EXPECT_EQ(platform_uart_crystal(kBase), 14745600u);
    EXPECT_EQ(divisor_latch(), 96); // 9600 bps with this crystal
    struct {
        uint16_t divisor;
        uint32_t bps;
        speed_t name;
    } cases[] = {{1, 921600, B921600}, {2, 460800, B460800}, {4, 230400, B230400},
                 {8, 115200, B115200}, {96, 9600, B9600},    {3, 307200, kSpeedByNumber}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.divisor);
        set_divisor(c.divisor);
        EXPECT_EQ(divisor_latch(), c.divisor);
        EXPECT_EQ(host_terminal_speed(pty.probe), c.bps);
        struct termios tio;
        tcgetattr(pty.probe, &tio);
        EXPECT_EQ(cfgetospeed(&tio), c.name);
    }
    // A socket line has no speed of its own: it starts at the crystal's fastest.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(platform_wire_line(kBase, 3, ("fd:" + std::to_string(sv[0]) + ",clock=26x").c_str()),
              0);
    EXPECT_EQ(platform_uart_crystal(kBase), 26u * 1843200);
    EXPECT_EQ(divisor_latch(), 1);
    machine_reset();
    close(sv[0]);
    close(sv[1]);
}
