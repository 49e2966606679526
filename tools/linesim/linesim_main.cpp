// linesim: plays the cable between two programs that talk over a serial line.
#include "linesim.h"

int main(int argc, char** argv) {
    // Read the options; --help ends here.
    int r = linesim_parse_args(argc, argv);
    if (r != 0) return r < 0 ? 0 : r;
    // Set up the endpoints, relay until the run ends, summarise.
    return linesim_run();
}
