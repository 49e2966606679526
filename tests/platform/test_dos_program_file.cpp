// The program file: data marked WUF_KEEP_DATA stays in the executable exactly once behind its
// marker, survives --gc-sections, and a copy patched in place still runs and sees the patch.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Shaped like the customisation block: notice, 0x1A, then a payload that a patcher rewrites.
WUF_KEEP_DATA char kept_block[] = "Copyright 2026 platform test. Reserved\x1A"
                                  "payload-0123456";
constexpr size_t notice_length = 39;
constexpr size_t payload_length = 16; // with its NUL
const char* kept_payload() {
    return kept_block + notice_length;
}

using Bytes = std::vector<uint8_t>;

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The customiser's marker search: "C", "opyright", anything up to the next "v", then "ed" and
// 0x1A.  Returns the offsets just behind every marker.  The literals are split so that this
// code itself cannot form a marker in the file.
std::vector<size_t> find_markers(const Bytes& file) {
    static const char copyright[] = {'o', 'p', 'y', 'r', 'i', 'g', 'h', 't'};
    std::vector<size_t> hits;
    for (size_t i = 0; i < file.size(); ++i) {
        if (file[i] != 'C') continue;
        size_t j = i + 1;
        if (j + 8 > file.size() || std::memcmp(&file[j], copyright, 8) != 0) continue;
        j += 8;
        while (j < file.size() && file[j] != 'v')
            ++j;
        if (j + 3 >= file.size()) continue;
        if (file[j + 1] == 'e' && file[j + 2] == 'd' && file[j + 3] == 0x1A) hits.push_back(j + 4);
    }
    return hits;
}

// Started as the patched copy (below): report what the running program sees in its block and
// leave before any test runs.
const bool reported_for_patched_copy = [] {
    const char* out = std::getenv("WUF_KEEP_REPORT");
    if (out == nullptr) return false;
    FILE* f = std::fopen(out, "wb");
    if (f == nullptr) _exit(2);
    std::fwrite(kept_payload(), 1, payload_length, f);
    _exit(std::fclose(f) == 0 ? 0 : 2);
}();

std::string self_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    buf[n] = '\0';
    return buf;
}

std::string temp_name(const char* stem) {
    return std::string("/tmp/") + stem + "_" + std::to_string(getpid());
}

TEST(ProgramFile, KeptDataFollowsTheMarkerExactlyOnce) {
    Bytes file = read_file(self_path());
    ASSERT_FALSE(file.empty());
    std::vector<size_t> hits = find_markers(file);
    ASSERT_EQ(hits.size(), 1u) << "nothing else in the file may look like the marker";
    ASSERT_LE(hits[0] + payload_length, file.size());
    EXPECT_EQ(0, std::memcmp(&file[hits[0]], kept_payload(), payload_length))
        << "the block in the file is the one the program reads at run time";
}

TEST(ProgramFile, PatchedCopyRunsAndSeesThePatch) {
    Bytes file = read_file(self_path());
    std::vector<size_t> hits = find_markers(file);
    ASSERT_EQ(hits.size(), 1u);
    for (size_t k = 0; k < payload_length; ++k)
        file[hits[0] + k] = uint8_t(0xF0 + k);

    std::string copy = temp_name("wuf_patched");
    std::string report = temp_name("wuf_report");
    {
        std::ofstream out(copy, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    std::string command = "WUF_KEEP_REPORT=" + report + " " + copy + " >/dev/null 2>&1";
    int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the patched copy must run";
    Bytes seen = read_file(report);
    ASSERT_EQ(seen.size(), payload_length);
    for (size_t k = 0; k < seen.size(); ++k)
        EXPECT_EQ(seen[k], 0xF0 + k) << k;
    std::remove(copy.c_str());
    std::remove(report.c_str());
}

// A program that never refers to its block, linked with section garbage collection: the block
// must still be in the file.  Needs a C++ compiler at test time.
TEST(ProgramFile, GarbageCollectingLinkerKeepsTheBlock) {
    const char* cxx = std::getenv("CXX");
    std::string compiler = cxx != nullptr && *cxx != '\0' ? cxx : "c++";
    if (std::system((compiler + " --version >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "no C++ compiler to build the probe";
    std::string source = temp_name("wuf_gc") + ".cpp";
    std::string binary = temp_name("wuf_gc");
    {
        std::ofstream out(source);
        out << "#include \"platform/platform.h\"\n"
               "WUF_KEEP_DATA char unreferenced[] = \"C\" \"opyright probe. Reser\" \"ved\\x1A\" "
               "\"PAYLOAD\";\n"
               "int main() { return 0; }\n";
    }
    std::string command = compiler + " -std=c++20 -O2 -ffunction-sections -fdata-sections " +
                          "-Wl,--gc-sections -I" WUF_SOURCE_DIR "/src " + source + " -o " + binary +
                          " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    Bytes file = read_file(binary);
    std::vector<size_t> hits = find_markers(file);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(0, std::memcmp(&file[hits[0]], "PAYLOAD", 7));
    std::remove(source.c_str());
    std::remove(binary.c_str());
}

// The real program, when it has been built: its customisation block is found exactly once and
// carries the block version and its check word (3, 0xFFFD, little-endian) right behind the
// marker.  Nothing else in the file may look like the marker, or a patcher would write there.
TEST(ProgramFile, BuiltProgramHoldsItsBlockOnce) {
    Bytes file = read_file(WUF_BINARY_DIR "/wuf");
    if (file.empty()) GTEST_SKIP() << "wuf is not built in " WUF_BINARY_DIR;
    std::vector<size_t> hits = find_markers(file);
    ASSERT_EQ(hits.size(), 1u);
    ASSERT_LE(hits[0] + 313, file.size());
    const uint8_t* block = &file[hits[0]];
    EXPECT_EQ(block[0] | block[1] << 8, 3);
    EXPECT_EQ(block[2] | block[3] << 8, 0xFFFD);
}

} // namespace
