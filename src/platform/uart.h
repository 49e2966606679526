// uart.h - the serial devices of the virtual PC: the 16550A model and the host line behind it.
//
// Principles of operation
//   A wired UART is two halves.  The register model (uart.cpp, with the per-byte paths inline
//   below) knows nothing about the host: it holds the registers and the two 16-byte FIFOs, and
//   notes in host_changes what the host side must apply (line settings, DTR/RTS, break).  IIR
//   and the IRQ pin are never stored: they are computed from the sources whenever they are
//   observed (an IIR read, the 8259 sampling the pin at a delivery point), so no register path
//   can leave them stale.  The host line
//   (lines.cpp) owns the file descriptors: it reads the host in large chunks into in_buf, keeps a
//   short output buffer out_buf, speaks telnet when asked, and turns modem lines, end of file and
//   hang-up into the modem status inputs.  The machine (machine.cpp) couples the two at delivery
//   points, where the pacing rules live: at most one receive FIFO per point, none while RTS is
//   off, transmit FIFO drained only while out_buf has room.
//
// Operations
//   model:  uart_reset, uart_read, uart_read_received, uart_write, uart_write_thr_run, uart_iir,
//           uart_irq_out, uart_rx_room, uart_rx_push, uart_rx_idle, uart_tx_take,
//           uart_set_modem_inputs, uart_line_error, uart_copy_run,
//           uart_fifo_pop_run, uart_fifo_push_run
//   line:   line_open, line_close, line_fill, line_flush, line_out_room, line_put,
//           line_apply_settings, line_apply_modem_outputs, line_set_break, line_modem_inputs,
//           line_divisor_from_host
#pragma once

#include <cstddef>
#include <cstdint>
#include <termios.h>

// ---------------------------------------------------------------------------------------------
// Register map (offset from the base address) and bits, as the 16550A datasheet names them.

enum UartRegister : uint8_t {
    REG_RBR = 0, // receive buffer (read), transmit holding (write); divisor low while DLAB
    REG_IER = 1, // interrupt enable; divisor high while DLAB
    REG_IIR = 2, // interrupt identification (read), FIFO control (write)
    REG_LCR = 3, // line control
    REG_MCR = 4, // modem control
    REG_LSR = 5, // line status
    REG_MSR = 6, // modem status
    REG_SCR = 7, // scratch
};

enum : uint8_t {
    UART_IER_RDI = 0x01,  // received data available (and character time-out)
    UART_IER_THRI = 0x02, // transmit holding register empty
    UART_IER_RLSI = 0x04, // receiver line status
    UART_IER_MSI = 0x08,  // modem status

    UART_IIR_NO_INT = 0x01, // no interrupt pending
    UART_IIR_ID = 0x0E,     // source mask
    UART_IIR_MSI = 0x00,    // modem status
    UART_IIR_THRI = 0x02,   // transmit holding register empty
    UART_IIR_RDI = 0x04,    // received data available
    UART_IIR_RLSI = 0x06,   // receiver line status
    UART_IIR_CTI = 0x0C,    // character time-out
    UART_IIR_FE = 0xC0,     // FIFOs enabled

    UART_FCR_FE = 0x01,  // FIFO enable
    UART_FCR_RFR = 0x02, // receive FIFO reset
    UART_FCR_XFR = 0x04, // transmit FIFO reset
    UART_FCR_DMS = 0x08, // DMA mode select (no effect here)
    UART_FCR_ITL = 0xC0, // receive trigger level: 1, 4, 8, 14 bytes

    UART_LCR_WLS = 0x03,  // word length: 5 + value bits
    UART_LCR_STB = 0x04,  // two stop bits (1.5 with 5-bit words)
    UART_LCR_PEN = 0x08,  // parity enable
    UART_LCR_EPS = 0x10,  // even parity
    UART_LCR_SPAR = 0x20, // stick parity
    UART_LCR_SB = 0x40,   // set break
    UART_LCR_DLAB = 0x80, // divisor latch access

