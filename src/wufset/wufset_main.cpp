// wufset_main.cpp - the customiser's entry: the machine first, then the program.
#include "platform/platform.h"
#include "wufset/wufset.h"

int main(int argc, char** argv) {
    platform_init(PROGRAM_WUFSET);
    wufset_main(argc, argv);
}
