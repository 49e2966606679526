// serial.h - the serial port driver: one 16550-family UART served by its own interrupt routine.
//
// Principles of operation
//   One port is open at a time and all of its state lives in one record, serial_port.  The
//   interrupt routine port_interrupt is the only code that runs asynchronously (on the virtual PC:
//   at delivery points, with the interrupt flag off).  It fills RxRing and empties TxRing, and it
//   does flow control in both directions:
//     - receive side: after 1300 unread bytes it throttles the remote (XOFF queued in
//       pending_flow and/or RTS dropped through mcr_throttled); the main line releases it after
//       200 rx_get calls, or at once when rx_available finds the ring empty;
//     - transmit side: a received XOFF (either parity) or a hold line of hold_lines going off sets
//       tx_hold; XON or the line coming back clears it and re-arms the UART.
//   Ownership: the routine writes rx_in, tx_out, last_msr, tx_busy, kick_count (reset) and ORs
//   into line_errors and tx_hold; the main line writes tx_in and rx_out.  Each ring position is
//   published only after the byte it covers is stored, and one slot of each ring stays free, so
//   "in == out" always means empty.  Every main-line read-modify-write of a UART register runs
//   between interrupts_off and interrupts_on.
//   The UART is restarted by "re-arming" it (IER 0, then IER 0x0F): the UART then raises a fresh
//   transmit-holding-register-empty interrupt.  tx_kick does that when the transmitter is idle
//   and, after 256 kicks without a byte leaving the ring, calls the routine by software, so a lost
//   transmit interrupt cannot stall output.
//   Waits (read_byte_timed, tx_drain, tx_wait_flow) block in yield_time_slice; none spins.
//
// Public face
//   record:    SerialPort, RxRing, TxRing, PortTableEntry, serial_port, port_table,
//              link_speed, port_number, TIMEOUT, RCDO, UART register/bit names
//   interrupt: port_interrupt, port_service, hook_port_vector
//   receive:   rx_available, rx_get, rx_direct_get, rx_direct_span (ZMODEM fast path), rx_purge,
//              rx_purged_last, rts_hold,
//              rts_release, read_byte_timed, read_byte_until, read_byte_quick
//   transmit:  tx_put, tx_put_span, tx_push, tx_drain, tx_kick, tx_purge, tx_wait_flow,
//              tx_release_hold, set_xoff_recognition, send_break
//   port:      open_port, close_port, open_port_text, read_port_settings, set_speed,
//              set_handshake
//   lines:     carrier_present, report_line_errors
//   transfer:  check_keyboard, check_carrier, report_no_carrier, send_line_string,
//              send_cancel_string, send_abort_sequence, attention, cancel_string_at,
//              line_hundredths, purge_input, purge_input_hundredths
//   tests:     serial_reset
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// What the reads return besides a byte 0..255 (or a key above it): they travel in the same
// int16_t as the bytes, so they keep these values, and the ZMODEM readers share them.
enum ReadResult : int16_t {
    READ_ABORTED = 1,     // check_keyboard, read_byte_timed: the abort key, with abort_flag set
                          // (the byte 1 reads the same: test abort_flag)
    READ_LINE_ERROR = -5, // read_byte_quick: line_errors is set
    RX_EMPTY = -6,        // rx_direct_get: the ring holds nothing
    TIMEOUT = -2,         // nothing came in time, or abort_flag is set
    RCDO = -3,            // the carrier was lost while it was watched
};

// What the port set-up returns.
enum PortResult : int16_t {
    PORT_OK = 0,
    PORT_REFUSED = -1, // a port number, address, IRQ or speed the driver cannot use (callers
                       // report error 4 "Bad port" or 1 "Bad Speed")
};

// UART registers, as offsets from SerialPort::base.
enum : uint8_t {
    UART_RBR = 0, // receive buffer (read) / transmit holding (write); divisor low with DLAB
    UART_IER = 1, // interrupt enable; divisor high with DLAB
    UART_IIR = 2, // interrupt identification (read) / FIFO control (write)
    UART_LCR = 3, // line control
    UART_MCR = 4, // modem control
    UART_LSR = 5, // line status
    UART_MSR = 6, // modem status
};

