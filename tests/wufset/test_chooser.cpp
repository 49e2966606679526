// The colour chooser, its preview and flashing, the chart, and the directory and port entries.
#include "wufset_fixture.h"

namespace {

// Attributes copied into both the edited and the loaded colours before each test; cases give their
// expectations as changes from these.
const uint8_t LOADED[16] = {15, 7, 8, 11, 7, 6, 11, 6, 31, 7, 8, 8, 14, 15, 14, 0};

// loaded_colours is what the r key restores, so it must equal colours at the start.
class ChooserTest : public WufsetTest {
  protected:
    void SetUp() override {
        WufsetTest::SetUp();
        std::memcpy(wufset_state.colours, LOADED, 16);
        std::memcpy(wufset_state.loaded_colours, LOADED, 16);
    }
};

// What the keys do to the attributes; every sequence ends with q.
TEST_F(ChooserTest, KeysChangeTheAttributes) {
    struct Case {
        const char* what;
        std::string keys;
        std::vector<std::pair<int, int>> expected; // slot, value; other slots keep LOADED
        // Whether the keys must leave wufset_state.unsaved set.
        bool unsaved;
    };
    // Every slot on blue (background 1) with its own foreground; slot 15 too.
    std::vector<std::pair<int, int>> on_blue;
    // Each slot keeps its foreground and gets background 1.
    for (int slot = 0; slot < 16; slot++)
        on_blue.emplace_back(slot, 0x10 | (LOADED[slot] & 0x0F));
    // Fifteen n presses come back to field 0, so the chooser steps through fifteen fields; a
    // number is taken modulo 256, so 300 becomes 44, and the space after it is used up; f and F
    // step the foreground, b and B the background, each wrapping; on field 0, b or a space sets
    // every slot's background.
    std::vector<Case> cases = {
        {"fifteen times next comes back to field 0",
         std::string(15, 'n') + "64\r",
         {{0, 78}},
         true}, // 64, then the chooser forces the bright foreground bits: 78
        {"Enter and + are next too", "\r+n99\r", {{3, 99}}, true},
        {"previous stops at field 0", "pp-P64\r", {{0, 78}}, true},
        {"a number ended by Enter stays on its field", "n31\rf", {{1, 0x10}}, true},
        {"F on 0x10 wraps to 0x1F", "nnn16\rF", {{3, 0x1F}}, true},
        {"300 and a space: 44 and the space is used up", "n300 ", {{1, 44}}, true},
        {"f wraps 15 to 0",
         "nnnnnnnnnnnnn"
         "f",
         {{13, 0}},
         true},
        {"b on field 0 gives every slot its background", "b", on_blue, true},
        {"B wraps the background from 0 to 15", "nB", {{1, 0xF7}}, true},
        {"space: background on field 0", " ", on_blue, true},
        {"space: foreground elsewhere", "n ", {{1, 8}}, true},
        {"b elsewhere changes that field only", "nnb", {{2, 0x18}}, true},
        {"R puts the loaded values back, still unsaved", "nfnnb9\rr", {}, true},
        {"moving around changes nothing", "nnnppx\x01", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Colours and the unsaved flag are reset for each case, since every run changes them.
        std::memcpy(wufset_state.colours, LOADED, 16);
        wufset_state.unsaved = false;
        // The trailing q ends the chooser, which run reports as code -1.
        type(c.keys + "q");
        WufsetRun r = run([] { colour_chooser(); });
        EXPECT_EQ(r.code, -1) << "the chooser ended the run";
        std::vector<int> expected(LOADED, LOADED + 16);
        for (auto [slot, value] : c.expected)
            expected[static_cast<size_t>(slot)] = value;
        // When a case does not set slot 0 itself, the forced bits 0x0E still show there; with
        // LOADED[0] at 15 this changes nothing, while a typed 64 becomes 64 | 0x0E = 78.
        if (c.expected.empty() || c.expected[0].first != 0) expected[0] |= 0x0E;
        EXPECT_EQ(std::vector<int>(wufset_state.colours, wufset_state.colours + 16), expected);
        EXPECT_EQ(wufset_state.unsaved, c.unsaved);
        // No key may be left: the chooser must read exactly up to the q.
        EXPECT_EQ(key_poll(), 0) << "keys left over";
    }
}

// The preview is wuf's status screen drawn in the edited attributes, with the chooser's texts.
TEST_F(ChooserTest, PreviewShowsTheEditedColours) {
    // Distinct values in slots 0, 3 and 13 let each cell checked below be traced to its slot.
    wufset_state.colours[0] = 0x1E; // yellow on blue
    wufset_state.colours[3] = 0x4E;
    wufset_state.colours[13] = 0x1A;
    std::strcpy(wufset_state.directory, "d:/in/");
    // The sample file name, numbers and port line checked below come from set_sample_values.
    set_sample_values();
    // Field 3 is selected, so row 16 names it with its value, 0x4E being 78, and row 24 offers the
    // full menu.
    draw_preview(3, true);
    EXPECT_EQ(row_text(2).find(" W U F "), 18u);
    // " W U F " starts at column 18, so column 19 holds the W.
    EXPECT_EQ(con_cell(19, 2).attr, 0x4E); // the program name's slot
    EXPECT_EQ(con_cell(2, 3).attr, 0x1E);  // the background outside the frame
    EXPECT_NE(row_text(6).find("c:/foo.dat"), std::string::npos);
    EXPECT_EQ(con_cell(14, 6).attr, wufset_state.colours[12]);
    EXPECT_NE(row_text(8).find("123456"), std::string::npos);
    EXPECT_EQ(con_cell(29 + 1, 8).attr, 0x1A); // a number
    EXPECT_NE(row_text(13).find("DATA"), std::string::npos);
    EXPECT_NE(row_text(16).find("Changing  W U F  PROGRAM NAME Color (78)"), std::string::npos);
    EXPECT_NE(row_text(17).find("Hit letter for menu choice shown at bottom"), std::string::npos);
    EXPECT_NE(row_text(18).find("Hyperlane"), std::string::npos);
    EXPECT_NE(row_text(19).find("Default d/l directory d:/in/"), std::string::npos);
    EXPECT_NE(row_text(20).find("COM2 115200 bps  Carrier Detect ENABLED  Handshake on"),
              std::string::npos);
    EXPECT_NE(row_text(21).find("  Command 'port 2 handshake on rz'  JEXOPT 'mr' "),
              std::string::npos);
    EXPECT_EQ(row_text(24), " Reset colors Foreground color Background color Choices Next "
                            "Previous Quit");
    EXPECT_EQ(con_cell(2, 24).attr, YELLOW);

    // Field 0 shows its value 0x1E as 30, and its menu has no foreground or previous choice.
    draw_preview(0, true);
    EXPECT_EQ(row_text(24), " Reset colors Background color Choices Next Quit");
    EXPECT_NE(row_text(16).find("Changing Full Screen DISPLAY BACKGROUND Color (30)"),
              std::string::npos);
}

// Unless quiet, the current field flashes at once, then after its interval while no key comes.
TEST_F(ChooserTest, FieldFlashesUnlessQuiet) {
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "flashing");
        std::memcpy(wufset_state.colours, LOADED, 16);
        wufset_state.quiet = quiet;
        // Keys come through a pipe, so the chooser keeps running while no key waits and the
        // at_yield hook can send q later.
        keys_from_pipe();
        int flashes = 0;
        uint8_t last = 0;
        bool sent = false;
        const uint8_t flashed = static_cast<uint8_t>(LOADED[0] ^ 0x33); // 15 ^ 0x33
        // Runs at each yield and counts only changes of the background cell into the flashed
        // attribute, so one flash is counted once however many yields it lasts.
        at_yield = [&] {
            uint8_t now = con_cell(2, 3).attr; // background outside the frame
            if (now == flashed && last != flashed) flashes++;
            last = now;
            if (yields > 2100 && !sent) { // 21 s of the virtual clock
                send("q");
                sent = true;
            }
        };
        yields = 0;
        WufsetRun r = run([] { colour_chooser(); });
        EXPECT_EQ(r.code, -1);
        EXPECT_TRUE(sent);
        if (quiet)
            EXPECT_EQ(flashes, 0);
        else
            EXPECT_EQ(flashes, 2); // at once, and after 5 s; the next would come 15 s later
        // When q arrives, the field must hold its real value, not the flashed one.
        EXPECT_EQ(wufset_state.colours[0], LOADED[0]) << "a flash left its attribute behind";
        end_pipe_keys();
    }
}

