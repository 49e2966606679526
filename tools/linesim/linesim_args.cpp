// Command line of linesim.
#include "linesim.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Printed whole to standard output by --help; it describes the syntax linesim_parse_args accepts,
// option by option.
const char USAGE[] =
    "usage: linesim [options] -- CMD_A [ARGS...] --- CMD_B [ARGS...]\n"
    "       linesim [options] --pty LINK_A,LINK_B [-- CMD [ARGS...] [--- CMD [ARGS...]]]\n"
    "\n"
    "Joins A and B by a simulated serial line.  With commands, A's output is B's input and\n"
    "B's output is A's input.  With --pty, LINK_A and LINK_B become symbolic links to two raw\n"
    "pseudo-terminals joined the same way; the relay runs until the commands given after --\n"
    "have ended (they keep linesim's own standard input and output), or until a signal when\n"
    "none is given.\n"
    "\n"
    "  --bps N                 pace each direction to N bits per second, 10 bits a byte\n"
    "                          (0, the default: as fast as possible)\n"
    "  --ber X                 flip each data bit with probability X (e.g. 1e-5)\n"
    "  --strip8                clear bit 7 of every byte (a 7-bit path)\n"
    "  --drop-xon A|B          XON and XOFF (0x11, 0x13) that A or B sends never arrive, as\n"
    "                          on a path whose flow control eats them\n"
    "  --rand N                random start value of the bit errors, losses and duplicates\n"
    "                          (default: from the clock;\n"
    "                          the summary prints it, so a run can be repeated)\n"
    "  --latency MS            deliver each byte MS milliseconds after its last bit\n"
    "  --drop-after [A:|B:]N   cut the line once N bytes have crossed it (both directions, or\n"
    "                          only those A or B sends); the parties see end of file/hang-up\n"
    "  --hold-after [A:|B:]N   stop the direction that A (default) or B sends after N bytes\n"
    "  --hold-for MS           ... for MS milliseconds, then go on\n"
    "  --dup [A:|B:]P          put each byte on the line twice with probability P (both\n"
    "                          directions, or only what A or B sends)\n"
    "  --lose [A:|B:]P         lose each byte with probability P (both, or A's or B's)\n"
    "  --trickle [A:|B:]N,MS[,FOR]\n"
    "                          after N bytes, the direction that A (default) or B sends lets\n"
    "                          one byte through every MS milliseconds, for FOR milliseconds\n"
    "                          or (without FOR, or 0) until the end\n"
    "  --capture FILE          write both directions with timestamps to FILE\n"
    "  --timeout SEC           after SEC seconds stop the commands (TERM, then KILL); exit 124\n"
    "  --pipe-size N           kernel buffer of each command pipe (default: 4096 when paced,\n"
    "                          1 MiB unpaced)\n"
    "\n"
    "Exit status: 0 when every command exited 0, else A's status if nonzero, else B's (128+N\n"
    "for a command killed by signal N); 124 after --timeout; 2 for a bad command line; 125\n"
    "when the line could not be set up.  A one-line JSON summary goes to standard error.\n";

// fmt must hold exactly one %s, which `what` fills; it always returns EXIT_USAGE, so a caller can
// return its result straight away.
int usage_error(const char* fmt, const char* what) {
    fprintf(stderr, "linesim: ");
    fprintf(stderr, fmt, what);
    fprintf(stderr, "\n(linesim --help shows the usage)\n");
    return EXIT_USAGE;
}

// Accepts only a whole non-negative decimal: "12x" and "-3" fail on the checks below, and a value
// past the range of long long fails through errno. The empty string is refused first, because
// strtoll would read it as 0 with nothing left over.
bool parse_int(const char* s, int64_t& out) {
    if (!*s) return false;
    errno = 0;
    char* end;
    long long v = strtoll(s, &end, 10);
    if (*end || errno || v < 0) return false;
    out = v;
    return true;
}

