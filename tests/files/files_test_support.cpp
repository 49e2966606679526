/*
 * Gives file tests their screen readers and a fixture. message_line and error_line read rows 16
 * and 17 of the virtual screen back as text. FilesTest::SetUp runs each test in a fresh directory
 * under /tmp with display, core, file and status state reset and a virtual clock. TearDown returns
 * to the old directory and deletes the new one. put, get and exists name files relative to that
 * directory.
 */
#include "files_test_support.h"

#include "display/display.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The display writes these lines from column 8 of rows 16 and 17 of the full screen.
std::string screen_text(int row) {
    std::string text;
    for (int column = 8; column <= 80; ++column)
        text += char(con_cell(column, row).ch);
    // Trailing blanks and NUL cells are dropped, so a short message compares equal to its plain
    // text.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
        text.pop_back();
    return text;
}

} // namespace

std::string message_line() {
    return screen_text(16);
}
std::string error_line() {
    return screen_text(17);
}

void FilesTest::SetUp() {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    old_cwd = buf;
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/wuf_files_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    ASSERT_EQ(chdir(dir.c_str()), 0);
    unsetenv("JEXFILES");
    unsetenv("WUFDRIVE_C");
    platform_reset();
    core_reset();
    files_reset();
    transfer_status = TransferStatus{};
    serial_port.flow_events = 0;
    clear_message_line();
    show_error("%s", "");
    // A fixed virtual time gives the same start_time and start_seconds on every run.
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
    // A file that cannot be opened reads as "<missing>" rather than failing the test.
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FilesTest::exists(const std::string& name) {
    struct stat st;
    return stat((dir + "/" + name).c_str(), &st) == 0;
}
