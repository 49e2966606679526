// Runs the linesim program between small shell commands and checks what crossed the line, when it
// crossed, what the capture file and the summary say, and how the run ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// How late this process wakes from 1 ms sleeps, as the median of a few: what a timing bound
// in these tests must allow for.  An idle machine wakes well inside a millisecond.
double median_wake_up_lateness() {
    std::vector<double> late;
    for (int i = 0; i < 21; i++) {
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        late.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() - 0.001);
    }
    std::nth_element(late.begin(), late.begin() + late.size() / 2, late.end());
    return late[late.size() / 2];
}

// The timing bounds below hold on a machine that wakes a relay within a few milliseconds.  These
// tests run alone (RUN_SERIAL), but other load on the host can still delay every wake-up; then
// the bounds would test the host, not linesim, and the test says so and skips them.  The bytes,
// the lower bounds (never faster than the line) and the counts are checked either way.
#define SKIP_TIMING_IF_MACHINE_TOO_SLOW(lateness_before)                                           \
    do {                                                                                           \
        double late = std::max(lateness_before, median_wake_up_lateness());                        \
        if (late > 0.002)                                                                          \
            GTEST_SKIP() << "machine too slow for the timing bounds: wake-ups " << late * 1000     \
                         << " ms late (median)";                                                   \
    } while (0)

struct Outcome {
    int status = -1;     // linesim's exit status
    std::string summary; // its standard error (the JSON line, plus whatever the commands said)
    double wall = 0;     // seconds from start to exit, measured here
};

class Linesim : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override {
        char tmpl[] = "/tmp/linesim_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // Starts linesim with `args`; its standard error goes to a file of the test directory.
    pid_t start(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(LINESIM_PATH));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::string err = path("stderr");
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            execv(LINESIM_PATH, argv.data());
            _exit(99);
        }
        return pid;
    }

    Outcome finish(pid_t pid, std::chrono::steady_clock::time_point t0) {
        Outcome r;
        int st = 0;
        waitpid(pid, &st, 0);
        r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.summary = slurp(path("stderr"));
        return r;
    }

    Outcome run(const std::vector<std::string>& args) {
        auto t0 = std::chrono::steady_clock::now();
        return finish(start(args), t0);
    }

    static std::string slurp(const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    void write_random(const std::string& name, size_t n, unsigned start) {
        std::string data(n, '\0');
        uint32_t x = start * 2654435761u + 1;
        for (char& c : data) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            c = char(x >> 24);
        }
        std::ofstream(path(name), std::ios::binary) << data;
    }
};

// Value of a number in the JSON summary; `lane` picks "a_to_b" or "b_to_a" for lane fields.
double json_number(const std::string& json, const std::string& key, const std::string& lane = "") {
    size_t from = json.find("{\"linesim\"");
    if (from == std::string::npos) return NAN;
    if (!lane.empty()) from = json.find("\"" + lane + "\":{", from);
    size_t at = json.find("\"" + key + "\":", from);
    if (at == std::string::npos) return NAN;
    return strtod(json.c_str() + at + key.size() + 3, nullptr);
}

std::string json_word(const std::string& json, const std::string& key) {
    size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return "";
    size_t start = at + key.size() + 3;
    size_t end = json.find_first_of(",}", start);
    return json.substr(start, end - start);
}

struct CaptureLine {
    double t;
    std::string lane, event;
    size_t count = 0;
    std::string rest;
};

std::vector<CaptureLine> read_capture(const std::string& p) {
    std::vector<CaptureLine> out;
    std::ifstream f(p);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ss(line);
        CaptureLine c;
        ss >> c.t >> c.lane >> c.event;
        if (c.event == "data") ss >> c.count;
        std::getline(ss, c.rest);
        if (!c.rest.empty() && c.rest[0] == ' ') c.rest.erase(0, 1);
        out.push_back(c);
    }
    return out;
}

// Compares binary data by size and first difference, so a failure stays readable.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        at++;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << ", first difference at offset " << at;
}

const std::string SH = "sh";

