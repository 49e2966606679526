// status.cpp - the full-screen status panel: layout, fields, bars and the redraw memory.
//
// The panel is drawn once in full (level 0) and then kept up to date field by field.  For every
// field that changes often the screen remembers what it last put there and skips the write when
// nothing changed; a level-2 call (a new file) forgets all of it so the next pass redraws.  The
// remembered values live in one private record, `screen`.

#include "display/display.h"
#include "display/display_internal.h"

#include "core/core.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>

namespace {
// The values every run starts with; the command drivers fill in what they know.
constexpr TransferStatus PROGRAM_START_STATUS = {
    .title = nullptr,
    .file_name = "",
    .file_length = -1,
    .file_bytes = -1,
    .file_number = -1,
    .file_count = -1,
    .batch_bytes = -1,
    .done_bytes = -1,
    .skipped_files = -1,
    .throughput = 0,
    .time_left = -1,
    .retries = 0,
    .packet_length = -1,
    .subpacket_length = -1,
    .data_mode = MODE_BINARY,
    .state = STATE_START,
    .correcting = 0,
    .wait_mark = WAIT_IDLE,
    .port_speed = 0,
    .link_speed = 0,
    .status_lines = {"", ""},
};

constexpr int32_t NEVER_SHOWN = INT32_MIN;
constexpr int BAR_CELLS = 50;
constexpr int BAR_COLUMN = 15; // column of a bar's first cell
constexpr int THIS_FILE_BAR_ROW = 10;
constexpr int TOTAL_BAR_ROW = 12;
constexpr uint8_t ROLLED_BACK = RED; // red on black: the part of a bar that was given up
constexpr uint8_t PARKED = LIGHTGRAY;

// Code page 437 glyphs.
constexpr uint8_t FULL_BLOCK = 0xDB;
constexpr uint8_t UPPER_HALF = 0xDF;
constexpr uint8_t LOWER_HALF = 0xDC;
constexpr uint8_t MEDIUM_SHADE = 0xB1;
constexpr uint8_t HORIZONTAL_LINE = 0xC4;
constexpr uint8_t EMPTY_BAR = 0xF9;
// A bar's last, partly done cell, by sixths of a cell (0 is never drawn as a partial cell).
constexpr uint8_t PARTIAL_GLYPH[6] = {' ', 0xFA, 0xF9, 0xB0, 0xB1, 0xB2};

constexpr const char STATE_LINE[] = "START FILENAME COMPARE DATA CORRECTING FINISH WAIT";
constexpr int STATE_OFFSET[7] = {0, 6, 15, 23, 28, 39, 46};
constexpr int STATE_COUNT = 7;
constexpr const char* WAIT_TEXT[4] = {"WAIT", "WAIT", "WNDW", "FLOW"};
constexpr const char* DATA_MODE_TEXT[4] = {"BINARY ", "ASCII  ", "STRIP-7", "ASCII-7"};

// Shown after the program name.  It must not spell out the word the program file's marker
// begins with: wufset's search for the marker would start on this copy, run on to the next "v"
// and could step over the real marker.  It also has to end before the frame (column 73).
constexpr const char PANEL_NOTICE[] = "(C) 1991 WUF authors.  All rights reserved";

struct Label {
    int slot, column, row;
    const char* text;
};

constexpr Label FIXED_LABELS[] = {
    {SLOT_STATIC_TEXT, 8, 6, "File"},      {SLOT_STATIC_TEXT, 8, 8, "Byte"},
    {SLOT_STATIC_TEXT, 8, 13, "State"},    {SLOT_STATIC_TEXT, 8, 14, "Throughput"},
    {SLOT_STATIC_TEXT, 29, 14, "Retries"}, {SLOT_DIM_TEXT, 8, 18, "Packet LEN"},
    {SLOT_DIM_TEXT, 29, 18, "TRANSPORT"},  {SLOT_DIM_TEXT, 57, 18, "DATA"},
    {SLOT_DIM_TEXT, 8, 19, "Subpkt LEN"},
};
constexpr Label LENGTH_LABELS[] = {
    {SLOT_STATIC_TEXT, 26, 8, "of"},
    {SLOT_STATIC_TEXT, 45, 14, "Time left"},
};
constexpr Label BATCH_LABELS[] = {
    {SLOT_STATIC_TEXT, 58, 6, "of"},   {SLOT_STATIC_TEXT, 8, 8, "Current"},
    {SLOT_STATIC_TEXT, 58, 8, "of"},   {SLOT_STATIC_TEXT, 44, 8, "Total"},
    {SLOT_STATIC_TEXT, 8, 10, "This"}, {SLOT_STATIC_TEXT, 8, 12, "Total"},
};

struct Bar {
    int drawn;    // full cells on the screen, 0..50
    uint8_t tail; // glyph we put in the cell after them (partial or empty mark), 0 = none
};

// What the screen last drew.  NEVER_SHOWN forces the next draw.
struct StatusScreen {
    int32_t skipped_files;
    Bar this_file, total;
    bool seconds_latch; // time left stays in seconds until 99 or more has been shown
    int32_t retries, data_mode, packet_length, subpacket_length, shown_state, wait_mark;
    int64_t file_bytes, batch_done;
    int32_t throughput;
    char time_left_text[16];
};

constexpr StatusScreen NOTHING_SHOWN = {
    .skipped_files = 0,
    .this_file = {},
    .total = {},
    .seconds_latch = false,
    .retries = NEVER_SHOWN,
    .data_mode = NEVER_SHOWN,
    .packet_length = NEVER_SHOWN,
    .subpacket_length = NEVER_SHOWN,
    .shown_state = NEVER_SHOWN,
    .wait_mark = NEVER_SHOWN,
    .file_bytes = NEVER_SHOWN,
    .batch_done = NEVER_SHOWN,
    .throughput = NEVER_SHOWN,
    .time_left_text = "",
};

StatusScreen screen = NOTHING_SHOWN;

} // namespace