enum : uint8_t {
    IER_ALL = 0x0F,      // received data, THR empty, line status, modem status
    IIR_NO_INT = 0x01,   // nothing pending
    IIR_ID_MASK = 0x06,  // source, in steps of 2
    IIR_FIFO_ON = 0xC0,  // both bits: a working 16550A FIFO
    LCR_8N1 = 0x03,      // 8 data bits, no parity, one stop bit
    LCR_TWO_STOP = 0x04, // two stop bits
    LCR_BREAK = 0x40,    // hold the line in the break state
    LCR_DLAB = 0x80,     // divisor latch access
    MCR_DTR = 0x01,
    MCR_RTS = 0x02,
    MCR_OUT2 = 0x08,   // gates the IRQ line on a PC
    LSR_ERRORS = 0x1E, // overrun, parity, framing, break
    LSR_THRE = 0x20,   // transmit holding register empty
    LSR_TEMT = 0x40,   // transmitter empty: holding register, FIFO and shift register
    MSR_CTS = 0x10,
    MSR_DSR = 0x20,
    MSR_DCD = 0x80,
    PIC_COMMAND = 0x20, // master 8259: command port; 0x20 = non-specific end of interrupt
    PIC_MASK = 0x21,    // master 8259: interrupt mask register
    PIC_EOI = 0x20,
};

// line_errors bits.
enum : uint8_t {
    LINE_RX_OVERFLOW = 0x01, // RxRing overflowed: its unread bytes are lost
    LINE_OVERRUN = 0x02,
    LINE_PARITY = 0x04,
    LINE_FRAMING = 0x08,
    LINE_BREAK = 0x10,
};

enum : uint16_t {
    RX_SLOTS = 1501, // 1500 bytes: one slot always stays free
    TX_SLOTS = 193,  // 192 bytes
    RX_CREDIT_START = 1300,
    RX_RELEASE_GAP = 200,
};

struct RxRing {
    uint8_t slot[RX_SLOTS];
};

struct TxRing {
    uint8_t slot[TX_SLOTS];
};

using FarHandler = void (*)();

struct SerialPort {
    uint16_t base;     // I/O address of the UART, 0 = no port open
    uint16_t iir_port; // base + 2
    uint16_t lsr_port; // base + 5
    uint8_t irq;       // IRQ the open port was opened with (its mask bit is restored at close)

    RxRing rx;
    uint16_t rx_in;  // next slot port_interrupt writes
    uint16_t rx_out; // next slot the main line reads
    TxRing tx;
    uint16_t tx_in;  // next slot the main line writes
    uint16_t tx_out; // next slot port_interrupt sends

    uint8_t last_msr;      // modem status register as last read
    uint8_t line_errors;   // LINE_* bits, accumulated until the main line clears them
    uint8_t xoff_match;    // 0x13 while a received XOFF holds output, 0xFF while it does not
    uint8_t xon_match;     // 0x11
    uint8_t hold_lines;    // MSR bits that must all be on for transmission (0 = none)
    uint8_t tx_hold;       // nonzero = held; bit 0 XOFF, other bits the hold lines found off
    uint8_t xoff_send;     // sent to throttle the remote, 0 = nothing
    uint8_t xon_send;      // sent to release the remote, 0 = nothing
    uint8_t mcr_throttled; // MCR while the remote is throttled
    uint8_t mcr_normal;    // MCR otherwise
    uint8_t tx_busy;       // nonzero while a transmit interrupt is expected
    uint8_t kick_count;    // tx_kick calls since a ring byte was last sent; wraps 255 -> 0
    uint8_t pending_flow;  // flow character to send before any ring data, 0 = none

    uint8_t hooked_vector;   // vector now taken, 0 = none
    FarHandler saved_vector; // its previous handler
    uint16_t burst_pattern;  // one bit per byte of a transmit burst (16383: 14 bytes)
    uint16_t burst_work;     // working copy during one transmit service
    int16_t rx_credit;       // bytes still accepted before the remote is throttled
    uint16_t flow_events;    // flow-control events (transfer log)

