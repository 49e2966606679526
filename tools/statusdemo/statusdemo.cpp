// statusdemo - shows the status screen with sample values, as a receive in progress would draw
// it, so its layout and colours can be judged in a real terminal.
//
//   statusdemo [--lines N] [--seconds S] [--rewind] [--animate]
//   statusdemo --measure N
//
// --lines N    window height 21..25, as WUFWINDOW would give it (default 25)
// --seconds S  exit after S seconds at the latest (0: do not wait at all); a key ends it earlier
// --rewind     show the file bar after the sender went back from 80% to 25%: the abandoned
//              part in red
// --animate    let the transfer run: the bars grow, a rewind turns part of a bar red, and the
//              message, error and detail lines are used
// --measure N  no terminal: time N level-3 updates of a file in progress (one per 1 KiB block)
//              and print the cost per call and the cells each call changed
//
// Ends with exit code 0 after a key (or the time), 2 for a bad argument.

#include "display/display.h"
#include "platform/platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Options {
    int lines = 25;
    int seconds = -1; // -1: until a key
    bool rewind = false;
    bool animate = false;
    long measure = 0;
};

[[noreturn]] void usage() {
    fprintf(stderr, "usage: statusdemo [--lines 21..25] [--seconds S] [--rewind] [--animate]\n");
    exit(2);
}

Options parse(int count, char** words) {
    Options options;
    for (int i = 1; i < count; ++i) {
        if (strcmp(words[i], "--animate") == 0) {
            options.animate = true;
        } else if (strcmp(words[i], "--rewind") == 0) {
            options.rewind = true;
        } else if (strcmp(words[i], "--measure") == 0 && i + 1 < count) {
            options.measure = atol(words[++i]);
            if (options.measure <= 0) usage();
        } else if (strcmp(words[i], "--lines") == 0 && i + 1 < count) {
            options.lines = atoi(words[++i]);
            if (options.lines < 21 || options.lines > 25) usage();
        } else if (strcmp(words[i], "--seconds") == 0 && i + 1 < count) {
            options.seconds = atoi(words[++i]);
            if (options.seconds < 0) usage();
        } else {
            usage();
        }
    }
    return options;
}

int32_t hundredths_now() {
    DosClock c;
    dos_read_clock(&c);
    return ((c.hour * 60 + c.minute) * 60 + c.second) * 100 + c.hundredths;
}

void draw_sample(const Options& options) {
    show_sample_status();
    show_transport("ZMODEM-32");
    transfer_status.throughput = 947;
    show_status(STATUS_PROGRESS);
    if (options.rewind) {
        int32_t bytes = transfer_status.file_bytes;
        transfer_status.file_bytes = 8000;
        show_status(STATUS_PROGRESS);
        transfer_status.file_bytes = bytes;
        show_status(STATUS_PROGRESS);
        show_message("Resuming at %ld", static_cast<long>(bytes));
    }
    if (options.animate) show_message("Receiving %s", transfer_status.file_name);
}

// One step of the pretend transfer, every tenth of a second.
void animate_step(int step) {
    TransferStatus& ts = transfer_status;
    if (step == 30) {
        // The sender went back: the bar keeps the abandoned stretch in red.
        ts.file_bytes -= 3000;
        ts.correcting = 1;
        show_detail("Crash Recovery at %ld", static_cast<long>(ts.file_bytes));
        show_error("Bad CRC at %ld", static_cast<long>(ts.file_bytes));
        ++ts.retries;
        show_status(STATUS_STATE);
        return;
    }
    ts.correcting = 0;
    ts.file_bytes += 237;
    if (ts.file_bytes >= ts.file_length) {
        ts.done_bytes += ts.file_length;
        if (ts.file_number < ts.file_count) {
            ++ts.file_number;
            ts.file_bytes = 0;
            snprintf(ts.file_name, sizeof ts.file_name, "WUFDEMO%d.ZIP", ts.file_number);
            show_status(STATUS_NEW_FILE);
        } else {
            ts.file_bytes = ts.file_length;
            ts.done_bytes -= ts.file_length;
            ts.state = STATE_FINISH;
        }
    }
    show_status(STATUS_PROGRESS);
    show_status(STATUS_STATE);
}

// The cost of keeping the panel up to date during a transfer: a level-3 call per 1 KiB block of
// a 100 MB file, with the time left and both bars moving.
int measure(long calls) {
    platform_reset();
    show_sample_status();
    TransferStatus& ts = transfer_status;
    ts.file_length = 100000000;
    ts.file_count = 1;
    ts.batch_bytes = ts.file_length;
    ts.done_bytes = 0;
    ts.file_bytes = 0;
    show_status(STATUS_NEW_COMMAND);
    uint32_t cells_before = con_cells_written();
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i) {
        ts.file_bytes = static_cast<int32_t>(i % 97657 * 1024);
        show_status(STATUS_PROGRESS);
    }
    auto end = std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(end - start).count();
    printf("%ld level-3 calls: %.3f us per call, %.2f cells changed per call\n", calls,
           seconds * 1e6 / calls, double(con_cells_written() - cells_before) / calls);
    return 0;
}

} // namespace

int main(int count, char** words) {
    Options options = parse(count, words);
    if (options.measure > 0) return measure(options.measure);
    platform_init(PROGRAM_WUF);
    screen_lines = static_cast<int16_t>(options.lines);
    con_window(1, 1, 80, options.lines);
    draw_sample(options);
    con_flush();

    if (options.seconds == 0) platform_exit(0);
    int32_t start = hundredths_now();
    int32_t next_step = start;
    int step = 0;
    for (;;) {
        uint16_t key;
        if (bios_key_peek(&key)) {
            bios_key_read();
            break;
        }
        if (options.seconds < 0 && !keyboard_present()) break; // nobody there to press a key
        int32_t now = hundredths_now();
        if (now < start) now += 24 * 360000; // past midnight
        if (options.seconds > 0 && now - start >= options.seconds * 100) break;
        if (options.animate && now >= next_step) {
            animate_step(++step);
            next_step += 10;
        }
        yield_time_slice();
    }
    platform_exit(0);
}