TransferStatus transfer_status = PROGRAM_START_STATUS;
int16_t screen_lines = 25;
uint8_t status_screen_up = 0;

namespace {

// After a new file (or a clear) nothing on the screen can be trusted except the skipped count,
// which has its own rule.
void forget_fields() {
    int32_t skipped = screen.skipped_files;
    screen = NOTHING_SHOWN;
    screen.skipped_files = skipped;
}

void put_glyphs(int column, int row, uint8_t glyph, int count) {
    con_goto(column, row);
    for (int i = 0; i < count; ++i)
        con_putc(glyph);
}

void put_column(int column, int first_row, int last_row, uint8_t glyph) {
    for (int row = first_row; row <= last_row; ++row) {
        con_goto(column, row);
        con_putc(glyph);
    }
}

void put_labels(const Label* labels, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        use_slot(labels[i].slot);
        put_text_at(labels[i].column, labels[i].row, labels[i].text);
    }
}

void put_number_at(int column, int row, const char* format, long value) {
    char text[24];
    snprintf(text, sizeof text, format, value);
    put_text_at(column, row, text);
}

// Cells and sixths of a bar for `done` of `total` (total > 0).  Past the end the bar is simply
// full: a file that grew while it was sent must not put a partial glyph behind the last cell.
// 64-bit products: done x 300 passes 32 bits at about 7 MB.
void bar_extent(int64_t done, int64_t total, int* cells, int* sixths) {
    int64_t n = done * BAR_CELLS / total;
    if (n >= BAR_CELLS) {
        *cells = BAR_CELLS;
        *sixths = 0;
        return;
    }
    *cells = static_cast<int>(n);
    *sixths = static_cast<int>(done * (BAR_CELLS * 6) / total % 6);
}

