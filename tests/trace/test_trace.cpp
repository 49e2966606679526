// The trace on its own: area names, the line format, the bytes, and silence when off.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "trace/trace.h"

namespace {

// Each test gets its own empty file from mkstemp as the trace target, and trace_reset runs both
// before and after, so tracing starts off in every test and is off again before the file is
// unlinked.
class TraceTest : public ::testing::Test {
  protected:
    // Path of that file; tests pass it to trace_configure and read it back through text().
    std::string path;
    void SetUp() override {
        char name[] = "/tmp/wuf_trace_XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        // Only the name is needed here: trace_configure opens the file itself, so the descriptor
        // from mkstemp is closed at once.
        close(fd);
        path = name;
        trace_reset();
    }
    void TearDown() override {
        trace_reset();
        unlink(path.c_str());
    }
    // Reads the whole trace file as it stands, so each call sees every line written so far.
    std::string text() const {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// Counts calls to count_evaluation; it stays 0 only if a TRACE for a switched-off area never
// evaluates its arguments.
int evaluated;
int count_evaluation() {
    return ++evaluated;
}

TEST_F(TraceTest, OffWritesNothingAndEvaluatesNoArgument) {
    // Configured to the file but with no area: the file exists and stays empty.
    ASSERT_EQ(trace_configure("", path.c_str()), TRACE_OK);
    evaluated = 0;
    TRACE(TRACE_SERIAL, "speed %d", count_evaluation());
    uint8_t b[3] = {1, 2, 3};
    TRACE_BYTES(TRACE_XYMODEM, b, sizeof b, "block %d", count_evaluation());
    EXPECT_EQ(evaluated, 0);
    // An empty name list leaves the mask at 0 even though the file opened.
    EXPECT_EQ(trace_mask, 0u);
    EXPECT_EQ(text(), "");

    // One area on: the others stay silent.
    ASSERT_EQ(trace_configure("files", path.c_str()), TRACE_OK);
    TRACE(TRACE_SERIAL, "speed %d", count_evaluation());
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(text(), "");
}

TEST_F(TraceTest, LineHasTimeAreaEventAndFields) {
    ASSERT_EQ(trace_configure("serial", path.c_str()), TRACE_OK);
    TRACE(TRACE_SERIAL, "speed %ld", 115200L);
    std::string t = text();
    long long ms = -1;
    char area[16] = {};
    char rest[64] = {};
    // The widths 15 and 63 keep sscanf inside the 16- and 64-byte arrays, and %63[^\n] takes the
    // event and its fields up to the line end.
    ASSERT_EQ(sscanf(t.c_str(), "%lld %15s %63[^\n]", &ms, area, rest), 3) << t;
    // The first field is a non-negative number under 10,000, so it counts from a recent start
    // rather than being a wall-clock time since the epoch.
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 10000);
    EXPECT_STREQ(area, "serial");
    EXPECT_STREQ(rest, "speed 115200");
    EXPECT_EQ(t.back(), '\n');
    // The only newline is the last character, so one TRACE call gives exactly one line.
    EXPECT_EQ(t.find('\n'), t.size() - 1) << "one line";
}

TEST_F(TraceTest, BytesAreHexAndLongRunsAreCut) {
    ASSERT_EQ(trace_configure("xymodem", path.c_str()), TRACE_OK);
    uint8_t head[3] = {0x02, 0x01, 0xFE};
    TRACE_BYTES(TRACE_XYMODEM, head, sizeof head, "recv STX block 1");
    uint8_t many[40];
    for (int i = 0; i < 40; ++i)
        many[i] = static_cast<uint8_t>(i);
    TRACE_BYTES(TRACE_XYMODEM, many, sizeof many, "noise");
    TRACE_BYTES(TRACE_XYMODEM, many, 0, "none");
    std::string t = text();
    // Bytes follow the event as two lower-case hex digits each, separated by spaces.
    EXPECT_NE(t.find("xymodem recv STX block 1 02 01 fe\n"), std::string::npos) << t;
    // Of the 40 bytes only the first 16 are written, and " ..." marks the cut.
    EXPECT_NE(t.find("noise 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ...\n"),
              std::string::npos)
        << t;
    // A zero count writes the event alone, with no trailing space or marker.
    EXPECT_NE(t.find("xymodem none\n"), std::string::npos) << t;
}

// Names are comma-separated and matched case-insensitively, and spaces round a name and an empty
// last name are ignored; "seria" shows there is no prefix matching; an unknown name returns
// TRACE_UNKNOWN_AREA but keeps the areas that were known; a null list turns tracing off with
// TRACE_OK.
TEST_F(TraceTest, NamesListAllAndUnknown) {
    struct Case {
        const char* names;
        uint32_t mask;
        TraceResult result;
    } cases[] = {
        {"serial,xymodem", TRACE_SERIAL | TRACE_XYMODEM, TRACE_OK},
        {"ALL", TRACE_ALL, TRACE_OK},
        {" lines , frame ,", TRACE_LINES | TRACE_FRAME, TRACE_OK},
        {"files,bogus", TRACE_FILES, TRACE_UNKNOWN_AREA},
        {"seria", 0, TRACE_UNKNOWN_AREA},
        {nullptr, 0, TRACE_OK},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trace_configure(c.names, path.c_str()), c.result) << (c.names ? c.names : "null");
        EXPECT_EQ(trace_mask, c.mask) << (c.names ? c.names : "null");
    }
}

TEST_F(TraceTest, NothingGoesToStandardErrorWhenItIsTheLine) {
    // Standard error is the test's file here, standing in for a door's socket.
    int saved = dup(STDERR_FILENO);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    dup2(fd, STDERR_FILENO);
    close(fd);
    // With no file path, lines go to standard error; the area name is padded to seven columns, so
    // "frame" is followed by three spaces.
    trace_configure("frame", nullptr);
    TRACE(TRACE_FRAME, "before");
    // From here on, lines that would go to standard error are dropped, which the missing "after"
    // shows.
    trace_keep_off_stderr();
    TRACE(TRACE_FRAME, "after");
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string t = text();
    EXPECT_NE(t.find("frame   before\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("after"), std::string::npos) << t;
    // A trace file still gets every line.
    ASSERT_EQ(trace_configure("frame", path.c_str()), TRACE_OK);
    TRACE(TRACE_FRAME, "to the file");
    EXPECT_NE(text().find("frame   to the file\n"), std::string::npos);
}

TEST_F(TraceTest, AFileThatCannotBeOpenedLeavesTracingOff) {
    // The directory does not exist, so the open fails and the mask stays 0 even though "all" is a
    // known name.
    EXPECT_EQ(trace_configure("all", "/nonexistent-dir/trace.txt"), TRACE_CANNOT_OPEN);
    EXPECT_EQ(trace_mask, 0u);
}

TEST_F(TraceTest, EnvironmentSwitchesItOnAndAppends) {
    ASSERT_EQ(trace_configure("frame", path.c_str()), TRACE_OK);
    TRACE(TRACE_FRAME, "first");
    // This is the same file as the earlier configure, and the "first" line must survive, so the
    // environment route opens the file for appending.
    setenv("WUFTRACE", "frame", 1);
    setenv("WUFTRACEFILE", path.c_str(), 1);
    EXPECT_EQ(trace_from_environment(), TRACE_OK);
    TRACE(TRACE_FRAME, "second");
    unsetenv("WUFTRACE");
    unsetenv("WUFTRACEFILE");
    // With both variables unset, the call still returns TRACE_OK and turns tracing off.
    EXPECT_EQ(trace_from_environment(), TRACE_OK);
    EXPECT_EQ(trace_mask, 0u);
    std::string t = text();
    EXPECT_NE(t.find("frame   first\n"), std::string::npos) << t;
    EXPECT_NE(t.find("frame   second\n"), std::string::npos) << t;
}

} // namespace

TEST_F(TraceTest, TheListedNamesCoverEveryArea) {
    // The list is what the unknown-name message and the documentation offer: an area missing
    // from it cannot be found by a user.
    uint32_t mask = 0;
    // trace_area_names gives one comma-separated string; each name is configured alone and the
    // resulting masks are or-ed together.
    std::stringstream names(trace_area_names());
    std::string name;
    while (std::getline(names, name, ',')) {
        ASSERT_EQ(trace_configure(name.c_str(), path.c_str()), TRACE_OK) << name;
        mask |= trace_mask;
    }
    EXPECT_EQ(mask, static_cast<uint32_t>(TRACE_ALL)) << trace_area_names();
}

TEST_F(TraceTest, AnswerBytesAreNamed) {
    // A scratch buffer that trace_answer_name can return for a byte with no name, as 0x41 shows by
    // coming back as "41", while 'C' and 'G' keep their letters.
    char hex[4];
    const struct {
        int byte;
        const char* name;
    } cases[] = {{0x06, "ACK"}, {0x15, "NAK"}, {'C', "C"}, {'G', "G"}, {0x18, "CAN"}, {0x41, "41"}};
    for (const auto& c : cases)
        EXPECT_STREQ(trace_answer_name(c.byte, hex), c.name);
}
