// Fields of the status panel after the full redraw: bars, time left, state and wait field,
// redraw economy, cursor parking.

#include "display_fixture.h"

#include <vector>

namespace {

constexpr int BAR = 15; // first bar column
constexpr int FILE_ROW = 10;
constexpr int TOTAL_ROW = 12;

class StatusFields : public DisplayTest {
  protected:
    // A single file of known length in its data phase, screen drawn.
    void start_single_file(int32_t length) {
        TransferStatus& ts = transfer_status;
        ts.title = "XMODEM SEND";
        strcpy(ts.file_name, "DATA.BIN");
        ts.file_length = length;
        ts.file_bytes = 0;
        ts.file_count = 0;
        ts.batch_bytes = -1;
        ts.state = STATE_DATA;
        show_status(STATUS_NEW_COMMAND);
        cells_changed();
    }

    void progress(int32_t bytes) {
        transfer_status.file_bytes = bytes;
        show_status(STATUS_PROGRESS);
    }

    std::string time_left_field() { return text_at(56, 14, 8); }

    // Spoils a field behind the display's back, so a redraw can be seen.
    static void put_garbage(int column, int row) {
        con_goto(column, row);
        con_puts("#######");
    }
};

// ---------------------------------------------------------------------------------------------
// Bars

TEST_F(StatusFields, BarShowsFullCellsAndThePartialCellAfterThem) {
    struct Case {
        int32_t length, bytes;
        int full;     // full cells from column 15
        uint8_t tail; // glyph in the cell after them (' ' = nothing drawn)
    };
    const Case cases[] = {
        {10000, 2500, 12, 0xB0},          // 12.5 cells: three sixths
        {10000, 0, 0, 0xF9},              // empty bar mark
        {10000, 40, 0, 0xFA},             // less than a cell: first partial glyph over the mark
        {10000, 10000, 50, ' '},          // complete
        {10000, 12345, 50, ' '},          // the file grew: full, nothing behind the bar
        {300, 299, 49, 0xB2},             // 49 cells and five sixths
        {200000000, 100000000, 25, ' '},  // products past 32 bits still give the right cells
        {200000000, 123456789, 30, 0xB2}, // 30.86 cells
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << " of " << c.length);
        platform_reset();
        use_lines(25);
        start_single_file(c.length);
        progress(c.bytes);
        for (int i = 0; i < c.full; ++i) {
            ASSERT_EQ(0xDB, ch_at(BAR + i, FILE_ROW)) << "cell " << i;
            ASSERT_EQ(slot(SLOT_PROGRESS), attr_at(BAR + i, FILE_ROW));
        }
        EXPECT_EQ(c.tail, ch_at(BAR + c.full, FILE_ROW));
        if (c.tail != ' ') {
            EXPECT_EQ(slot(SLOT_PROGRESS), attr_at(BAR + c.full, FILE_ROW));
        }
        EXPECT_EQ(' ', ch_at(BAR + c.full + 1, FILE_ROW));
    }
}

TEST_F(StatusFields, BarGoingBackShowsTheAbandonedPartInRed) {
    start_single_file(10000);
    progress(8100); // 40 cells and half of the next
    progress(0);    // restarted from the beginning
    EXPECT_EQ(0xF9, ch_at(BAR, FILE_ROW));
    EXPECT_EQ(slot(SLOT_PROGRESS), attr_at(BAR, FILE_ROW));
    for (int i = 1; i < 40; ++i) {
        ASSERT_EQ(0xDB, ch_at(BAR + i, FILE_ROW)) << i;
        ASSERT_EQ(RED, attr_at(BAR + i, FILE_ROW)) << i;
    }
    EXPECT_EQ(0xB0, ch_at(BAR + 40, FILE_ROW)) << "the half cell is abandoned too";
    EXPECT_EQ(RED, attr_at(BAR + 40, FILE_ROW));
    EXPECT_EQ(' ', ch_at(BAR + 41, FILE_ROW));

    // Growing again paints over the red stretch in the progress colour.
    progress(5000);
    for (int i = 0; i < 25; ++i)
        ASSERT_EQ(slot(SLOT_PROGRESS), attr_at(BAR + i, FILE_ROW)) << i;
    EXPECT_EQ(RED, attr_at(BAR + 25, FILE_ROW));
    EXPECT_EQ(RED, attr_at(BAR + 39, FILE_ROW));

    // A rewind to the middle of a cell: red from there, partial glyph on the first red cell.
    progress(1250); // 6.25 cells -> 6 full, partial 1 (0xFA)
    EXPECT_EQ(slot(SLOT_PROGRESS), attr_at(BAR + 5, FILE_ROW));
    EXPECT_EQ(0xFA, ch_at(BAR + 6, FILE_ROW));
    EXPECT_EQ(RED, attr_at(BAR + 7, FILE_ROW));
}