// --strip8: every byte arrives with bit 7 cleared, in both directions, and nothing else changes.
TEST_F(Linesim, Strip8ClearsBitSevenBothWays) {
    const size_t n = 100000;
    write_random("a.in", n, 3);
    write_random("b.in", n, 4);
    Outcome r = run({"--strip8", "--", SH, "-c",
                     "cat '" + path("a.in") + "' & exec cat > '" + path("a.out") + "'", "---", SH,
                     "-c", "cat '" + path("b.in") + "' & exec cat > '" + path("b.out") + "'"});
    ASSERT_EQ(r.status, 0) << r.summary;
    for (auto [in, out] : {std::pair{"a.in", "b.out"}, std::pair{"b.in", "a.out"}}) {
        std::string sent = slurp(path(in)), got = slurp(path(out));
        for (char& c : sent)
            c = static_cast<char>(c & 0x7F);
        EXPECT_TRUE(same_bytes(got, sent)) << in;
    }
}

// --drop-xon A: the XON and XOFF bytes A sends vanish (more data than the ring holds, so
// reads fill it); everything else of A's stream, their bit-7 forms among it, and all of B's
// arrive unchanged, and the summary counts what was taken out.
TEST_F(Linesim, DropXonEatsFlowBytesOfOneSide) {
    const size_t n = 3 << 20;
    write_random("a.in", n, 5);
    write_random("b.in", 100000, 6);
    Outcome r = run({"--drop-xon", "A", "--", SH, "-c",
                     "cat '" + path("a.in") + "' & exec cat > '" + path("a.out") + "'", "---", SH,
                     "-c", "cat '" + path("b.in") + "' & exec cat > '" + path("b.out") + "'"});
    ASSERT_EQ(r.status, 0) << r.summary;
    std::string sent = slurp(path("a.in")), want;
    for (char c : sent)
        if (c != 0x11 && c != 0x13) want += c;
    ASSERT_LT(want.size(), sent.size());
    EXPECT_TRUE(same_bytes(slurp(path("b.out")), want));
    EXPECT_TRUE(same_bytes(slurp(path("a.out")), slurp(path("b.in"))));
    EXPECT_EQ(json_number(r.summary, "flow_dropped", "a_to_b"), double(sent.size() - want.size()));
    EXPECT_EQ(json_number(r.summary, "flow_dropped", "b_to_a"), 0);
}

// Both directions at once, unpaced, with more data than the relay's ring holds: every byte
// arrives unchanged, end of file reaches each side, and the summary counts the bytes.
TEST_F(Linesim, UnpacedRelayKeepsBothDirectionsIntact) {
    const size_t n = 3 << 20;
    write_random("a.in", n, 1);
    write_random("b.in", n - 12345, 2);
    Outcome r =
        run({"--", SH, "-c", "cat '" + path("a.in") + "' & exec cat > '" + path("a.out") + "'",
             "---", SH, "-c", "cat '" + path("b.in") + "' & exec cat > '" + path("b.out") + "'"});
    ASSERT_EQ(r.status, 0) << r.summary;
    EXPECT_TRUE(same_bytes(slurp(path("b.out")), slurp(path("a.in"))));
    EXPECT_TRUE(same_bytes(slurp(path("a.out")), slurp(path("b.in"))));
    EXPECT_EQ(json_number(r.summary, "bytes", "a_to_b"), double(n));
    EXPECT_EQ(json_number(r.summary, "bytes", "b_to_a"), double(n - 12345));
    EXPECT_EQ(json_number(r.summary, "flips", "a_to_b"), 0);
    EXPECT_EQ(json_word(r.summary, "mode"), "\"commands\"");
    EXPECT_EQ(json_word(r.summary, "cut"), "false");
    EXPECT_EQ(json_word(r.summary, "timed_out"), "false");
    EXPECT_EQ(json_number(r.summary, "exit_a"), 0);
    EXPECT_EQ(json_number(r.summary, "exit_b"), 0);
    EXPECT_GT(json_number(r.summary, "elapsed"), 0);
    EXPECT_FALSE(std::isnan(json_number(r.summary, "rand"))) << "the random start value is shown";
}

// Benchmarks add up what each command cost: the CPU of a command that computes (in a child of
// its shell, which the shell waits for) shows, one that only sleeps costs next to nothing.
TEST_F(Linesim, SummaryReportsEachCommandsCpu) {
    Outcome r = run({"--", SH, "-c", "awk 'BEGIN { for (i = 0; i < 4000000; i++) s += i }'; true",
                     "---", SH, "-c", "sleep 0.3"});
    ASSERT_EQ(r.status, 0) << r.summary;
    double a = json_number(r.summary, "cpu_a"), b = json_number(r.summary, "cpu_b");
    EXPECT_GT(a, 0.05) << r.summary;
    EXPECT_LT(b, 0.05) << r.summary;
    EXPECT_GE(b, 0) << r.summary;
}

