// screenad: the stored screen's form, how it lands on the console, and the program's output
// and exit code when standard output is a file, a full disk or a closed pipe.
#include "platform/console_internal.h"
#include "platform/platform.h"
#include "screenad/screen_data.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const size_t TEXT_LENGTH = 6441;

// Checks that the array is the text plus exactly one extra byte, 0x1A, and that this byte never
// occurs inside the text. Anything that stops at that byte therefore sees the whole screen.
TEST(ScreenData, HasTheFixedForm) {
    ASSERT_EQ(sizeof advert_screen, TEXT_LENGTH + 1);
    EXPECT_EQ(advert_screen[TEXT_LENGTH], 0x1A);
    const std::string text(reinterpret_cast<const char*>(advert_screen), TEXT_LENGTH);
    EXPECT_EQ(text.find('\x1a'), std::string::npos);
    EXPECT_EQ(text.rfind("\x1b[40m\x1b[2J", 0), 0u);
    EXPECT_EQ(text.substr(TEXT_LENGTH - 6), "\x1b[0m\r\n");

    const std::set<uint8_t> glyphs = {0xB0, 0xB1, 0xB2, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xFA, 0xFE};
    const std::set<int> renditions = {0, 1, 30, 31, 35, 37, 40, 41, 45, 47};
    int lines = 0, erase_displays = 0;
    std::set<uint8_t> used_glyphs;
    // Walks the text and sorts each byte. A CR must come with an LF, and the pair counts as one
    // line. An ESC must open a CSI sequence whose final letter is in the allowed set. Bytes at
    // 0x80 or above must be among the listed glyphs. Anything else must be printable ASCII.
    for (size_t i = 0; i < TEXT_LENGTH; i++) {
        uint8_t b = advert_screen[i];
        if (b == '\r') {
            // Reading i + 1 stays inside the array even at the last index, because the extra byte
            // sits at TEXT_LENGTH.
            ASSERT_EQ(advert_screen[i + 1], '\n') << "lone CR at " << i;
            lines++;
            // Skips the LF so that it is not reported as an LF without a CR.
            i++;
        } else if (b == '\n') {
            FAIL() << "LF without CR at " << i;
        } else if (b == 0x1B) {
            ASSERT_EQ(advert_screen[i + 1], '[') << i;
            size_t j = i + 2;
            std::string parameters;
            // Gathers the digits and semicolons after "ESC [". The loop leaves j on the sequence's
            // final byte.
            while (isdigit(advert_screen[j]) || advert_screen[j] == ';')
                parameters += static_cast<char>(advert_screen[j++]);
            char final = static_cast<char>(advert_screen[j]);
            switch (final) {
            case 'm': {
                std::stringstream list(parameters);
                std::string p;
                while (std::getline(list, p, ';'))
                    EXPECT_TRUE(renditions.count(std::stoi(p))) << "SGR " << p << " at " << i;
                break;
            }
            case 'C':
            case 'A':
            case 'H':
                // Cursor moves and positioning take at most one number here, so a row;column form
                // of H is rejected.
                EXPECT_EQ(parameters.find(';'), std::string::npos) << final << " at " << i;
                break;
            case 's':
            case 'u': EXPECT_EQ(parameters, "") << i; break;
            case 'J':
                EXPECT_EQ(parameters, "2");
                erase_displays++;
                break;
            default: ADD_FAILURE() << "sequence ending in " << final << " at " << i;
            }
            // Leaves i on the final byte, so the loop's i++ resumes just after the sequence.
            i = j;
        } else if (b >= 0x80) {
            EXPECT_TRUE(glyphs.count(b)) << "glyph " << int(b) << " at " << i;
            used_glyphs.insert(b);
        } else {
            EXPECT_GE(b, 0x20) << "control character " << int(b) << " at " << i;
            EXPECT_LT(b, 0x7F) << i;
        }
    }
    EXPECT_EQ(lines, 94);
    EXPECT_EQ(erase_displays, 1);
    EXPECT_GE(used_glyphs.size(), 8u); // a drawing, not a text file
}

