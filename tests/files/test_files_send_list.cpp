// The send list: words and JEXFILES, wildcards, directories, bare drives and list files.
#include "files_test_support.h"

#include "display/display.h"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Records what expand_send_list hands to the operation callback, and lets a test choose from which
// entry on the callback stops answering 0.
struct Walk {
    // An entry that is passed on without being found shows a size of -1, as in "missing.bin -1".
    std::vector<std::string> seen; // "path size" of every entry, in order
    int answer = 0;                // what the operation returns
    // The count includes the current entry. With stop_after 1, the first entry already returns
    // answer. The default of 1000 is never reached by these small trees, so the callback answers 0
    // throughout.
    size_t stop_after = 1000;      // answer is returned from this entry on
};

// This is the operation given to expand_send_list, and context is the fixture's Walk. It appends
// "path size" and returns 0 until seen reaches stop_after. Example: stop_after 1 and answer
// SEND_FAILED means the first push makes size 1 >= 1, so SEND_FAILED comes back.
int record_entry(SendEntry* entry, void* context) {
    auto* walk = static_cast<Walk*>(context);
    walk->seen.push_back(std::string(entry->path) + " " + std::to_string(entry->size));
    return walk->seen.size() >= walk->stop_after ? walk->answer : 0;
}

class FilesSendList : public FilesTest {
  protected:
    Walk walk;
    // Builds a tree in which each size equals its content length (a.txt 2, b.txt 3, d/one 1). Next
    // to the visible files there are hidden ones and a nested directory, so the tests can show
    // what a walk leaves out.
    void SetUp() override {
        FilesTest::SetUp();
        put("a.txt", "aa");
        put("b.txt", "bbb");
        put(".hidden.txt", "h");
        ASSERT_EQ(mkdir("d", 0755), 0);
        ASSERT_EQ(mkdir("d/sub", 0755), 0);
        put("d/one", "1");
        put("d/.secret", "s");
        put("d/sub/deep", "x");
    }
    // JEXFILES replaces the words passed to the expansion, and WUFDRIVE_Q maps a drive. Either one
    // left set would change the next test.
    void TearDown() override {
        unsetenv("JEXFILES");
        unsetenv("WUFDRIVE_Q");
        FilesTest::TearDown();
    }
    // Copies the words into a char* vector because expand_send_list takes mutable pointers. The
    // default SEND_PASS_UNFOUND passes a name that matches nothing to the operation with size -1
    // instead of reporting it.
    int expand(std::vector<const char*> words, uint16_t flags = SEND_PASS_UNFOUND) {
        std::vector<char*> list;
        for (const char* w : words)
            list.push_back(const_cast<char*>(w));
        return expand_send_list(record_entry, int(list.size()), list.data(), flags, &walk);
    }
    // Used where the order of a directory read is not fixed. Tests that check order compare
    // walk.seen directly.
    std::vector<std::string> sorted() {
        std::vector<std::string> s = walk.seen;
        std::sort(s.begin(), s.end());
        return s;
    }
};

using Seen = std::vector<std::string>;

// Neither .hidden.txt nor directory d matches "*.*". files_found counts only the two entries sent.
TEST_F(FilesSendList, WildcardsSkipHiddenFilesAndDirectories) {
    EXPECT_EQ(expand({"*.*"}), SEND_DONE);
    EXPECT_EQ(sorted(), (Seen{"a.txt 2", "b.txt 3"}));
    EXPECT_EQ(files_found, 2);
    EXPECT_EQ(error_count, 0);
}

