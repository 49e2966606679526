// Throughput of the virtual PC's serial path and the cost of waiting.
//
//   receive:  a child process writes into a socketpair; the UART at 0x3F8 (FIFO, trigger 4) takes
//             the bytes at delivery points and an interrupt routine loops on IIR reading RBR, as
//             the serial driver's does.  Every byte is checked.
//   transmit: an interrupt routine refills THR with 14 bytes per THRE interrupt; a child process
//             reads the socketpair's other end and checks every byte.
//   idle:     CPU seconds (getrusage) spent waiting 10 s on a silent line: with a deadline
//             (yield_time_slice_for, as a timed read waits: one wake-up), and tick by tick (plain
//             yields, one per tick of the clock, 18.2 a second), next to as many bare sleeps of a
//             tick (what any wait with that tick costs on this host).
//   point:    the cost of a delivery point with a wired line and nothing to do.
//
// Targets: 100 MB/s each way; a 10 s idle wait under 0.005 CPU seconds.
#include "platform/platform.h"
#include "platform/platform_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr uint16_t kBase = 0x3F8;
uint64_t kTotal = uint64_t(256) << 20; // WUF_BENCH_MB overrides

uint8_t pattern[65536];

struct Flow {
    uint64_t count = 0; // bytes received by, or produced for, the UART
    uint64_t wrong = 0;
} flow;