// Same rules as parse_int for a real number; infinities and NaN are refused as well, so every
// probability or time that passes is finite and at least 0.
bool parse_double(const char* s, double& out) {
    if (!*s) return false;
    errno = 0;
    char* end;
    double v = strtod(s, &end);
    if (*end || errno || !std::isfinite(v) || v < 0) return false;
    out = v;
    return true;
}

// Strips an "A:" or "B:" in front of a value: the lane it names, or `default_scope`.
const char* strip_scope(const char* s, int& scope, int default_scope) {
    // The letter may be either case and must be followed by ':'. "b:5" gives COUNT_B and "5",
    // while "B5" keeps the default and is returned whole, so the number parse then fails. COUNT_A
    // and COUNT_B equal the lane indices, so a scope can be used as an index.
    scope = default_scope;
    if ((s[0] == 'A' || s[0] == 'a' || s[0] == 'B' || s[0] == 'b') && s[1] == ':') {
        scope = (s[0] == 'A' || s[0] == 'a') ? COUNT_A : COUNT_B;
        s += 2;
    }
    return s;
}

// "P", "A:P" or "B:P" into one or both lanes' probabilities.
bool parse_lane_probability(const char* s, double (&p)[2]) {
    int scope;
    double v;
    // Probabilities are limited to [0, 1].
    s = strip_scope(s, scope, COUNT_BOTH);
    if (!parse_double(s, v) || v > 1.0) return false;
    // COUNT_BOTH (-1) matches both lanes; a scoped value sets one lane and leaves the other as it
    // was. So "--dup A:0.1 --dup B:0.2" gives each lane its own probability.
    for (int i = 0; i < 2; i++)
        if (scope == COUNT_BOTH || scope == i) p[i] = v;
    return true;
}

// "[A:|B:]N,MS[,FOR]".
bool parse_trickle(const char* s, LineOptions& o) {
    // With no "A:" or "B:", the trickle applies to the lane A sends.
    s = strip_scope(s, o.trickle_lane, COUNT_A);
    std::string parts[3];
    int n = 0;
    // n counts commas and picks the part being filled. "A:100,50,2000" gives "100", "50", "2000"
    // with n = 2; a third comma is an error.
    for (const char* c = s; *c; c++) {
        if (*c == ',') {
            if (++n > 2) return false;
            continue;
        }
        parts[n] += *c;
    }
    // At least N and MS are needed. An empty part such as "100,,5" fails in parse_int. MS must be
    // above zero.
    if (n < 1) return false;
    if (!parse_int(parts[0].c_str(), o.trickle_after)) return false;
    if (!parse_int(parts[1].c_str(), o.trickle_every_ms) || o.trickle_every_ms == 0) return false;
    // Without a third part, trickle_for_ms keeps its default 0, meaning until the end. "100,50,"
    // has an empty third part and is refused.
    return n < 2 || parse_int(parts[2].c_str(), o.trickle_for_ms);
}

// "N", "A:N" or "B:N".
bool parse_scoped(const char* s, int& scope, int64_t& n, int default_scope) {
    return parse_int(strip_scope(s, scope, default_scope), n);
}

} // namespace

