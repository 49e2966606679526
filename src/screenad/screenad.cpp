// screenad.cpp - entry of screenad and the typing loop.
#include "screenad/screenad.h"
#include "screenad/screen_data.h"

#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

long type_advert_screen(const uint8_t* screen, size_t screen_size) {
    const uint8_t CTRL_Z = 26;
    size_t end = 0; // the first Ctrl-Z, or the size when there is none
    while (end < screen_size && screen[end] != CTRL_Z)
        end++;
    // Output stops one byte short of the Ctrl-Z (the stored text's final LF stays unwritten),
    // though the first byte always goes out.  Counting first gives that without ever looking
    // past the array.
    size_t count = end == screen_size ? end : end >= 2 ? end - 1 : end;
    for (size_t i = 0; i < count; i++) {
        std_write(reinterpret_cast<const char*>(&screen[i]), 1);
        if (std_failed()) return -1;
    }
    std_flush();
    if (std_failed()) return -1;
    return static_cast<long>(count);
}

int main() {
    platform_init(PROGRAM_SCREENAD);
    errno = 0;
    if (type_advert_screen(advert_screen, sizeof advert_screen) < 0) {
        int error = errno;
        fprintf(stderr, "screenad: cannot write the screen to standard output%s%s\n",
                error ? ": " : "", error ? strerror(error) : "");
        platform_exit(SCREENAD_WRITE_ERROR);
    }
    platform_exit(0);
}
