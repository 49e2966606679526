// The relay loop of linesim: endpoints, lanes, line clock, bit errors, cut, hold and summary.
#include "linesim.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

LineSim line_sim;

namespace {

constexpr size_t RING_BYTES = size_t(1) << 20;
constexpr int64_t NS_PER_MS = 1000000;
constexpr int64_t NS_PER_S = 1000000000;
// Ten bits a byte: start, eight data bits, stop.
constexpr int64_t BYTE_NS_TIMES_BPS = 10 * NS_PER_S;
// Paced lanes wake at most this often while a burst is under way: fine enough that delivery
// jitter stays far below a byte time at 9600 bps, coarse enough to cost little CPU at 115200.
constexpr int64_t QUANTUM_NS = NS_PER_MS;
// How far ahead of the line clock a paced lane reads from its sender.
constexpr int64_t READ_AHEAD_NS = 4 * NS_PER_MS;
// After SIGTERM, commands get this long before SIGKILL.
constexpr int64_t KILL_GRACE_NS = 2 * NS_PER_S;
// A pty receiver gets this long to read what was delivered before the line is hung up.
constexpr int64_t CUT_DRAIN_NS = 2 * NS_PER_S;
constexpr int64_t CUT_DRAIN_POLL_NS = 5 * NS_PER_MS;
// Bytes written to a pty master pass through the kernel's flip buffer before the slave's read
// queue counts them, so an empty queue means "all read" only some time after the last write.
constexpr int64_t CUT_SETTLE_NS = 50 * NS_PER_MS;
constexpr int64_t NEVER = INT64_MAX;
// A pty's read queue holds 4095 bytes in raw mode; after a write we look again this much later.
constexpr int PTY_QUEUE_BYTES = 4095;
constexpr int64_t PTY_PAUSE_NS = NS_PER_MS;

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * NS_PER_S + ts.tv_nsec;
}

double seconds_since_start(int64_t t) {
    return double(t - line_sim.start_ns) / 1e9;
}

bool paced() {
    return line_sim.opt.bps > 0;
}

// --- capture file ------------------------------------------------------------------------------

void capture_event(int64_t t, const char* who, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

void capture_event(int64_t t, const char* who, const char* fmt, ...) {
    FILE* f = line_sim.capture;
    if (!f) return;
    fprintf(f, "%.6f %s ", seconds_since_start(t), who);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(f, fmt, ap);
    va_end(ap);
    fputc('\n', f);
}

void capture_data(int64_t t, const Lane& l, const uint8_t* p, size_t n) {
    FILE* f = line_sim.capture;
    if (!f || n == 0) return;
    static const char hex[] = "0123456789abcdef";
    fprintf(f, "%.6f %s data %zu ", seconds_since_start(t), l.name, n);
    char buf[4096];
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        buf[k++] = hex[p[i] >> 4];
        buf[k++] = hex[p[i] & 15];
        if (k == sizeof buf) {
            fwrite(buf, 1, k, f);
            k = 0;
        }
    }
    buf[k++] = '\n';
    fwrite(buf, 1, k, f);
}

// --- bit errors --------------------------------------------------------------------------------