TEST_F(FilesSendList, UnmatchedItems) {
    struct Case {
        const char* word;
        uint16_t flags;
        Seen seen;
        int16_t errors;
        const char* message;
    } cases[] = {
        {"*.zip", SEND_PASS_UNFOUND, {}, 1, "'*.zip' NOT FOUND"},
        {"ONAME=*.zip", SEND_PASS_UNFOUND, {}, 0, ""}, // skipped without a word
        {"missing.bin", SEND_PASS_UNFOUND, {"missing.bin -1"}, 0, ""},
        {"missing.bin", 0, {}, 1, "'missing.bin' NOT FOUND"},
        {"ONAME=x", SEND_PASS_UNFOUND, {"ONAME=x -1"}, 0, ""},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty walk, a zero error count and a blank message line, so no
        // case sees what the one before it left.
        walk = Walk{};
        error_count = 0;
        clear_message_line();
        EXPECT_EQ(expand({c.word}, c.flags), SEND_DONE) << c.word;
        EXPECT_EQ(walk.seen, c.seen) << c.word;
        EXPECT_EQ(error_count, c.errors) << c.word;
        EXPECT_EQ(message_line(), c.message) << c.word;
    }
}

// A named pipe would hold the program in open() until someone writes to it, and /dev/zero
// would be sent for ever: only regular files reach the operation.
TEST_F(FilesSendList, PipesAndDevicesAreSkippedWithAMessage) {
    ASSERT_EQ(mkfifo("pipe", 0600), 0);
    struct Case {
        const char* word;
        Seen seen;
        int16_t errors;
        const char* message;
    } cases[] = {
        {"pipe", {}, 1, "'pipe' NOT A FILE"},
        {"/dev/zero", {}, 1, "'/dev/zero' NOT A FILE"},
        {"/dev/null", {}, 1, "'/dev/null' NOT A FILE"},
        {"pip*", {}, 1, "'pip*' NOT FOUND"}, // wildcards never match them
        {".hidden", {".hidden -1"}, 0, ""},  // a regular file by name still goes through
    };
    // Made after the table but before the loop, so ".hidden" exists as a regular file. It still
    // reaches the operation with size -1, the same as an unfound name.
    put(".hidden", "h");
    for (const Case& c : cases) {
        walk = Walk{};
        error_count = 0;
        clear_message_line();
        EXPECT_EQ(expand({c.word}, SEND_PASS_UNFOUND), SEND_DONE) << c.word;
        EXPECT_EQ(walk.seen, c.seen) << c.word;
        EXPECT_EQ(error_count, c.errors) << c.word;
        EXPECT_EQ(message_line(), c.message) << c.word;
    }
    // A pipe followed by a file: the skipped pipe only costs its message, and a.txt is still sent.
    walk = Walk{};
    EXPECT_EQ(expand({"pipe", "a.txt"}, SEND_PASS_UNFOUND), SEND_DONE);
    EXPECT_EQ(walk.seen, (Seen{"a.txt 2"})) << "the walk goes on after a skipped entry";
}

TEST_F(FilesSendList, DirectoriesAndBareDrivesSendTheirOrdinaryFiles) {
    // Only d/one is sent: d/.secret is hidden and d/sub is a directory, so neither goes.
    EXPECT_EQ(expand({"d"}), SEND_DONE);
    EXPECT_EQ(walk.seen, (Seen{"d/one 1"}));

    walk = Walk{};
    // Maps drive letter q to the host directory d. The entry keeps the drive form, so d/one is
    // reported as "q:one".
    setenv("WUFDRIVE_Q", (dir + "/d").c_str(), 1);
    EXPECT_EQ(expand({"q:"}), SEND_DONE);
    EXPECT_EQ(walk.seen, (Seen{"q:one 1"}));

    walk = Walk{};
    // Backslashes act as path separators. Paths are reported as written, and the words are walked
    // in the order given.
    EXPECT_EQ(expand({"q:\\sub\\*.*", "d\\o*"}), SEND_DONE);
    EXPECT_EQ(walk.seen, (Seen{"q:\\sub\\deep 1", "d\\one 1"}));
    EXPECT_EQ(files_found, 2);
}