// At 9600 bps both directions run at once, each at ~960 bytes a second, and bytes arrive spread
// over the run rather than in bursts.
TEST_F(Linesim, PacingHoldsTheRateInEachDirection) {
    const int bytes = 1440; // 1.5 seconds of line time
    write_random("a.in", bytes, 3);
    write_random("b.in", bytes, 4);
    double lateness_before = median_wake_up_lateness();
    Outcome r = run({"--bps", "9600", "--capture", path("cap"), "--", SH, "-c",
                     "cat '" + path("a.in") + "' & exec cat > '" + path("a.out") + "'", "---", SH,
                     "-c", "cat '" + path("b.in") + "' & exec cat > '" + path("b.out") + "'"});
    ASSERT_EQ(r.status, 0) << r.summary;
    EXPECT_TRUE(same_bytes(slurp(path("b.out")), slurp(path("a.in"))));
    EXPECT_TRUE(same_bytes(slurp(path("a.out")), slurp(path("b.in"))));
    // Full duplex: the run takes the line time of one direction, not of both.
    EXPECT_GT(r.wall, 1.5 * 0.97);
    SKIP_TIMING_IF_MACHINE_TOO_SLOW(lateness_before);
    EXPECT_LT(r.wall, 1.5 * 1.10);

    const double byte_time = 10.0 / 9600;
    for (const char* lane : {"A>B", "B>A"}) {
        // (arrival time, bytes arrived so far) of each delivery
        std::vector<std::pair<double, size_t>> arrivals;
        size_t total = 0;
        for (const CaptureLine& c : read_capture(path("cap")))
            if (c.lane == lane && c.event == "data") arrivals.push_back({c.t, total += c.count});
        ASSERT_EQ(total, size_t(bytes)) << lane;
        // The line's start is the latest one that no delivery beats: bytes never come before
        // their line time.  Against it, the rate over the run and the typical lag.
        double start = 1e9;
        for (auto [t, n] : arrivals)
            start = std::min(start, t - n * byte_time);
        double rate = bytes * 10.0 / (arrivals.back().first - start);
        EXPECT_NEAR(rate, 9600, 9600 * 0.03) << lane;
        // A busy machine may delay a wake-up now and then; a relay that moves bytes in bursts is
        // late nearly every time.
        std::vector<double> lags;
        for (auto [t, n] : arrivals)
            lags.push_back(t - (start + n * byte_time));
        std::nth_element(lags.begin(), lags.begin() + lags.size() / 2, lags.end());
        EXPECT_LT(lags[lags.size() / 2], 0.006) << lane << ": median lag behind the line clock";
    }
    EXPECT_NEAR(json_number(r.summary, "bps", "a_to_b"), 9600, 9600 * 0.03);
    EXPECT_NEAR(json_number(r.summary, "bps", "b_to_a"), 9600, 9600 * 0.03);
}

int differing_bits(const std::string& a, const std::string& b) {
    int n = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); i++)
        n += __builtin_popcount(uint8_t(a[i] ^ b[i]));
    return n;
}

// Bit errors: the count is near the expected number, the summary tells the truth about it, and
// the same --rand value reproduces exactly the same damage (a different one does not).
TEST_F(Linesim, BitErrorsAreCountedAndReproducible) {
    const size_t n = 200000; // 1.6 million data bits at 1e-4: about 160 flips
    write_random("in", n, 5);
    auto damaged = [&](const std::string& rand_value, const std::string& out, Outcome& r) {
        r = run({"--ber", "1e-4", "--rand", rand_value, "--", "cat", path("in"), "---", SH, "-c",
                 "cat > '" + path(out) + "'"});
        return slurp(path(out));
    };
    Outcome r1, r2, r3;
    std::string in = slurp(path("in"));
    std::string out1 = damaged("42", "out1", r1);
    std::string out2 = damaged("42", "out2", r2);
    std::string out3 = damaged("43", "out3", r3);
    ASSERT_EQ(r1.status, 0) << r1.summary;
    ASSERT_EQ(out1.size(), n);
    int flips = differing_bits(in, out1);
    EXPECT_EQ(json_number(r1.summary, "flips", "a_to_b"), flips);
    EXPECT_EQ(json_number(r1.summary, "rand"), 42);
    EXPECT_GT(flips, 160 - 60);
    EXPECT_LT(flips, 160 + 60);
    EXPECT_TRUE(same_bytes(out1, out2)) << "same --rand, same errors";
    EXPECT_FALSE(out1 == out3) << "another --rand, other errors";
    EXPECT_EQ(json_number(r3.summary, "flips", "b_to_a"), 0);
}

