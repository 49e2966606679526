// parameters.cpp - the p words: setting and listing the two parameter tables, and the -Q escape
// set.
#include "frame/frame.h"

#include "platform/platform.h"
#include "serial/serial.h"
#include "zmodem/zmodem.h"

static void list_table(const ParamEntry* table) {
    int count = 0;
    for (const ParamEntry* entry = table; entry->letter != 0; entry++) {
        count++;
        // D as it is in force: the open port's crystal decides it unless a p word did.
        long value =
            entry->variable == &clock_base ? long(clock_base_in_force()) : *entry->variable;
        std_printf("%c = %6ld%s", entry->letter, value, count % 6 == 0 ? "\n" : "   ");
    }
    std_printf("\n");
}

void set_parameter(const char* text) {
    const ParamEntry* table = use_zmodem != ZMODEM_OFF ? zmodem_table : general_table;
    if (text == nullptr || text[0] == '\0') {
        list_table(table);
        return;
    }
    char next = text[1];
    if (!(next >= '0' && next <= '9') && next != '-') fatal_error(ERROR_BAD_COMMAND);
    const ParamEntry* entry = table;
    while (entry->letter != 0 && entry->letter != text[0])
        entry++;
    if (entry->letter == 0)
        fatal_error(ERROR_BAD_PARAMETER, use_zmodem != ZMODEM_OFF ? "z" : "", text);

    // Decimal with an optional minus; the value wraps to 16 bits the way the 16-bit store did,
    // so pQ-1 is exit code 255 and pQ65537 is 1.  Accumulating in unsigned arithmetic keeps an
    // absurdly long number from being undefined behaviour.
    const char* p = text + 1;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        p++;
    }
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9')
        value = value * 10u + static_cast<uint32_t>(*p++ - '0');
    if (negative) value = 0u - value;
    *entry->variable = static_cast<int16_t>(static_cast<uint16_t>(value));
    if (entry->variable == &clock_base) clock_base_given = true;
}

int mark_escape_set(const char* text) {
    if (text == nullptr) return 0;
    for (const char* p = text; *p != '\0'; p++) {
        uint8_t c = static_cast<uint8_t>(*p) & 31;
        escape_set[c >> 3] |= static_cast<uint8_t>(1u << (c & 7));
    }
    return 1;
}

void apply_escape_set(const uint8_t* map) {
    for (int c = 0; c < 32; c++)
        if (map[c >> 3] & (1u << (c & 7))) escape_table[c] = 1;
}