// splitmix64: small, fast and the same on every host, so --rand reproduces a run anywhere.
uint64_t next_random(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Number of error-free bits before the next flipped one: geometric with p = --ber.
uint64_t bits_to_next_flip(Lane& l) {
    double p = line_sim.opt.ber;
    if (p <= 0.0) return UINT64_MAX;
    if (p >= 1.0) return 0;
    // Uniform in (0, 1]: never 0, so the logarithm stays finite.
    double u = double((next_random(l.rng_state) >> 11) + 1) * 0x1.0p-53;
    double gap = std::floor(std::log(u) / std::log1p(-p));
    return gap >= 1.8e19 ? UINT64_MAX : uint64_t(gap);
}

void flip_bits(Lane& l, uint64_t from, uint64_t count, int64_t t) {
    const size_t mask = l.ring.size() - 1;
    const uint64_t end_bit = (from + count) * 8;
    while (l.next_flip_bit < end_bit) {
        uint64_t pos = l.next_flip_bit / 8;
        uint8_t bit = uint8_t(1u << (l.next_flip_bit % 8));
        l.ring[pos & mask] ^= bit;
        l.flips++;
        capture_event(t, l.name, "flip %llu 0x%02x", (unsigned long long)pos, bit);
        uint64_t gap = bits_to_next_flip(l);
        l.next_flip_bit = gap == UINT64_MAX ? UINT64_MAX : l.next_flip_bit + 1 + gap;
    }
}

// --- line clock --------------------------------------------------------------------------------

// Time at which the line has finished sending `bytes` bytes counted from the lane's epoch.
int64_t clock_time(const Lane& l, uint64_t bytes) {
    __int128 ns = __int128(bytes) * BYTE_NS_TIMES_BPS / line_sim.opt.bps;
    return l.clock_epoch_ns + int64_t(ns);
}

// A line that had nothing to send earns no credit: restart its clock at `t` if it is idle.
void clock_restart_if_idle(Lane& l, int64_t t) {
    if (!paced()) return;
    if (clock_time(l, l.clock_bytes) < t) {
        l.clock_epoch_ns = t;
        l.clock_bytes = 0;
    }
}

// --- lanes ---------------------------------------------------------------------------------------

uint64_t counted_for_drop() {
    int scope = line_sim.opt.drop_scope;
    if (scope == COUNT_BOTH) return line_sim.lane[0].entered + line_sim.lane[1].entered;
    return line_sim.lane[scope].entered;
}

bool lane_counts_for_drop(int i) {
    int scope = line_sim.opt.drop_scope;
    return scope == COUNT_BOTH || scope == i;
}

// A cut closes every source, so this also says whether the line is still up.
bool lane_live(const Lane& l) {
    return l.src_fd >= 0;
}

// --dup and --lose act on this lane's stream.
bool lane_mangles(const Lane& l) {
    int i = int(&l - line_sim.lane);
    return line_sim.opt.dup_p[i] > 0 || line_sim.opt.lose_p[i] > 0;
}

// Whether the lane wants bytes from its sender now.
bool lane_wants_input(const Lane& l) {
    if (!lane_live(l) || l.src_eof) return false;
    uint64_t in_ring = l.read_total - l.delivered;
    if (l.dst_closed || line_sim.cut_pending) return true; // drained and dropped
    if (in_ring >= l.ring.size()) return false;
    // A byte read may become two on the line.
    if (lane_mangles(l) && in_ring + 2 > l.ring.size()) return false;
    if (l.holding) return false;
    if (paced()) return l.read_total - l.entered < line_sim.read_ahead;
    return true;
}

// --drop-xon: takes XON and XOFF out of `n` bytes just read, in place; returns what is left.
size_t drop_flow_bytes(Lane& l, uint8_t* p, size_t n) {
    size_t kept = 0;
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0x11 && p[i] != 0x13) p[kept++] = p[i];
    l.flow_dropped += n - kept;
    return kept;
}

// --dup/--lose: copies `n` bytes just read into the ring behind what it holds, each one lost,
// doubled or passed on as the lane's own generator decides; returns the bytes stored.  One draw
// per byte of the sender's stream, so the damage depends on that stream alone, not on how it
// was read.
size_t mangle_into_ring(Lane& l, const uint8_t* p, size_t n, int64_t t) {
    const int i = int(&l - line_sim.lane);
    const double lose = line_sim.opt.lose_p[i], dup = line_sim.opt.dup_p[i];
    const size_t mask = l.ring.size() - 1;
    uint64_t at = l.read_total;
    for (size_t k = 0; k < n; k++, l.taken++) {
        double u = double(next_random(l.mangle_rng_state) >> 11) * 0x1.0p-53;
        if (u < lose) {
            l.lost++;
            capture_event(t, l.name, "lose %llu", (unsigned long long)l.taken);
            continue;
        }
        l.ring[at++ & mask] = p[k];
        if (u < lose + dup) {
            l.ring[at++ & mask] = p[k];
            l.duplicated++;
            capture_event(t, l.name, "dup %llu", (unsigned long long)l.taken);
        }
    }
    return size_t(at - l.read_total);
}