// The capture file: a header, one line per delivery with the bytes in hex, the events of the
// run, and times that never go back.  --ber 1 turns every data bit over, so each flip shows.
TEST_F(Linesim, CaptureRecordsDataEventsAndFlips) {
    Outcome r = run({"--capture", path("cap"), "--latency", "50", "--", SH, "-c",
                     "printf 'hi\\n'; exec cat > '" + path("a.out") + "'", "---", SH, "-c",
                     "printf 'ok'; exec cat > '" + path("b.out") + "'"});
    ASSERT_EQ(r.status, 0) << r.summary;
    std::string text = slurp(path("cap"));
    EXPECT_EQ(text.rfind("# linesim capture", 0), 0u);
    std::vector<CaptureLine> cap = read_capture(path("cap"));
    std::string ab, ba;
    double t = 0;
    for (const CaptureLine& c : cap) {
        EXPECT_GE(c.t, t);
        t = c.t;
        if (c.event != "data") continue;
        EXPECT_GE(c.t, 0.05) << "nothing arrives before the latency";
        (c.lane == "A>B" ? ab : ba) += c.rest;
    }
    EXPECT_EQ(ab, "68690a");
    EXPECT_EQ(ba, "6f6b");
    EXPECT_EQ(slurp(path("b.out")), "hi\n");

    Outcome f = run({"--capture", path("cap2"), "--ber", "1", "--", SH, "-c", "printf 'A'", "---",
                     SH, "-c", "exec cat > '" + path("flipped") + "'"});
    ASSERT_EQ(f.status, 0) << f.summary;
    EXPECT_EQ(slurp(path("flipped")), std::string(1, char(~'A')));
    int flip_lines = 0;
    for (const CaptureLine& c : read_capture(path("cap2")))
        if (c.event == "flip") {
            EXPECT_EQ(c.rest.substr(0, 2), "0 ") << "all in byte 0";
            flip_lines++;
        }
    EXPECT_EQ(flip_lines, 8);
    EXPECT_EQ(json_number(f.summary, "flips", "a_to_b"), 8);
}

// What the receiver must get when the capture's lose and dup events are applied to what the
// sender sent: a check that the events tell the truth and that nothing else was changed.
std::string apply_mangling(const std::string& sent, const std::vector<CaptureLine>& cap,
                           const std::string& lane) {
    std::vector<int> fate(sent.size(), 1); // copies of each byte that reach the line
    for (const CaptureLine& c : cap) {
        if (c.lane != lane || (c.event != "lose" && c.event != "dup")) continue;
        size_t at = std::stoul(c.rest);
        if (at < fate.size()) fate[at] = c.event == "lose" ? 0 : 2;
    }
    std::string out;
    for (size_t i = 0; i < sent.size(); i++)
        out.append(size_t(fate[i]), sent[i]);
    return out;
}

