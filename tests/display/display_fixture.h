// display_fixture.h - common set-up for the status display tests: a clean virtual PC, the
// program's own colours, a 9600 bps port, and small readers of the screen's cells.
#pragma once

#include "common/reset_all.h"
#include "display/display.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "serial/serial.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// The colours this program file carries, slot by slot.
inline constexpr uint8_t PROGRAM_COLOURS[16] = {14, 7, 8, 15, 9, 3,  13, 5,
                                                15, 7, 8, 8,  9, 15, 14, 0};

class DisplayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_all();
        memcpy(custom_block.colours, PROGRAM_COLOURS, sizeof PROGRAM_COLOURS);
        serial_port.speed = 9600;
        link_speed = 9600;
        use_lines(25);
        cells_before = con_cells_written();
    }

    static void use_lines(int lines) {
        screen_lines = static_cast<int16_t>(lines);
        con_window(1, 1, 80, lines);
    }

    // A transfer in the middle of its second file of three: the values the layout fixtures use.
    static void fill_sample_values() {
        TransferStatus& ts = transfer_status;
        ts.title = "ZMODEM RECEIVE";
        strcpy(ts.file_name, "WUFDEMO.ZIP");
        ts.file_length = 10000;
        ts.file_bytes = 2500;
        ts.file_number = 2;
        ts.file_count = 3;
        ts.batch_bytes = 30000;
        ts.done_bytes = 10000;
        ts.skipped_files = 1;
        ts.throughput = 960;
        ts.retries = 4;
        ts.packet_length = 1024;
        ts.subpacket_length = 256;
        ts.data_mode = MODE_BINARY;
        ts.state = STATE_DATA;
        ts.correcting = 0;
        ts.wait_mark = WAIT_REMOTE;
    }

    // Characters of `count` cells from (column, row), as bytes.
    static std::string text_at(int column, int row, int count) {
        std::string s;
        for (int i = 0; i < count; ++i)
            s += static_cast<char>(con_cell(column + i, row).ch);
        return s;
    }

    static uint8_t ch_at(int column, int row) { return con_cell(column, row).ch; }
    static uint8_t attr_at(int column, int row) { return con_cell(column, row).attr; }
    static uint8_t slot(int n) { return PROGRAM_COLOURS[n]; }

    // Cell writes that changed a cell since the last call (or since set-up).
    uint32_t cells_changed() {
        uint32_t now = con_cells_written();
        uint32_t changed = now - cells_before;
        cells_before = now;
        return changed;
    }

    uint32_t cells_before = 0;
};