void lane_read(Lane& l, int64_t t) {
    const size_t cap = l.ring.size();
    const size_t mask = cap - 1;
    while (lane_wants_input(l)) {
        if (l.dst_closed || line_sim.cut_pending) {
            // Nobody can receive these: take them from the sender and drop them.
            static uint8_t sink[65536];
            ssize_t r = read(l.src_fd, sink, sizeof sink);
            if (r > 0) {
                l.discarded += uint64_t(r);
                continue;
            }
            if (r == 0 || (errno != EAGAIN && errno != EINTR)) l.src_eof = true;
            return;
        }
        size_t room = cap - size_t(l.read_total - l.delivered);
        if (paced()) {
            size_t pending = size_t(l.read_total - l.entered);
            room = std::min(room, 2 * line_sim.read_ahead - pending);
        }
        size_t at = size_t(l.read_total & mask);
        size_t chunk = std::min(room, cap - at);
        uint8_t* into = &l.ring[at];
        const bool mangles = lane_mangles(l);
        static uint8_t raw[65536];
        if (mangles) {
            // Read aside and expand into the ring; half the room, as every byte may double.
            chunk = std::min(room / 2, sizeof raw);
            into = raw;
        }
        ssize_t r = read(l.src_fd, into, chunk);
        const bool full = r > 0 && size_t(r) == chunk;
        const bool filtered = r > 0 && (line_sim.opt.drop_xon[&l - line_sim.lane] || mangles);
        // The eaten bytes never reach the line: they take no line time and no bit errors.
        if (r > 0 && line_sim.opt.drop_xon[&l - line_sim.lane])
            r = ssize_t(drop_flow_bytes(l, into, size_t(r)));
        if (r > 0 && mangles) r = ssize_t(mangle_into_ring(l, raw, size_t(r), t));
        if (filtered && r == 0) {
            if (full) continue;
            if (l.read_total == l.entered) l.src_starved = true;
            return;
        }
        if (r > 0) {
            // Only a sender that had nothing to give leaves the line idle; our own short
            // read-ahead must not, or a late wake-up would lose line time.
            if (l.src_starved) clock_restart_if_idle(l, t);
            l.src_starved = false;
            l.read_total += uint64_t(r);
            if (!full) return; // the sender has no more for now
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (l.read_total == l.entered) l.src_starved = true;
            return;
        }
        // End of file, or an error that ends the sender's side (EIO from a hung-up pty).
        l.src_eof = true;
        capture_event(t, l.name, "eof");
        return;
    }
}

// Puts as many pending bytes on the line as the clock, the cut and the hold allow.
void lane_enter(int i, int64_t t) {
    Lane& l = line_sim.lane[i];
    const LineOptions& o = line_sim.opt;
    if (l.holding && t >= l.hold_until_ns) {
        l.holding = false;
        capture_event(t, l.name, "resume");
        clock_restart_if_idle(l, t);
    }
    if (l.trickling && t >= l.trickle_until_ns) {
        l.trickling = false;
        capture_event(t, l.name, "trickle end");
        clock_restart_if_idle(l, t);
    }
    uint64_t pending = l.read_total - l.entered;
    if (pending == 0 || l.holding || l.dst_closed || line_sim.cut_pending || line_sim.cut) return;
    if (paced() && l.dst_blocked) return; // a full receiver stops the sender, as flow control
    uint64_t n = pending;
    if (o.drop_after >= 0 && lane_counts_for_drop(i))
        n = std::min(n, uint64_t(o.drop_after) - counted_for_drop());
    if (o.hold_after >= 0 && i == o.hold_lane && !l.hold_done)
        n = std::min(n, uint64_t(o.hold_after) - l.entered);
    const bool trickle_lane = o.trickle_after >= 0 && i == o.trickle_lane;
    if (trickle_lane && !l.trickle_done) n = std::min(n, uint64_t(o.trickle_after) - l.entered);
    int64_t due = t;
    if (l.trickling) {
        // One byte now and then, each taking its own line time; the line clock starts again
        // behind it, so the trickle earns no credit for a burst afterwards.
        n = t >= l.trickle_next_ns ? std::min<uint64_t>(n, 1) : 0;
        if (n > 0) {
            l.trickle_next_ns = t + o.trickle_every_ms * NS_PER_MS;
            if (paced()) {
                due = t + int64_t(BYTE_NS_TIMES_BPS / o.bps);
                if (l.first_entry_ns < 0) l.first_entry_ns = t;
                l.clock_epoch_ns = due;
                l.clock_bytes = 0;
                l.last_line_end_ns = due;
            }
        }
    } else if (paced()) {
        __int128 reached = __int128(t - l.clock_epoch_ns) * o.bps / BYTE_NS_TIMES_BPS;
        uint64_t can = reached > __int128(l.clock_bytes) ? uint64_t(reached - l.clock_bytes) : 0;
        n = std::min(n, can);
        if (n > 0 && l.first_entry_ns < 0) l.first_entry_ns = clock_time(l, l.clock_bytes);
        l.clock_bytes += n;
        due = clock_time(l, l.clock_bytes);
        if (n > 0) l.last_line_end_ns = due;
    }
    if (n > 0) {
        if (l.first_entry_ns < 0) l.first_entry_ns = t;
        flip_bits(l, l.entered, n, t);
        if (o.strip8) {
            const size_t mask = l.ring.size() - 1;
            for (uint64_t k = l.entered; k < l.entered + n; ++k)
                l.ring[k & mask] &= 0x7F;
        }
        l.entered += n;
        l.flight.push_back(Segment{l.entered, due + o.latency_ms * NS_PER_MS});
    }
    if (o.hold_after >= 0 && i == o.hold_lane && !l.hold_done &&
        l.entered == uint64_t(o.hold_after)) {
        l.hold_done = true;
        l.holding = true;
        l.hold_until_ns = t + o.hold_for_ms * NS_PER_MS;
        capture_event(t, l.name, "hold %lld", (long long)o.hold_for_ms);
    }
    if (trickle_lane && !l.trickle_done && l.entered == uint64_t(o.trickle_after)) {
        l.trickle_done = true;
        l.trickling = true;
        l.trickle_next_ns = t + o.trickle_every_ms * NS_PER_MS;
        l.trickle_until_ns = o.trickle_for_ms > 0 ? t + o.trickle_for_ms * NS_PER_MS : NEVER;
        capture_event(t, l.name, "trickle %lld", (long long)o.trickle_every_ms);
    }
    if (o.drop_after >= 0 && !line_sim.cut_pending &&
        counted_for_drop() == uint64_t(o.drop_after)) {
        line_sim.cut_pending = true;
        line_sim.cut_drain_deadline_ns = NEVER;
    }
}