// --dup and --lose, per direction or both: the receiver gets exactly the sender's stream with
// the bytes the capture names lost or doubled, the counts are near the probability and in the
// summary, the same --rand repeats the damage, and the other direction is left alone when the
// option names one side.  Paced too, where bytes are read in small pieces.
TEST_F(Linesim, DupAndLoseChangeTheStreamReproducibly) {
    write_random("a.in", 200000, 13);
    write_random("b.in", 200000, 14);
    struct Case {
        std::vector<std::string> opts;
        double dup[2], lose[2]; // expected rate per lane
    } cases[] = {
        {{"--dup", "0.01"}, {0.01, 0.01}, {0, 0}},
        {{"--lose", "A:0.002"}, {0, 0}, {0.002, 0}},
        {{"--dup", "B:0.005", "--lose", "B:0.005"}, {0, 0.005}, {0, 0.005}},
        {{"--dup", "A:0.003", "--lose", "0.001"}, {0.003, 0}, {0.001, 0.001}},
        {{"--lose", "1"}, {0, 0}, {1, 1}},
    };
    const std::string in[2] = {slurp(path("a.in")), slurp(path("b.in"))};
    for (const Case& c : cases) {
        for (const char* bps : {"0", "4000000"}) {
            std::string shown = std::string("--bps ") + bps;
            for (const std::string& o : c.opts)
                shown += " " + o;
            SCOPED_TRACE(shown);
            std::string out[2];
            for (const char* rand_value : {"21", "21", "22"}) {
                std::vector<std::string> args = c.opts;
                std::vector<std::string> rest = {
                    "--bps",     bps,
                    "--rand",    rand_value,
                    "--capture", path("cap"),
                    "--",        SH,
                    "-c",        "cat '" + path("a.in") + "' & exec cat > '" + path("a.out") + "'",
                    "---",       SH,
                    "-c",        "cat '" + path("b.in") + "' & exec cat > '" + path("b.out") + "'"};
                args.insert(args.end(), rest.begin(), rest.end());
                Outcome r = run(args);
                ASSERT_EQ(r.status, 0) << r.summary;
                const std::string got[2] = {slurp(path("b.out")), slurp(path("a.out"))};
                std::vector<CaptureLine> cap = read_capture(path("cap"));
                if (std::string(rand_value) == "22") {
                    for (int i = 0; i < 2; i++) {
                        if (c.dup[i] + c.lose[i] > 0 && c.lose[i] < 1) {
                            EXPECT_NE(got[i], out[i]) << "another --rand, other damage";
                        }
                    }
                    continue;
                }
                for (int i = 0; i < 2; i++) {
                    const char* lane = i == 0 ? "A>B" : "B>A";
                    const char* key = i == 0 ? "a_to_b" : "b_to_a";
                    SCOPED_TRACE(lane);
                    EXPECT_TRUE(same_bytes(got[i], apply_mangling(in[i], cap, lane)));
                    if (c.dup[i] + c.lose[i] == 0) {
                        EXPECT_TRUE(same_bytes(got[i], in[i]));
                    }
                    double dups = json_number(r.summary, "duplicated", key);
                    double lost = json_number(r.summary, "lost", key);
                    EXPECT_EQ(double(got[i].size()), double(in[i].size()) + dups - lost);
                    const double n = double(in[i].size());
                    EXPECT_NEAR(dups, c.dup[i] * (1 - c.lose[i]) * n,
                                6 * std::sqrt(n * c.dup[i]) + 1);
                    EXPECT_NEAR(lost, c.lose[i] * n, 6 * std::sqrt(n * c.lose[i]) + 1);
                    if (!out[i].empty() || got[i].empty()) {
                        EXPECT_TRUE(same_bytes(got[i], out[i])) << "same --rand, same damage";
                    }
                    out[i] = got[i];
                }
            }
        }
    }
    // Without them the summary has no such counts, as before.
    Outcome plain = run({"--", "true", "---", "true"});
    EXPECT_EQ(plain.summary.find("duplicated"), std::string::npos) << plain.summary;
}

// --trickle: after N bytes the direction lets one byte through every MS milliseconds, never
// faster, for FOR milliseconds (then the rest at line speed) or until the end; nothing is lost.
TEST_F(Linesim, TrickleDeliversOneByteAtATime) {
    write_random("a.in", 600, 15);
    write_random("b.in", 600, 16);
    struct Case {
        const char* value;
        const char* lane;
        size_t after;
        double every;
        int window_ms; // 0: until the end
    } cases[] = {
        {"200,20,300", "A>B", 200, 0.020, 300},
        {"B:550,10", "B>A", 550, 0.010, 0},
        {"A:0,30,200", "A>B", 0, 0.030, 200},
    };
    for (const Case& c : cases) {
        for (const char* bps : {"0", "115200"}) {
            SCOPED_TRACE(std::string(c.value) + " at " + bps);
            Outcome r =
                run({"--bps", bps, "--trickle", c.value, "--capture", path("cap"), "--", SH, "-c",
                     "cat '" + path("a.in") + "' & exec cat > '" + path("a.out") + "'", "---", SH,
                     "-c", "cat '" + path("b.in") + "' & exec cat > '" + path("b.out") + "'"});
            ASSERT_EQ(r.status, 0) << r.summary;
            EXPECT_TRUE(same_bytes(slurp(path("b.out")), slurp(path("a.in"))));
            EXPECT_TRUE(same_bytes(slurp(path("a.out")), slurp(path("b.in"))));
            // The deliveries from byte `after` on that carry one byte each are the trickle.
            size_t total = 0, trickled = 0;
            bool began = false, in_trickle = true;
            double first = -1, last = -1;
            for (const CaptureLine& l : read_capture(path("cap"))) {
                if (l.lane != c.lane) continue;
                began |= l.event == "trickle";
                if (l.event != "data") continue;
                EXPECT_FALSE(total < c.after && total + l.count > c.after)
                    << "one delivery straddles the trickle point";
                if (total >= c.after && in_trickle && l.count == 1) {
                    if (first < 0) first = l.t;
                    last = l.t;
                    trickled++;
                } else if (total >= c.after) {
                    in_trickle = false;
                }
                total += l.count;
            }
            EXPECT_TRUE(began);
            ASSERT_GE(trickled, 2u);
            // Paced, a byte arrives a byte time after it entered, when the relay wakes: one late
            // wake-up can bring two arrivals closer, but never the trickle as a whole.
            EXPECT_GE((last - first) / double(trickled - 1), c.every * 0.95);
            if (c.window_ms == 0) {
                EXPECT_EQ(trickled, 600 - c.after) << "until the end";
            } else {
                EXPECT_LE(trickled, size_t(c.window_ms / 1000.0 / c.every) + 1);
                EXPECT_LT(trickled, 600 - c.after) << "the rest came at line speed";
            }
        }
    }
}

