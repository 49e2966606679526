// linesim: the cable between two parties, for tests and benchmarks of wuf.
//
// Principles of operation.  Two endpoints, A and B, are joined by a simulated line with one
// lane per direction (A>B carries what A writes, B>A what B writes).  An endpoint is either a
// command started by linesim, whose standard input and output are pipes owned by linesim, or the
// master side of a pseudo-terminal whose slave path is published as a symbolic link for a program
// that opens serial devices.  One single-threaded loop blocks in ppoll() on the endpoints, a
// signalfd and the next deadline, and never spins.
//
// Each lane keeps one byte ring and three running counts of its stream: bytes read from the
// sender, bytes that have entered the line and bytes delivered to the receiver.  Bytes enter the
// line no faster than the line clock allows (10 bits a byte at --bps, exact rational arithmetic
// against CLOCK_MONOTONIC, so a late wake-up catches up instead of losing line time), get their
// bit errors as they enter, and are delivered --latency milliseconds after their last bit.  In
// paced mode a lane reads only a few milliseconds of line time ahead of the clock and stops
// taking bytes while the receiver's side is full, so a sender that discards its queue loses what
// a real UART would lose, not a hidden megabyte.  Unpaced, the lanes move up to a megabyte per
// system call.
//
// Bytes lost or doubled (--lose, --dup) are decided as they are taken from the sender, one draw
// per byte of its stream, so they never depend on timing; a trickle (--trickle) lets one byte
// onto the line at a time after a given count.
//
// Cutting the line (--drop-after) stops both lanes once the counted bytes have been delivered
// (and, on ptys, read by the parties), then closes every descriptor of the line, as a hang-up
// does: reads end, writes fail.
//
// Operations: linesim_parse_args, linesim_run, linesim_reset; globals: line_sim.

#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <sys/types.h>
#include <vector>

enum LaneIndex { LANE_A_TO_B = 0, LANE_B_TO_A = 1 };

// Which bytes a byte-count option counts: both lanes together, or only the bytes one side sends.
enum CountScope { COUNT_BOTH = -1, COUNT_A = LANE_A_TO_B, COUNT_B = LANE_B_TO_A };

// Exit statuses of linesim itself, chosen clear of what the commands usually return.
enum {
    EXIT_USAGE = 2,        // bad command line
    EXIT_TIMED_OUT = 124,  // --timeout ran out and the commands were stopped
    EXIT_INTERNAL = 125,   // a system call linesim needs failed
    EXIT_EXEC_FAILED = 127 // a command could not be started (as a shell reports it)
};

struct LineOptions {
    int64_t bps = 0;         // 0: as fast as possible
    double ber = 0.0;        // probability that a data bit is flipped
    bool strip8 = false;     // bit 7 of every byte is cleared, as on a 7-bit path
    bool drop_xon[2] = {};   // per lane: XON and XOFF vanish, as flow control that eats them
    uint64_t rand_start = 0; // random start value of the bit-error generators
    bool rand_given = false;
    int64_t latency_ms = 0;
    int64_t drop_after = -1; // -1: never cut
    int drop_scope = COUNT_BOTH;
    int64_t hold_after = -1; // -1: never hold
    int hold_lane = LANE_A_TO_B;
    int64_t hold_for_ms = 0;
    double dup_p[2] = {};       // per lane: probability that a byte goes onto the line twice
    double lose_p[2] = {};      // per lane: probability that a byte never reaches the line
    int64_t trickle_after = -1; // -1: never trickle
    int trickle_lane = LANE_A_TO_B;
    int64_t trickle_every_ms = 0;
    int64_t trickle_for_ms = 0; // 0: until the end of the run
    std::string capture_path;
    bool pty_mode = false;
    std::string pty_link[2];
    double timeout_s = 0.0;              // 0: none
    int64_t pipe_size = 0;               // 0: chosen by mode
    std::vector<std::string> command[2]; // argv of A and B; may be empty in pty mode
};

struct Segment {
    uint64_t end;   // stream count just past the last byte of the segment
    int64_t due_ns; // monotonic time at which it reaches the receiver
};