// How many bytes a pty receiver's read queue can take now, or 0 if we must wait.  Writing past
// that leaves bytes in the kernel's flip buffer, and the kernel can then miss the wake-up that
// moves them on once the reader empties its queue: they sit there until the next write, which
// on a serial line may never come.  So a pty gets only what fits, and a pause after each write
// lets the kernel move it into the queue before we measure again.
size_t pty_room(Lane& l, int64_t t) {
    if (t < l.pty_retry_ns) return 0;
    int queued = 0;
    if (ioctl(l.dst_pty_slave, FIONREAD, &queued) < 0) queued = 0;
    if (queued >= PTY_QUEUE_BYTES) {
        l.pty_retry_ns = t + PTY_PAUSE_NS;
        return 0;
    }
    return size_t(PTY_QUEUE_BYTES - queued);
}

void lane_deliver(Lane& l, int64_t t) {
    const size_t mask = l.ring.size() - 1;
    while (!l.flight.empty() && l.flight.front().due_ns <= t && !l.dst_blocked && !l.dst_closed) {
        Segment& s = l.flight.front();
        size_t at = size_t(l.delivered & mask);
        size_t len = size_t(std::min<uint64_t>(s.end - l.delivered, l.ring.size() - at));
        if (l.dst_pty_slave >= 0) {
            len = std::min(len, pty_room(l, t));
            if (len == 0) return;
            l.pty_retry_ns = t + PTY_PAUSE_NS;
        }
        ssize_t w = write(l.dst_fd, &l.ring[at], len);
        if (w > 0) {
            capture_data(t, l, &l.ring[at], size_t(w));
            l.delivered += uint64_t(w);
            l.last_delivery_ns = t;
            if (l.delivered == s.end) l.flight.pop_front();
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            l.dst_blocked = true;
            return;
        }
        // The receiver has gone (EPIPE) or its pty was hung up: what is in flight is lost.
        l.dst_closed = true;
        l.flight.clear();
        capture_event(t, l.name, "receiver gone");
    }
}

// --- endpoints -----------------------------------------------------------------------------------

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void size_pipe(int fd) {
    int64_t want = line_sim.opt.pipe_size;
    if (want <= 0) want = paced() ? 4096 : int64_t(RING_BYTES);
    // The kernel rounds up to a page and refuses above /proc/sys/fs/pipe-max-size for
    // unprivileged users; either way the pipe still works, only deeper or shallower.
    fcntl(fd, F_SETPIPE_SZ, int(want));
}

bool is_pty_mode() {
    return line_sim.opt.pty_mode;
}

// Starts command `side` (0 = A, 1 = B).  In command mode its standard input and output are
// `in_fd` and `out_fd`; in pty mode they are inherited.
bool start_command(int side, int in_fd, int out_fd) {
    const std::vector<std::string>& args = line_sim.opt.command[side];
    if (args.empty()) return true;
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        perror("linesim: fork");
        return false;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        if (in_fd >= 0) {
            dup2(in_fd, 0);
            dup2(out_fd, 1);
        }
        execvp(argv[0], argv.data());
        fprintf(stderr, "linesim: cannot start %s: %s\n", argv[0], strerror(errno));
        _exit(EXIT_EXEC_FAILED);
    }
    line_sim.pid[side] = pid;
    return true;
}

