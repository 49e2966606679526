// Whole command lines with environment: lines 1-3 of the input are JEXOPT, ZONE and MAXBYTES,
// the rest are the words.  Every run must end through finish_run or the usage text.
#include <cstdint>

#include "fuzz_machine.h"

#include "frame/frame.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Words {
    std::vector<std::string> text;
    std::vector<char*> argv;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_output();
    fuzz_fresh_machine();
    std::vector<std::string> lines = fuzz_lines(data, size);
    static const char* const variables[3] = {"JEXOPT", "ZONE", "MAXBYTES"};
    size_t first_word = 0;
    for (size_t i = 0; i < 3 && i < lines.size(); i++, first_word++)
        if (!lines[i].empty()) setenv(variables[i], lines[i].c_str(), 1);
    Words words;
    words.text.push_back("wuf");
    for (size_t i = first_word; i < lines.size() && words.text.size() < 40; i++)
        words.text.push_back(lines[i]);
    for (std::string& w : words.text)
        words.argv.push_back(w.data());
    words.argv.push_back(nullptr);
    int code = fuzz_run(
        [](void* w) {
            Words* words = static_cast<Words*>(w);
            wuf_entry(static_cast<int>(words->argv.size() - 1), words->argv.data());
        },
        &words);
    if (code == -1) std::abort(); // wuf_entry returned: a run must always end through the exit path
    return 0;
}