void draw_bar(int row, int cells, int sixths, Bar* bar) {
    if (cells > bar->drawn) {
        use_slot(SLOT_PROGRESS);
        put_glyphs(BAR_COLUMN + bar->drawn, row, FULL_BLOCK, cells - bar->drawn);
        bar->tail = 0;
    } else if (cells < bar->drawn) {
        // A restart or rewind: the abandoned stretch stays visible, in red, including the
        // partly done cell at its end.
        con_set_attr(ROLLED_BACK);
        put_glyphs(BAR_COLUMN + cells, row, FULL_BLOCK, bar->drawn - cells);
        if (bar->tail != 0) con_putc(bar->tail);
        bar->tail = 0;
    }
    bar->drawn = cells;
    // The cell after the full ones: the partly done cell, or the mark of an empty bar.  A
    // fraction that fell back to 0 inside the same cell takes its old glyph away.
    uint8_t tail = sixths != 0 ? PARTIAL_GLYPH[sixths] : cells == 0 ? EMPTY_BAR : 0;
    if (tail == bar->tail) return;
    use_slot(SLOT_PROGRESS);
    put_glyphs(BAR_COLUMN + cells, row, tail != 0 ? tail : ' ', 1);
    bar->tail = tail;
}

int32_t time_left_rate() {
    const TransferStatus& ts = transfer_status;
    if (ts.link_speed != ts.port_speed) return ts.link_speed / 10;
    if (ts.throughput != 0) return ts.throughput;
    return ts.port_speed / 10;
}

void draw_time_left() {
    TransferStatus& ts = transfer_status;
    char text[sizeof screen.time_left_text];
    if (screen.seconds_latch || ts.time_left <= 60) {
        snprintf(text, sizeof text, "%4ld sec", static_cast<long>(ts.time_left));
        screen.seconds_latch = ts.time_left < 99;
    } else {
        snprintf(text, sizeof text, "%4ld min", static_cast<long>((ts.time_left + 30) / 60));
    }
    if (strcmp(text, screen.time_left_text) != 0) {
        put_text_at(56, 14, text);
        strcpy(screen.time_left_text, text);
    }
}

// Counts, bars and time left; only meaningful while data are moving.
void draw_progress() {
    TransferStatus& ts = transfer_status;
    if (ts.file_length > 0 && ts.file_bytes >= 0) {
        int32_t remaining = ts.file_count > 1 ? ts.batch_bytes - ts.file_bytes - ts.done_bytes
                                              : ts.file_length - ts.file_bytes;
        int32_t rate = time_left_rate();
        // A line slower than 10 bps gives no rate: show no estimate rather than divide by 0.
        ts.time_left = rate > 0 ? remaining / rate : -1;
        int cells, sixths;
        bar_extent(ts.file_bytes, ts.file_length, &cells, &sixths);
        draw_bar(THIS_FILE_BAR_ROW, cells, sixths, &screen.this_file);
    }
    if (ts.batch_bytes > 0 && ts.file_bytes >= 0) {
        int cells, sixths;
        bar_extent(int64_t{ts.file_bytes} + ts.done_bytes, ts.batch_bytes, &cells, &sixths);
        draw_bar(TOTAL_BAR_ROW, cells, sixths, &screen.total);
    }
    use_slot(SLOT_NUMBERS);
    if (ts.file_bytes >= 0) {
        if (ts.file_bytes != screen.file_bytes) {
            put_number_at(17, 8, "%7ld", ts.file_bytes);
            screen.file_bytes = ts.file_bytes;
        }
        int64_t batch_done = int64_t{ts.file_bytes} + ts.done_bytes;
        if (ts.file_count > 0 && batch_done != screen.batch_done) {
            char text[24];
            snprintf(text, sizeof text, "%7lld", static_cast<long long>(batch_done));
            put_text_at(50, 8, text);
            screen.batch_done = batch_done;
        }
    }
    if (ts.throughput != 0 && ts.throughput != screen.throughput) {
        char text[8];
        snprintf(text, sizeof text, "%5u", static_cast<unsigned>(ts.throughput));
        put_text_at(21, 14, text);
        screen.throughput = ts.throughput;
    }
    if (ts.time_left >= 0) draw_time_left();
    if (ts.packet_length > 0 && ts.packet_length != screen.packet_length) {
        screen.packet_length = ts.packet_length;
        put_number_at(20, 18, "%7ld", ts.packet_length);
    }
    if (ts.subpacket_length != screen.subpacket_length && ts.subpacket_length >= 0) {
        screen.subpacket_length = ts.subpacket_length;
        put_number_at(22, 19, "%5ld", ts.subpacket_length);
    }
}