bool setup_commands() {
    // pipes[0]: A writes, linesim reads (lane A>B source); pipes[1]: linesim writes, B reads;
    // pipes[2]: B writes, linesim reads; pipes[3]: linesim writes, A reads.
    int p[4][2];
    for (auto& q : p) {
        if (pipe2(q, O_CLOEXEC) < 0) {
            perror("linesim: pipe");
            return false;
        }
        size_pipe(q[0]);
    }
    Lane& ab = line_sim.lane[LANE_A_TO_B];
    Lane& ba = line_sim.lane[LANE_B_TO_A];
    ab.src_fd = p[0][0];
    ab.dst_fd = p[1][1];
    ba.src_fd = p[2][0];
    ba.dst_fd = p[3][1];
    for (int fd : {ab.src_fd, ab.dst_fd, ba.src_fd, ba.dst_fd})
        set_nonblocking(fd);
    bool ok = start_command(0, p[3][0], p[0][1]) && start_command(1, p[1][0], p[2][1]);
    for (int fd : {p[0][1], p[1][0], p[2][1], p[3][0]})
        close(fd);
    return ok;
}

bool make_pty(int side, int& master) {
    const std::string& link = line_sim.opt.pty_link[side];
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) {
        perror("linesim: posix_openpt");
        return false;
    }
    const char* slave_path = ptsname(master);
    if (!slave_path) {
        perror("linesim: ptsname");
        return false;
    }
    int slave = open(slave_path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        perror("linesim: open pty slave");
        return false;
    }
    // Raw, 8 data bits, no echo, no flow control: a plain cable.  The party may set its own
    // modes; they stay in force while our slave handle keeps the terminal open.
    termios tio;
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tcsetattr(slave, TCSANOW, &tio);
    line_sim.pty_slave[side] = slave;
    set_nonblocking(master);

    struct stat st;
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            fprintf(stderr, "linesim: %s exists and is not a symbolic link\n", link.c_str());
            return false;
        }
        unlink(link.c_str());
    }
    if (symlink(slave_path, link.c_str()) < 0) {
        fprintf(stderr, "linesim: cannot link %s: %s\n", link.c_str(), strerror(errno));
        return false;
    }
    return true;
}

bool setup_ptys() {
    int m[2] = {-1, -1};
    bool ok = make_pty(0, m[0]) && make_pty(1, m[1]);
    Lane& ab = line_sim.lane[LANE_A_TO_B];
    Lane& ba = line_sim.lane[LANE_B_TO_A];
    ab.src_fd = m[0];
    ab.dst_fd = m[1];
    ba.src_fd = m[1];
    ba.dst_fd = m[0];
    if (!ok) return false;
    ab.dst_pty_slave = line_sim.pty_slave[1];
    ba.dst_pty_slave = line_sim.pty_slave[0];
    return start_command(0, -1, -1) && start_command(1, -1, -1);
}

