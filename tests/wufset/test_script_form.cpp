// The script form and the colour list's text form: reading any first line, writing the colour
// line, and keeping the rest of the script.
#include "wufset_fixture.h"

#include <sys/resource.h>

#include <csignal>

namespace {

class ScriptFormTest : public WufsetTest {};

TEST(ColourList, ReadingRules) {
    struct Case {
        const char* text;
        int count;
        std::vector<uint8_t> expected; // 16 values
    };
    auto same = [](uint8_t v) { return std::vector<uint8_t>(16, v); };
    std::vector<uint8_t> start(16, 99);
    std::vector<uint8_t> one_two(16, 2);
    one_two[0] = 1;
    std::vector<uint8_t> stopped = start;
    stopped[0] = 1;
    std::vector<uint8_t> three = {1, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
    std::vector<Case> cases = {
        {"\twcolors 15,7,8,11,7,6,11,6,31,7,8,8,14,15,14,0,0\n",
         16,
         {15, 7, 8, 11, 7, 6, 11, 6, 31, 7, 8, 8, 14, 15, 14, 0}},
        {"wcolors 1,2", 16, one_two},
        {"x 300", 16, same(44)},                 // modulo 256, and one value fills every slot
        {"1, 2, 3", 16, three},                  // blanks after commas
        {"5 6", 16, same(5)},                    // no comma: the first value fills everything
        {"1,,2", 1, stopped},                    // a comma where a value belongs stops the reading
        {"", 0, start},                          // nothing read: the slots keep what they held
        {"wcolors", 0, start},                   // the keyword alone
        {"-1", 0, start},                        // a sign is not a digit
        {"99999999999999999999", 16, same(255)}, // 10^20 - 1: far past any integer, yet exact
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t colours[16];
        std::memcpy(colours, start.data(), 16);
        EXPECT_EQ(read_colour_list(c.text, colours), c.count);
        EXPECT_EQ(std::vector<uint8_t>(colours, colours + 16), c.expected);
    }
}

TEST(ColourList, WrittenLineReadsBackWithHighBits) {
    uint8_t colours[16] = {143, 255, 128, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 200};
    char line[96];
    int length = write_colour_list(colours, line, sizeof line);
    EXPECT_EQ(std::string(line, static_cast<size_t>(length)),
              "\twcolors 143,255,128,0,1,2,3,4,5,6,7,8,9,10,11,200,0\n");
    uint8_t back[16] = {};
    EXPECT_EQ(read_colour_list(line, back), 16);
    EXPECT_EQ(std::memcmp(back, colours, 16), 0);
}

TEST(ColourList, ScriptFormChosenByDotT) {
    struct Case {
        const char* name;
        bool script;
    };
    const Case cases[] = {
        {"b.t", true},
        {"LOGIN.T", true},
        // Only the file's own name counts, never the directories it is in.
        {"scripts.tmp/wuf", false},
        {"c:\\x.T\\wuf.exe", false},
        {"x.tab/wuf", false},
        {"/tmp/tmp.tZ3/bin/wuf", false},
        {"x.tab/login.t", true},
        {"c:\\dl\\b.T", true},
        {"c:b.t", true},
        {"c:.t\\wuf", false},
        {"wuf.exe", false},
        {"wuf", false},
        {"test", false},
        {"a.\xF4", true}, // the low 7 bits of 0xF4 are 't'
        {".", false},
        {"t.", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(uses_script_form(c.name), c.script) << c.name;
}

// A new script is created with the default colours; saving twice leaves one colour line.
TEST_F(ScriptFormTest, NewScriptGetsTheDefaultLine) {
    type("s s q");
    WufsetRun r = run_wufset({"new.t"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(read_text(dir + "/new.t"), "\twcolors 15,7,8,11,7,6,11,6,31,7,8,8,14,15,14,0,0\n");
    EXPECT_NE(r.out.find("Be sure to remove any old copies of new.t\n"), std::string::npos);
}

// An existing script: its colour line is read, replaced by the edited one (shorter or longer),
// and every line after it stays.
TEST_F(ScriptFormTest, ColourLineReplacedRestKept) {
    const std::string rest = "send \"ATZ\"\nwait 5\nno line end at the last";
    write_file(dir + "/login.t", "wcolors 1,2 and some words\n" + rest);
    // Field 0 becomes 143 (its foreground already has the bits the chooser forces on), save;
    // then field 1 becomes 7, save again.
    type("c 143\rqs ");
    type("c n7\rqs q");
    WufsetRun r = run_wufset({"login.t"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(read_text(dir + "/login.t"),
              "\twcolors 143,7,2,2,2,2,2,2,2,2,2,2,2,2,2,2,0\n" + rest);

    // And the next run reads those values back.
    wufset_reset();
    type("q");
    ASSERT_EQ(run_wufset({"login.t"}).code, 0);
    EXPECT_EQ(wufset_state.loaded_colours[0], 143);
    EXPECT_EQ(wufset_state.loaded_colours[1], 7);
    EXPECT_EQ(wufset_state.loaded_colours[15], 2);
}

// The d and p keys work in the script form too, but its save writes only the colours.
TEST_F(ScriptFormTest, DirectoryAndPortNotWrittenToAScript) {
    write_file(dir + "/a.t", "\twcolors 3\nrest\n");
    type("py\r4\rs q");
    WufsetRun r = run_wufset({"a.t"});
    ASSERT_EQ(r.code, 0);
    EXPECT_STREQ(wufset_state.port, "4");
    EXPECT_EQ(read_text(dir + "/a.t"), "\twcolors 3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,0\nrest\n");
}

// A save that the disk stops half-way (a file size limit here) puts the script back as it was.
TEST_F(ScriptFormTest, FailedSaveRestoresTheScript) {
    const std::string before = "\twcolors 1\n" + std::string(80, 'r') + "\n";
    write_file(dir + "/limited.t", before);
    std::snprintf(wufset_state.file_name, sizeof wufset_state.file_name, "%s", "limited.t");
    ASSERT_EQ(run([] { open_script_form(); }).code, -1);
    wufset_state.colours[4] = 200; // the new line is longer: 123 bytes in all

    // Room for the old script (92 bytes) and the report, not for the new script.
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved;
    limit.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    SaveResult result = SAVE_OK;
    WufsetRun r = run([&] { result = save_script_form(); });
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(result, SAVE_FAILED);
    EXPECT_NE(r.out.find("Some sort of write error."), std::string::npos) << r.out;
    EXPECT_FALSE(wufset_state.saved);
    EXPECT_EQ(read_text(dir + "/limited.t"), before);
}

} // namespace
