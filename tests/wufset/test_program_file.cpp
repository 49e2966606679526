// The program form: finding and checking the block, refusing what is not a wuf program file,
// and saving only the block's bytes, in place.
#include "wufset_fixture.h"

#include <sys/stat.h>

namespace {

class ProgramFileTest : public WufsetTest {};

// A file that must not be customised is refused with its report, exit code 1, and is left
// exactly as it was (or still missing).
TEST_F(ProgramFileTest, RefusalsLeaveTheFileAlone) {
    struct Case {
        const char* what;
        const char* name;
        std::string content; // empty: a program file with the made block
        MadeBlock made;
        bool read_only;
        bool missing;
        std::vector<std::string> expected;
    };
    MadeBlock damaged;
    damaged.check = 0xFFFE; // version 3 with another check word
    MadeBlock version2;
    version2.version = 2;
    version2.check = 0xFFFE; // sound, but another version
    MadeBlock cut;
    cut.cut_after = COLOURS_AT + 4; // the file ends inside the colours
    MadeBlock at_end;
    at_end.cut_after = 0; // the marker is the last thing in the file
    MadeBlock in_words;
    in_words.cut_after = 3;
    MadeBlock sound;
    const std::string not_valid = " is not a valid WUF program.\n";
    std::vector<Case> cases = {
        {"missing file",
         "wuf",
         "",
         sound,
         false,
         true,
         {"wuf: No such file or directory\n", "Wcolors: Can't open file for customization.\n"}},
        {"no marker",
         "wuf",
         "MZ just some bytes, Copyright but no end mark\n",
         sound,
         false,
         false,
         {"wuf" + not_valid}},
        {"damaged check word", "wuf", "", damaged, false, false, {"wuf" + not_valid}},
        {"other version",
         "wuf",
         "",
         version2,
         false,
         false,
         {"Sorry, WUF version must match this program's version.\n",
          "You must use matching WUF and wufset programs.\n"}},
        {"ends inside the block", "wuf", "", cut, false, false, {"wuf" + not_valid}},
        {"ends at the marker", "wuf", "", at_end, false, false, {"wuf" + not_valid}},
        {"ends inside the check word", "wuf", "", in_words, false, false, {"wuf" + not_valid}},
        {"read-only file",
         "wuf",
         "",
         sound,
         true,
         false,
         {"wuf: Permission denied\n", "Wcolors: Can't open file for customization.\n"}},
        {"script without a colour line",
         "start.t",
         "echo hello\nwcolors 1,2\n",
         sound,
         false,
         false,
         {"start.t does not begin with a color line.\n"}},
        {"script that is read-only",
         "start.t",
         "\twcolors 1,2\n",
         sound,
         true,
         false,
         {"start.t: Permission denied\n", "Can't open file for customization.\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wufset_reset();
        std::string path = dir + "/" + c.name;
        Bytes before;
        if (!c.missing) {
            if (c.content.empty())
                program_file(c.made, before);
            else
                before.assign(c.content.begin(), c.content.end());
            write_file(path, before);
            if (c.read_only) chmod(path.c_str(), 0444);
        }
        // Keys that would change and save everything, should the program get that far.
        type("py\r5\rs q");
        WufsetRun r = run_wufset({c.name});
        EXPECT_EQ(r.code, 1);
        for (const std::string& text : c.expected)
            EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Saved"), std::string::npos);
        struct stat st;
        if (c.missing)
            EXPECT_NE(stat(path.c_str(), &st), 0) << "created a file that was not there";
        else
            EXPECT_EQ(read_file(path), before);
        chmod(path.c_str(), 0644);
        std::remove(path.c_str());
        key_drain();
    }
}

TEST_F(ProgramFileTest, MarkerSearchSkipsFalseStartsAndFindsTheBlock) {
    // Each piece: what precedes the real notice, and whether the block is still found there.
    struct Case {
        const char* what;
        std::string before;
        bool found;
    };
    std::vector<Case> cases = {
        {"a C followed by something else", "CCCC Cop Copyrigh C", true},
        {"a whole word without the end mark, ended by a v", "Copyright, no ved here v", true},
        // A false start whose skip runs into the real notice ends on the real notice's end.
        {"a whole word whose v belongs to the real notice", "Copyright ", true},
        {"nothing but a false start", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes file(c.before.begin(), c.before.end());
        Bytes program;
        size_t at = program_file(MadeBlock{}, program);
        file.insert(file.end(), program.begin(), program.end());
        std::string path = dir + "/probe";
        write_file(path, file);
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        long found = find_marker(f);
        std::fclose(f);
        if (c.found)
            EXPECT_EQ(found, static_cast<long>(c.before.size() + at));
        else
            EXPECT_EQ(found, -1);
    }
}

// Port, directory and colours changed through the menus and saved twice: the file keeps its
// length, only bytes of the three fields change, and the bytes behind each text's NUL stay.
TEST_F(ProgramFileTest, SaveChangesOnlyTheFieldsInPlace) {
    Bytes before;
    size_t at = program_file(MadeBlock{}, before);
    write_file(dir + "/wuf", before);
    mkdir((dir + "/in").c_str(), 0755);

    type("py\r3\r");      // port 3
    type("dy\rc:\\in\r"); // a directory given with a backslash, and it exists here
    type("c ");           // chart, any key, then the chooser
    type("b");            // field 0: background + 1, given to every slot
    type("q");            // back to the menu
    type("s ");           // save, any key
    type("py\rtcp\r");    // another port, shorter text than the first save's
    type("s q");          // save again and quit
    WufsetRun r = run_wufset({"wuf"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("Customizing WUF in file 'wuf'\n\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nSaved to disk.\n"), std::string::npos);
    EXPECT_NE(r.out.find("Be sure to remove any old copies of wuf\n"), std::string::npos);

    Bytes after = read_file(dir + "/wuf");
    ASSERT_EQ(after.size(), before.size());
    for (size_t offset : differences(before, after)) {
        EXPECT_GE(offset, at + PORT_AT) << "byte before the fields changed";
        EXPECT_LT(offset, at + BLOCK_SIZE) << "byte behind the block changed";
    }
    const uint8_t* block = &after[at];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + PORT_AT), 8),
              std::string("tcp\0ZZZZ", 8)); // "3\0" then "tcp\0": the old tail stays
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + DIRECTORY_AT), 8),
              std::string("c:/in\0\0Z", 8));
    EXPECT_EQ(block[DIRECTORY_AT + 8], 'Z');
    // Slot 0 was 14 (yellow on black); the chooser keeps its foreground bright, b gives blue.
    const uint8_t expected[16] = {0x1E, 0x17, 0x18, 0x1F, 0x19, 0x13, 0x1D, 0x15,
                                  0x1F, 0x17, 0x18, 0x18, 0x19, 0x1F, 0x1E, 0x10};
    EXPECT_EQ(Bytes(block + COLOURS_AT, block + COLOURS_AT + 16), Bytes(expected, expected + 16));
}

