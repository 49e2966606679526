// DOS services: drive mapping, find first/next with DOS wildcards and attributes, file times,
// free space and device information.
#include "platform/platform_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <climits>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

class DosTest : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override {
        char pattern[] = "/tmp/wuf_dos_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // Clearing drive C leaves it unmapped, so the mapping cases expect its paths to land
        // relative to the current directory, as in "c:/dl/" giving "dl/".
        unsetenv("WUFDRIVE_C");
        // Drive Q becomes this test's fresh temporary directory, and dos_reset runs only after
        // both variables are in place.
        setenv("WUFDRIVE_Q", dir.c_str(), 1);
        dos_reset();
    }
    void TearDown() override {
        unsetenv("WUFDRIVE_Q");
        // Write permission is given back to the whole tree before removal, and the path is
        // single-quoted in the shell command; a nonzero status fails the test.
        std::string command = "chmod -R u+w '" + dir + "' && rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    // fputs writes the content with no newline, so touch("plain.txt", "12345") leaves exactly 5
    // bytes, the size the find test expects.
    void touch(const std::string& name, const std::string& content = "x") {
        FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr) << name;
        std::fputs(content.c_str(), f);
        std::fclose(f);
    }

    // Every name a search returns, sorted (the host gives no order).
    static std::vector<std::string> find_all(const std::string& pattern, uint8_t mask) {
        std::vector<std::string> names;
        DosFindData found;
        // dos_find_first starts the search and dos_find_next continues it; the loop ends at the
        // first nonzero result, so an empty match gives an empty vector.
        for (int r = dos_find_first(pattern.c_str(), mask, &found); r == 0;
             r = dos_find_next(&found))
            names.push_back(found.name);
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A failed mapping becomes the text "<fail>", so the error case can sit in the same table as the
// successes; every result must fit in 256 bytes.
std::string map(const char* dos_path) {
    char host[256];
    if (dos_map_path(dos_path, host, sizeof host) != 0) return "<fail>";
    return host;
}

TEST_F(DosTest, MapsDrivesAndSeparators) {
    struct Case {
        const char* dos;
        std::string host;
    } cases[] = {
        {"c:/dl/", "dl/"},             // unmapped drive: the current directory
        {"C:\\dl\\a.txt", "dl/a.txt"}, //
        {"c:a.txt", "a.txt"},          // drive-relative name
        {"c:", "."},                   // a bare drive is its directory
        {"q:\\in\\x.zip", dir + "/in/x.zip"},
        {"Q:x.zip", dir + "/x.zip"}, // lower and upper case drive letters
        {"q:", dir + "/"},
        {"sub\\x", "sub/x"},  // no drive: a host path, relative ...
        {"/abs/x", "/abs/x"}, // ... or absolute
        {"", "<fail>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(map(c.dos), c.host) << c.dos;

    // The six-byte buffer holds at most five characters plus the NUL. "c:\abcdef" maps to
    // "abcdef", seven bytes, and is refused with -1; "c:\abcd" maps to "abcd", five bytes, and
    // fits.
    char tiny[6];
    EXPECT_EQ(dos_map_path("c:\\abcdef", tiny, sizeof tiny), -1) << "result must fit";
    EXPECT_EQ(dos_map_path("c:\\abcd", tiny, sizeof tiny), 0);
    EXPECT_STREQ(tiny, "abcd");
}

TEST_F(DosTest, WildcardsMatchWithoutRegardToCase) {
    for (const char* name :
         {"ReadMe.TXT", "a.zip", "b.ZIP", "noext", "file1.c", "file2.c", "filex.c", "dot.in.name"})
        touch(name);
    // A name starting with a dot is found only when the mask carries DOS_ATTR_HIDDEN.
    touch(".hidden");
    // Directories appear only with DOS_ATTR_DIRECTORY, so "sub.zip" joins the "*.zip" results only
    // under that mask.
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/sub.zip").c_str(), 0755), 0);

    using Names = std::vector<std::string>;
    // Both "*.*" and "*" give every ordinary file, including "noext" and "dot.in.name", so "*.*"
    // does not require a dot. A trailing separator with no name, "q:sub\", finds nothing even with
    // the directory bit.
    const Names ordinary = {"ReadMe.TXT", "a.zip",   "b.ZIP",   "dot.in.name",
                            "file1.c",    "file2.c", "filex.c", "noext"};
    struct Case {
        std::string pattern;
        uint8_t mask;
        Names expected;
    } cases[] = {
        {dir + "/*.*", 0, ordinary},
        {dir + "/*", 0, ordinary},
        {dir + "\\*.zip", 0, {"a.zip", "b.ZIP"}},
        {"q:*.ZIP", 0, {"a.zip", "b.ZIP"}},
        {"q:\\readme.txt", 0, {"ReadMe.TXT"}},
        {"q:README.TXT", 0, {"ReadMe.TXT"}},
        {"q:file?.c", 0, {"file1.c", "file2.c", "filex.c"}},
        {"q:file[0-9].c", 0, {"file1.c", "file2.c"}},
        {"q:FILE[!0-9].C", 0, {"filex.c"}},
        {"q:file[x].c", 0, {"filex.c"}},
        {"q:noext.*", 0, {"noext"}},
        {"q:*.in.*", 0, {"dot.in.name"}},
        {"q:x*", 0, {}},
        {"q:missing.txt", 0, {}},
        {"q:*.zip", DOS_ATTR_DIRECTORY, {"a.zip", "b.ZIP", "sub.zip"}},
        {"q:sub", 0, {}},
        {"q:sub", DOS_ATTR_DIRECTORY, {"sub"}},
        {"q:.h*", 0, {}},
        {"q:.h*", DOS_ATTR_HIDDEN, {".hidden"}},
        {"q:sub\\", DOS_ATTR_DIRECTORY, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(find_all(c.pattern, c.mask), c.expected) << c.pattern << " mask " << int(c.mask);
}

TEST_F(DosTest, FindReportsAttributesSizeAndTime) {
    touch("plain.txt", "12345");
    touch("locked.txt");
    ASSERT_EQ(chmod((dir + "/locked.txt").c_str(), 0444), 0);
    touch(".dot");
    ASSERT_EQ(mkdir((dir + "/d").c_str(), 0755), 0);
    // A FIFO is reported as DOS_ATTR_SYSTEM, so a search with mask 0 never returns it.
    ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0644), 0);

    // ARCHIVE and READONLY are absent from the mask: files carrying them are still returned, and
    // only HIDDEN, SYSTEM and DIRECTORY entries need their bit.
    const uint8_t all = DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIRECTORY;
    struct Case {
        const char* name;
        uint8_t attribute;
    } cases[] = {
        {"plain.txt", DOS_ATTR_ARCHIVE},
        {"locked.txt", DOS_ATTR_ARCHIVE | DOS_ATTR_READONLY},
        {".dot", DOS_ATTR_ARCHIVE | DOS_ATTR_HIDDEN},
        {"d", DOS_ATTR_DIRECTORY},
        {"pipe", DOS_ATTR_SYSTEM}, // never offered as an ordinary file
    };
    for (const Case& c : cases) {
        DosFindData found;
        ASSERT_EQ(dos_find_first(("q:" + std::string(c.name)).c_str(), all, &found), 0) << c.name;
        EXPECT_EQ(found.attribute, c.attribute) << c.name;
        // A pattern without wildcards yields one entry, and the next call returns -1.
        EXPECT_EQ(dos_find_next(&found), -1) << "a plain name finds one entry";
    }
    // With mask 0 the dot file, the directory and the pipe all drop out, leaving only the two
    // plain files.
    EXPECT_EQ(find_all("q:*.*", 0), (std::vector<std::string>{"locked.txt", "plain.txt"}));

    DosFindData found;
    ASSERT_EQ(dos_find_first("q:plain.txt", 0, &found), 0);
    EXPECT_EQ(found.size, 5u);
    struct stat st;
    ASSERT_EQ(stat((dir + "/plain.txt").c_str(), &st), 0);
    uint16_t date, time;
    // The expected words come from packing the host's own mtime, so the check does not depend on
    // when the file was written.
    dos_pack_time(st.st_mtime, &date, &time);
    EXPECT_EQ(found.date, date);
    EXPECT_EQ(found.time, time);

    // A search abandoned half-way must be closable.
    ASSERT_EQ(dos_find_first("q:*.*", 0, &found), 0);
    // Closing a search that still had entries left clears found.search to null.
    dos_find_close(&found);
    EXPECT_EQ(found.search, nullptr);
}

// tm_isdst = -1 lets mktime choose daylight saving for that day, so these seconds match the local
// time that dos_pack_time and dos_unpack_time use.
int64_t local_seconds(int year, int month, int day, int hour, int minute, int second) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return mktime(&t);
}

// The date word is (year - 1980) << 9 | month << 5 | day, and the time word is hour << 11 | minute
// << 5 | seconds / 2. For the last case, 127 << 9 = 0xFE00, 12 << 5 = 0x180 and 31 = 0x1F give
// 0xFF9F. Likewise 23 << 11 = 0xB800, 59 << 5 = 0x760 and 58 / 2 = 29 = 0x1D give 0xBF7D.
TEST_F(DosTest, TimeWordsRoundTripInLocalTime) {
    struct Case {
        int year, month, day, hour, minute, second;
        uint16_t date, time;
    } cases[] = {
        {1980, 1, 1, 0, 0, 0, 0x0021, 0x0000},
        {2026, 12, 12, 16, 28, 58, (46 << 9) | (12 << 5) | 12, (16 << 11) | (28 << 5) | 29},
        {1999, 2, 28, 23, 59, 58, (19 << 9) | (2 << 5) | 28, (23 << 11) | (59 << 5) | 29},
        {2107, 12, 31, 23, 59, 58, 0xFF9F, 0xBF7D},
    };
    for (const Case& c : cases) {
        int64_t t = local_seconds(c.year, c.month, c.day, c.hour, c.minute, c.second);
        uint16_t date, time;
        dos_pack_time(t, &date, &time);
        EXPECT_EQ(date, c.date) << c.year;
        EXPECT_EQ(time, c.time) << c.year;
        // Every case uses even seconds, since only those survive packing and unpacking unchanged.
        EXPECT_EQ(dos_unpack_time(date, time), t) << c.year;
    }
    uint16_t date, time;
    dos_pack_time(local_seconds(1975, 6, 1, 12, 0, 0), &date, &time);
    // Any time before 1980 packs to the first DOS day, (1 << 5) | 1 = 0x0021, at midnight.
    EXPECT_EQ(date, 0x0021) << "before 1980 reads as the first DOS day";
    EXPECT_EQ(time, 0);
    // Odd seconds are halved away, the way DOS stores them.
    dos_pack_time(local_seconds(2000, 1, 1, 0, 0, 59), &date, &time);
    // 59 seconds are stored as 59 / 2 = 29, which unpacks to 58.
    EXPECT_EQ(time, 29);
}

TEST_F(DosTest, SetFileTimeAndTheNullDate) {
    touch("f.bin");
    // These packed words must come back unchanged from both a search and dos_get_file_time on an
    // open file.
    uint16_t date = (45 << 9) | (7 << 5) | 4, time = (13 << 11) | (14 << 5) | 15;
    ASSERT_EQ(dos_set_file_time("q:\\f.bin", date, time), 0);
    DosFindData found;
    ASSERT_EQ(dos_find_first("q:f.bin", 0, &found), 0);
    EXPECT_EQ(found.date, date);
    EXPECT_EQ(found.time, time);
    FILE* f = dos_fopen("q:f.bin", "rb");
    ASSERT_NE(f, nullptr);
    uint16_t d2 = 0, t2 = 0;
    EXPECT_EQ(dos_get_file_time(f, &d2, &t2), 0);
    EXPECT_EQ(d2, date);
    EXPECT_EQ(t2, time);
    std::fclose(f);

    // An all-zero date and time sets the file's mtime to the first DOS day at local midnight.
    ASSERT_EQ(dos_set_file_time("q:f.bin", 0, 0), 0);
    struct stat st;
    ASSERT_EQ(stat((dir + "/f.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, local_seconds(1980, 1, 1, 0, 0, 0));

    // A missing file gives the DOS code 2, not -1.
    EXPECT_EQ(dos_set_file_time("q:nothere.bin", 0, 0), 2) << "DOS: file not found";
}

TEST_F(DosTest, OpenCreatesDirectoriesOnlyUnderADrive) {
    FILE* f = dos_fopen("q:/dl/new/f.txt", "wb");
    ASSERT_NE(f, nullptr) << "the download directory is created on the first file";
    std::fputs("data", f);
    std::fclose(f);
    struct stat st;
    EXPECT_EQ(stat((dir + "/dl/new/f.txt").c_str(), &st), 0);

    // Without a drive prefix no missing directory is made, so the open fails.
    EXPECT_EQ(dos_fopen((dir + "/other/f.txt").c_str(), "wb"), nullptr)
        << "a plain host path is opened as it is";
    EXPECT_EQ(dos_fopen("q:/absent/f.txt", "rb"), nullptr) << "reading creates nothing";
    EXPECT_NE(stat((dir + "/absent").c_str(), &st), 0);

    f = dos_fopen("q:\\dl\\new\\f.txt", "rb", true);
    ASSERT_NE(f, nullptr);
    char buf[8] = {};
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 4u);
    std::fclose(f);

    EXPECT_EQ(dos_remove("q:\\dl\\new\\f.txt"), 0);
    // A second remove of the same file fails with -1.
    EXPECT_EQ(dos_remove("q:\\dl\\new\\f.txt"), -1);
}

// Files from the line: the part of the path from `beneath` on is never reached through a link,
// and only a regular (or new) file is opened.  Each refusal says why through errno.
TEST_F(DosTest, OpenBeneathNeverFollowsLinksAndTakesOnlyRegularFiles) {
    ASSERT_EQ(mkdir((dir + "/dl").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/out").c_str(), 0755), 0);
    touch("out/target", "keep");
    touch("dl/plain.bin", "old");
    // "dl/sd" links to a directory outside dl, and "dl/file" links to a file there. "linked" links
    // to dl itself, one level above the protected part.
    ASSERT_EQ(symlink((dir + "/out").c_str(), (dir + "/dl/sd").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/out/target").c_str(), (dir + "/dl/file").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/dl/pipe").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir + "/dl/d").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir + "/dl").c_str(), (dir + "/linked").c_str()), 0);
    struct Case {
        const char* path; // under q:
        // "q:/" is 3 characters and "dl/" another 3, so 6 starts the checks just after "dl/";
        // "q:/linked/" is 10 characters long.
        size_t beneath;   // index in "q:/" + path
        const char* mode;
        int error; // 0: it opens
    } cases[] = {
        {"dl/sd/evil", 6, "wb", ELOOP},
        {"dl/sd/sub/evil", 6, "wb", ELOOP}, // no directory is made through the link
        {"dl/file", 6, "wb", ELOOP},
        {"dl/file", 6, "r+b", ELOOP},
        {"dl/file", 6, "w+b", ELOOP},
        {"dl/pipe", 6, "wb", ENXIO}, // no reader: refused at once, never a wait
        {"dl/d", 6, "wb", EISDIR},
        {"dl/a/../b", 6, "wb", EPERM},
        {"dl/", 6, "wb", EPERM}, // no file named
        {"dl/plain.bin", 6, "r+b", 0},
        {"dl/new/deeper/f.bin", 6, "wb", 0}, // missing directories made on a drive
        {"linked/sd2.bin", 10, "wb", 0},     // the user's part may be a link
        {"linked/sd/x", 10, "wb", ELOOP},
    };
    for (const Case& c : cases) {
        std::string path = std::string("q:/") + c.path;
        SCOPED_TRACE(path + " " + c.mode);
        // errno is cleared first so that a failed success case prints the real cause.
        errno = 0;
        FILE* f = dos_fopen_beneath(path.c_str(), c.beneath, c.mode);
        if (c.error == 0) {
            ASSERT_NE(f, nullptr) << std::strerror(errno);
            std::fclose(f);
        } else {
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(errno, c.error) << std::strerror(errno);
            // The file is closed only if it opened against the expectation, so the loop leaks no
            // handle.
            if (f != nullptr) std::fclose(f);
        }
    }
    struct stat st;
    // Neither the file nor the directory asked for through the "sd" link may exist inside "out".
    EXPECT_NE(stat((dir + "/out/evil").c_str(), &st), 0);
    EXPECT_NE(stat((dir + "/out/sub").c_str(), &st), 0);
    EXPECT_EQ(stat((dir + "/dl/new/deeper/f.bin").c_str(), &st), 0);
    EXPECT_EQ(stat((dir + "/dl/sd2.bin").c_str(), &st), 0);
    FILE* target = std::fopen((dir + "/out/target").c_str(), "rb");
    ASSERT_NE(target, nullptr);
    char buf[8] = {};
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, target), 4u);
    std::fclose(target);
    // The target still reads "keep", so no mode, "wb" or "w+b" included, truncated it through the
    // link.
    EXPECT_STREQ(buf, "keep");

    // Setting a time never goes through a link either.
    ASSERT_EQ(stat((dir + "/out/target").c_str(), &st), 0);
    time_t before = st.st_mtime;
    // The result is ignored; the check is only that the link's target keeps its mtime.
    dos_set_file_time("q:/dl/file", 0, 0);
    ASSERT_EQ(stat((dir + "/out/target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, before);
}

TEST_F(DosTest, FreeSpaceFieldsStaySensible) {
    uint16_t spc = 0, bps = 0, clusters = 0;
    dos_disk_free(&spc, &bps, &clusters);
    // Callers multiply the first two in 16 bits and the whole in 32-bit signed arithmetic.
    uint32_t cluster_bytes = uint32_t(spc) * bps;
    ASSERT_GT(cluster_bytes, 0u);
    EXPECT_LT(cluster_bytes, 65536u);
    uint64_t product = uint64_t(cluster_bytes) * clusters;
    EXPECT_LE(product, uint64_t(INT32_MAX));

    struct statvfs vfs;
    ASSERT_EQ(statvfs(".", &vfs), 0);
    uint64_t real = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    // Below half of INT32_MAX the reported space must match the real free space within one cluster
    // plus 16e6 bytes.
    if (real < uint64_t(INT32_MAX) / 2) {
        // Small disks are reported to within a cluster (plus what others wrote meanwhile).
        EXPECT_NEAR(double(product), double(real), double(cluster_bytes) + 16e6);
    } else {
        // Above that point only a large value is required, since the count stops at the limit
        // instead of wrapping to a small one.
        EXPECT_GT(product, uint64_t(INT32_MAX) / 2) << "a big disk saturates, never wraps";
    }
}

TEST_F(DosTest, DeviceInformation) {
    FILE* dev = std::fopen("/dev/null", "wb");
    ASSERT_NE(dev, nullptr);
    // "/dev/null" reports DOS_DEVINFO_DEVICE. dos_set_raw adds DOS_DEVINFO_RAW, and writing the
    // word back without that bit removes it again.
    EXPECT_EQ(dos_device_info(dev), DOS_DEVINFO_DEVICE);
    dos_set_raw(dev);
    EXPECT_EQ(dos_device_info(dev), DOS_DEVINFO_DEVICE | DOS_DEVINFO_RAW);
    dos_set_device_info(dev, dos_device_info(dev) & ~DOS_DEVINFO_RAW);
    EXPECT_EQ(dos_device_info(dev), DOS_DEVINFO_DEVICE);
    std::fclose(dev);

    touch("file");
    FILE* f = dos_fopen("q:file", "rb");
    ASSERT_NE(f, nullptr);
    // A regular file opened through a drive lacks the device bit.
    EXPECT_EQ(dos_device_info(f) & DOS_DEVINFO_DEVICE, 0);
    std::fclose(f);
}

} // namespace