TEST_F(ChooserTest, ChartShowsEveryAttribute) {
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "flashing");
        wufset_state.quiet = quiet;
        keys_from_pipe();
        std::string seen;
        ConCell sample[3] = {};
        // Records the first chart drawn, then sends x to dismiss it; later yields do nothing.
        at_yield = [&] {
            if (!seen.empty()) return;
            seen = screen_text();
            // The sampled cells fit a layout of attribute n on row 1 + n / 16 with its last digit
            // at column 3 + 4 * (n % 16): 255 lands at column 63 of row 16, and 117 at column 23
            // of row 8.
            sample[0] = con_cell(1, 1);   // "  0"
            sample[1] = con_cell(63, 16); // the last digit of 255
            sample[2] = con_cell(23, 8);  // the last digit of 16 * 7 + 5 = 117
            send("x");
        };
        WufsetRun r = run([] { colour_chart(); });
        EXPECT_EQ(r.code, -1);
        EXPECT_NE(seen.find("  0   1   2   3"), std::string::npos);
        EXPECT_NE(seen.find("240 241 242"), std::string::npos);
        EXPECT_EQ(sample[0].attr, 0);
        EXPECT_EQ(sample[1].ch, '5');
        EXPECT_EQ(sample[1].attr, 255);
        EXPECT_EQ(sample[2].ch, '7');
        EXPECT_EQ(sample[2].attr, 117);
        EXPECT_NE(seen.find("You may choose colors for the screen background and several fields."),
                  std::string::npos);
        bool flash_sentence = seen.find("will flash to attract") != std::string::npos;
        EXPECT_EQ(flash_sentence, !quiet);
        EXPECT_NE(seen.find("Hit 'c' to redisplay this chart."), std::string::npos);
        EXPECT_NE(seen.find("                   Press any key to continue..."), std::string::npos);
        // After the key, all 25 rows are empty.
        EXPECT_EQ(screen_text(), std::string(25, '\n')) << "the chart is cleared afterwards";
        end_pipe_keys();
    }
}