    UART_MCR_DTR = 0x01,  // data terminal ready
    UART_MCR_RTS = 0x02,  // request to send
    UART_MCR_OUT1 = 0x04, // user output 1
    UART_MCR_OUT2 = 0x08, // user output 2: on a PC, enables the IRQ line driver
    UART_MCR_LOOP = 0x10, // local loopback

    UART_LSR_DR = 0x01,    // receiver data ready
    UART_LSR_OE = 0x02,    // overrun error
    UART_LSR_PE = 0x04,    // parity error
    UART_LSR_FE = 0x08,    // framing error
    UART_LSR_BI = 0x10,    // break interrupt
    UART_LSR_THRE = 0x20,  // transmit holding register (or FIFO) empty
    UART_LSR_TEMT = 0x40,  // transmitter empty
    UART_LSR_FIFOE = 0x80, // error in receive FIFO
    UART_LSR_INT_ANY = 0x1E,

    UART_MSR_DCTS = 0x01, // delta clear to send
    UART_MSR_DDSR = 0x02, // delta data set ready
    UART_MSR_TERI = 0x04, // trailing edge ring indicator
    UART_MSR_DDCD = 0x08, // delta data carrier detect
    UART_MSR_CTS = 0x10,  // clear to send
    UART_MSR_DSR = 0x20,  // data set ready
    UART_MSR_RI = 0x40,   // ring indicator
    UART_MSR_DCD = 0x80,  // data carrier detect
    UART_MSR_DELTA = 0x0F,
    UART_MSR_LINES = 0xF0,
};

enum : uint8_t { UART_FIFO_SIZE = 16 };

// What the register model asks the host side to apply.
enum : uint8_t {
    HOST_LINE_SETTINGS = 0x01, // divisor or LCR written
    HOST_MODEM_OUTPUTS = 0x02, // DTR, RTS or loop changed
    HOST_BREAK = 0x04,         // LCR break bit changed
};

struct UartFifo {
    uint8_t data[UART_FIFO_SIZE];
    uint8_t head;  // index of the oldest byte
    uint8_t count; // bytes held
};

struct Uart {
    uint16_t divisor; // DLM:DLL
    uint8_t ier;
    uint8_t fcr; // FE and ITL as last programmed
    uint8_t lcr;
    uint8_t mcr;
    uint8_t lsr_errors; // OE, PE, FE, BI waiting to be read
    uint8_t msr;
    uint8_t scr;
    uint8_t rbr;           // last byte read, returned again when the FIFO is empty
    uint8_t msr_external;  // modem inputs from the host, kept while loop mode hides them
    uint8_t rx_trigger;    // 1, 4, 8 or 14
    bool thr_ipending;     // THRE source armed
    bool timeout_ipending; // character time-out source
    bool transmitter_busy; // bytes handed on but not yet taken by the host (clears TEMT)
    uint8_t host_changes;  // HOST_* bits for the machine to apply
    // THR writes below this many bytes in the transmit FIFO are plain pushes: its capacity, or
    // 0 while the divisor latch or loop mode is on (kept by uart_write_register and uart_reset)
    uint8_t thr_push_limit;
    UartFifo rx, tx;
};

void uart_reset(Uart* uart);

// Every register access but the per-byte data path below.
void uart_write_register(Uart* uart, uint8_t offset, uint8_t value);

// Recomputes thr_push_limit; for code that sets lcr, mcr or fcr without uart_write_register.
void uart_settings_changed(Uart* uart);

// The paths an interrupt routine takes for every byte (IIR, RBR, THR, LSR) are inline, so that
// the bus and the model compile into one another.

inline uint8_t uart_fifo_pop(UartFifo* fifo) {
    uint8_t value = fifo->data[fifo->head];
    fifo->head = (fifo->head + 1) & (UART_FIFO_SIZE - 1);
    fifo->count--;
    return value;
}

inline void uart_fifo_push(UartFifo* fifo, uint8_t value) {
    fifo->data[(fifo->head + fifo->count) & (UART_FIFO_SIZE - 1)] = value;
    fifo->count++;
}

