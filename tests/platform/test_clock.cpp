// The DOS clock, real and virtual, and the yield hook that lets a test act while the program
// waits.
#include "test_machine_fixture.h"

#include "platform/uart.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace {

class Clock : public ::testing::Test {
  protected:
    void SetUp() override { machine_reset(); }
    void TearDown() override { machine_reset(); }
};

int64_t hundredths_of(const DosClock& c) {
    return ((int64_t(c.hour) * 60 + c.minute) * 60 + c.second) * 100 + c.hundredths;
}

} // namespace

// The time of day moves as the BIOS tick count does: 1,573,040 ticks a day, so the hundredths
// step by 5 or 6, and a wait needs to wake only where a tick starts.
TEST_F(Clock, BiosTickArithmetic) {
    const int64_t day = int64_t(86400) * 1000000;
    EXPECT_EQ(clock_tick_start_us(0), 0);
    EXPECT_EQ(clock_tick_start_us(1), 54926);
    EXPECT_EQ(clock_tick_start_us(2), 109851);
    EXPECT_EQ(clock_tick_start_us(1573040), day); // the count rolls over exactly at midnight
    EXPECT_EQ(clock_tick_at_us(54925), 0);
    EXPECT_EQ(clock_tick_at_us(54926), 1);
    EXPECT_EQ(clock_shown_us(1000000), 988659); // one second in: tick 18 is still shown
    const int64_t steps[] = {0, 5, 10, 16, 21, 27, 32, 38, 43, 49, 54, 60};
    for (int k = 0; k < 12; k++)
        EXPECT_EQ(clock_tick_start_us(k) / 10000, steps[k]) << k;

    // Until the clock shows so many hundredths more: always the start of a tick.
    struct Case {
        int64_t us_of_day;
        uint32_t hundredths;
        int64_t delay_us;
    } cases[] = {
        {0, 1, 54926},           // the next tick
        {0, 0, 54926},           // 0 counts as 1
        {54926, 1, 54925},       // from the start of a tick to the next
        {0, 100, 1043585},       // a second: tick 19 is the first to show 1.00 or more
        {day - 1, 1, 1},         // midnight is a tick
        {day - 30000, 5, 30000}, // a limit across midnight ends with the new day's first tick
        {int64_t(12) * 3600 * 1000000 + 1234, 1000, 10050132},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.us_of_day);
        SCOPED_TRACE(c.hundredths);
        int64_t delay = clock_wake_delay_us(c.us_of_day, c.hundredths);
        EXPECT_EQ(delay, c.delay_us);
        int64_t at = c.us_of_day + delay;
        EXPECT_EQ(clock_shown_us(at), at) << "a tick starts there";
        int64_t from = clock_shown_us(c.us_of_day) / 10000;
        EXPECT_GE(clock_shown_us(at) / 10000 - from, int64_t(c.hundredths ? c.hundredths : 1));
        EXPECT_LT(clock_shown_us(at - 1) / 10000 - from, int64_t(c.hundredths ? c.hundredths : 1));
    }
}

TEST_F(Clock, RealClockIsTheHostLocalTime) {
    time_t before = time(nullptr);
    DosClock c;
    dos_read_clock(&c);
    time_t after = time(nullptr);
    struct tm lo, hi;
    localtime_r(&before, &lo);
    localtime_r(&after, &hi);
    int64_t got = ((int64_t(c.hour) * 60 + c.minute) * 60 + c.second);
    // The clock moves in ticks of about 55 ms, so just after the host's second turns it may
    // still show the one before (the test failed now and then on a busy machine).
    EXPECT_GE(got, (int64_t(lo.tm_hour) * 60 + lo.tm_min) * 60 + lo.tm_sec - 1);
    EXPECT_LE(got, (int64_t(hi.tm_hour) * 60 + hi.tm_min) * 60 + hi.tm_sec);
    EXPECT_EQ(c.year, hi.tm_year + 1900);
    EXPECT_EQ(c.month, hi.tm_mon + 1);
    EXPECT_EQ(c.day, hi.tm_mday);
    EXPECT_EQ(c.weekday, hi.tm_wday);
    EXPECT_LT(c.hundredths, 100);
    EXPECT_FALSE(machine_virtual_clock());
}