// Options end at "--" or at the last argument; everything after "--" is command words. A value may
// follow as the next argument or after '=' in the same one.
int linesim_parse_args(int argc, char** argv) {
    LineOptions& o = line_sim.opt;
    bool hold_for_given = false;
    int i = 1;
    for (; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--") {
            i++;
            break;
        }
        if (arg == "-h" || arg == "--help") {
            fputs(USAGE, stdout);
            return -1;
        }
        // --strip8 is matched before the '=' split and is absent from the value table, so
        // "--strip8=1" is reported as an unknown option.
        if (arg == "--strip8") {
            o.strip8 = true;
            continue;
        }
        std::string name = arg, value;
        size_t eq = arg.find('=');
        // The split happens at the first '=', so "--capture=a=b" names the file "a=b". Arguments
        // not starting with "--" are never split.
        bool inline_value = arg.rfind("--", 0) == 0 && eq != std::string::npos;
        if (inline_value) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        static const char* const takes_value[] = {
            "--bps",        "--ber",      "--rand",    "--latency", "--drop-after",
            "--hold-after", "--hold-for", "--capture", "--pty",     "--timeout",
            "--pipe-size",  "--drop-xon", "--dup",     "--lose",    "--trickle"};
        bool known = false;
        for (const char* t : takes_value)
            known |= name == t;
        if (!known) return usage_error("unknown option %s", arg.c_str());
        // The next argument is taken as it stands, even when it looks like an option: "--capture
        // --bps" writes the capture to a file named "--bps".
        if (!inline_value) {
            if (i + 1 >= argc) return usage_error("%s needs a value", name.c_str());
            value = argv[++i];
        }
        const char* v = value.c_str();
        bool ok = true;
        if (name == "--bps") {
            ok = parse_int(v, o.bps);
        } else if (name == "--ber") {
            ok = parse_double(v, o.ber) && o.ber <= 1.0;
        } else if (name == "--rand") {
            int64_t r;
            ok = parse_int(v, r);
            o.rand_start = uint64_t(r);
            o.rand_given = true;
        } else if (name == "--latency") {
            ok = parse_int(v, o.latency_ms);
        } else if (name == "--drop-after") {
            // --drop-after counts both lanes unless scoped. --hold-after below defaults to the
            // lane A sends.
            ok = parse_scoped(v, o.drop_scope, o.drop_after, COUNT_BOTH);
        } else if (name == "--hold-after") {
            ok = parse_scoped(v, o.hold_lane, o.hold_after, COUNT_A);
        } else if (name == "--hold-for") {
            ok = parse_int(v, o.hold_for_ms);
            hold_for_given = true;
        } else if (name == "--capture") {
            o.capture_path = value;
            ok = !value.empty();
        } else if (name == "--pty") {
            // Both link paths must be non-empty. The split is at the first comma, so "x,y,z" gives
            // A "x" and B "y,z".
            size_t comma = value.find(',');
            ok = comma != std::string::npos && comma > 0 && comma + 1 < value.size();
            if (ok) {
                o.pty_mode = true;
                o.pty_link[0] = value.substr(0, comma);
                o.pty_link[1] = value.substr(comma + 1);
            }
        } else if (name == "--timeout") {
            ok = parse_double(v, o.timeout_s);
        } else if (name == "--pipe-size") {
            ok = parse_int(v, o.pipe_size);
        } else if (name == "--dup") {
            ok = parse_lane_probability(v, o.dup_p);
        } else if (name == "--lose") {
            ok = parse_lane_probability(v, o.lose_p);
        } else if (name == "--trickle") {
            ok = parse_trickle(v, o);
        } else if (name == "--drop-xon") {
            // Only one lane per use; give the option twice to drop XON/XOFF in both directions.
            ok = value == "A" || value == "a" || value == "B" || value == "b";
            if (ok) o.drop_xon[value == "A" || value == "a" ? LANE_A_TO_B : LANE_B_TO_A] = true;
        }
        // The message quotes the whole argument, including an inline value.
        if (!ok) return usage_error("bad value for %s", arg.c_str());
    }
    // This is checked after every option is read, so --hold-for may come before or after
    // --hold-after. --hold-for on its own is accepted.
    if (o.hold_after >= 0 && !hold_for_given)
        return usage_error("%s needs --hold-for", "--hold-after");

    // Words go to A until the first "---", then to B. In pty mode with no "---", every word
    // belongs to A's command.
    int side = 0;
    for (; i < argc; i++) {
        if (strcmp(argv[i], "---") == 0) {
            if (side == 1) return usage_error("%s: more than two commands", "---");
            side = 1;
            continue;
        }
        o.command[side].push_back(argv[i]);
    }
    // Once "---" appears, both sides need a command, even in pty mode.
    if (side == 1 && (o.command[0].empty() || o.command[1].empty()))
        return usage_error("%s: a command is missing on one side", "---");
    // Outside pty mode, a missing "--" also ends here, because both command lists are empty.
    if (!o.pty_mode && (o.command[0].empty() || o.command[1].empty()))
        return usage_error("%s", "two commands are needed: -- CMD_A ... --- CMD_B ...");
    return 0;
}