TEST_F(ProgramFileTest, FailedWriteLeavesTheBlockAndReports) {
    Bytes before;
    program_file(MadeBlock{}, before);
    std::string path = dir + "/wuf";
    write_file(path, before);
    std::snprintf(wufset_state.file_name, sizeof wufset_state.file_name, "%s", "wuf");
    WufsetRun opened = run([] { EXPECT_EQ(open_program_form(), OPEN_OK); });
    ASSERT_EQ(opened.code, -1);
    EXPECT_STREQ(wufset_state.port, "2");
    EXPECT_STREQ(wufset_state.directory, "c:/dl/");

    // The disk refuses the write: a stream that cannot write stands in for it.
    std::strcpy(wufset_state.port, "4");
    wufset_state.colours[3] = 0x4F;
    wufset_state.unsaved = true;
    std::fclose(wufset_state.file);
    wufset_state.file = std::fopen(path.c_str(), "rb");
    SaveResult result = SAVE_OK;
    WufsetRun r = run([&] { result = save_program_form(); });
    EXPECT_EQ(result, SAVE_FAILED);
    EXPECT_NE(r.out.find("Some sort of write error.  Check that the target file\n"
                         "is on a writeable disk or diskette.\n"),
              std::string::npos);
    EXPECT_EQ(r.out.find("Saved"), std::string::npos);
    EXPECT_TRUE(wufset_state.unsaved);
    EXPECT_FALSE(wufset_state.saved);
    EXPECT_EQ(read_file(path), before);
}

// Quitting: without edits at once, with edits only after a yes; neither writes anything or
// reminds of old copies.  The end of the keys ends the run with 1, also with nothing written.
TEST_F(ProgramFileTest, QuittingWithoutSavingWritesNothing) {
    struct Case {
        const char* what;
        std::string keys;
        int code;
    };
    std::vector<Case> cases = {
        {"no edits", "q", 0},
        {"edits, no, then yes", "py\r7\rqno\rqyes\r", 0},
        {"edits, y", "py\r7\rqy\r", 0},
        {"colour reset still counts as unsaved", "c nfrqqn\rqYES\r", 0},
        {"edits, no, then the keys end", "py\r7\rqn\r", 1},
        {"the keys end in the chooser", "c f", 1},
    };
    Bytes before;
    program_file(MadeBlock{}, before);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wufset_reset();
        write_file(dir + "/wuf", before);
        type(c.keys);
        WufsetRun r = run_wufset({"wuf"});
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out.find("Be sure"), std::string::npos);
        EXPECT_EQ(read_file(dir + "/wuf"), before);
    }
}