TEST_F(StatusFields, PartialGlyphTakenAwayWhenTheCellFallsBackToItsStart) {
    start_single_file(6000);
    progress(2450); // 20 cells + 2 sixths
    EXPECT_EQ(0xF9, ch_at(BAR + 20, FILE_ROW));
    progress(2400); // exactly 20 cells
    EXPECT_EQ(' ', ch_at(BAR + 20, FILE_ROW));
}

TEST_F(StatusFields, TotalBarCountsFinishedFilesOfTheBatch) {
    TransferStatus& ts = transfer_status;
    show_sample_status(); // file 2 of 3: 10,000 done + 2,500 of 30,000
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(0xDB, ch_at(BAR + i, TOTAL_ROW)) << i;
    EXPECT_EQ(0xB2, ch_at(BAR + 20, TOTAL_ROW)); // 12,500 x 300 / 30,000 = 125 -> 5
    EXPECT_EQ(std::string("  12500"), text_at(50, 8, 7));

    // No batch total known: no total bar at all.
    platform_reset();
    use_lines(25);
    ts.batch_bytes = -1;
    show_status(STATUS_NEW_COMMAND);
    EXPECT_EQ(' ', ch_at(BAR, TOTAL_ROW));
}

TEST_F(StatusFields, NoProgressDrawnOutsideTheDataAndCompareStates) {
    start_single_file(10000);
    transfer_status.state = STATE_FINISH;
    progress(5000);
    EXPECT_EQ(0xF9, ch_at(BAR, FILE_ROW));
    EXPECT_EQ("      0", text_at(17, 8, 7)); // still the value of the last data pass
    transfer_status.state = STATE_COMPARE;
    show_status(STATUS_PROGRESS);
    EXPECT_EQ(0xDB, ch_at(BAR, FILE_ROW));
    EXPECT_EQ("   5000", text_at(17, 8, 7));
}

// ---------------------------------------------------------------------------------------------
// Time left

TEST_F(StatusFields, TimeLeftSwitchesToSecondsAtOneMinuteAndBackOnlyAfter99) {
    // A 10 bps estimate line (link speed differs from the port speed): remaining / 10 seconds.
    transfer_status.link_speed = 100;
    start_single_file(100000);
    struct Step {
        int32_t seconds;
        const char* shown;
    };
    const Step steps[] = {
        {75, "   1 min"}, {60, "  60 sec"},   {98, "  98 sec"}, {99, "  99 sec"},
        {75, "   1 min"}, {3600, "  60 min"}, {10, "  10 sec"}, {0, "   0 sec"},
    };
    for (const Step& s : steps) {
        progress(100000 - s.seconds * 10);
        EXPECT_EQ(s.seconds, transfer_status.time_left);
        EXPECT_EQ(s.shown, time_left_field()) << s.seconds;
    }
    EXPECT_EQ(slot(SLOT_NUMBERS), attr_at(56, 14));
}

TEST_F(StatusFields, TimeLeftRateComesFromTheEstimateSpeedThenThroughputThenPortSpeed) {
    start_single_file(100000);
    progress(4000); // 96,000 bytes left
    EXPECT_EQ(100, transfer_status.time_left) << "port speed 9600: 960 cps";
    transfer_status.throughput = 480;
    progress(4000);
    EXPECT_EQ(200, transfer_status.time_left) << "measured throughput";
    transfer_status.link_speed = 2400;
    progress(4000);
    EXPECT_EQ(400, transfer_status.time_left) << "estimate speed wins over throughput";
}

TEST_F(StatusFields, TimeLeftOfABatchUsesTheBatchTotalOnlyWithMoreThanOneFile) {
    TransferStatus& ts = transfer_status;
    show_sample_status();
    ts.throughput = 100;
    show_status(STATUS_PROGRESS);
    EXPECT_EQ(175, ts.time_left); // 30,000 - 10,000 - 2,500 at 100 cps
    ts.file_count = 1;
    show_status(STATUS_PROGRESS);
    EXPECT_EQ(75, ts.time_left); // 10,000 - 2,500
}

TEST_F(StatusFields, NoEstimateWhenTheRateIsZero) {
    transfer_status.link_speed = 5; // below 10 bps: no rate at all
    start_single_file(10000);
    progress(5000);
    EXPECT_EQ(-1, transfer_status.time_left);
    EXPECT_EQ("        ", time_left_field());
    EXPECT_EQ(0xDB, ch_at(BAR, FILE_ROW)) << "the rest of the pass still happens";
}

