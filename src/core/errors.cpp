// errors.cpp - the numbered errors and the sign-on that heads every error report.
#include "core/core.h"

#include "platform/platform.h"
#include "trace/trace.h"

#include <cstdarg>
#include <cstdio>

// Indexed directly by the error number, so each text must sit in the slot of its number. An empty
// format leaves the message empty, and entry 6 shows at most 50 characters of the string it
// reports.
const char* const error_messages[32] = {
    "Bad Command",                    // 0
    "Bad Speed",                      // 1
    "",                               // 2
    "Too Few Arguments",              // 3
    "Bad port",                       // 4
    "Bad Argument",                   // 5
    "String '%.50s' too long (>=%d)", // 6
    "",                               // 7
    "",                               // 8
    "",                               // 9
    "",                               // 10
    "",                               // 11
    "",                               // 12
    "Restricted",                     // 13
    "",                               // 14
    "Bad Option: %c",                 // 15
    "",                               // 16
    "",                               // 17
    "Restricted Path: %s",            // 18
    "Null Pathname",                  // 19
    "NUKE (Abort)",                   // 20
    "",                               // 21
    "Bad Parameter: %s p%s",          // 22
    "",                               // 23
    "",                               // 24
    "",                               // 25
    "",                               // 26
    "",                               // 27
    "",                               // 28
    "",                               // 29
    "DISK FULL",                      // 30
    "",                               // 31
};

// Null until the frame installs a hook; fatal_error tests it before calling it.
FatalErrorHook fatal_error_hook;

void sign_on() {
    std_printf("WUF  XMODEM / YMODEM / ZMODEM file transfer   08-07-91\n");
    std_printf("Every byte there, every byte checked.\n");
}

[[noreturn]] void fatal_error(int number, ...) {
    TRACE(TRACE_FRAME, "fatal error %d word %s", number, current_word ? current_word : "NULL");
    const char* word = current_word != nullptr ? current_word : "NULL";
    char message[160] = "";
    // The range check guards the table index. A number outside 0 to 31 is printed with an empty
    // message, and its extra arguments are never read.
    if (number >= 0 && number <= 31) {
        va_list args;
        va_start(args, number);
        // vsnprintf stops at 159 characters plus the NUL, so an overlong argument is cut short
        // rather than written past the end of message.
        vsnprintf(message, sizeof message, error_messages[number], args);
        va_end(args);
    }
    sign_on();
    std_printf("\nWUF Error %d: %s", number, message);
    std_printf("\nCommand = %s\nRun WUF without arguments to list commands.\n", word);
    // A caller without a screen (a script, a BBS) reads standard error, not a redirected
    // standard output: the two lines that say what went wrong go there as well.
    char line[256];
    snprintf(line, sizeof line, "WUF Error %d: %s", number, message);
    std_report_line(line);
    snprintf(line, sizeof line, "Command = %s", word);
    std_report_line(line);
    // Counted before the hook runs, so the hook already sees this failure in error_count.
    error_count++;
    if (fatal_error_hook != nullptr) fatal_error_hook();
    std_flush();
    // Reached when there is no hook or when the hook returns. Only the low eight bits of Q become
    // the exit code, so Q 300 exits with 44.
    platform_exit(param_Q & 255);
}