// Copies 1..16 bytes in two overlapping moves of a fixed size: no loop and no call for the few
// bytes an interrupt moves.
inline void uart_copy_run(uint8_t* to, const uint8_t* from, size_t n) {
    if (n >= 8) {
        uint64_t a, b;
        __builtin_memcpy(&a, from, 8);
        __builtin_memcpy(&b, from + n - 8, 8);
        __builtin_memcpy(to, &a, 8);
        __builtin_memcpy(to + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        __builtin_memcpy(&a, from, 4);
        __builtin_memcpy(&b, from + n - 4, 4);
        __builtin_memcpy(to, &a, 4);
        __builtin_memcpy(to + n - 4, &b, 4);
    } else {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// The FIFO twice over in twice (2 x UART_FIFO_SIZE bytes): any run of it from the head is one
// piece there.
inline const uint8_t* uart_fifo_linear(const UartFifo* fifo, uint8_t* twice) {
    __builtin_memcpy(twice, fifo->data, UART_FIFO_SIZE);
    __builtin_memcpy(twice + UART_FIFO_SIZE, fifo->data, UART_FIFO_SIZE);
    return twice + fifo->head;
}

// uart_fifo_pop n times (1..16) into out.
inline void uart_fifo_pop_run(UartFifo* fifo, uint8_t* out, size_t n) {
    uint8_t twice[2 * UART_FIFO_SIZE];
    uart_copy_run(out, uart_fifo_linear(fifo, twice), n);
    fifo->head = uint8_t((fifo->head + n) & (UART_FIFO_SIZE - 1));
    fifo->count = uint8_t(fifo->count - n);
}

// uart_fifo_push of n bytes (at most the free places), in order.
inline void uart_fifo_push_run(UartFifo* fifo, const uint8_t* bytes, size_t n) {
    if (n == 0) return;
    size_t tail = (fifo->head + fifo->count) & (UART_FIFO_SIZE - 1);
    size_t first = UART_FIFO_SIZE - tail; // places before the wrap
    if (first >= n) {
        uart_copy_run(fifo->data + tail, bytes, n);
    } else {
        uart_copy_run(fifo->data + tail, bytes, first);
        uart_copy_run(fifo->data, bytes + first, n - first);
    }
    fifo->count = uint8_t(fifo->count + n);
}

inline void uart_fifo_clear(UartFifo* fifo) {
    fifo->head = 0;
    fifo->count = 0;
}

inline bool uart_fifo_enabled(const Uart* uart) {
    return (uart->fcr & UART_FCR_FE) != 0;
}

inline uint8_t uart_capacity(const Uart* uart) {
    return uart_fifo_enabled(uart) ? UART_FIFO_SIZE : 1;
}

// The interrupt identification, computed from the sources in priority order.
[[gnu::always_inline]] inline uint8_t uart_iir(const Uart* uart) {
    if ((uart->ier & UART_IER_RLSI) && (uart->lsr_errors & UART_LSR_INT_ANY)) return UART_IIR_RLSI;
    if (uart->ier & UART_IER_RDI) {
        if (uart->timeout_ipending) return UART_IIR_CTI;
        if (uart->rx.count >= uart->rx_trigger)
            return UART_IIR_RDI; // the trigger is 1 without FIFO
    }
    if ((uart->ier & UART_IER_THRI) && uart->thr_ipending) return UART_IIR_THRI;
    if ((uart->ier & UART_IER_MSI) && (uart->msr & UART_MSR_DELTA)) return UART_IIR_MSI;
    return UART_IIR_NO_INT;
}

// The IRQ pin as the 8259 sees it.  In loop mode the chip forces its OUT2 pin inactive, and on a
// PC that pin enables the IRQ line driver: a looped-back UART interrupts nobody.
inline bool uart_irq_out(const Uart* uart) {
    return (uart->mcr & (UART_MCR_OUT2 | UART_MCR_LOOP)) == UART_MCR_OUT2 &&
           uart_iir(uart) != UART_IIR_NO_INT;
}

inline uint8_t uart_read_lsr(Uart* uart) {
    uint8_t lsr = uart->lsr_errors;
    if (uart->rx.count) lsr |= UART_LSR_DR;
    if (uart->tx.count == 0) {
        lsr |= UART_LSR_THRE;
        if (!uart->transmitter_busy) lsr |= UART_LSR_TEMT;
    }
    if (uart_fifo_enabled(uart) && (uart->lsr_errors & UART_LSR_INT_ANY)) lsr |= UART_LSR_FIFOE;
    return lsr;
}

[[gnu::always_inline]] inline uint8_t uart_read(Uart* uart, uint8_t offset) {
    switch (offset & 7) {
    case REG_RBR:
        if (uart->lcr & UART_LCR_DLAB) return uint8_t(uart->divisor);
        if (uart->rx.count) {
            uart->rbr = uart_fifo_pop(&uart->rx);
            if (uart->rx.count == 0) uart->timeout_ipending = false;
        }
        return uart->rbr;
    case REG_IER:
        if (uart->lcr & UART_LCR_DLAB) return uint8_t(uart->divisor >> 8);
        return uart->ier;
    case REG_IIR: {
        uint8_t iir = uart_iir(uart);
        // Reading IIR while it names THRE is how the chip acknowledges that source.
        if (iir == UART_IIR_THRI) uart->thr_ipending = false;
        return uart_fifo_enabled(uart) ? uint8_t(iir | UART_IIR_FE) : iir;
    }
    case REG_LCR: return uart->lcr;
    case REG_MCR: return uart->mcr;
    case REG_LSR: {
        uint8_t lsr = uart_read_lsr(uart);
        uart->lsr_errors = 0;
        return lsr;
    }
    case REG_MSR: {
        uint8_t msr = uart->msr;
        uart->msr = msr & UART_MSR_LINES;
        return msr;
    }
    default: return uart->scr;
    }
}

// What a receive interrupt routine's loop of IIR and RBR reads takes from the FIFO, in one pass:
// while IIR would name received data or a character time-out, one RBR read each, at most max.
// The sources cannot change under that loop except through the reads themselves, so the count
// is known before the first byte moves: a received-data source lasts until the FIFO is one byte
// short of the trigger level, a time-out until it is empty.  Reads that take nothing (the
// divisor latch, an empty FIFO under a time-out) would keep the source forever: max of them.
// The IIR read that ends such a loop is the caller's: it may acknowledge THRE.
inline size_t uart_read_received(Uart* uart, uint8_t* out, size_t max) {
    if ((uart->ier & UART_IER_RLSI) && (uart->lsr_errors & UART_LSR_INT_ANY)) return 0;
    if (!(uart->ier & UART_IER_RDI)) return 0;
    UartFifo* fifo = &uart->rx;
    size_t n;
    if (uart->timeout_ipending) {
        n = fifo->count;
    } else if (fifo->count >= uart->rx_trigger) {
        n = size_t(fifo->count - uart->rx_trigger + 1);
    } else {
        return 0;
    }
    if ((uart->lcr & UART_LCR_DLAB) || n == 0) {
        uint8_t value = (uart->lcr & UART_LCR_DLAB) ? uint8_t(uart->divisor) : uart->rbr;
        __builtin_memset(out, value, max);
        return max;
    }
    if (n > max) n = max;
    uart_fifo_pop_run(fifo, out, n);
    uart->rbr = out[n - 1];
    if (fifo->count == 0) uart->timeout_ipending = false;
    return n;
}

// THR writes as long as they are plain pushes (below thr_push_limit): returns how many of the
// count bytes went into the transmit FIFO; the rest are for the register path, byte by byte.
inline size_t uart_write_thr_run(Uart* uart, const uint8_t* bytes, size_t count) {
    UartFifo* fifo = &uart->tx;
    if (fifo->count >= uart->thr_push_limit || count == 0) return 0;
    size_t n = size_t(uart->thr_push_limit - fifo->count);
    if (n > count) n = count;
    uart_fifo_push_run(fifo, bytes, n);
    uart->thr_ipending = false;
    return n;
}

[[gnu::always_inline]] inline void uart_write(Uart* uart, uint8_t offset, uint8_t value) {
    if ((offset & 7) == REG_RBR && uart->tx.count < uart->thr_push_limit) {
        uart_fifo_push(&uart->tx, value);
        uart->thr_ipending = false;
        return;
    }
    // The serial driver rewrites MCR with the value it already has each time its ring runs dry;
    // an unchanged MCR changes nothing in the chip, so it needs no trip through the registers.
    if ((offset & 7) == REG_MCR && (value & 0x1F) == uart->mcr) return;
    uart_write_register(uart, offset, value);
}

// Receive side, driven by the machine at delivery points.
uint8_t uart_rx_room(const Uart* uart); // free places: FIFO (16) or holding register (1)
void uart_rx_push(Uart* uart, const uint8_t* bytes, size_t count); // count <= uart_rx_room
void uart_rx_idle(Uart* uart); // no more bytes come now: arm the character time-out

// Transmit side: takes up to max bytes the program wrote to THR; sets THRE once empty.
size_t uart_tx_take(Uart* uart, uint8_t* out, size_t max);

// Takes every byte of the transmit FIFO into out, which must have room for UART_FIFO_SIZE bytes
// whatever the count: the copy is always a whole FIFO wide, in three fixed-size moves, because
// this runs once per FIFO load of a fast sender.  Returns the count; sets THRE.
inline size_t uart_tx_take_all(Uart* uart, uint8_t* out) {
    UartFifo* fifo = &uart->tx;
    uint8_t twice[2 * UART_FIFO_SIZE];
    __builtin_memcpy(out, uart_fifo_linear(fifo, twice), UART_FIFO_SIZE);
    size_t n = fifo->count;
    fifo->head = 0; // any start will do for an empty FIFO
    fifo->count = 0;
    if (n) uart->thr_ipending = true;
    return n;
}

// Modem inputs (CTS, DSR, RI, DCD bits of MSR) as the host or a test presents them; deltas follow.
void uart_set_modem_inputs(Uart* uart, uint8_t lines);
void uart_line_error(Uart* uart, uint8_t lsr_bits); // OE/PE/FE/BI as if a byte arrived so

// ---------------------------------------------------------------------------------------------
// Host lines.

// LINE_DEAD: a line that could not be opened; its UART answers with no carrier.
enum LineKind : uint8_t {
    LINE_NONE,
    LINE_TTY,
    LINE_STDIO,
    LINE_FD,
    LINE_TCP,
    LINE_TELNET,
    LINE_DEAD
};

// The PC's own UART crystal: 1.8432 MHz, 115,200 bps at divisor 1.
enum : uint32_t { PC_CRYSTAL_HZ = 1843200 };

enum LineTextResult : uint8_t { LINE_TEXT_OK, LINE_TEXT_BAD };

// A line's text taken apart: "NAME[,OUT][,local][,irq=N][,clock=C]".  The kind and its address
// are filled in from the name even when an option is bad, so code that only asks which object
// a text names answers as the open would once the option is mended.
struct ParsedLine {
    LineKind kind;      // LINE_NONE when there is no name
    char name[512];     // the first word, as given (error messages quote it)
    char host[256];     // tcp:, telnet: the host, without [] around an IPv6 address
    char port[256];     // tcp:, telnet: the port, a number or a service name
    int in_fd;          // fd: the descriptors as numbers; -1 when not a number or not given
    int out_fd;         // fd:IN,OUT: the second; -1 when there is none
    char out_name[512]; // fd:IN,OUT: the second word, as given; empty when there is none
    bool local;
    int8_t irq;          // -1 when not given
    uint32_t crystal_hz; // ",clock=": the UART's crystal; 0 when not given
};

// Parses a line text.  LINE_TEXT_BAD fills why with the reason the open reports.  Nothing is
// opened or looked up: whether a descriptor is open or a host resolves is the open's question.
LineTextResult line_parse(const char* text, ParsedLine* d, char* why, size_t why_size);

struct HostLine;

// What differs between the kinds of line.  Every kind but a terminal path is named by a prefix.
struct LineKindOps {
    LineKind kind;
    const char* prefix;   // the name starts with it; nullptr: any other name, a terminal path
    bool whole_name;      // the prefix is the whole name ("stdio")
    bool set_nonblocking; // the open switches blocking descriptors to O_NONBLOCK (restored)
    bool telnet;          // bytes go through the telnet coding; a break is IAC BRK
    // Takes the descriptors; 0, or -1 with why filled in.
    int (*open)(HostLine* line, const ParsedLine* d, char* why, size_t why_size);
    // Whether the text's object is target, without opening anything.
    bool (*refers_to)(const ParsedLine* d, const struct stat* target);
};

// The operations for a line's name (a terminal path when no prefix matches).
const LineKindOps* line_kind_ops(const char* name);

enum : uint32_t {
    LINE_IN_SIZE = 65536, // host read chunk
    LINE_OUT_SIZE = 512,  // bytes held beyond what the host kernel took
    LINE_OUT_MAX = 8192,  // batch size while a socket's send buffer surely has room for it
};

enum TelnetWant : uint8_t { TN_NO, TN_YES, TN_WANTYES };

struct TelnetState {
    uint8_t state; // decoder state
    uint8_t option_command;
    TelnetWant us_binary, him_binary, us_sga, him_sga, him_echo;
};

struct HostLine {
    LineKind kind;
    int in_fd, out_fd;
    bool in_socket, out_socket; // use recv/send (no O_NONBLOCK change, no SIGPIPE)
    bool owns_fds;              // close them at line_close
    bool tty;                   // in_fd is a terminal we set raw
    bool modem_lines;           // the terminal answers TIOCMGET/TIOCMSET
    bool local;                 // ",local": DCD always on
    bool telnet_coding;         // telnet coding on both directions
    bool eof;                   // end of file, hang-up or reset seen on input
    bool out_dead;              // output failed for good; bytes are discarded
    int8_t irq_option;          // ",irq=N", -1 when not given
    uint32_t crystal_hz;        // the UART's crystal: its speed is crystal_hz / 16 / divisor
    uint32_t saved_bps;         // the terminal's own speed at open, restored at close
    int saved_in_flags, saved_out_flags; // file status flags to restore; -1 = untouched
    bool termios_saved;
    struct termios saved_termios;
    uint8_t host_lines; // CTS/DSR/RI/DCD as the device shows them (before local and EOF)
    // what was last applied to the device
    uint16_t applied_divisor;
    uint8_t applied_lcr;
    uint8_t applied_mcr;
    bool applied_break;
    // input: bytes read and not yet given to the UART
    uint8_t* in_buf;
    uint32_t in_pos, in_len;
    // output; UART_FIFO_SIZE spare bytes for a whole-FIFO copy at out_len (uart_tx_take_all)
    uint8_t out_buf[LINE_OUT_MAX + uint32_t(UART_FIFO_SIZE)];
    uint32_t out_len;
    // out_buf's present size: LINE_OUT_SIZE, or up to LINE_OUT_MAX while a socket's kernel
    // buffer is known to take a whole batch, so bytes held back never exceed LINE_OUT_SIZE
    uint32_t out_limit;
    uint32_t kernel_room;   // bytes the socket's send buffer can surely still take
    int socket_send_buffer; // SO_SNDBUF at open; 0 when not a socket
    TelnetState telnet;
    // Terminal input with PARMRK: the kernel marks a character received with a parity or framing
    // error as 0xFF 0x00 c, a break as 0xFF 0x00 0x00, and a data 0xFF as 0xFF 0xFF.
    bool parmrk;
    uint8_t mark_state; // bytes of a mark seen so far (0, 1 or 2), kept across reads
    uint16_t mark_count, mark_next;
    struct {
        uint32_t position; // index in in_buf of the character the errors came with
        uint8_t lsr_bits;  // UART_LSR_PE, UART_LSR_FE or UART_LSR_BI
    } marks[64];
};

// Opens a line text ("stdio", "fd:N", "fd:IN,OUT", "tcp:H:P", "telnet:H:P" or a terminal path,
// with ",local", ",irq=N" and ",clock=C" options).  Returns 0, or -1 with why filled in.
int line_open(HostLine* line, const char* text, char* why, size_t why_size);

// A line that could not be opened: no descriptors, end of file, output discarded, and CTS, DSR
// and DCD off, so the program behind the UART sees a line without carrier.
void line_open_dead(HostLine* line);

// Pushes out what is pending (waiting at most linger_ms), restores the device, closes what it owns.
void line_close(HostLine* line, int linger_ms);

// Reads one chunk from the host when in_buf is empty.  Returns the bytes now waiting.
uint32_t line_fill(HostLine* line);

// How many of the waiting bytes the UART may take before a character that came with line
// errors: up to and including it, so its errors show with it (lsr_bits gets them, else 0).
uint32_t line_bytes_until_mark(HostLine* line, uint32_t wanted, uint8_t* lsr_bits);

// Writes out_buf to the host without blocking; keeps what the host did not take.  A socket that
// took everything is asked how much more it can take, which sets out_limit.
void line_flush(HostLine* line);

// Room in out_buf (up to out_limit) for count program bytes, allowing for telnet's IAC doubling.
bool line_out_fits(const HostLine* line, size_t count);
void line_put(HostLine* line, const uint8_t* bytes, size_t count);

// Programs the device for the divisor and LCR.  False when the device refuses the speed: it then
// keeps its previous settings.
bool line_apply_settings(HostLine* line, uint16_t divisor, uint8_t lcr);
void line_apply_modem_outputs(HostLine* line, uint8_t mcr);
void line_set_break(HostLine* line, bool on);

// CTS, DSR, RI, DCD as the UART should see them now (refreshing a terminal's lines when asked).
uint8_t line_modem_inputs(HostLine* line, bool refresh);

// The divisor and LCR matching the device's present settings (crystal / 16 / speed; 1 for
// sockets).
void line_divisor_from_host(const HostLine* line, uint16_t* divisor, uint8_t* lcr);

// A terminal's output speed as the device reports it, named or not; 0 when it is no terminal.
uint32_t host_terminal_speed(int fd);
// Sets a terminal's speed (by its name when it has one, else by number) and the c_cflag bits
// given, clearing clear_bits first.  False when the device refuses the speed or makes another
// one than a UART at the far end would still read; the device is then left as it was.
bool host_terminal_set(int fd, uint32_t bps, uint32_t set_bits, uint32_t clear_bits);

// ---------------------------------------------------------------------------------------------
// Between machine.cpp and clock.cpp.

void clock_reset();
bool clock_is_virtual();
void clock_virtual_tick(); // one 10 ms tick of the virtual clock
void clock_call_yield_hook();
// Real clock: nanoseconds from now until the DOS clock shows at least `hundredths` (0 counts
// as 1) more than it shows now, i.e. until the start of the BIOS tick that brings it there.
int64_t clock_wake_after_ns(uint32_t hundredths);

// The BIOS tick arithmetic, on microseconds since local midnight (tests check it directly).
int64_t clock_tick_at_us(int64_t us_of_day); // the tick count at that moment
int64_t clock_tick_start_us(int64_t tick);   // the first microsecond of that tick
int64_t clock_shown_us(int64_t us_of_day);   // the moment the time of day shows then
// Microseconds from us_of_day until the clock shows `hundredths` (0 counts as 1) more.
int64_t clock_wake_delay_us(int64_t us_of_day, uint32_t hundredths);
