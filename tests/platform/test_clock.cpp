// The DOS clock, real and virtual, and the yield hook that lets a test act while the program
// waits.
#include "test_machine_fixture.h"

#include <ctime>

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

TEST_F(Clock, RealClockIsTheHostLocalTime) {
    time_t before = time(nullptr);
    DosClock c;
    dos_read_clock(&c);
    time_t after = time(nullptr);
    struct tm lo, hi;
    localtime_r(&before, &lo);
    localtime_r(&after, &hi);
    int64_t got = ((int64_t(c.hour) * 60 + c.minute) * 60 + c.second);
    EXPECT_GE(got, (int64_t(lo.tm_hour) * 60 + lo.tm_min) * 60 + lo.tm_sec - (after < before));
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