// ---------------------------------------------------------------------------------------------
// State line and wait field

TEST_F(StatusFields, StateWordHighlightedInTheStateLine) {
    const char* line = "START FILENAME COMPARE DATA CORRECTING FINISH WAIT";
    struct Case {
        int16_t state, correcting;
        int offset, length;
    };
    const Case cases[] = {{STATE_START, 0, 0, 5},    {STATE_FILENAME, 0, 6, 8},
                          {STATE_COMPARE, 0, 15, 7}, {STATE_DATA, 0, 23, 4},
                          {STATE_DATA, 1, 28, 10},   {STATE_FINISH, 0, 39, 6}};
    transfer_status.wait_mark = WAIT_WINDOW; // keep the wait field out of the way
    show_status(STATUS_NEW_COMMAND);
    for (const Case& c : cases) {
        transfer_status.state = c.state;
        transfer_status.correcting = c.correcting;
        show_status(STATUS_STATE);
        EXPECT_EQ(std::string(line, 46), text_at(15, 13, 46));
        for (int i = 0; i < 46; ++i) {
            bool in_word = i >= c.offset && i < c.offset + c.length;
            ASSERT_EQ(in_word ? slot(SLOT_CURRENT_STATE) : slot(SLOT_STATE_LINE),
                      attr_at(15 + i, 13))
                << "state " << c.state << " column " << 15 + i;
        }
    }
}

TEST_F(StatusFields, WaitFieldNamesWhatIsAwaitedAndSurvivesAStateChange) {
    struct Case {
        int16_t mark;
        const char* text;
        uint8_t colour_slot;
    };
    const Case cases[] = {{WAIT_IDLE, "WAIT", SLOT_STATE_LINE},
                          {WAIT_REMOTE, "WAIT", SLOT_CURRENT_STATE},
                          {WAIT_WINDOW, "WNDW", SLOT_CURRENT_STATE},
                          {WAIT_FLOW, "FLOW", SLOT_CURRENT_STATE}};
    show_status(STATUS_NEW_COMMAND);
    for (const Case& c : cases) {
        transfer_status.wait_mark = c.mark;
        show_status(STATUS_WAIT);
        EXPECT_EQ(c.text, text_at(61, 13, 4));
        EXPECT_EQ(slot(c.colour_slot), attr_at(61, 13)) << c.mark;
        // A new state redraws the whole state line; the wait field must not fall back to the
        // idle look while the wait goes on.
        transfer_status.state = transfer_status.state == STATE_DATA ? STATE_FINISH : STATE_DATA;
        show_status(STATUS_STATE);
        EXPECT_EQ(c.text, text_at(61, 13, 4));
        EXPECT_EQ(slot(c.colour_slot), attr_at(61, 13)) << c.mark;
    }
}

// ---------------------------------------------------------------------------------------------
// Fields that only change on their own

TEST_F(StatusFields, NothingChangedMeansNothingWritten) {
    show_sample_status();
    cells_changed();
    for (StatusLevel level : {STATUS_PROGRESS, STATUS_STATE, STATUS_WAIT, STATUS_PROGRESS}) {
        show_status(level);
        EXPECT_EQ(0u, cells_changed()) << "level " << level;
    }
    // One block later only the counts and the bars move.
    transfer_status.file_bytes += 1024;
    show_status(STATUS_PROGRESS);
    uint32_t changed = cells_changed();
    EXPECT_GT(changed, 0u);
    EXPECT_LE(changed, 20u);
}

TEST_F(StatusFields, DataModeRetriesAndPacketSizesAppearOnTheFirstPassAfterARedraw) {
    TransferStatus& ts = transfer_status;
    show_sample_status();
    ts.data_mode = MODE_ASCII; // option -a
    ts.retries = 4;            // left by the command before
    show_status(STATUS_NEW_COMMAND);
    EXPECT_EQ("ASCII  ", text_at(63, 18, 7));
    EXPECT_EQ("   0", text_at(38, 14, 4)) << "a full redraw starts the retries at 0";
    EXPECT_EQ("   1024", text_at(20, 18, 7));
    EXPECT_EQ("  256", text_at(22, 19, 5));

    ts.retries = 3;
    ts.data_mode = 6;     // only the low two bits count: STRIP-7
    ts.packet_length = 0; // 0 or less is not shown: the old value stays
    ts.subpacket_length = -1;
    show_status(STATUS_PROGRESS);
    EXPECT_EQ("   3", text_at(38, 14, 4));
    EXPECT_EQ("STRIP-7", text_at(63, 18, 7));
    EXPECT_EQ("   1024", text_at(20, 18, 7));
    EXPECT_EQ("  256", text_at(22, 19, 5));
}

