// Option letters from any text: every input ends in settings, error 15 or error 5.
#include <cstdint>

#include "fuzz_machine.h"

#include "frame/frame.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_output();
    fuzz_fresh_machine();
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();
    fuzz_run([](void* t) { parse_options(static_cast<std::string*>(t)->c_str()); }, &text);
    return 0;
}