void remove_pty_links() {
    for (int side = 0; side < 2; side++) {
        const std::string& link = line_sim.opt.pty_link[side];
        struct stat st;
        if (!link.empty() && lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            unlink(link.c_str());
    }
}

// Closes every descriptor of the line, as a hang-up does to a terminal: a party's reads end and
// its writes fail (EPIPE on a pipe, EIO on a pty), so it takes its carrier-loss path whether it
// is reading or writing at the time.
void cut_line(int64_t t) {
    line_sim.cut_pending = false;
    line_sim.cut = true;
    capture_event(t, "line", "cut");
    for (int side = 0; side < 2; side++) {
        Lane& l = line_sim.lane[side];
        l.discarded += l.read_total - l.entered;
        if (l.src_fd >= 0) close(l.src_fd);
        // On ptys the receiving end is the other lane's source, closed above.
        if (!is_pty_mode() && l.dst_fd >= 0) close(l.dst_fd);
        if (line_sim.pty_slave[side] >= 0) close(line_sim.pty_slave[side]);
        line_sim.pty_slave[side] = -1;
    }
    for (Lane& l : line_sim.lane) {
        l.src_fd = l.dst_fd = l.dst_pty_slave = -1;
        l.dst_closed = true;
        l.flight.clear();
    }
}

// The cut waits until the counted bytes are delivered and, on ptys, read by the parties.
void check_cut(int64_t t) {
    if (!line_sim.cut_pending) return;
    for (int i = 0; i < 2; i++) {
        Lane& l = line_sim.lane[i];
        if (lane_counts_for_drop(i) && !l.dst_closed && l.delivered < l.entered) return;
    }
    if (is_pty_mode()) {
        if (line_sim.cut_drain_deadline_ns == NEVER)
            line_sim.cut_drain_deadline_ns = t + CUT_DRAIN_NS;
        bool unread = false;
        for (const Lane& l : line_sim.lane)
            if (l.last_delivery_ns >= 0 && t - l.last_delivery_ns < CUT_SETTLE_NS) unread = true;
        for (int side = 0; side < 2; side++) {
            int waiting = 0;
            if (line_sim.pty_slave[side] >= 0 &&
                ioctl(line_sim.pty_slave[side], FIONREAD, &waiting) == 0 && waiting > 0)
                unread = true;
        }
        if (unread && t < line_sim.cut_drain_deadline_ns) return;
    }
    cut_line(t);
}

// End of file from a command's output reaches the other command once its bytes are delivered.
void propagate_eof(Lane& l, int64_t t) {
    if (is_pty_mode() || !l.src_eof || l.dst_closed || l.dst_fd < 0) return;
    uint64_t owed = line_sim.cut_pending ? l.entered : l.read_total;
    if (l.delivered < owed) return;
    close(l.dst_fd);
    l.dst_fd = -1;
    l.dst_closed = true;
    capture_event(t, l.name, "closed");
}

// --- commands and signals ----------------------------------------------------------------------

void signal_commands(int sig) {
    for (int side = 0; side < 2; side++)
        if (line_sim.pid[side] > 0 && !line_sim.ended[side]) kill(line_sim.pid[side], sig);
}

void begin_stop(int64_t t) {
    if (line_sim.stopping) {
        signal_commands(SIGKILL);
        return;
    }
    line_sim.stopping = true;
    line_sim.kill_at_ns = t + KILL_GRACE_NS;
    if (line_sim.timed_out)
        for (int side = 0; side < 2; side++)
            line_sim.stopped[side] = line_sim.pid[side] > 0 && !line_sim.ended[side];
    signal_commands(SIGTERM);
}

bool have_commands() {
    return line_sim.pid[0] > 0 || line_sim.pid[1] > 0;
}

bool all_commands_ended() {
    for (int side = 0; side < 2; side++)
        if (line_sim.pid[side] > 0 && !line_sim.ended[side]) return false;
    return true;
}

void reap_commands() {
    for (;;) {
        int st;
        rusage usage;
        pid_t pid = wait4(-1, &st, WNOHANG, &usage);
        if (pid <= 0) return;
        for (int side = 0; side < 2; side++) {
            if (pid != line_sim.pid[side]) continue;
            line_sim.ended[side] = true;
            line_sim.status[side] = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            line_sim.cpu[side] = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                                 double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        }
    }
}

void handle_signals(int64_t t) {
    signalfd_siginfo si;
    while (read(line_sim.signal_fd, &si, sizeof si) == ssize_t(sizeof si)) {
        if (si.ssi_signo == SIGCHLD) {
            reap_commands();
        } else if (have_commands()) {
            begin_stop(t);
        } else {
            line_sim.finished = true; // pty relay without commands: a signal ends it
        }
    }
}

// --- main loop -----------------------------------------------------------------------------------

int64_t lane_deadline(const Lane& l, int64_t t) {
    int64_t d = NEVER;
    if (l.holding) d = std::min(d, l.hold_until_ns);
    if (l.trickling) {
        d = std::min(d, l.trickle_until_ns);
        if (l.read_total > l.entered && !l.holding && !l.dst_blocked && !l.dst_closed)
            d = std::min(d, l.trickle_next_ns);
    }
    if (!l.dst_blocked && !l.dst_closed && !l.flight.empty())
        d = std::min(d, std::max(l.flight.front().due_ns, l.pty_retry_ns));
    uint64_t pending = l.read_total - l.entered;
    if (paced() && pending > 0 && !l.holding && !l.trickling && !l.dst_blocked && !l.dst_closed &&
        !line_sim.cut_pending && !line_sim.cut) {
        int64_t next_end = clock_time(l, l.clock_bytes + 1);
        if (pending > 1) next_end = std::max(next_end, t + QUANTUM_NS);
        d = std::min(d, next_end);
    }
    return d;
}

void run_loop() {
    const LineOptions& o = line_sim.opt;
    int64_t timeout_at = o.timeout_s > 0 ? line_sim.start_ns + int64_t(o.timeout_s * 1e9) : NEVER;
    while (!line_sim.finished) {
        int64_t t = now_ns();
        for (int i = 0; i < 2; i++) {
            Lane& l = line_sim.lane[i];
            // After a late wake-up the clock owes more bytes than the read-ahead holds: read
            // and enter until it is paid or the sender runs dry.
            for (;;) {
                lane_read(l, t);
                uint64_t before = l.entered;
                lane_enter(i, t);
                if (l.entered == before || l.read_total > l.entered) break;
            }
            lane_deliver(l, t);
            propagate_eof(l, t);
        }
        check_cut(t);
        if (t >= timeout_at && !line_sim.timed_out) {
            line_sim.timed_out = true;
            if (have_commands())
                begin_stop(t);
            else
                line_sim.finished = true;
        }
        if (line_sim.stopping && t >= line_sim.kill_at_ns) {
            signal_commands(SIGKILL);
            line_sim.kill_at_ns = NEVER;
        }
        if (have_commands() && all_commands_ended()) break;
        if (line_sim.finished) break;

        pollfd fds[5];
        int nfds = 0;
        fds[nfds++] = pollfd{line_sim.signal_fd, POLLIN, 0};
        int lane_slot[2][2] = {{-1, -1}, {-1, -1}};
        for (int i = 0; i < 2; i++) {
            Lane& l = line_sim.lane[i];
            if (lane_wants_input(l)) {
                lane_slot[i][0] = nfds;
                fds[nfds++] = pollfd{l.src_fd, POLLIN, 0};
            }
            if (l.dst_blocked && !l.dst_closed && l.dst_fd >= 0) {
                lane_slot[i][1] = nfds;
                fds[nfds++] = pollfd{l.dst_fd, POLLOUT, 0};
            }
        }
        int64_t deadline = std::min(timeout_at, std::min(lane_deadline(line_sim.lane[0], t),
                                                         lane_deadline(line_sim.lane[1], t)));
        if (line_sim.stopping) deadline = std::min(deadline, line_sim.kill_at_ns);
        if (line_sim.cut_pending && line_sim.cut_drain_deadline_ns != NEVER)
            deadline = std::min(deadline, t + CUT_DRAIN_POLL_NS);
        timespec ts, *tsp = nullptr;
        if (deadline != NEVER) {
            int64_t wait = std::max<int64_t>(0, deadline - t);
            ts.tv_sec = wait / NS_PER_S;
            ts.tv_nsec = wait % NS_PER_S;
            tsp = &ts;
        }
        int r = ppoll(fds, nfds, tsp, nullptr);
        if (r < 0 && errno != EINTR) {
            perror("linesim: ppoll");
            return;
        }
        t = now_ns();
        if (r > 0 && fds[0].revents) handle_signals(t);
        for (int i = 0; i < 2; i++) {
            Lane& l = line_sim.lane[i];
            int s = lane_slot[i][1];
            if (s >= 0 && fds[s].revents) {
                l.dst_blocked = false;
                clock_restart_if_idle(l, t);
            }
        }
    }
}

int exit_status() {
    if (line_sim.timed_out) return EXIT_TIMED_OUT;
    for (int side = 0; side < 2; side++)
        if (line_sim.pid[side] > 0 && line_sim.status[side] != 0) return line_sim.status[side];
    return 0;
}

// Paced, the span is the line time from the first bit to the last one, so the figure shows the
// pacing itself; unpaced, it runs from the first byte taken to the last one delivered.
double achieved_bps(const Lane& l) {
    int64_t end = paced() ? l.last_line_end_ns : l.last_delivery_ns;
    if (l.delivered == 0 || l.first_entry_ns < 0 || end <= l.first_entry_ns) return 0.0;
    return double(l.delivered) * 10.0 * 1e9 / double(end - l.first_entry_ns);
}

void print_summary(int64_t end_ns, int status) {
    const LineOptions& o = line_sim.opt;
    std::string exits[2], cpu[2];
    for (int side = 0; side < 2; side++) {
        bool ended = line_sim.pid[side] > 0 && line_sim.ended[side];
        exits[side] = ended ? std::to_string(line_sim.status[side]) : std::string("null");
        char seconds[32];
        snprintf(seconds, sizeof seconds, "%.6f", line_sim.cpu[side]);
        cpu[side] = ended ? std::string(seconds) : std::string("null");
    }
    // The counts of --dup and --lose appear only in runs that use them, so that the summary
    // of every other run reads as it always did.
    const bool mangled = lane_mangles(line_sim.lane[0]) || lane_mangles(line_sim.lane[1]);
    char lanes[2][320];
    for (int i = 0; i < 2; i++) {
        const Lane& l = line_sim.lane[i];
        char extra[96] = "";
        if (mangled)
            snprintf(extra, sizeof extra, ",\"duplicated\":%llu,\"lost\":%llu",
                     (unsigned long long)l.duplicated, (unsigned long long)l.lost);
        snprintf(lanes[i], sizeof lanes[i],
                 "{\"bytes\":%llu,\"flips\":%llu,\"discarded\":%llu,\"flow_dropped\":%llu,"
                 "\"bps\":%.1f%s}",
                 (unsigned long long)l.delivered, (unsigned long long)l.flips,
                 (unsigned long long)l.discarded, (unsigned long long)l.flow_dropped,
                 achieved_bps(l), extra);
    }
    // Which commands the time-out ended, in runs that timed out only: a command that handles
    // SIGTERM and exits with a code of its own would otherwise look as if it had ended alone.
    char stopped[64] = "";
    if (line_sim.timed_out)
        snprintf(stopped, sizeof stopped, ",\"stopped_a\":%s,\"stopped_b\":%s",
                 line_sim.stopped[0] ? "true" : "false", line_sim.stopped[1] ? "true" : "false");
    fprintf(stderr,
            "{\"linesim\":1,\"mode\":\"%s\",\"bps\":%lld,\"ber\":%g,\"rand\":%llu,"
            "\"elapsed\":%.6f,\"a_to_b\":%s,\"b_to_a\":%s,\"cut\":%s,\"timed_out\":%s%s,"
            "\"exit_a\":%s,\"exit_b\":%s,\"exit\":%d,\"cpu_a\":%s,\"cpu_b\":%s}\n",
            is_pty_mode() ? "pty" : "commands", (long long)o.bps, o.ber,
            (unsigned long long)o.rand_start, double(end_ns - line_sim.start_ns) / 1e9, lanes[0],
            lanes[1], line_sim.cut ? "true" : "false", line_sim.timed_out ? "true" : "false",
            stopped, exits[0].c_str(), exits[1].c_str(), status, cpu[0].c_str(), cpu[1].c_str());
}

} // namespace