// --drop-after cuts at exactly the byte, counted over both directions or over one side's
// bytes; the receivers then see end of file and end by themselves.
TEST_F(Linesim, DropAfterCutsAtExactlyTheByte) {
    write_random("a.in", 100000, 6);
    write_random("b.in", 100000, 7);
    struct Case {
        const char* value;
        int ab, ba; // bytes expected each way, -1: any
        int total;  // bytes expected both ways together, -1: any
    } cases[] = {
        {"A:1000", 1000, -1, -1},
        {"B:777", -1, 777, -1},
        {"5000", -1, -1, 5000},
        {"A:1", 1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Outcome r =
            run({"--drop-after", c.value, "--timeout", "20", "--", SH, "-c",
                 "cat '" + path("a.in") + "' & exec cat > '" + path("a.out") + "'", "---", SH, "-c",
                 "cat '" + path("b.in") + "' & exec cat > '" + path("b.out") + "'"});
        ASSERT_EQ(r.status, 0) << r.summary;
        EXPECT_EQ(json_word(r.summary, "cut"), "true");
        std::string ab = slurp(path("b.out")), ba = slurp(path("a.out"));
        if (c.ab >= 0) {
            EXPECT_EQ(ab.size(), size_t(c.ab));
        }
        if (c.ba >= 0) {
            EXPECT_EQ(ba.size(), size_t(c.ba));
        }
        if (c.total >= 0) {
            EXPECT_EQ(ab.size() + ba.size(), size_t(c.total));
        }
        EXPECT_TRUE(same_bytes(ab, slurp(path("a.in")).substr(0, ab.size())));
        EXPECT_TRUE(same_bytes(ba, slurp(path("b.in")).substr(0, ba.size())));
        EXPECT_EQ(json_number(r.summary, "bytes", "a_to_b"), double(ab.size()));
    }
}

// --hold-after/--hold-for stop one direction for the given time and then go on, losing nothing;
// the other direction keeps moving meanwhile.
TEST_F(Linesim, HoldStopsOneDirectionForAWhile) {
    write_random("a.in", 3000, 8);
    write_random("b.in", 3000, 9);
    struct Case {
        const char* after;
        const char* held;
        const char* free;
        size_t at;
    } cases[] = {{"500", "A>B", "B>A", 500}, {"B:1200", "B>A", "A>B", 1200}};
    double lateness_before = median_wake_up_lateness();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        Outcome r =
            run({"--bps", "96000", "--hold-after", c.after, "--hold-for", "400", "--capture",
                 path("cap"), "--", SH, "-c",
                 "cat '" + path("a.in") + "' & exec cat > '" + path("a.out") + "'", "---", SH, "-c",
                 "cat '" + path("b.in") + "' & exec cat > '" + path("b.out") + "'"});
        ASSERT_EQ(r.status, 0) << r.summary;
        EXPECT_TRUE(same_bytes(slurp(path("b.out")), slurp(path("a.in"))));
        EXPECT_TRUE(same_bytes(slurp(path("a.out")), slurp(path("b.in"))));
        size_t held_total = 0, free_total = 0;
        double before = -1, after = -1, free_last = 0;
        for (const CaptureLine& c2 : read_capture(path("cap"))) {
            if (c2.event != "data") continue;
            if (c2.lane == c.free) {
                free_total += c2.count;
                free_last = c2.t;
                continue;
            }
            if (held_total + c2.count <= c.at)
                before = c2.t;
            else if (after < 0)
                after = c2.t;
            EXPECT_FALSE(held_total < c.at && held_total + c2.count > c.at)
                << "one delivery straddles the hold point";
            held_total += c2.count;
        }
        ASSERT_GE(before, 0);
        ASSERT_GE(after, 0);
        EXPECT_GE(after - before, 0.4);
        EXPECT_EQ(free_total, 3000u);
        SKIP_TIMING_IF_MACHINE_TOO_SLOW(lateness_before);
        EXPECT_LT(after - before, 0.5);
        // 3000 bytes at 9600 bytes a second: the free direction is done well inside the hold.
        EXPECT_LT(free_last, before + 0.4);
    }
}