    int32_t speed;          // UART speed in bps; odd = two stop bits (110 is stored as 110)
    uint8_t saved_ier;      // interrupt enable as found at open
    uint8_t saved_out2;     // MCR_OUT2 bit as found at open
    uint8_t saved_lcr;      // line control as found at open
    uint8_t saved_pic_mask; // 8259 mask register as found at open
    int16_t sw_flow;        // the handshake honours a received XOFF while sending
    int16_t forced_release; // tx_wait_flow gave up waiting; the ZMODEM sender reads and clears it
    uint16_t rx_expected;   // bytes announced by rx_expect and not yet taken (rx_get counts down)
};

struct PortTableEntry {
    uint16_t base;
    uint8_t irq;
};

extern SerialPort serial_port;
extern PortTableEntry port_table[19]; // index = port number; entry 9 is set by "port addr,irq"
extern int32_t link_speed;            // speed for estimates, status screen and log
extern int16_t port_number;           // open port's table index (shown as COM%d), 0 = none

// ---------------------------------------------------------------------------------------------
// Interrupt routine and its entries

// The UART's interrupt routine (installed at IRQ + 8).  Serves every pending source until the
// UART reports none, then sends the non-specific EOI -- also when called by software.
void port_interrupt();

// Runs port_interrupt now with interrupts off; the caller's interrupt flag is restored after.
void port_service();

// Gives back the vector now held (if any), then, if n is nonzero, saves vector n and points it
// at port_interrupt.
void hook_port_vector(uint8_t n);

// ---------------------------------------------------------------------------------------------
// Receive side

// Nonzero when RxRing holds a byte.  On an empty ring it raises RTS, releases a throttled
// remote (XON) and restores the full receive credit.
int rx_available();

// The byte at rx_out (0..255); call after rx_available said yes (an empty ring gives TIMEOUT and
// stays empty).  The 200th call after a throttle queues the XON and raises RTS.
int16_t rx_get();

// Fast path for the ZMODEM data reader: the next ring byte without flow accounting (the credit
// is restored when rx_available next finds the ring empty), or RX_EMPTY.
inline int16_t rx_direct_get() {
    SerialPort& p = serial_port;
    if (p.rx_out == p.rx_in) return RX_EMPTY;
    uint8_t byte = p.rx.slot[p.rx_out];
    p.rx_out = p.rx_out + 1 == RX_SLOTS ? 0 : p.rx_out + 1;
    return byte;
}

// rx_direct_get for a run: copies ring bytes into out, up to max of them, and stops before the
// first byte for which stop(byte) is true (it stays in the ring) or when the ring runs dry; stop
// may be asked about a few bytes past that one, so it must have no side effects.  Returns the
// number copied.  The same flow accounting as rx_direct_get: none.
template <typename Stop> size_t rx_direct_span(uint8_t* out, size_t max, Stop stop) {
    SerialPort& p = serial_port;
    size_t n = 0;
    uint16_t at = p.rx_out;
    const uint16_t in = p.rx_in; // what the routine adds after this look waits for the next call
    while (n < max && at != in) {
        // The ring's bytes up to its end or to rx_in, whichever comes first: no wrap test per byte.
        size_t piece = (in > at ? size_t{in} : size_t{RX_SLOTS}) - at;
        if (piece > max - n) piece = max - n;
        const uint8_t* from = p.rx.slot + at;
        // Four bytes a test while none of them stops the run, then one at a time; the run is
        // copied once its end is known.
        size_t k = 0;
        while (k + 4 <= piece &&
               !(stop(from[k]) | stop(from[k + 1]) | stop(from[k + 2]) | stop(from[k + 3])))
            k += 4;
        while (k < piece && !stop(from[k]))
            ++k;
        std::memcpy(out + n, from, k);
        n += k;
        at = static_cast<uint16_t>(at + k == size_t{RX_SLOTS} ? 0 : at + k);
        if (k < piece) break;
    }
    p.rx_out = at;
    return n;
}

// Discards every received byte (returning throttle credits) and clears line_errors.  The last
// byte discarded stays in rx_purged_last (-1 after serial_reset), so a sender can tell that the
// stale input it threw away ended with its receiver's start request; takers set it back to -1.
void rx_purge();
extern int16_t rx_purged_last;

