// Costs of the files subsystem on the host.
//
//   list:    expand_send_list over "*.*" in a directory of 10,000 files (plus hidden files and
//            subdirectories that must be passed over); entries per second.
//   lookup:  find_file of a plain name in that directory (the overwrite test of every received
//            file); microseconds per call.
//   receive: a received file written in 1024-byte blocks through open_receive_file and
//            close_receive_file, with parameter B at its default (1024) and at 16384; MB/s.
//   log:     write_log_line appending to a log that already holds the lines before it; lines
//            per second.
//
// Targets: list 10,000 files in under 0.5 s, lookup under 100 us, receive at least 200 MB/s,
// log at least 2,000 lines/s.  WUF_BENCH_FILES overrides the number of files.
#include "files/files.h"
#include "frame/frame.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

double now_seconds() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

long listed = 0;

int count_entry(SendEntry*, void*) {
    ++listed;
    return 0;
}

void make_file(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::perror(path.c_str());
        std::exit(2);
    }
    std::fputs("x", f);
    std::fclose(f);
}

bool report(const char* what, double value, const char* unit, bool ok) {
    std::printf("%-8s %12.1f %-8s %s\n", what, value, unit, ok ? "ok" : "BELOW TARGET");
    return ok;
}

} // namespace

int main() {
    long files = 10000;
    if (const char* n = std::getenv("WUF_BENCH_FILES")) files = std::atol(n);

    char pattern[] = "/tmp/wuf_files_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 2;
    std::string dir = pattern;
    if (chdir(dir.c_str()) != 0) return 2;
    platform_reset();
    frame_reset();
    files_reset();
    unsetenv("JEXFILES");

    for (long i = 0; i < files; ++i)
        make_file("f" + std::to_string(i) + ".dat");
    for (int i = 0; i < 100; ++i)
        make_file(".h" + std::to_string(i));
    for (int i = 0; i < 50; ++i)
        mkdir(("d" + std::to_string(i) + ".dat").c_str(), 0755);

    bool ok = true;

    char word[] = "*.*";
    char* words[] = {word};
    double t0 = now_seconds();
    expand_send_list(count_entry, 1, words, SEND_PASS_UNFOUND, nullptr);
    double list_time = now_seconds() - t0;
    if (listed != files) {
        std::printf("list: %ld entries, expected %ld\n", listed, files);
        ok = false;
    }
    ok &= report("list", double(listed) / list_time, "files/s", list_time < 0.5 * files / 1e4);

    const int lookups = 2000;
    t0 = now_seconds();
    for (int i = 0; i < lookups; ++i) {
        std::string name = "f" + std::to_string(i * 7 % files) + ".dat";
        FindRecord record = {name.c_str(), 0, 0, 0, 0};
        if (find_file(&record, 0x16) != 0) ok = false;
    }
    double per_lookup = (now_seconds() - t0) / lookups * 1e6;
    ok &= report("lookup", per_lookup, "us", per_lookup < 100);

    static char block[1024];
    for (size_t i = 0; i < sizeof block; ++i)
        block[i] = char(i * 31);
    const long megabytes = 128;
    for (int16_t size : {int16_t(1024), int16_t(16384)}) {
        files_reset();
        param_B = size;
        overwrite_mode = OVERWRITE_REPLACE;
        t0 = now_seconds();
        if (open_receive_file("big.bin") != 0) return 2;
        for (long i = 0; i < megabytes * 1024; ++i) {
            std::fwrite(block, 1, sizeof block, rx_file);
            rx_file_bytes += sizeof block;
        }
        close_receive_file('Z');
        double rate = double(megabytes) / (now_seconds() - t0);
        char label[16];
        std::snprintf(label, sizeof label, "rx B=%d", size);
        ok &= report(label, rate, "MB/s", rate >= 200);
        std::remove("big.bin");
    }

    log_path = "bench.log";
    const int lines = 5000;
    t0 = now_seconds();
    for (int i = 0; i < lines; ++i)
        write_log_line("c:/dl/some_file.zip", 'Z', 123456);
    double line_rate = lines / (now_seconds() - t0);
    ok &= report("log", line_rate, "lines/s", line_rate >= 2000);

    files_reset();
    if (chdir("/") != 0) return 2;
    std::string command = "rm -rf '" + dir + "'";
    if (std::system(command.c_str()) != 0) return 2;
    return ok ? 0 : 1;
}