TEST_F(StatusFields, SkippedCountShownWhenItRises) {
    show_status(STATUS_NEW_COMMAND);
    EXPECT_EQ(std::string(12, ' '), text_at(53, 7, 12));
    transfer_status.skipped_files = 2;
    show_status(STATUS_PROGRESS);
    EXPECT_EQ("   2 skipped", text_at(53, 7, 12));
    EXPECT_EQ(slot(SLOT_NUMBERS), attr_at(56, 7));
    EXPECT_EQ(slot(SLOT_STATIC_TEXT), attr_at(58, 7));
}

TEST_F(StatusFields, NewFileBlanksItsAreasAndForgetsItsNumbers) {
    TransferStatus& ts = transfer_status;
    show_sample_status();
    show_message("a message that must go");
    show_error("an error that must go");
    show_detail("a detail that must go");
    put_garbage(38, 14); // retries
    put_garbage(20, 18); // packet length
    put_garbage(63, 18); // data mode

    strcpy(ts.file_name, "B");
    ts.file_count = 0; // no batch count: finished bytes no longer count
    ts.file_length = -1;
    ts.file_bytes = -1;
    show_status(STATUS_NEW_FILE);
    EXPECT_EQ("B" + std::string(40, ' '), text_at(14, 6, 41));
    EXPECT_EQ(0, ts.done_bytes);
    EXPECT_EQ(std::string(52, ' '), text_at(14, 10, 52));
    EXPECT_EQ(std::string(64, ' '), text_at(8, 16, 64));
    EXPECT_EQ(std::string(61, ' '), text_at(8, 17, 61));
    EXPECT_EQ(std::string(40, ' '), text_at(29, 19, 40));
    // Forgotten fields come back even though their values did not change.
    EXPECT_EQ("   0", text_at(38, 14, 4));
    EXPECT_EQ("   1024", text_at(20, 18, 7));
    EXPECT_EQ("BINARY ", text_at(63, 18, 7));
}

TEST_F(StatusFields, EveryLevelButFiveParksTheCursorBelowThePanel) {
    show_sample_status();
    for (int lines : {25, 22}) {
        use_lines(lines);
        // 6 lies outside the levels: it only parks.
        for (StatusLevel level :
             {STATUS_NEW_COMMAND, STATUS_FRAME, STATUS_NEW_FILE, STATUS_PROGRESS, STATUS_STATE,
              static_cast<StatusLevel>(6), STATUS_PARK}) {
            con_goto(30, 5);
            con_set_attr(0x4F);
            show_status(level);
            EXPECT_EQ(1, con_where_x()) << level;
            EXPECT_EQ(lines - 1, con_where_y()) << level;
            EXPECT_EQ(LIGHTGRAY, con_get_attr()) << level;
        }
        con_goto(30, 5);
        show_status(STATUS_WAIT);
        EXPECT_EQ(30, con_where_x());
        EXPECT_EQ(5, con_where_y());
    }
}

TEST_F(StatusFields, LevelZeroResetsTheRunningValues) {
    TransferStatus& ts = transfer_status;
    show_sample_status();
    ts.retries = 4;
    ts.throughput = 960;
    ts.time_left = 500;
    show_status(STATUS_NEW_COMMAND);
    EXPECT_EQ(1, status_screen_up);
    EXPECT_EQ(0, ts.retries);
    EXPECT_EQ(0u, ts.throughput) << "the previous command's figure is not carried over";
}

} // namespace

// ---------------------------------------------------------------------------------------------
// File name

// A 64-character name (the longest the record holds) stays in the 41 cells that level 2 blanks:
// past them it crossed the frame at column 74, and the next file's shorter name left its end
// standing.
TEST_F(StatusFields, LongFileNameStaysInItsField) {
    start_single_file(1000);
    const std::string frame = text_at(74, 6, 3);
    std::string name(63, 'L');
    strcpy(transfer_status.file_name, name.c_str());
    show_status(STATUS_NEW_FILE);
    EXPECT_EQ(std::string(41, 'L'), text_at(14, 6, 41));
    EXPECT_EQ(frame, text_at(74, 6, 3));

    strcpy(transfer_status.file_name, "NEXT.BIN");
    show_status(STATUS_NEW_FILE);
    EXPECT_EQ("NEXT.BIN" + std::string(33, ' '), text_at(14, 6, 41));
    EXPECT_EQ(std::string(19, ' '), text_at(55, 6, 19)) << "nothing left of the long name";
}