TEST_F(Clock, VirtualClockMovesOneTickPerYieldAndWhenAdvanced) {
    platform_use_virtual_clock(2026, 12, 31, 23, 59, 59);
    EXPECT_TRUE(machine_virtual_clock());
    DosClock c;
    dos_read_clock(&c);
    EXPECT_EQ(c.year, 2026);
    EXPECT_EQ(c.month, 12);
    EXPECT_EQ(c.day, 31);
    EXPECT_EQ(c.weekday, 4); // a Thursday
    EXPECT_EQ(hundredths_of(c), (23 * 3600 + 59 * 60 + 59) * 100);
    dos_read_clock(&c); // reading does not move it
    EXPECT_EQ(c.hundredths, 0);
    for (int i = 0; i < 42; i++)
        yield_time_slice();
    dos_read_clock(&c);
    EXPECT_EQ(c.hundredths, 42);
    platform_advance_clock(58); // across midnight into the new year
    dos_read_clock(&c);
    EXPECT_EQ(c.year, 2027);
    EXPECT_EQ(c.month, 1);
    EXPECT_EQ(c.day, 1);
    EXPECT_EQ(hundredths_of(c), 0);
    EXPECT_EQ(c.weekday, 5);
}

namespace {
struct FarEnd {
    int peer;
    int yields = 0;
};
} // namespace

