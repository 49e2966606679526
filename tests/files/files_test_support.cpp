#include "files_test_support.h"

#include "display/display.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

std::string captured_message;
std::string captured_error;

void FilesTest::SetUp() {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    old_cwd = buf;
    char pattern[] = "/tmp/wuf_files_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    ASSERT_EQ(chdir(dir.c_str()), 0);
    unsetenv("JEXFILES");
    unsetenv("WUFDRIVE_C");
    frame_reset();
    files_reset();
    transfer_status = TransferStatus{};
    serial_port.flow_events = 0;
    captured_message.clear();
    captured_error.clear();
    platform_use_virtual_clock(2026, 6, 1, 12, 0, 0);
    read_clock(&start_time);
    start_seconds = reading_seconds(&start_time);
}

void FilesTest::TearDown() {
    files_reset();
    ASSERT_EQ(chdir(old_cwd.c_str()), 0);
    std::string command = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

void FilesTest::put(const std::string& name, const std::string& content) {
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out << content;
}

std::string FilesTest::get(const std::string& name) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FilesTest::exists(const std::string& name) {
    struct stat st;
    return stat((dir + "/" + name).c_str(), &st) == 0;
}
