// Clock formulas, waits, keys, the break handler, the line purge and visible characters.
#include "frame_harness.h"

#include "display/display.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "serial/serial.h"

#include <gtest/gtest.h>

#include <ctime>
#include <unistd.h>

namespace {

// Year is stored as an offset from 1900, as in struct tm; the month is stored 1-based, unlike
// tm_mon.
ClockReading reading(int year, int month, int day, int hour, int minute, int second) {
    ClockReading r{};
    r.year = static_cast<int16_t>(year - 1900);
    r.month = static_cast<uint8_t>(month);
    r.day = static_cast<uint8_t>(day);
    r.hour = static_cast<uint8_t>(hour);
    r.minute = static_cast<uint8_t>(minute);
    r.second = static_cast<uint8_t>(second);
    return r;
}

class Support : public ::testing::Test {
  protected:
    void SetUp() override { fresh_machine(); }
};

} // namespace

// Both sides are cast to uint32_t, so the comparison covers 32 bits. Using year % 4 for February
// is exact for 1970 to 2099, because 2000 is a leap year and 2100 lies outside the range.
TEST(Clock, DayFormulaAgreesWithTheCalendarFrom1970To2099) {
    // The last and first days of every month catch the month correction and the leap day.
    for (int year = 1970; year <= 2099; year++) {
        for (int month = 1; month <= 12; month++) {
            static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
            int last = lengths[month - 1] + (month == 2 && year % 4 == 0 ? 1 : 0);
            for (int day : {1, last}) {
                std::tm tm{};
                tm.tm_year = year - 1900;
                tm.tm_mon = month - 1;
                tm.tm_mday = day;
                tm.tm_hour = 13;
                tm.tm_min = 14;
                tm.tm_sec = 15;
                ClockReading r = reading(year, month, day, 13, 14, 15);
                ASSERT_EQ(static_cast<uint32_t>(reading_seconds(&r)),
                          static_cast<uint32_t>(timegm(&tm)))
                    << year << "-" << month << "-" << day;
            }
        }
    }
    ClockReading epoch = reading(1970, 1, 1, 0, 0, 0);
    EXPECT_EQ(reading_seconds(&epoch), 0);
    ClockReading null_date{};
    EXPECT_EQ(reading_seconds(&null_date), 1);
}

// Time counts from the start that read_settings records. 100 * 86400 hundredths is 86400 seconds,
// one full day, and the day count must carry it past midnight.
TEST_F(Support, ElapsedHundredthsCountFromTheStartOfTheRun) {
    read_settings();
    EXPECT_EQ(elapsed_hundredths(), 0);
    platform_advance_clock(12345);
    EXPECT_EQ(elapsed_hundredths(), 12345);
    // Across midnight: the day count carries the time on.
    platform_advance_clock(100 * 86400);
    EXPECT_EQ(elapsed_hundredths(), 12345 + 100 * 86400);
}

// The start is 5 seconds before the new year, and 1000 hundredths later 10 seconds must show, not
// a negative or wrapped value.
TEST_F(Support, SecondsSinceStartAcrossMidnight) {
    platform_use_virtual_clock(2026, 12, 31, 23, 59, 55);
    read_settings();
    platform_advance_clock(1000);
    EXPECT_EQ(seconds_since_start(), 10);
}

// A waiting key ends wait_tenths at once without taking it from the buffer, and wait_seconds(0)
// returns without waiting.
TEST_F(Support, WaitTenthsLetsTimePassOrEndsOnAWaitingKey) {
    read_settings();
    wait_tenths(5);
    EXPECT_GE(elapsed_hundredths(), 50);
    EXPECT_LT(elapsed_hundredths(), 60);

    int32_t before = elapsed_hundredths();
    keyboard_inject(0x1E61); // 'a'
    wait_tenths(50);
    EXPECT_EQ(elapsed_hundredths(), before);
    EXPECT_EQ(key_poll(), 'a'); // the key is still there

    wait_seconds(0);
    EXPECT_EQ(elapsed_hundredths(), before);
}

// The waits count in 32 bits: long limits neither wrap into short ones nor come out negative.
TEST_F(Support, LongWaitsWaitWhatTheySay) {
    read_settings();
    // Static, so the capture-less lambda can read it; a capturing lambda could not convert to the
    // hook's function pointer.
    static int32_t jump_to;
    platform_set_yield_hook(
        [](void*) {
            // The hook jumps the virtual clock to 5 hundredths short of the target, so long waits
            // finish quickly while the wait itself still has to cover the last step.
            if (elapsed_hundredths() < jump_to - 5)
                platform_advance_clock(static_cast<uint32_t>(jump_to - 5 - elapsed_hundredths()));
        },
        nullptr);
    struct Case {
        bool seconds;
        int16_t count;
        int32_t hundredths;
    } cases[] = {{false, 3277, 32770},
                 {false, static_cast<int16_t>(50000), 500000},
                 {true, 328, 32800},
                 {true, 6000, 600000},
                 {true, static_cast<int16_t>(40000), 4000000}};
    // 3277 tenths is 32770 hundredths, beyond a 16-bit range. int16_t(50000) is -15536 and
    // int16_t(40000) is -25536, yet 500000 and 4000000 hundredths are expected, so the counts are
    // used as unsigned.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        int32_t before = elapsed_hundredths();
        jump_to = before + c.hundredths;
        if (c.seconds)
            wait_seconds(c.count);
        else
            wait_tenths(c.count);
        EXPECT_EQ(elapsed_hundredths() - before, c.hundredths);
    }
    // Clearing the hook returns later tests to the plain virtual clock.
    platform_set_yield_hook(nullptr, nullptr);
}

