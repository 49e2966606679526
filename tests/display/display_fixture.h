// display_fixture.h - common set-up for the status display tests: a clean virtual PC, the
// program's own colours, a 9600 bps port, and small readers of the screen's cells.
#pragma once

#include "common/reset_all.h"
#include "display/display.h"
#include "core/core.h"
#include "platform/platform.h"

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
        transfer_status.port_speed = 9600;
        transfer_status.link_speed = 9600;
        use_lines(25);
        cells_before = con_cells_written();
    }

    static void use_lines(int lines) {
        screen_lines = static_cast<int16_t>(lines);
        con_window(1, 1, 80, lines);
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