// Typed onto the console, the screen stays inside 80x25 without scrolling: the top border is
// still on row 1 and the bottom border on row 24, and the cursor ends at the start of row 25.
TEST(ScreenData, FitsTheScreenWithoutScrolling) {
    platform_reset();
    // Stops before the final LF, which on row 25 would scroll the screen. The CR just before it
    // still returns the cursor to column 1, which is why the cursor is expected at column 1, row
    // 25.
    for (size_t i = 0; i + 1 < TEXT_LENGTH; i++)
        ansi_putc(advert_screen[i]);
    EXPECT_EQ(con_cell(2, 1).ch, 0xDC);
    EXPECT_EQ(con_cell(79, 1).ch, 0xDC);
    EXPECT_EQ(con_cell(2, 24).ch, 0xDF);
    EXPECT_EQ(con_cell(2, 12).ch, 0xDB);
    EXPECT_EQ(con_where_x(), 1);
    EXPECT_EQ(con_where_y(), 25);
    // Collects every cell's character row by row, so the two phrases must each appear on a single
    // row to be found.
    std::string screen;
    for (int row = 1; row <= 25; row++)
        for (int column = 1; column <= 80; column++)
            screen += static_cast<char>(con_cell(column, row).ch);
    EXPECT_NE(screen.find("Z M O D E M"), std::string::npos);
    EXPECT_NE(screen.find("type  wuf  at the prompt"), std::string::npos);
    // Row 25 must hold only blanks, so nothing was drawn on the row the cursor ends on.
    for (int column = 1; column <= 80; column++)
        EXPECT_EQ(con_cell(column, 25).ch, ' ');
}

// Holds the exit code, or -1 when the program ended without a normal exit such as by a signal,
// plus everything it wrote to standard error.
struct ProgramRun {
    int exit_code;
    std::string err;
};

std::string screenad_path() {
    return std::string(WUF_BINARY_DIR) + "/screenad";
}

class ScreenadProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skips rather than fails when the binary is absent or not executable.
        if (access(screenad_path().c_str(), X_OK) != 0) GTEST_SKIP() << "screenad is not built";
    }
};

// Runs the program through the shell with the given redirect of standard output. Standard error
// goes to a temporary file named by the process id, which is read back and then removed.
ProgramRun run_screenad(const std::string& redirect) {
    std::string command = std::string(WUF_BINARY_DIR) + "/screenad " + redirect +
                          " 2>/tmp/screenad_err_" + std::to_string(getpid());
    int status = system(command.c_str());
    std::string err_path = "/tmp/screenad_err_" + std::to_string(getpid());
    std::ifstream err_file(err_path);
    std::stringstream err;
    err << err_file.rdbuf();
    remove(err_path.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err.str()};
}

TEST_F(ScreenadProgram, RedirectedToAFileWritesAllButTheLastByte) {
    std::string path = "/tmp/screenad_out_" + std::to_string(getpid());
    ProgramRun run = run_screenad("> " + path);
    std::ifstream file(path, std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    remove(path.c_str());
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    // The program writes TEXT_LENGTH - 1 bytes: the text without its closing LF. The output
    // therefore ends with the CR that the next check expects.
    ASSERT_EQ(written.size(), TEXT_LENGTH - 1);
    EXPECT_EQ(written, std::string(reinterpret_cast<const char*>(advert_screen), TEXT_LENGTH - 1));
    EXPECT_EQ(written.back(), '\r');
}

TEST_F(ScreenadProgram, OutputFailuresStopWithAReportAndNonzeroCode) {
    // Every write to /dev/full fails for lack of space. The report on standard error must name the
    // program and give that reason.
    ProgramRun full = run_screenad("> /dev/full");
    EXPECT_NE(full.exit_code, 0);
    EXPECT_NE(full.err.find("screenad"), std::string::npos);
    EXPECT_NE(full.err.find("No space left"), std::string::npos);

    ProgramRun closed = run_screenad(">&-"); // no standard output at all
    // With standard output closed, the program must still fail with a nonzero code and report on
    // standard error.
    EXPECT_NE(closed.exit_code, 0);
    EXPECT_NE(closed.err.find("screenad"), std::string::npos);
}

} // namespace