// Drops RTS (writes mcr_throttled) / raises it again unless the remote is throttled.  The
// receivers bracket disk writes with these when disk_pause is negative.
void rts_hold();
void rts_release();

// The caller is about to take `count` bytes with read_byte_timed and acts on none of them before
// the last (a block's data): while the ring is dry, its waits may then sleep until they can all
// have come at the line's speed instead of waking for each piece.  Results are unchanged; only
// the wake-ups are fewer.  Ends when they are taken, at rx_purge and at a wait that brings no byte.
void rx_expect(uint16_t count);

// Waits up to tenths/10 seconds for a byte.  Limits count as unsigned (up to 65535 tenths). Returns
// the byte 0..255, TIMEOUT (nothing came, or abort_flag is set), RCDO (carrier lost while watched),
// or a nonzero check_keyboard result (READ_ABORTED, 256 + scan code for an extended key).  A
// waiting byte is returned first.
int16_t read_byte_timed(int16_t tenths);

// read_byte_timed with the limit in hundredths of a second, for a wait shorter than a tenth.
int16_t read_byte_hundredths(int32_t hundredths);

// read_byte_timed with a limit that ends at deadline (elapsed_hundredths): a wait that skips
// noise reads again with what is left, so noise never extends it.
int16_t read_byte_until(int32_t deadline);

// A short poll of about a character time at the current speed for a byte other than XON/XOFF
// (either parity).  Returns its low 7 bits, READ_LINE_ERROR when line_errors is set, TIMEOUT
// when nothing came.
// Reads no clock; below about 1000 bps it blocks for the whole ticks of its budget.
int16_t read_byte_quick();

// ---------------------------------------------------------------------------------------------
// Transmit side

// Queues one byte; blocks in tx_wait_flow while the ring is full.  Does not start sending.
void tx_put(uint8_t byte);

// tx_put for a run of bytes: copies as many as the ring takes at a time and waits like tx_put
// while it is full.  Does not touch the ZMODEM last_sent; callers that track it set it after.
void tx_put_span(const uint8_t* bytes, size_t count);

// Starts sending what is queued (tx_kick when the ring holds anything).
void tx_push();

// Returns when TxRing is empty (the UART may still be shifting out its last bytes).
void tx_drain();

// Restarts an idle, unheld transmitter; every 256th kick without progress runs the routine.
void tx_kick();

// Forgets every queued byte and the pending flow character.
void tx_purge();

// Kicks, then waits while output is held.  Gives up after flow_timeout seconds (0 = never), on a
// waiting key or on lost carrier: shows "Output FLow Control Restraint RELEASED", clears the hold
// and sets forced_release.
void tx_wait_flow();

// Clears tx_hold and kicks.
void tx_release_hold();

// mode 4 (sending) with a software-flow handshake: a received XOFF holds output.  Any other mode:
// a received XOFF is plain data.
void set_xoff_recognition(int16_t mode);

// Holds the line in the break state for break_tenths, then one tenth idle.
void send_break();

// ---------------------------------------------------------------------------------------------
// Port set-up

// Closes the open port (restoring FIFO, IER, LCR, OUT2, the 8259 mask bit and the vector), then
// opens port n of port_table: hooks IRQ + 8, unmasks the IRQ, reads the speed the UART is set to,
// picks a handshake on a new port number, programs the speed.  n = 0 only closes.
// Returns PORT_OK, or PORT_REFUSED when n > 18 (callers report error 4 "Bad port").
PortResult open_port(uint16_t n);

// open_port(0): called at the end of every run.
PortResult close_port();

// "addr,irq" (hex, decimal) opens entry 9 with those values; a single number is a port number
// read as hex, where 0x10..0x18 stand for the decimal 10..18.  Returns open_port's result, or
// PORT_REFUSED (no text, an address or IRQ the driver cannot serve, not a number).
PortResult open_port_text(const char* text);

