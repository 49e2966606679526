// Received-name paths, the path rules, the safe form of remote names and bounded copies.
#include "files_test_support.h"

#include <cstring>
#include <unistd.h>

namespace {

using FilesNames = FilesTest;

struct PathCase {
    const char* name;
    const char* prefix;
    int restricted;
    PathResult result;
    const char* path; // when result is 0
};

TEST_F(FilesNames, ReceivePathTable) {
    const PathCase cases[] = {
        {"my file.txt", "c:/dl/", 0, PATH_OK, "c:/dl/my_file.txt"},
        {"sub/a.txt", "c:/dl", 0, PATH_OK, "c:/dl/sub/a.txt"},  // relative directories kept
        {"sub/a.txt", "c:/dl/", 0, PATH_OK, "c:/dl/a.txt"},     // trailing slash: base name only
        {"c:\\in\\a.txt", "c:/dl/", 1, PATH_OK, "c:/dl/a.txt"}, // even in restricted mode
        {"a.txt", "c:\\in\\", 0, PATH_OK, "c:\\in\\/a.txt"},    // a backslash still gets a slash
        {"a.txt", "", 0, PATH_OK, "a.txt"},
        {"a.txt", nullptr, 0, PATH_OK, "a.txt"},
        {"c:\\autoexec.bat", "", 0, PATH_OK, "c:\\autoexec.bat"},
        {"c:\\autoexec.bat", "", 1, PATH_RESTRICTED, nullptr},
        {"/etc/x", "in", 0, PATH_OK, "/etc/x"}, // absolute replaces the prefix
        {"\\x", "in", 1, PATH_RESTRICTED, nullptr},
        {"../x", "", 0, PATH_OK, "../x"},
        {"../x", "", 1, PATH_RESTRICTED, nullptr},
        {".\xAE/x", "", 1, PATH_RESTRICTED, nullptr}, // ".." with bit 7 on one dot
        {"COMMAND.COM", "", 1, PATH_RESTRICTED, nullptr},
        {"sub/AutoExec.Bat", "in", 1, PATH_RESTRICTED, nullptr},
        {"x:y:z", "", 0, PATH_RESTRICTED, nullptr},
        {"x:y:z", "", 1, PATH_RESTRICTED, nullptr},
        {"ab:c", "", 0, PATH_RESTRICTED, nullptr},
        {"", "", 0, PATH_EMPTY, nullptr},
        {"c:", "", 0, PATH_EMPTY, nullptr},
        {"c:", "", 1, PATH_RESTRICTED, nullptr},
        // Control characters are replaced as spaces are: a name is one line on the screen and
        // in the log.
        {"a\tb\x7f c\r\nR 1", "c:/dl/", 0, PATH_OK, "c:/dl/a_b__c__R_1"},
        {"\x1b[2J\x01x", "", 1, PATH_OK, "_[2J_x"},
    };
    for (const PathCase& c : cases) {
        restricted_mode = static_cast<int16_t>(c.restricted);
        char out[130] = "untouched";
        EXPECT_EQ(build_receive_path(c.name, out, c.prefix), c.result)
            << c.name << " under " << (c.prefix ? c.prefix : "(null)");
        if (c.result == PATH_OK) {
            EXPECT_STREQ(out, c.path) << c.name;
        }
    }
}

// Where a name sent by the remote lands: its safe form (as the header parser makes it), then
// the local path under the download directory (as the file is opened), or why it was refused.
std::string landing_of(const char* name, const char* directory) {
    download_dir = directory;
    char safe[130] = "untouched";
    PathResult r = make_safe_remote_name(name, safe);
    if (r == PATH_OK) {
        char path[130];
        r = build_receive_path(safe, path, directory);
        if (r == PATH_OK) return path;
    } else if (safe[0] != '\0') {
        return "refused, but the output holds " + std::string(safe);
    }
    return r == PATH_RESTRICTED ? "refused" : r == PATH_EMPTY ? "empty" : "too long";
}

// A name from the remote lands under the download directory or is refused, whatever it holds.
// Under a directory that ends in a slash only its base name counts (so a path that climbs
// lands as its last part); under any other directory its relative directories are kept and
// ".." is refused.  Restricted mode refuses what its rules forbid in the name as sent, under
// every directory.
TEST_F(FilesNames, RemoteNamesLandUnderTheDownloadDirectory) {
    const char* refused = "refused";
    const char* empty = "empty";
    struct Case {
        const char* name;
        int restricted;
        const char* slash; // under "dl/"
        const char* plain; // under "in"
        const char* none;  // under ""
    } cases[] = {
        {"sub/a.txt", 0, "dl/a.txt", "in/sub/a.txt", "sub/a.txt"},
        {"../up.txt", 0, "dl/up.txt", refused, refused},
        {"sub/../../x", 0, "dl/x", refused, refused},
        {"..\\..\\x", 0, "dl/x", refused, refused},
        {"c:x.txt", 0, "dl/x.txt", "in/x.txt", "x.txt"},
        {"c:\\autoexec.bat", 0, "dl/autoexec.bat", "in/autoexec.bat", "autoexec.bat"},
        {"/etc/passwd", 0, "dl/passwd", "in/etc/passwd", "etc/passwd"},
        {"\\\\server\\share\\x", 0, "dl/x", "in/server/share/x", "server/share/x"},
        {"x:y:z", 0, "dl/z", refused, refused},
        {"./a//b", 0, "dl/b", "in/a/b", "a/b"},
        {"...", 0, "dl/...", "in/...", "..."}, // an ordinary name on the host
        {"..", 0, refused, refused, refused},
        {"a/..", 0, refused, refused, refused},
        {"a/../..", 0, refused, refused, refused},
        {"a/.", 0, empty, "in/a", "a"},
        {"dir/", 0, empty, "in/dir", "dir"},
        {"c:", 0, empty, empty, empty},
        {"/", 0, empty, empty, empty},
        {"", 0, empty, empty, empty},
        {"sub/a.txt", 1, "dl/a.txt", "in/sub/a.txt", "sub/a.txt"},
        {"../up.txt", 1, refused, refused, refused},
        {"c:x.txt", 1, refused, refused, refused},
        {"C:\\in\\a.txt", 1, refused, refused, refused},
        {"/etc/passwd", 1, refused, refused, refused},
        {".\xAE/x", 1, refused, refused, refused}, // ".." with bit 7 on one dot
        {"sub/Command.Com", 1, refused, refused, refused},
        {"x:y:z", 1, refused, refused, refused},
        {"..", 1, refused, refused, refused},
    };
    for (const Case& c : cases) {
        restricted_mode = static_cast<int16_t>(c.restricted);
        const std::string what = std::string(c.name) + (c.restricted ? " (restricted)" : "");
        EXPECT_EQ(landing_of(c.name, "dl/"), c.slash) << what;
        EXPECT_EQ(landing_of(c.name, "in"), c.plain) << what;
        EXPECT_EQ(landing_of(c.name, ""), c.none) << what;
        for (const char* directory : {"dl/", "in", ""}) {
            std::string path = landing_of(c.name, directory);
            if (path == refused || path == empty) continue;
            std::string start = *directory == '\0' ? "" : directory;
            if (!start.empty() && start.back() != '/') start += '/';
            EXPECT_EQ(path.rfind(start, 0), 0u) << what << " -> " << path;
            EXPECT_NE(path[start.size()], '/') << what << " -> " << path;
            EXPECT_EQ(("/" + path + "/").find("/../"), std::string::npos) << what << " -> " << path;
        }
    }
}

TEST_F(FilesNames, BaseName) {
    EXPECT_STREQ(base_name("c:\\dl/sub\\a.zip"), "a.zip");
    EXPECT_STREQ(base_name("a:b"), "b");
    EXPECT_STREQ(base_name("plain"), "plain");
    EXPECT_STREQ(base_name("dir/"), "");
}

// Runs statement in a death test with standard output folded into standard error, so the
// printed error report can be matched wherever the platform sends it.
#define EXPECT_FATAL(statement, text)                                                              \
    EXPECT_EXIT(                                                                                   \
        {                                                                                          \
            dup2(2, 1);                                                                            \
            statement;                                                                             \
        },                                                                                         \
        ::testing::ExitedWithCode(1), text)

TEST_F(FilesNames, BoundedCopyEndsTheRunAtTheLimit) {
    char buf[65];
    std::string s64(64, 'n'), s65(65, 'n');
    bounded_copy(buf, s64.c_str(), 65);
    EXPECT_EQ(std::string(buf), s64);
    EXPECT_FATAL(bounded_copy(buf, s65.c_str(), 65),
                 "WUF Error 6: String 'n{50}' too long \\(>=65\\)");
}

// A received name too long for the receive directory is a refused file, not the end of the run:
// the protocol can then cancel the sender and log the refusal.
TEST_F(FilesNames, ReceivedNamesTooLongForTheDirectoryAreRefused) {
    char out[130] = "untouched";
    std::string s64(64, 'r'), s65(65, 'r');
    EXPECT_EQ(build_receive_path(s64.c_str(), out, ""), PATH_OK);
    EXPECT_EQ(build_receive_path(s65.c_str(), out, ""), PATH_TOO_LONG);
    EXPECT_EQ(build_receive_path(s65.c_str(), out, "c:/dl/"), PATH_TOO_LONG)
        << "even where only the base name would be kept";
    // 30 characters under a 40-character directory make a 65-character path.
    download_dir = "c:/dl/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/";
    ASSERT_EQ(std::strlen(download_dir), 40u);
    std::string s24(24, 'x'), s25(25, 'y'), s30(30, 'z');
    EXPECT_EQ(build_receive_path(s25.c_str(), out, download_dir), PATH_TOO_LONG);
    EXPECT_EQ(open_receive_file(s24.c_str()), FILE_OK) << "a 64-character path still fits";
    close_receive_file('Z');
    for (const std::string& name : {s25, s30}) {
        EXPECT_EQ(open_receive_file(name.c_str()), FILE_FAILED);
        EXPECT_EQ(message_line(), "Pathname too Long");
        EXPECT_STREQ(received_path, name.c_str()) << "the name as it came, for the log";
        EXPECT_EQ(rx_open, 0);
    }
    EXPECT_FALSE(exists("dl/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/" + s25));
    // The download directory is the user's setting: one that is itself too long still ends the
    // run.
    std::string long_directory = "c:/" + std::string(62, 'd');
    EXPECT_FATAL(build_receive_path("a", out, long_directory.c_str()), "WUF Error 6");
}

TEST_F(FilesNames, SendNamesThatBreakTheRulesEndTheRun) {
    check_send_name("c:\\ok.txt");
    restricted_mode = 1;
    EXPECT_FATAL(check_send_name("..\\secret"), "WUF Error 18: Restricted Path: \\.\\.\\\\secret");
    restricted_mode = 0;
    EXPECT_FATAL(check_send_name("c:"), "WUF Error 19: Null Pathname");
    EXPECT_FATAL(open_send_file("a:b:c"), "WUF Error 18");
    refuse_if_restricted();
    restricted_mode = 1;
    EXPECT_FATAL(refuse_if_restricted(), "WUF Error 13: Restricted");
}

} // namespace