void draw_full_panel() {
    TransferStatus& ts = transfer_status;
    ts.throughput = 0;
    ts.time_left = -1;
    screen.skipped_files = 0;
    status_screen_up = 1;
    use_slot(SLOT_BACKGROUND);
    con_clear();
}

void draw_frame_and_titles() {
    TransferStatus& ts = transfer_status;
    if (screen_lines > 22) {
        use_slot(SLOT_OPTIONS);
        con_goto(10, 20);
        con_puts(ts.status_lines[0]);
        con_goto(10, 21);
        con_puts(ts.status_lines[1]);
    }
    if (screen_lines > 23) {
        use_slot(SLOT_FRAME);
        put_column(4, 1, 22, FULL_BLOCK);
        put_column(74, 1, 22, FULL_BLOCK);
        put_glyphs(5, 1, UPPER_HALF, 69);
        put_glyphs(5, 22, LOWER_HALF, 69);
    }
    if (screen_lines > 24) {
        use_slot(SLOT_SHADOW);
        put_column(75, 2, 22, MEDIUM_SHADE);
        put_column(76, 2, 22, MEDIUM_SHADE);
        put_glyphs(5, 23, MEDIUM_SHADE, 72);
    }
    use_slot(SLOT_PROGRAM_NAME);
    put_text_at(19, 2, " W U F ");
    use_slot(SLOT_NOTICE);
    con_puts(PANEL_NOTICE);
    put_labels(FIXED_LABELS, sizeof FIXED_LABELS / sizeof FIXED_LABELS[0]);
    if (ts.title != nullptr) {
        use_slot(SLOT_NUMBERS);
        put_text_at(39 - static_cast<int>(strlen(ts.title)) / 2, 4, ts.title);
    }
    ts.retries = 0;
}

void draw_file_parts() {
    TransferStatus& ts = transfer_status;
    forget_fields();
    use_slot(SLOT_BACKGROUND);
    blank_cells(14, 6, 41);  // file name
    blank_cells(14, 10, 52); // this-file bar
    blank_cells(8, 16, 64);  // message line
    blank_cells(8, 17, 61);  // error line
    blank_cells(29, 19, 40); // detail line
    use_slot(SLOT_FILE_NAME);
    ts.file_name[sizeof ts.file_name - 1] = '\0';
    // Cut where the blanking ends: a longer name would cross the frame, and the next file's
    // shorter one would leave its end standing.
    con_goto(14, 6);
    put_text_cut(ts.file_name, 41);
    if (ts.file_length >= 0) {
        use_slot(SLOT_SCALE);
        con_goto(14, 11);
        con_puts("0");
        for (int i = 0; i < 24; ++i)
            con_putc(HORIZONTAL_LINE);
        con_puts("50");
        for (int i = 0; i < 24; ++i)
            con_putc(HORIZONTAL_LINE);
        con_puts("100%");
        use_slot(SLOT_NUMBERS);
        put_number_at(29, 8, "%7ld", ts.file_length);
        put_labels(LENGTH_LABELS, sizeof LENGTH_LABELS / sizeof LENGTH_LABELS[0]);
    }
    if (ts.file_count > 0) {
        put_labels(BATCH_LABELS, sizeof BATCH_LABELS / sizeof BATCH_LABELS[0]);
        use_slot(SLOT_NUMBERS);
        put_number_at(53, 6, "%4ld", ts.file_number);
        put_number_at(64, 6, "%4ld", ts.file_count);
        if (ts.batch_bytes >= 0) put_number_at(61, 8, "%7ld", ts.batch_bytes);
    } else {
        ts.done_bytes = 0;
    }
}

