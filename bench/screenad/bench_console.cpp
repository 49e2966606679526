// Cost of the console path that screenad, talk mode and the status display use.
//
//   advert:  the advert screen typed through the ANSI interpreter onto the cells, then one full
//            mirror frame: time per screen and bytes of terminal output.
//   text:    talk-mode text (printable lines with an SGR now and then) through the interpreter:
//            bytes per second, against a 115200 bps line's 11,520 bytes per second.
//   update:  a status-display-sized change (a 7-digit number and 3 bar cells) after a full
//            frame: bytes sent per refresh and time per refresh.
//   idle:    a refresh with nothing changed.
//
// Targets: interpreter above 5 MB/s (over 400 times the fastest line); an update under 100
// bytes on the terminal; an idle refresh under 20 microseconds.
#include "platform/console_internal.h"
#include "platform/platform.h"
#include "screenad/screen_data.h"

#include <cstdio>
#include <string>
#include <time.h>

namespace {

double now_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

} // namespace

int main() {
    int failures = 0;
    platform_reset();

    // advert
    const int rounds = 200;
    size_t frame_bytes = 0;
    double start = now_seconds();
    for (int i = 0; i < rounds; i++) {
        platform_reset();
        mirror_attach(-1, 25, 80);
        for (size_t k = 0; k + 2 < sizeof advert_screen; k++)
            ansi_putc(advert_screen[k]);
        std::string out;
        mirror_render(out);
        frame_bytes = out.size();
    }
    double per_screen = (now_seconds() - start) / rounds;
    printf("advert:  %.1f us per screen (interpret + full frame), frame %zu bytes\n",
           per_screen * 1e6, frame_bytes);

    // text
    std::string text;
    for (int line = 0; text.size() < (1u << 20); line++) {
        if (line % 8 == 0) text += "\x1b[1;33m";
        if (line % 8 == 4) text += "\x1b[0m";
        text += "The quick brown fox jumps over the lazy dog; 0123456789 (talk mode)\r\n";
    }
    platform_reset();
    start = now_seconds();
    const int passes = 20;
    for (int p = 0; p < passes; p++)
        for (char c : text)
            ansi_putc(static_cast<uint8_t>(c));
    double rate = double(text.size()) * passes / (now_seconds() - start);
    printf("text:    %.1f MB/s through the interpreter (target 5)\n", rate / 1e6);
    if (rate < 5e6) failures++;

    // update
    platform_reset();
    mirror_attach(-1, 25, 80);
    std::string out;
    mirror_render(out);
    const int updates = 20000;
    size_t update_bytes = 0;
    start = now_seconds();
    for (int i = 0; i < updates; i++) {
        con_set_attr(0x1F);
        con_goto(17, 8);
        con_printf("%7d", i * 1024);
        con_set_attr(0x1D);
        con_goto(15 + (i % 48), 10);
        con_puts("\xdb\xdb\xdb");
        out.clear();
        mirror_render(out);
        update_bytes += out.size();
    }
    double per_update = (now_seconds() - start) / updates;
    double bytes_per_update = double(update_bytes) / updates;
    printf("update:  %.1f bytes and %.2f us per refresh (target under 100 bytes)\n",
           bytes_per_update, per_update * 1e6);
    if (bytes_per_update >= 100) failures++;

    // idle
    const int idles = 100000;
    start = now_seconds();
    for (int i = 0; i < idles; i++) {
        out.clear();
        mirror_render(out);
    }
    double per_idle = (now_seconds() - start) / idles;
    printf("idle:    %.2f us per refresh with nothing changed (target 20)\n", per_idle * 1e6);
    if (per_idle >= 20e-6) failures++;
    mirror_reset();
    return failures ? 1 : 0;
}