// Exit status: both 0 gives 0, else A's if nonzero, else B's; a signal counts as 128 + N; a
// command that cannot start as 127; linesim's own errors as 2 (usage) and 124 (timeout).
TEST_F(Linesim, ExitStatusComesFromTheCommands) {
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--", "true", "---", "true"}, 0},
        {{"--", SH, "-c", "exit 3", "---", "true"}, 3},
        {{"--", "true", "---", SH, "-c", "exit 4"}, 4},
        {{"--", SH, "-c", "exit 3", "---", SH, "-c", "exit 4"}, 3},
        {{"--", SH, "-c", "kill -9 $$", "---", "true"}, 128 + 9},
        {{"--", "true", "---", "/nonexistent/command"}, 127},
        {{"--timeout", "0.3", "--", "sleep", "30", "---", "sleep", "30"}, 124},
        {{"--", "true"}, 2},
        {{"--", "true", "---"}, 2},
        {{"--bps", "fast", "--", "true", "---", "true"}, 2},
        {{"--hold-after", "10", "--", "true", "---", "true"}, 2},
        {{"--drop-xon", "C", "--", "true", "---", "true"}, 2},
        {{"--dup", "1.5", "--", "true", "---", "true"}, 2},
        {{"--lose", "C:0.1", "--", "true", "---", "true"}, 2},
        {{"--trickle", "100", "--", "true", "---", "true"}, 2},
        {{"--trickle", "100,0", "--", "true", "---", "true"}, 2},
        {{"--trickle", "B:1,2,3,4", "--", "true", "---", "true"}, 2},
        {{"--frobnicate", "--", "true", "---", "true"}, 2},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.summary;
        EXPECT_LT(r.wall, 5.0);
        if (c.status != 2) {
            EXPECT_EQ(json_number(r.summary, "exit"), c.status) << r.summary;
        }
    }
    Outcome t = run({"--timeout", "0.3", "--", "sleep", "30", "---", "sleep", "30"});
    EXPECT_EQ(json_word(t.summary, "timed_out"), "true");
    EXPECT_EQ(json_number(t.summary, "exit_a"), 128 + SIGTERM);
    // A command that takes SIGTERM and exits 1 (as wuf does) is still named as stopped; one
    // that had ended before the time-out is not.
    Outcome own = run(
        {"--timeout", "0.3", "--", SH, "-c", "trap 'exit 1' TERM; sleep 30 & wait", "---", "true"});
    EXPECT_EQ(json_number(own.summary, "exit_a"), 1) << own.summary;
    EXPECT_EQ(json_word(own.summary, "stopped_a"), "true") << own.summary;
    EXPECT_EQ(json_word(own.summary, "stopped_b"), "false") << own.summary;
    EXPECT_EQ(run({"--", "true", "---", "true"}).summary.find("stopped_"), std::string::npos);
}