// An extended key with a zero low byte reads as 256 plus its scan code, so F1 (0x3B00) gives 315
// and can never equal 0, the empty-buffer result. key_poll only peeks, and key_read removes the
// key.
TEST_F(Support, KeyCodesKeepExtendedKeysApartFromAnEmptyBuffer) {
    EXPECT_EQ(key_poll(), 0);
    keyboard_inject(0x3B00); // F1
    EXPECT_EQ(key_poll(), 256 + 0x3B);
    EXPECT_EQ(key_poll(), 256 + 0x3B); // polling leaves it
    EXPECT_EQ(key_read(), 256 + 0x3B);
    EXPECT_EQ(key_poll(), 0);

    keyboard_inject(0x1E61);
    keyboard_inject(0x3000);
    keyboard_inject(0x0D0D);
    key_drain();
    EXPECT_EQ(key_poll(), 0);
}

// install_break_handlers also sets machine_type from the BIOS model byte. A break sets abort_flag
// to 128 and clears tx_hold. Restoring puts back the saved vector 0x23 and leaves 0x1B null.
TEST_F(Support, BreakSetsTheAbortFlagAndReleasesTheOutputHold) {
    InterruptHandler before = get_vector(0x23);
    install_break_handlers();
    EXPECT_EQ(machine_type, bios_model_byte());
    serial_port.tx_hold = 1;
    platform_raise_break();
    deliver_interrupts();
    EXPECT_EQ(abort_flag, 128);
    EXPECT_EQ(serial_port.tx_hold, 0);
    restore_break_handlers();
    EXPECT_EQ(get_vector(0x23), before);
    EXPECT_EQ(get_vector(0x1B), nullptr);
}

// The lone 0x18 before 'x' does not end the purge; the adjacent pair does, returning 24 and
// setting abort_flag to 24. A positive limit of 3 sets WAIT_REMOTE and waits at least 30
// hundredths on a quiet line. It clears line_errors and keeps an earlier abort_flag of 128.
TEST_F(Support, PurgeTurnsTwoCancelsIntoAbortAndKeepsAPendingAbort) {
    read_settings();
    ASSERT_EQ(open_port(1), PORT_OK);

    // noise, then the remote's cancel
    ASSERT_EQ(write(far_end(1), "noise\x18x\x18\x18", 9), 9);
    transfer_status.wait_mark = WAIT_IDLE;
    EXPECT_EQ(purge_input(-5), 24);
    EXPECT_EQ(abort_flag, 24);
    EXPECT_EQ(transfer_status.wait_mark, WAIT_IDLE); // a negative limit leaves the display alone

    // a user's abort that came before the purge survives it; the line is quiet
    abort_flag = 128;
    serial_port.line_errors = LINE_OVERRUN;
    int32_t before = elapsed_hundredths();
    EXPECT_EQ(purge_input(3), TIMEOUT);
    EXPECT_EQ(abort_flag, 128);
    EXPECT_EQ(serial_port.line_errors, 0);
    EXPECT_EQ(transfer_status.wait_mark, WAIT_REMOTE);
    EXPECT_GE(elapsed_hundredths() - before, 30);
}

// Control bytes show as '^' plus a character, 0x01 as ^A and 0x7F as ^?. Bytes with the high bit
// set get a leading '~' and then their low seven bits shown the same way, so 0xC1 shows as ~A.
TEST_F(Support, ShowCharVisible) {
    struct Case {
        uint8_t byte;
        const char* shown;
    } cases[] = {
        {'x', "x"},  {0x01, "^A"},  {0x1B, "^["}, {126, "^>"},
        {127, "^?"}, {0x81, "~^A"}, {0xC1, "~A"}, {0xFF, "~^?"},
    };
    for (const Case& c : cases) {
        // Clearing first stops a longer earlier result from leaving cells behind; blanks are
        // skipped when columns 1 to 3 are read back.
        con_clear();
        show_char_visible(c.byte);
        std::string shown;
        for (int column = 1; column <= 3; column++) {
            uint8_t ch = con_cell(column, 1).ch;
            if (ch != ' ') shown += static_cast<char>(ch);
        }
        EXPECT_EQ(shown, c.shown) << "byte " << +c.byte;
    }
}