// Parameter D as the divisor computations use it: the value a p word gave (its 16 bits unsigned,
// so 46080 reaches 921,600 bps), else the one the open port's crystal calls for (5760 for the
// PC's 1.8432 MHz; the crystal / 320), else 5760 before any port is open.
int32_t clock_base_in_force();

// Reads the divisor latch into speed (odd when two stop bits are set), raises DTR, RTS and OUT2,
// enables the UART's interrupts, reads the modem status.
void read_port_settings();

// Programs divisor, 8 data bits, stop bits (two when s is odd or 110), the FIFO (probed unless
// fifo_mode is negative) and DTR/RTS; purges the receive side.  Returns PORT_REFUSED for s < 44
// (nothing touched), for a divisor of 0 (s above what clock_base_in_force can make: 115201 with
// the PC's crystal) or a divisor that does not read back (the line refused the speed), both after
// the UART's interrupts were disabled; else PORT_OK.  A UART whose line control does not read
// back is reported "defective" and counted in error_count.
PortResult set_speed(int32_t s);

// Applies a handshake word by its second letter (both, on, slow, sw, ...).  Stops the run with
// error 6 for a word of 6+ characters and error 5 for an unknown letter.
void set_handshake(const char* word);

// ---------------------------------------------------------------------------------------------
// Line checks

// Nonzero while DCD is on; checks the modem status register again (15 service passes) before
// saying it is off.
int carrier_present();

// Shows and clears line_errors (counts overruns in overrun_count).  A framing error with break
// (exactly 0x18) reprograms the UART at the current speed.
void report_line_errors();

// ---------------------------------------------------------------------------------------------
// Checks and strings of a transfer (line_checks.cpp)

// Polled during transfers.  0: no key or an ordinary key (forwarded to the remote unless
// keys_not_forwarded); READ_ABORTED: the key with code 128 (abort_flag = 1); 256 + scan for other
// extended keys.  Alt-B and Alt-F set the skip flags and return 0; Alt-N is fatal error 20.
int check_keyboard();

// 1 (and reported, counted) when carrier is watched and gone; else 0.
int check_carrier();

// "No Carrier Detect on COM%d" through show_error; sets carrier_lost.
void report_no_carrier();

// Sends a NUL-terminated text: byte 0xDD is a line break after the output drained, 0xDE a
// one-second pause after the output drained.
void send_line_string(const char* text);

// send_line_string when a port is open (a failure before the port is selected has nobody to
// tell).
void send_line_text(const char* text);

// ZMODEM session strings.  They are kept here until the ZMODEM receiver takes them over: the
// abort sequence must be able to send them from any failure path.
extern char attention[33];           // sender's attention string, NUL-terminated; "" = none
extern const char* cancel_string_at; // the remote's own cancel string inside attention, or null

// Sends attention (when there is one), then send_cancel_string.
void send_abort_sequence();

// Sends the remote's cancel string when it gave one, else 8 CAN and 10 BS.
void send_cancel_string();

// Hundredths of a second that `characters` take on the line (ten bits each, rounded up) at the
// slower of the port speed and link_speed, and never below 300 bps.
int32_t line_hundredths(int32_t characters);

// Characters a second the line can carry at the speed the log and the status screen show
// (link_speed, else the port speed; ten bits each): a rate measured above it is the host's
// buffering, not the line.  INT32_MAX when no speed is known.
int32_t line_cps_limit();

// Empties the line after an error: reads until quiet (t tenths; t <= 0 uses -t and leaves the
// display alone).  Two CAN set abort_flag 24; a pending abort_flag is kept.  A line that never
// goes quiet ends the purge at a deadline: the quiet time plus twice the time its 1099 reads
// take on the line; the read under way then still finishes.  Returns the last read result
// (TIMEOUT only when the line went quiet).
int purge_input(int16_t tenths);

// purge_input with the quiet time in hundredths (at least 1), for a caller that knows how little
// can still be on its way; `show` marks the wait on the status screen as purge_input's t > 0 does.
int purge_input_hundredths(int32_t hundredths, bool show);

// ---------------------------------------------------------------------------------------------
// Tests

// Tests: every field and the port table back to their values at load.  Does not touch the UART.
void serial_reset();