// A signal to linesim is passed on to the commands, and the run still ends with a summary.
TEST_F(Linesim, TerminationIsPassedToTheCommands) {
    auto t0 = std::chrono::steady_clock::now();
    std::string ready = path("ready");
    pid_t pid =
        start({"--", SH, "-c", "touch '" + ready + "'; exec sleep 30", "---", "sleep", "30"});
    // The commands run only once linesim listens for signals.
    for (int i = 0; i < 500 && access(ready.c_str(), F_OK) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(pid, SIGTERM);
    Outcome r = finish(pid, t0);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(json_number(r.summary, "exit_b"), 128 + SIGTERM) << r.summary;
    EXPECT_LT(r.wall, 5.0);
}

bool wait_for_link(const std::string& p) {
    for (int i = 0; i < 200; i++) {
        struct stat st;
        if (lstat(p.c_str(), &st) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Pty mode: all 256 byte values (the ones a cooked terminal would eat or translate included)
// cross in both directions between programs that open the linked device paths.
TEST_F(Linesim, PtyModeRelaysRawBytesBothWays) {
    std::string all;
    for (int rep = 0; rep < 64; rep++)
        for (int b = 0; b < 256; b++)
            all += char(b);
    std::ofstream(path("a.in"), std::ios::binary) << all;
    write_random("b.in", 50000, 10);
    std::string la = path("lineA"), lb = path("lineB");
    Outcome r = run({"--pty", la + "," + lb, "--timeout", "20", "--", SH, "-c",
                     "cat '" + path("a.in") + "' > '" + la + "' & exec head -c 50000 < '" + la +
                         "' > '" + path("a.out") + "'",
                     "---", SH, "-c",
                     "cat '" + path("b.in") + "' > '" + lb + "' & exec head -c " +
                         std::to_string(all.size()) + " < '" + lb + "' > '" + path("b.out") + "'"});
    ASSERT_EQ(r.status, 0) << r.summary;
    EXPECT_EQ(json_word(r.summary, "mode"), "\"pty\"");
    EXPECT_TRUE(same_bytes(slurp(path("b.out")), all));
    EXPECT_TRUE(same_bytes(slurp(path("a.out")), slurp(path("b.in"))));
    struct stat st;
    EXPECT_NE(lstat(la.c_str(), &st), 0) << "links are removed at the end";
}

// Pty mode without commands runs until a signal; a cut hangs the terminals up after exactly the
// counted bytes, so a reader sees its input end instead of waiting for ever.
TEST_F(Linesim, PtyModeRunsUntilSignalledAndHangsUpOnCut) {
    write_random("in", 20000, 11);
    std::string la = path("lineA"), lb = path("lineB");
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = start({"--pty", la + "," + lb, "--drop-after", "3000"});
    ASSERT_TRUE(wait_for_link(la) && wait_for_link(lb));
    std::string cmd = "cat '" + path("in") + "' > '" + la + "' 2>/dev/null & cat < '" + lb +
                      "' > '" + path("out") + "' 2>/dev/null; wait";
    int st = system(("timeout 10 sh -c \"" + cmd + "\"").c_str());
    EXPECT_NE(WEXITSTATUS(st), 124) << "the reader never saw the line end";
    EXPECT_TRUE(same_bytes(slurp(path("out")), slurp(path("in")).substr(0, 3000)));
    kill(pid, SIGTERM);
    Outcome r = finish(pid, t0);
    EXPECT_EQ(r.status, 0) << r.summary;
    EXPECT_EQ(json_word(r.summary, "cut"), "true");
    struct stat sb;
    EXPECT_NE(lstat(la.c_str(), &sb), 0);
}

} // namespace

namespace {

bool have_program(const char* name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// With real ZMODEM peers (lrzsz): a file crosses a noisy paced line intact because the damage
// is real and recoverable, and a cut line makes both peers give up instead of hanging.
TEST_F(Linesim, LrzszPeersRecoverFromErrorsAndNoticeACut) {
    if (!have_program("sz") || !have_program("rz")) GTEST_SKIP() << "lrzsz (sz, rz) not installed";
    ASSERT_EQ(mkdir(path("send").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("recv").c_str(), 0755), 0);
    write_random("send/file", 20000, 12);
    std::vector<std::string> peers = {
        "--",  SH, "-c", "cd '" + path("send") + "' && exec sz -q file",
        "---", SH, "-c", "cd '" + path("recv") + "' && exec rz -q"};

    std::vector<std::string> noisy = {"--bps",  "115200", "--ber",     "3e-5",
                                      "--rand", "7",      "--timeout", "60"};
    noisy.insert(noisy.end(), peers.begin(), peers.end());
    Outcome r = run(noisy);
    ASSERT_EQ(r.status, 0) << r.summary;
    EXPECT_GT(json_number(r.summary, "flips", "a_to_b"), 0) << "the line did damage data";
    EXPECT_TRUE(same_bytes(slurp(path("recv/file")), slurp(path("send/file"))));

    std::vector<std::string> cut = {"--bps", "115200", "--drop-after", "A:6000", "--timeout", "60"};
    cut.insert(cut.end(), peers.begin(), peers.end());
    unlink(path("recv/file").c_str());
    Outcome c = run(cut);
    EXPECT_NE(c.status, 0) << c.summary;
    EXPECT_EQ(json_word(c.summary, "timed_out"), "false") << "a peer hung after the cut";
    EXPECT_EQ(json_word(c.summary, "cut"), "true");
    EXPECT_EQ(json_number(c.summary, "bytes", "a_to_b"), 6000);
}

} // namespace