struct Lane {
    const char* name; // "A>B" or "B>A", as the capture file and summary say it
    int src_fd = -1;  // where the sending side's bytes come from
    int dst_fd = -1;  // where the receiving side reads them
    bool src_eof = false;
    bool src_starved = false; // the sender had nothing when we last asked and nothing is pending
    bool dst_blocked = false; // last write would block: wait for POLLOUT
    bool dst_closed = false;
    int dst_pty_slave = -1;   // pty mode: our handle on the receiver's slave, to see its queue
    int64_t pty_retry_ns = 0; // pty mode: no write to the receiver before this time

    std::vector<uint8_t> ring; // capacity is a power of two
    uint64_t read_total = 0;   // bytes taken from the sender
    uint64_t entered = 0;      // bytes that have gone onto the line
    uint64_t delivered = 0;    // bytes written to the receiver
    uint64_t discarded = 0;    // bytes the sender wrote after the line was cut
    uint64_t flow_dropped = 0; // XON/XOFF taken out by --drop-xon
    uint64_t taken = 0;        // --dup/--lose: bytes of the sender's stream seen so far
    uint64_t duplicated = 0;   // bytes --dup put on the line twice
    uint64_t lost = 0;         // bytes --lose took out
    uint64_t mangle_rng_state = 0;
    std::deque<Segment> flight;

    // Line clock: the line is busy until epoch + clock_bytes byte times.
    int64_t clock_epoch_ns = 0;
    uint64_t clock_bytes = 0;

    // Bit errors: absolute index of the next data bit to flip in this lane's stream.
    uint64_t next_flip_bit = UINT64_MAX;
    uint64_t flips = 0;
    uint64_t rng_state = 0;

    int64_t hold_until_ns = 0;
    bool hold_done = false;
    bool holding = false;

    bool trickle_done = false; // the trickle has begun (once per run)
    bool trickling = false;
    int64_t trickle_next_ns = 0;  // the next byte may enter the line at this time
    int64_t trickle_until_ns = 0; // INT64_MAX: until the end

    int64_t first_entry_ns = -1;   // paced: when the first byte's start bit began
    int64_t last_line_end_ns = -1; // paced: when the last byte's stop bit ended
    int64_t last_delivery_ns = -1;
};

struct LineSim {
    LineOptions opt;
    Lane lane[2];
    int64_t start_ns = 0;
    size_t read_ahead = 0; // paced: bytes read ahead of the line clock
    int signal_fd = -1;
    FILE* capture = nullptr;

    pid_t pid[2] = {-1, -1};
    bool ended[2] = {false, false};
    bool stopped[2] = {false, false}; // still running when --timeout began to stop it
    int status[2] = {0, 0};           // shell-style: exit code, or 128 + signal
    double cpu[2] = {0, 0}; // user + system seconds of each command and what it waited for

    int pty_slave[2] = {-1, -1}; // kept open so the masters never see a hang-up of their own

    bool cut_pending = false; // the counted bytes are on the line; cut once they are delivered
    bool cut = false;         // the line has been cut
    int64_t cut_drain_deadline_ns = 0;

    bool stopping = false; // SIGINT/SIGTERM or timeout: commands have been asked to end
    bool timed_out = false;
    int64_t kill_at_ns = 0; // when stopping, SIGKILL the commands at this time
    bool finished = false;
};

extern LineSim line_sim;

// Fills line_sim.opt from the command line.  Returns 0, or EXIT_USAGE after printing why on
// standard error; "--help" prints the usage and returns -1 (the caller exits 0).
int linesim_parse_args(int argc, char** argv);

// Sets up the endpoints, relays until the run ends, prints the JSON summary on standard error
// and returns the exit status: 0 when every command exited 0, else A's status if nonzero, else
// B's; EXIT_TIMED_OUT after --timeout; EXIT_INTERNAL when the set-up failed.
int linesim_run();

// Closes everything and puts line_sim back to its initial state (for reuse in one process).
void linesim_reset();