void draw_fields() {
    TransferStatus& ts = transfer_status;
    if (ts.skipped_files > screen.skipped_files) {
        use_slot(SLOT_NUMBERS);
        put_number_at(53, 7, "%4ld ", ts.skipped_files);
        use_slot(SLOT_STATIC_TEXT);
        con_puts("skipped");
        screen.skipped_files = ts.skipped_files;
    }
    if (ts.state == STATE_DATA || ts.state == STATE_COMPARE) draw_progress();
    if (ts.retries != screen.retries) {
        screen.retries = ts.retries;
        use_slot(SLOT_NUMBERS);
        put_number_at(38, 14, "%4ld", ts.retries);
    }
    int32_t mode = ts.data_mode & 3;
    if (mode != screen.data_mode) {
        screen.data_mode = mode;
        use_slot(SLOT_NUMBERS);
        put_text_at(63, 18, DATA_MODE_TEXT[mode]);
    }
}

void draw_state() {
    const TransferStatus& ts = transfer_status;
    int32_t shown = ts.correcting ? int32_t{STATE_CORRECTING} : int32_t{ts.state};
    if (shown == screen.shown_state) return;
    screen.shown_state = shown;
    use_slot(SLOT_STATE_LINE);
    put_text_at(15, 13, STATE_LINE);
    if (shown >= 0 && shown < STATE_COUNT) {
        use_slot(SLOT_CURRENT_STATE);
        int column = 15 + STATE_OFFSET[shown];
        con_goto(column, 13);
        for (const char* p = STATE_LINE + STATE_OFFSET[shown]; *p != '\0' && *p != ' '; ++p) {
            con_putc(static_cast<uint8_t>(*p));
        }
    }
    // The line just covered the wait field: draw it again in its proper colour.
    screen.wait_mark = NEVER_SHOWN;
}

void draw_wait_field() {
    const TransferStatus& ts = transfer_status;
    if (ts.wait_mark == screen.wait_mark) return;
    screen.wait_mark = ts.wait_mark;
    use_slot(ts.wait_mark != 0 ? SLOT_CURRENT_STATE : SLOT_STATE_LINE);
    int index = ts.wait_mark >= 0 && ts.wait_mark <= 3 ? ts.wait_mark : 1;
    put_text_at(61, 13, WAIT_TEXT[index]);
}

} // namespace

uint8_t slot_attribute(int slot) {
    return custom_block.colours[slot & 15] & 0x7F;
}

void use_slot(int slot) {
    con_set_attr(slot_attribute(slot));
}

void blank_cells(int column, int row, int count) {
    con_goto(column, row);
    for (int i = 0; i < count; ++i)
        con_putc(' ');
}

void put_text_at(int column, int row, const char* text) {
    con_goto(column, row);
    con_puts(text);
}

void put_text_cut(const char* text, int width) {
    for (int cells = 0; *text != '\0' && cells < width; ++text, ++cells) {
        auto ch = static_cast<uint8_t>(*text);
        con_putc(ch == '\r' || ch == '\n' || ch == '\b' || ch == '\a' || ch == '\t' ? ' ' : ch);
    }
}

void show_status(StatusLevel level) {
    if (level == STATUS_NEW_COMMAND) draw_full_panel();
    if (level >= STATUS_NEW_COMMAND && level <= STATUS_FRAME) draw_frame_and_titles();
    if (level >= STATUS_NEW_COMMAND && level <= STATUS_NEW_FILE) draw_file_parts();
    if (level >= STATUS_NEW_COMMAND && level <= STATUS_PROGRESS) draw_fields();
    if (level >= STATUS_NEW_COMMAND && level <= STATUS_STATE) draw_state();
    if (level >= STATUS_NEW_COMMAND && level <= STATUS_WAIT) draw_wait_field();
    if (level != STATUS_WAIT) {
        con_set_attr(PARKED);
        con_goto(1, screen_lines - 1);
    }
}

void display_reset() {
    transfer_status = PROGRAM_START_STATUS;
    screen = NOTHING_SHOWN;
    screen_lines = 25;
    status_screen_up = 0;
}
