// p words from any text, in both tables: every input sets, lists, or ends in error 0 or 22.
#include <cstdint>

#include "fuzz_machine.h"

#include "frame/frame.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_output();
    fuzz_fresh_machine();
    if (size == 0) return 0;
    use_zmodem = (data[0] & 1) != 0 ? ZMODEM_ON : ZMODEM_OFF; // first byte chooses the table
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = text.c_str();
    fuzz_run([](void* t) { set_parameter(static_cast<std::string*>(t)->c_str()); }, &text);
    return 0;
}