void linesim_reset() {
    for (Lane& l : line_sim.lane) {
        if (l.src_fd >= 0) close(l.src_fd);
        if (l.dst_fd >= 0 && l.dst_fd != line_sim.lane[0].src_fd &&
            l.dst_fd != line_sim.lane[1].src_fd)
            close(l.dst_fd);
    }
    for (int fd : line_sim.pty_slave)
        if (fd >= 0) close(fd);
    if (line_sim.signal_fd >= 0) close(line_sim.signal_fd);
    if (line_sim.capture) fclose(line_sim.capture);
    line_sim = LineSim{};
}

int linesim_run() {
    LineOptions& o = line_sim.opt;
    if (!o.rand_given) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        o.rand_start = uint64_t(ts.tv_sec) * 1000003u ^ uint64_t(ts.tv_nsec) ^ uint64_t(getpid());
    }
    line_sim.lane[0].name = "A>B";
    line_sim.lane[1].name = "B>A";
    for (int i = 0; i < 2; i++) {
        Lane& l = line_sim.lane[i];
        l.ring.assign(RING_BYTES, 0);
        // Each lane has its own generator so that its errors depend on its own stream only,
        // never on how the two directions happened to interleave.
        l.rng_state = o.rand_start ^ (i ? 0xA5A5A5A5DEADBEEFull : 0x0123456789ABCDEFull);
        // Losses and duplicates draw from a generator of their own, so adding them to a run
        // leaves its bit errors where they were.
        l.mangle_rng_state = o.rand_start ^ (i ? 0xC2B2AE3D27D4EB4Full : 0x6A09E667F3BCC908ull);
        uint64_t gap = bits_to_next_flip(l);
        l.next_flip_bit = gap;
    }
    if (paced()) {
        int64_t bytes_per_s = std::max<int64_t>(1, o.bps / 10);
        line_sim.read_ahead = size_t(std::max<int64_t>(1, bytes_per_s * READ_AHEAD_NS / NS_PER_S));
    }
    if (!o.capture_path.empty()) {
        line_sim.capture = fopen(o.capture_path.c_str(), "we");
        if (!line_sim.capture) {
            fprintf(stderr, "linesim: cannot write %s: %s\n", o.capture_path.c_str(),
                    strerror(errno));
            return EXIT_INTERNAL;
        }
        setvbuf(line_sim.capture, nullptr, _IOFBF, size_t(1) << 20);
        fprintf(line_sim.capture, "# linesim capture 1: seconds lane event ...\n");
    }

    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    line_sim.signal_fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (line_sim.signal_fd < 0) {
        perror("linesim: signalfd");
        return EXIT_INTERNAL;
    }

    line_sim.start_ns = now_ns();
    for (Lane& l : line_sim.lane)
        l.clock_epoch_ns = line_sim.start_ns;
    bool ok = is_pty_mode() ? setup_ptys() : setup_commands();
    if (ok) run_loop();
    int64_t end = now_ns();
    if (!ok) {
        signal_commands(SIGKILL);
        for (int side = 0; side < 2; side++)
            if (line_sim.pid[side] > 0 && !line_sim.ended[side])
                waitpid(line_sim.pid[side], nullptr, 0);
    }
    if (line_sim.capture) fflush(line_sim.capture);
    int status = ok ? exit_status() : EXIT_INTERNAL;
    print_summary(end, status);
    if (is_pty_mode()) remove_pty_links();
    return status;
}