double now_seconds() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double cpu_seconds() {
    struct rusage r;
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

void receive_routine() {
    for (uint8_t iir; ((iir = port_in(kBase + 2)) & 0x01) == 0;) {
        switch (iir & 0x0E) {
        case 0x04:
        case 0x0C: {
            uint8_t b = port_in(kBase);
            flow.wrong += b != pattern[flow.count & 0xFFFF];
            flow.count++;
            break;
        }
        case 0x06: port_in(kBase + 5); break;
        case 0x00: port_in(kBase + 6); break;
        default: break;
        }
    }
    port_out(0x20, 0x20);
}

void transmit_routine() {
    for (uint8_t iir; ((iir = port_in(kBase + 2)) & 0x01) == 0;) {
        if ((iir & 0x0E) != 0x02) continue;
        if (!(port_in(kBase + 5) & 0x20)) break;
        for (int i = 0; i < 14 && flow.count < kTotal; i++) {
            port_out(kBase, pattern[flow.count++ & 0xFFFF]);
        }
    }
    port_out(0x20, 0x20);
}

int wire(int sv[2]) {
    machine_reset();
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
    std::string text = "fd:" + std::to_string(sv[0]);
    if (platform_wire_line(kBase, 4, text.c_str()) != 0) return -1;
    port_out(kBase + 3, 0x03);
    port_out(kBase + 2, 0x41); // FIFO, trigger level 4, as the serial driver programs it
    port_out(kBase + 4, 0x0B);
    port_out(0x21, port_in(0x21) & ~0x10);
    return 0;
}

void bench_receive() {
    int sv[2];
    if (wire(sv) != 0) return;
    pid_t writer = fork();
    if (writer == 0) {
        close(sv[0]);
        for (uint64_t sent = 0; sent < kTotal; sent += sizeof pattern) {
            if (write(sv[1], pattern, sizeof pattern) != ssize_t(sizeof pattern)) _exit(1);
        }
        _exit(0);
    }
    close(sv[1]);
    flow = Flow();
    set_vector(0x0C, receive_routine);
    port_out(kBase + 1, 0x01);
    double start = now_seconds();
    double cpu_start = cpu_seconds();
    while (flow.count < kTotal) {
        uint64_t before = flow.count;
        deliver_interrupts();
        if (flow.count == before) yield_time_slice();
    }
    double seconds = now_seconds() - start;
    double cpu = cpu_seconds() - cpu_start;
    int status = 0;
    waitpid(writer, &status, 0);
    printf("receive:  %llu bytes in %.3f s = %.1f MB/s; %.3f CPU s = %.1f MB per CPU second "
           "(%llu wrong)\n",
           (unsigned long long)flow.count, seconds, double(flow.count) / seconds / 1e6, cpu,
           double(flow.count) / cpu / 1e6, (unsigned long long)flow.wrong);
    machine_reset();
    close(sv[0]);
}

void bench_transmit() {
    int sv[2];
    if (wire(sv) != 0) return;
    pid_t reader = fork();
    if (reader == 0) {
        close(sv[0]);
        static uint8_t buffer[65536];
        uint64_t got = 0, wrong = 0;
        ssize_t n;
        while ((n = read(sv[1], buffer, sizeof buffer)) > 0) {
            for (ssize_t i = 0; i < n; i++)
                wrong += buffer[i] != pattern[(got + i) & 0xFFFF];
            got += uint64_t(n);
        }
        _exit(got == kTotal && wrong == 0 ? 0 : 1);
    }
    close(sv[1]);
    flow = Flow();
    set_vector(0x0C, transmit_routine);
    double start = now_seconds();
    double cpu_start = cpu_seconds();
    port_out(kBase + 1, 0x02);
    while (flow.count < kTotal) {
        uint64_t before = flow.count;
        deliver_interrupts();
        if (flow.count == before) yield_time_slice();
    }
    while (!(port_in(kBase + 5) & 0x40))
        yield_time_slice(); // every byte handed to the host
    double cpu = cpu_seconds() - cpu_start;
    machine_reset();
    close(sv[0]);
    int status = 0;
    waitpid(reader, &status, 0);
    double seconds = now_seconds() - start;
    bool intact = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    printf("transmit: %llu bytes in %.3f s = %.1f MB/s; %.3f CPU s = %.1f MB per CPU second "
           "(%s)\n",
           (unsigned long long)flow.count, seconds, double(flow.count) / seconds / 1e6, cpu,
           double(flow.count) / cpu / 1e6,
           intact ? "all received intact" : "RECEIVER SAW LOSS OR DAMAGE");
}

void bench_idle(double wait_seconds) {
    int sv[2];
    if (wire(sv) != 0) return;
    port_out(kBase + 1, 0x0F);
    set_vector(0x0C, receive_routine);
    double cpu_start = cpu_seconds();
    double start = now_seconds();
    long yields = 0;
    for (double left; (left = wait_seconds - (now_seconds() - start)) > 0; yields++)
        yield_time_slice_for(uint32_t(left * 100) + 1);
    double cpu = cpu_seconds() - cpu_start;
    printf("idle:     %.0f s in yield_time_slice_for: %.4f CPU s (%ld yields)\n", wait_seconds, cpu,
           yields);

    cpu_start = cpu_seconds();
    start = now_seconds();
    yields = 0;
    for (; now_seconds() - start < wait_seconds; yields++)
        yield_time_slice();
    cpu = cpu_seconds() - cpu_start;
    printf("ticks:    %.0f s in plain yields:       %.4f CPU s (%ld yields)\n", wait_seconds, cpu,
           yields);

    // The floor on this host: the same number of bare timer wake-ups, one a tick.
    cpu_start = cpu_seconds();
    for (long i = 0; i < yields; i++) {
        struct timespec tick = {0, 54925401};
        nanosleep(&tick, nullptr);
    }
    printf("floor:    %ld bare 55 ms sleeps:         %.4f CPU s\n", yields,
           cpu_seconds() - cpu_start);

    const long points = 10000000;
    cpu_start = cpu_seconds();
    for (long i = 0; i < points; i++)
        deliver_interrupts();
    printf("point:    %.1f CPU ns per delivery point with one idle line\n",
           (cpu_seconds() - cpu_start) / double(points) * 1e9);
    machine_reset();
    close(sv[0]);
    close(sv[1]);
}

} // namespace

int main(int argc, char** argv) {
    double idle_seconds = argc > 1 ? atof(argv[1]) : 10.0;
    if (const char* mb = getenv("WUF_BENCH_MB")) kTotal = uint64_t(atoi(mb)) << 20;
    uint32_t x = 12345;
    for (uint8_t& b : pattern) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    const char* only = getenv("WUF_BENCH_ONLY"); // receive, transmit or idle
    if (!only || !strcmp(only, "receive")) bench_receive();
    if (!only || !strcmp(only, "transmit")) bench_transmit();
    if (!only || !strcmp(only, "idle")) bench_idle(idle_seconds);
    return 0;
}