TEST_F(FilesSendList, ListFilesWithADrive) {
    // Here q is the scratch directory itself, so "@q:list.txt" opens the list.txt written below.
    setenv("WUFDRIVE_Q", dir.c_str(), 1);
    // CRLF line ends, a leading space and a tab all separate words, and the three names come out
    // in list order.
    put("list.txt", "b.txt\r\n d/one\r\n\ta.txt\r\n");
    EXPECT_EQ(expand({"@q:list.txt", "b.txt"}), SEND_DONE);
    EXPECT_EQ(walk.seen, (Seen{"b.txt 3", "d/one 1", "a.txt 2"}))
        << "in order, and words after the list file are ignored";

    walk = Walk{};
    EXPECT_EQ(expand({"@list.txt"}), SEND_DONE) << "without a drive it is an ordinary name";
    EXPECT_EQ(walk.seen, (Seen{"@list.txt -1"}));

    walk = Walk{};
    error_count = 0;
    // A list file that cannot be opened returns SEND_FAILED at once. a.txt after it is never
    // reached.
    EXPECT_EQ(expand({"@q:nolist.txt", "a.txt"}), SEND_FAILED);
    EXPECT_TRUE(walk.seen.empty());
    EXPECT_EQ(error_count, 1) << "the failed open is reported and counted";

    walk = Walk{};
    // Words are separated by spaces. b.txt comes after the word that matches nothing, so it is
    // never sent.
    put("list2.txt", "a.txt nomatch*.x b.txt");
    EXPECT_EQ(expand({"@q:list2.txt"}), SEND_NOT_FOUND)
        << "a list word that matches nothing ends it";
    EXPECT_EQ(walk.seen, (Seen{"a.txt 2"}));
}

// Each value replaces the words, so "ignored.words" never shows up. The "\xA0" "d" split keeps the
// hex escape from also taking the d. Two separators in a row end the list, but a trailing single
// space adds no entry.
TEST_F(FilesSendList, EnvironmentListEndsAtTwoSeparators) {
    struct Case {
        const char* value;
        Seen seen;
    } cases[] = {
        {"a.txt b.txt", {"a.txt 2", "b.txt 3"}},
        {"a.txt  b.txt", {"a.txt 2"}},
        {"a.txt\tb.txt\xA0"
         "d",
         {"a.txt 2", "b.txt 3", "d/one 1"}},
        {"b.txt ", {"b.txt 3"}},
    };
    for (const Case& c : cases) {
        walk = Walk{};
        setenv("JEXFILES", c.value, 1);
        EXPECT_EQ(expand({"ignored.words"}), SEND_DONE) << c.value;
        EXPECT_EQ(walk.seen, c.seen) << c.value;
    }
}

// When the operation answers SEND_FAILED or SEND_CANCELLED, the walk stops after one entry and
// returns that answer unchanged.
TEST_F(FilesSendList, OperationResultsStopTheWalk) {
    for (int answer : {SEND_FAILED, SEND_CANCELLED}) {
        walk = Walk{};
        walk.answer = answer;
        walk.stop_after = 1;
        EXPECT_EQ(expand({"*.txt", "d"}), answer);
        EXPECT_EQ(walk.seen.size(), 1u) << answer;
    }
    walk = Walk{};
    // Any other answer is ignored: both files are seen, and the walk ends with SEND_DONE.
    walk.answer = -3; // anything else goes on
    walk.stop_after = 1;
    EXPECT_EQ(expand({"a.txt", "b.txt"}), SEND_DONE);
    EXPECT_EQ(walk.seen.size(), 2u);
}

TEST_F(FilesSendList, EmptyOrRestrictedListsEndTheRun) {
    // dup2 points standard output at standard error, because EXPECT_EXIT matches its pattern
    // against what the child writes to stderr.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            expand({});
        },
        ::testing::ExitedWithCode(1), "WUF Error 3: Too Few Arguments");
    // With restricted_mode set, a word that climbs out with ".." ends the run with code 1 and
    // error 18.
    restricted_mode = 1;
    EXPECT_EXIT(
        {
            dup2(2, 1);
            expand({"..\\*.*"});
        },
        ::testing::ExitedWithCode(1), "WUF Error 18");
}

} // namespace