// Texts that fill their fields without a NUL are shown within their fields, and written back
// byte for byte when only the colours change.
TEST_F(ProgramFileTest, TextsWithoutTheirNul) {
    MadeBlock made;
    Bytes before;
    size_t at = program_file(made, before);
    std::memset(&before[at + PORT_AT], '7', 8);
    std::memset(&before[at + DIRECTORY_AT], 'x', 32);
    write_file(dir + "/wuf", before);
    type("p");
    WufsetRun shown = run_wufset({"wuf"});
    EXPECT_EQ(shown.code, 1); // the keys ended at the question
    EXPECT_NE(screen_text().find("Current default port is 77777777\n"), std::string::npos);

    wufset_reset();
    type("c nfqs q");
    ASSERT_EQ(run_wufset({"wuf"}).code, 0);
    std::vector<size_t> changed = differences(before, read_file(dir + "/wuf"));
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0], at + COLOURS_AT + 1);
}

TEST_F(ProgramFileTest, FileNameAskedWhenNotGiven) {
    Bytes before;
    program_file(MadeBlock{}, before);
    write_file(dir + "/wuf", before);
    type("\r");
    WufsetRun none = run_wufset({});
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(screen_text().find("Please enter the name of the file to be customized\n"
                                 "(wuf.exe or script.t).\n"),
              std::string::npos);
    EXPECT_EQ(none.out.find("Customizing"), std::string::npos);

    wufset_reset();
    type("wuf\rq");
    WufsetRun named = run_wufset({"-q"});
    EXPECT_EQ(named.code, 0);
    EXPECT_TRUE(wufset_state.quiet);
    EXPECT_NE(named.out.find("Customizing WUF in file 'wuf'"), std::string::npos);
}

TEST_F(ProgramFileTest, RawStandardInputIsCleared) {
    Bytes before;
    program_file(MadeBlock{}, before);
    write_file(dir + "/wuf", before);
    int saved_stdin = dup(0);
    int null = open("/dev/null", O_RDONLY); // a character device, as a console is
    ASSERT_GE(null, 0);
    dup2(null, 0);
    close(null);
    dos_set_raw(stdin);
    type("q");
    WufsetRun r = run_wufset({"wuf"});
    uint16_t info = dos_device_info(stdin);
    dup2(saved_stdin, 0);
    close(saved_stdin);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("Clearing RAW mode\n", 0), 0u) << r.out;
    EXPECT_EQ(info & DOS_DEVINFO_RAW, 0);
}

TEST_F(ProgramFileTest, MainMenuOfEachForm) {
    Bytes before;
    program_file(MadeBlock{}, before);
    write_file(dir + "/wuf", before);
    type("q");
    ASSERT_EQ(run_wufset({"wuf"}).code, 0);
    std::string program = screen_text();
    EXPECT_NE(program.find("08-07-91"), std::string::npos);
    EXPECT_NE(program.find("         WUF Customization.  Choices are:"), std::string::npos);
    EXPECT_NE(program.find("     set download Directory"), std::string::npos);
    EXPECT_NE(program.find("     set default Port"), std::string::npos);
    // The key letters stand out in yellow, the rest in light grey.
    int row = 0;
    for (int r = 1; r <= 25 && row == 0; r++)
        if (row_text(r) == "     set default Port") row = r;
    ASSERT_NE(row, 0);
    EXPECT_EQ(con_cell(18, row).ch, 'P');
    EXPECT_EQ(con_cell(18, row).attr, YELLOW);
    EXPECT_EQ(con_cell(19, row).attr, LIGHTGRAY);

    wufset_reset();
    type("q");
    ASSERT_EQ(run_wufset({"colours.t"}).code, 0);
    std::string script = screen_text();
    EXPECT_NE(script.find("Color Customization.  Choices are:"), std::string::npos);
    EXPECT_EQ(script.find("Directory"), std::string::npos);
    EXPECT_EQ(script.find("Port"), std::string::npos);
}

// A copy of wuf kept in a directory whose name holds ".t" (an install prefix made by mktemp,
// say) is still customised as a program, and a script in such a directory as a script.
TEST_F(ProgramFileTest, DotTInADirectoryNameDoesNotMakeAScript) {
    Bytes before;
    size_t at = program_file(MadeBlock{}, before);
    ASSERT_EQ(mkdir((dir + "/x.tab").c_str(), 0755), 0);
    write_file(dir + "/x.tab/wuf", before);
    type("py\r3\rs q");
    WufsetRun r = run_wufset({"x.tab/wuf"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("\nSaved to disk.\n"), std::string::npos) << r.out;
    Bytes after = read_file(dir + "/x.tab/wuf");
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&after[at + PORT_AT]), 2),
              std::string("3\0", 2));

    wufset_reset();
    key_drain();
    type("s q");
    ASSERT_EQ(run_wufset({"x.tab/login.t"}).code, 0);
    Bytes script = read_file(dir + "/x.tab/login.t");
    EXPECT_EQ(std::string(script.begin(), script.end()).rfind("\twcolors ", 0), 0u)
        << "a new script's colour line";
}

} // namespace