TEST_F(ChooserTest, DirectoryEntry) {
    mkdir((dir + "/dl").c_str(), 0755);
    struct Case {
        const char* what;
        std::string keys;
        std::string directory;
        bool unsaved;
        std::vector<std::string> shown;
    };
    const std::string thirty(30, 'x'), thirty_one(31, 'x');
    // Backslashes become slashes and a trailing slash is kept; 31 characters are refused and the
    // prompt repeats; a directory that is not found is still stored, after a message that shows it
    // without the trailing slash and a wait that takes keys until a space.
    std::vector<Case> cases = {
        {"no change", "n\r", "c:/old/", false, {"Current download directory is c:/old/"}},
        {"backslashes, and the directory exists", "y\rc:\\dl\\\r", "c:/dl/", true, {}},
        {"31 characters refused, 30 stored",
         "yes\r" + thirty_one + "\r" + thirty + "\r ",
         thirty,
         true,
         {"Pathname must be less than 31",
          "Specified download directory '" + thirty + "' not found.", "You may wish to change it.",
          "Hit SPACE to continue."}},
        {"a missing directory waits for the space key",
         "y\rc:/nowhere/\rxyz ",
         "c:/nowhere/",
         true,
         {"Specified download directory 'c:/nowhere' not found."}},
        {"empty clears it", "y\r\r", "", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from c:/old/, with unsaved clear and a blank screen.
        std::strcpy(wufset_state.directory, "c:/old/");
        wufset_state.unsaved = false;
        con_clear();
        piped_keys(c.keys);
        WufsetRun r = run([] { directory_entry(); });
        EXPECT_EQ(r.code, -1);
        EXPECT_EQ(std::string(wufset_state.directory), c.directory);
        EXPECT_EQ(wufset_state.unsaved, c.unsaved);
        std::string screen = screen_text();
        for (const std::string& text : c.shown)
            EXPECT_NE(screen.find(text), std::string::npos) << screen;
        // Cases that expect no message must not show "not found".
        if (c.shown.empty()) {
            EXPECT_EQ(screen.find("not found"), std::string::npos) << screen;
        }
        EXPECT_EQ(key_poll(), 0) << "keys left over";
    }
}

TEST_F(ChooserTest, PortEntry) {
    struct Case {
        const char* what;
        std::string keys;
        std::string port;
        std::vector<std::string> shown;
    };
    // An empty port shows as NOT SET; 8 characters are refused with a message and the prompt asks
    // again; any text, even one with a colon, is stored as typed.
    std::vector<Case> cases = {
        {"not set, no change", "no\r", "", {"Current default port is NOT SET"}},
        {"8 characters refused, 7 stored",
         "Y\r12345678\r1234567\r",
         "1234567",
         {"Enter default port (example: 2)", "Port text must be fewer than 8 characters"}},
        {"any text is taken as it is", "y\rtcp:x\r", "tcp:x", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with no port set.
        wufset_state.port[0] = '\0';
        con_clear();
        type(c.keys);
        WufsetRun r = run([] { port_entry(); });
        EXPECT_EQ(r.code, -1);
        EXPECT_EQ(std::string(wufset_state.port), c.port);
        std::string screen = screen_text();
        for (const std::string& text : c.shown)
            EXPECT_NE(screen.find(text), std::string::npos) << screen;
    }
}

} // namespace
