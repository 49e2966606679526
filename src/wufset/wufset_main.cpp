// wufset_main.cpp - the customiser's entry: the machine first, then the program.
#include "platform/platform.h"
#include "wufset/wufset.h"

#include <cstring>

#ifndef WUF_VERSION
#define WUF_VERSION "unknown"
#endif

namespace {

// The words of a Unix tool, before anything is opened: without them --help would be taken for
// the name of the file to customise.
void answer_help_words(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std_printf("Usage: wufset [-q] [file]\n"
                       " -q     the colour chooser does not flash\n"
                       " file   a copy of wuf: its default port, download directory and colours\n"
                       "        are changed in place; or a script (a name containing \".t\")\n"
                       "        whose first line keeps the colours\n"
                       "Without a file name wufset asks for one.  The manual: man wufset\n");
            platform_exit(0);
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std_printf("wufset %s (08-07-91)\n", WUF_VERSION);
            platform_exit(0);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    platform_init(PROGRAM_WUFSET);
    answer_help_words(argc, argv);
    wufset_main(argc, argv);
}
