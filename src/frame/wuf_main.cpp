// wuf_main.cpp - the wuf program.
#include "frame/frame.h"

#include "platform/platform.h"
#include "trace/trace.h"

int main(int argc, char** argv) {
    trace_from_environment();   // WUFTRACE, WUFTRACEFILE: off unless the user asks
    platform_init(PROGRAM_WUF); // terminal, signals, console mirror, exit path
    wuf_entry(argc, argv);      // never returns: every run ends in finish_run or the usage text
}