TEST_F(Clock, YieldHookPlaysTheFarEndWhileTheProgramWaits) {
    platform_use_virtual_clock(2026, 6, 1, 8, 0, 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(platform_wire_line(0x3F8, 4, ("fd:" + std::to_string(sv[0])).c_str()), 0);
    port_out(0x3FA, 0x01);
    port_out(0x3FC, 0x0B);
    FarEnd far{sv[1]};
    platform_set_yield_hook(
        [](void* context) {
            auto* f = static_cast<FarEnd*>(context);
            if (++f->yields == 150) {
                ASSERT_EQ(write(f->peer, "!", 1), 1);
            }
        },
        &far);
    // The program waits for a byte the way a timed read does; the byte comes 1.5 s later.
    int waited = 0;
    while (!(port_in(0x3FD) & 0x01) && waited < 1000) {
        yield_time_slice();
        waited++;
    }
    EXPECT_EQ(waited, 150);
    EXPECT_EQ(port_in(0x3F8), '!');
    DosClock c;
    dos_read_clock(&c);
    EXPECT_EQ(c.second, 1);
    EXPECT_EQ(c.hundredths, 50);
    platform_set_yield_hook(nullptr, nullptr);
    yield_time_slice();
    EXPECT_EQ(far.yields, 150);
    machine_reset();
    close(sv[0]);
    close(sv[1]);
}

TEST_F(Clock, ReadingTheClockIsADeliveryPoint) {
    static int calls;
    calls = 0;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(platform_wire_line(0x3F8, 4, ("fd:" + std::to_string(sv[0])).c_str()), 0);
    set_vector(0x0C, [] {
        calls++;
        port_in(0x3FA);
        port_out(0x20, 0x20);
    });
    port_out(0x21, 0x00);
    port_out(0x3FC, 0x0B);
    port_out(0x3F9, 0x02);
    DosClock c;
    dos_read_clock(&c);
    EXPECT_EQ(calls, 1);
    machine_reset();
    close(sv[0]);
    close(sv[1]);
}

// ---------------------------------------------------------------------------------------------
// Yields on the real clock: what ends a sleep.  Generous margins: the machine may be busy.

namespace {

int64_t hundredths_now() {
    DosClock c;
    dos_read_clock(&c);
    return hundredths_of(c);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class RealClockYield : public WiredUartTest {
  protected:
    void SetUp() override {
        WiredUartTest::SetUp();
        machine_reset(); // back to the real clock, lines closed
        std::string text = "fd:" + std::to_string(ours);
        ASSERT_EQ(platform_wire_line(base, 4, text.c_str()), 0);
        port_out(base + 2, 0x01); // FIFO on, RTS on: the UART takes what comes
        port_out(base + 4, 0x0B);
    }
};

} // namespace

// A plain yield lasts until the next tick: every reading after one is a tick's start, later
// than the one before.  The clock never shows a moment between two ticks.
TEST_F(RealClockYield, PlainYieldEndsAtTheNextTick) {
    int64_t last = hundredths_now();
    for (int i = 0; i < 4; i++) {
        yield_time_slice();
        int64_t now = hundredths_now();
        if (now < last) break; // midnight
        EXPECT_GE(now - last, 5);
        int64_t tick = clock_tick_at_us(now * 10000 + 9999);
        EXPECT_EQ(clock_tick_start_us(tick) / 10000, now) << "not the start of a tick";
        last = now;
    }
}

// With nothing coming a deadline yield sleeps until the clock shows the deadline, in one go.
TEST_F(RealClockYield, DeadlineYieldSleepsUntilTheClockShowsIt) {
    int64_t before = hundredths_now();
    auto start = std::chrono::steady_clock::now();
    yield_time_slice_for(30);
    int64_t after = hundredths_now();
    if (after < before) return; // midnight
    EXPECT_GE(after - before, 30);
    EXPECT_GE(seconds_since(start), 0.23);
}

// Input on the line, or a break, ends the sleep long before its deadline.
TEST_F(RealClockYield, InputOrABreakEndsTheSleep) {
    for (bool by_break : {false, true}) {
        SCOPED_TRACE(by_break ? "break" : "input");
        auto start = std::chrono::steady_clock::now();
        std::thread far([this, by_break] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (by_break)
                platform_raise_break(); // what a SIGINT handler does
            else
                ASSERT_EQ(write(peer, "!", 1), 1);
        });
        yield_time_slice_for(500);
        double took = seconds_since(start);
        far.join();
        EXPECT_LT(took, 2.5);
        if (by_break) {
            uint16_t key = 0;
            EXPECT_TRUE(bios_key_peek(&key)); // no handler installed: the break is key 3
            EXPECT_EQ(key & 0xFF, 3);
        } else {
            EXPECT_TRUE(port_in(base + 5) & 0x01);
            EXPECT_EQ(port_in(base), '!');
        }
    }
    // A break that came before the yield does not let it sleep at all.
    keyboard_reset();
    platform_raise_break();
    auto start = std::chrono::steady_clock::now();
    yield_time_slice_for(500);
    EXPECT_LT(seconds_since(start), 2.5);
    keyboard_reset();
}

namespace {

// Takes every byte the UART and its line hold now; returns how many.
size_t drain_uart(uint16_t base) {
    size_t n = 0;
    for (int round = 0; round < 10000; round++) {
        bool any = false;
        while (port_in(base + 5) & 0x01) {
            port_in(base);
            n++;
            any = true;
        }
        deliver_interrupts();
        if (!any && !(port_in(base + 5) & 0x01)) break;
    }
    return n;
}

// 115,200 bps, 8N1 (87 us a character), and a small first piece the sleep is woken for, so the
// line looks paced to the platform.
void start_paced_line(uint16_t base, int peer) {
    port_out(base + 3, 0x83);
    port_out(base, 1);
    port_out(base + 1, 0);
    port_out(base + 3, 0x03);
    ASSERT_EQ(write(peer, "abc", 3), 3);
    yield_time_slice_for(200);
    EXPECT_EQ(drain_uart(base), 3u);
}

int expect_yields;

} // namespace

// Input the driver announced is taken in a few wake-ups on a line that brings it at serial
// speed (as linesim does: a few bytes every millisecond), not one wake-up per piece.  A line
// found faster than that wakes for every arrival again.
TEST_F(RealClockYield, AnnouncedInputOnAPacedLineWakesOncePerBatch) {
    start_paced_line(base, peer);

    expect_yields = 0;
    platform_set_yield_hook([](void*) { expect_yields++; }, nullptr);
    const size_t pieces = 30, piece = 13, total = pieces * piece;
    std::thread far([this] {
        for (size_t i = 0; i < pieces; i++) {
            ASSERT_EQ(write(peer, "0123456789abc", piece), ssize_t(piece));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    size_t got = 0;
    while (got < total && expect_yields < 200) {
        EXPECT_EQ(platform_expect_input(base, uint32_t(total - got)), 0);
        yield_time_slice_for(500);
        got += drain_uart(base);
    }
    far.join();
    EXPECT_EQ(got, total);
    EXPECT_LE(expect_yields, 15) << "about one wake-up per piece of " << piece << " bytes";

    // A heap at once is more than a serial line brings: from then on an arrival ends the sleep.
    std::string heap(4000, 'x');
    ASSERT_EQ(write(peer, heap.data(), heap.size()), ssize_t(heap.size()));
    platform_expect_input(base, 20000);
    yield_time_slice_for(500);
    EXPECT_EQ(drain_uart(base), heap.size());
    auto start = std::chrono::steady_clock::now();
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_EQ(write(peer, "!", 1), 1);
    });
    platform_expect_input(base, 20000); // 1.7 s at this speed, were it still believed
    yield_time_slice_for(500);
    double took = seconds_since(start);
    late.join();
    EXPECT_LT(took, 1.0);
    EXPECT_EQ(drain_uart(base), 1u);
    platform_set_yield_hook(nullptr, nullptr);
    EXPECT_EQ(platform_expect_input(0x2F8, 1), -1); // nothing wired there
}

// Announced input that stops short (a byte lost on the way) must not turn the driver's wait
// into a sleep of one character time after another: once an announced sleep brought nothing,
// the wait blocks until the line brings something or its limit ends, and what comes later is
// still taken at once.
TEST_F(RealClockYield, AnnouncedInputThatNeverComesDoesNotSpin) {
    start_paced_line(base, peer);

    ASSERT_EQ(write(peer, "0123", 4), 4); // four of the five announced bytes
    expect_yields = 0;
    platform_set_yield_hook([](void*) { expect_yields++; }, nullptr);
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(write(peer, "4", 1), 1);
    });
    auto start = std::chrono::steady_clock::now();
    size_t got = 0;
    while (got < 5 && seconds_since(start) < 2.0) {
        platform_expect_input(base, uint32_t(5 - got));
        yield_time_slice_for(100);
        got += drain_uart(base);
    }
    late.join();
    EXPECT_EQ(got, 5u);
    EXPECT_LT(seconds_since(start), 1.0);
    // 300 ms of character times would be over 3000 wake-ups; the clock's ticks (18.2 a second)
    // and a few arrivals are all there should be.
    EXPECT_LE(expect_yields, 30);
    platform_set_yield_hook(nullptr, nullptr);
}

// The sleep for announced input counts character times at the UART's speed, which its line's
// crystal sets: at divisor 1, 8,000 characters are 0.69 s with the PC's crystal and 0.087 s with
// eight times it.  Taking the PC's figure on a fast line would leave a fast receiver asleep while
// its data waits.
TEST_F(RealClockYield, AnnouncedInputSleepFollowsTheCrystal) {
    struct Case {
        const char* options;
        double at_least, below; // seconds the sleep lasts with nothing arriving
    } cases[] = {{"", 0.6, 3.0}, {",clock=8x", 0.0, 0.4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        std::string text = "fd:" + std::to_string(ours) + c.options;
        ASSERT_EQ(platform_wire_line(base, 4, text.c_str()), 0);
        port_out(base + 2, 0x01);
        port_out(base + 4, 0x0B);
        port_out(base + 3, 0x83); // divisor 1, 8N1
        port_out(base, 1);
        port_out(base + 1, 0);
        port_out(base + 3, 0x03);
        ASSERT_EQ(write(peer, "abc", 3), 3); // a small piece: the line looks paced
        yield_time_slice_for(200);
        EXPECT_EQ(drain_uart(base), 3u);
        platform_expect_input(base, 8000);
        auto start = std::chrono::steady_clock::now();
        yield_time_slice_for(500);
        double took = seconds_since(start);
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
    }
}
