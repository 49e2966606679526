// machine.cpp - the I/O bus, the master 8259, the vector table, the interrupt flag, delivery
// points and the wiring of host lines to UART addresses.
//
// A delivery point is where time may pass for the devices: keyboard input is decoded, each UART
// exchanges bytes with its host line (pacing rules below), and, while the interrupt flag is on,
// the handler of a pending IRQ runs, synchronously, with the flag off.
//
// Pacing, per UART and delivery point:
//   - receive: the UART takes at most what its FIFO has room for (so at most 16 bytes) from the
//     bytes already read from the host, and nothing while RTS is off or loop mode is on.  The
//     host is read in chunks of LINE_IN_SIZE, and only when that buffer is empty: at a yield, or
//     every READ_INTERVAL delivery points, so a busy main line does not pay a system call for
//     each point;
//   - transmit: the FIFO moves into the line's output buffer only when all of it fits, so while
//     the host does not take bytes THRE stays clear.  The buffer goes to the host at a yield, at
//     the first point that finds the FIFO empty (the sender paused), when it is nearly full, or
//     FLUSH_INTERVAL points after its first byte;
//   - a terminal's modem lines are read at every yield and every MODEM_INTERVAL points.
//
// The 8259 is modelled as far as DOS programs use it: the mask register, OCW3 to read IRR or
// ISR, specific and non-specific EOI, and one in-service level (a second IRQ waits for the EOI of
// the first).  IRQ inputs are level-sensitive here: a UART that still has a source pending after
// the EOI interrupts again at the next point, where the edge-triggered PC bus would lose it.
#include "platform/platform_internal.h"
#include "platform/uart.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum : int {
    MAX_UARTS = 8,
    READ_INTERVAL = 64,
    FLUSH_INTERVAL = 32,
    MODEM_INTERVAL = 1024,
    BUSY_YIELD_POLL = 16,
    SHUTDOWN_LINGER_MS = 2000,
    MAX_LINE_ERRORS = 16,
    // A host read of at most this many bytes, woken by the line, says the line brings bytes
    // about as fast as a serial line does (a paced line hands them over as they come).
    PACED_CHUNK = 64,
};

enum : uint16_t { PIC_COMMAND = 0x20, PIC_DATA = 0x21 };
enum : uint8_t {
    PIC_EOI = 0x20,          // non-specific end of interrupt
    PIC_SPECIFIC_EOI = 0x60, // | level
    PIC_OCW3 = 0x08,         // with bit 4 clear
    PIC_OCW3_READ = 0x02,    // bit 0 then selects ISR (1) or IRR (0)
    PIC_ICW1 = 0x10,
    PIC_IMR_AT_BOOT = 0xB8, // as a PC/AT BIOS leaves it: timer, keyboard, cascade, floppy open
};

struct WiredUart {
    uint16_t base;
    int8_t irq; // 0..7, or -1: whichever hooked and unmasked line is lowest when it fires
    bool eof_applied;
    int read_countdown;
    int flush_countdown;
    int modem_countdown;
    // Input the driver announced it will not act on piecemeal (platform_expect_input), for the
    // next yield; and whether the line looks paced, the only case in which that is used.
    uint32_t expected;
    bool expect_sleep; // this yield sleeps without waking for the line's input
    // An announced sleep ended with nothing new: what was announced is not coming at line
    // speed (a byte lost on the way, a sender that stopped), so until something arrives the
    // line wakes the sleep again.  Sleeping a character time at a time for the missing bytes
    // would turn the driver's whole time limit into thousands of wake-ups.
    bool expect_missed;
    bool paced;
    // A port being opened (RTS raised while OUT2 was off) takes nothing from the host before
    // the next yield: a remote that honours RTS needs time to start, so a driver that opens,
    // raises RTS and purges without yielding must not lose what the host queued before the
    // open, such as the greeting a TCP or telnet peer sends the moment it is connected.
    bool rx_held_for_open;
    uint8_t last_mcr;
    Uart uart;
    HostLine line;
};

struct LineError {
    uint16_t base;
    char text[200];
};

struct Machine {
    InterruptHandler vectors[256] = {};
    uint8_t irq_handlers = 0; // bit n: vector 8 + n is installed (IRQ n has a handler)
    bool interrupt_flag = true;
    uint8_t pic_imr = PIC_IMR_AT_BOOT;
    uint8_t pic_isr = 0;
    bool pic_read_isr = false;
    bool in_delivery = false;
    bool sigpipe_ignored = false;
    WiredUart* uarts[MAX_UARTS] = {};
    int uart_count = 0;
    WiredUart* last = nullptr; // the UART of the last port access: the next is usually the same
    uint64_t checked[65536 / 64] = {}; // addresses whose wiring was already looked up
    LineError errors[MAX_LINE_ERRORS] = {};
    int error_count = 0;
    int busy_yields = 0; // yields in a row that found work pending and did not poll
};

static Machine machine;

// ---------------------------------------------------------------------------------------------
// Wiring

static void record_line_error(uint16_t base, const char* text) {
    LineError* slot = nullptr;
    for (int i = 0; i < machine.error_count; i++) {
        if (machine.errors[i].base == base) slot = &machine.errors[i];
    }
    if (!slot && machine.error_count < MAX_LINE_ERRORS)
        slot = &machine.errors[machine.error_count++];
    if (!slot) return;
    slot->base = base;
    snprintf(slot->text, sizeof slot->text, "%s", text);
}

static WiredUart* find_uart(uint16_t base) {
    for (int i = 0; i < machine.uart_count; i++) {
        if (machine.uarts[i]->base == base) return machine.uarts[i];
    }
    return nullptr;
}

static void unwire(WiredUart* w, int linger_ms) {
    line_close(&w->line, linger_ms);
    for (int i = 0; i < machine.uart_count; i++) {
        if (machine.uarts[i] == w) {
            machine.uarts[i] = machine.uarts[--machine.uart_count];
            break;
        }
    }
    if (machine.last == w) machine.last = nullptr;
    delete w;
}

static void mark_checked(uint16_t base) {
    for (unsigned p = base; p < unsigned(base) + 8 && p < 65536; p++) {
        machine.checked[p / 64] |= uint64_t(1) << (p % 64);
    }
}

static int wire(uint16_t base, int irq, const char* text) {
    mark_checked(base);
    if (WiredUart* old = find_uart(base)) unwire(old, 0);
    if (machine.uart_count == MAX_UARTS) {
        record_line_error(base, "too many lines wired");
        return -1;
    }
    WiredUart* w = new WiredUart();
    w->line.in_buf = nullptr;
    char why[160];
    int result = line_open(&w->line, text, why, sizeof why);
    if (result != 0) {
        // The UART stays, with nothing behind it: the program finds no carrier and ends its
        // run, where an empty slot would be "defective" and leave it talking to nobody.
        free(w->line.in_buf);
        line_open_dead(&w->line);
    } else {
        if (!machine.sigpipe_ignored) {
            // A pipe whose reader went away must end up as lost carrier, not kill the process.
            signal(SIGPIPE, SIG_IGN);
            machine.sigpipe_ignored = true;
        }
        console_line_wired(w->line.in_fd, w->line.out_fd);
    }
    w->base = base;
    w->irq = int8_t(w->line.irq_option >= 0 ? w->line.irq_option : irq <= 7 ? irq : -1);
    w->read_countdown = 0;
    w->flush_countdown = FLUSH_INTERVAL;
    w->modem_countdown = MODEM_INTERVAL;
    uart_reset(&w->uart);
    // The divisor latch starts at the device's speed, so a program that reads the speed the
    // port is set to (as the serial driver does on open) finds the real one.
    line_divisor_from_host(&w->line, &w->uart.divisor, &w->uart.lcr);
    uart_settings_changed(&w->uart);
    w->line.applied_divisor = w->uart.divisor;
    w->line.applied_lcr = w->uart.lcr;
    uart_set_modem_inputs(&w->uart, line_modem_inputs(&w->line, false));
    uart_read(&w->uart, REG_MSR); // power-on state has no deltas
    machine.uarts[machine.uart_count++] = w;
    record_line_error(base, result == 0 ? "" : why);
    return result;
}

int platform_wire_line(uint16_t base, uint8_t irq, const char* line_text) {
    return wire(base, irq, line_text);
}

static WiredUart* find_uart_at(uint16_t port);

uint32_t platform_uart_crystal(uint16_t base) {
    WiredUart* w = find_uart_at(base);
    return w && w->base == base ? w->line.crystal_hz : uint32_t(PC_CRYSTAL_HZ);
}

const char* platform_line_error(uint16_t base) {
    for (int i = 0; i < machine.error_count; i++) {
        if (machine.errors[i].base == base) return machine.errors[i].text;
    }
    return "";
}

static void wire_from_environment(uint16_t base, int irq, const char* variable, const char* text) {
    if (wire(base, irq, text) != 0) {
        char line[400];
        snprintf(line, sizeof line, "wuf: %s=%s: cannot open the line for the UART at %Xh: %s",
                 variable, text, base, platform_line_error(base));
        console_error_line(line);
    }
}

static const struct {
    uint16_t base;
    uint8_t irq;
    const char* variable;
    const char* default_line;
} com[4] = {{0x3F8, 4, "WUFCOM1", "/dev/ttyS0"},
            {0x2F8, 3, "WUFCOM2", "/dev/ttyS1"},
            {0x3E8, 4, "WUFCOM3", "/dev/ttyS2"},
            {0x2E8, 3, "WUFCOM4", "/dev/ttyS3"}};

void machine_named_lines(void (*visit)(const char* text, void* context), void* context) {
    for (const auto& c : com) {
        if (const char* text = getenv(c.variable)) visit(text, context);
    }
    for (char** env = environ; env && *env; env++) {
        const char* value = strchr(*env, '=');
        if (strncmp(*env, "WUFUART_", 8) == 0 && value) visit(value + 1, context);
    }
}

// First touch of an address nobody answers yet: is a line configured for a UART covering it?
static void look_up_wiring(uint16_t port) {
    machine.checked[port / 64] |= uint64_t(1) << (port % 64);
    for (const auto& c : com) {
        if (uint16_t(port - c.base) < 8 && !find_uart(c.base)) {
            const char* text = getenv(c.variable);
            wire_from_environment(c.base, c.irq, c.variable, text ? text : c.default_line);
            return;
        }
    }
    for (char** env = environ; env && *env; env++) {
        if (strncmp(*env, "WUFUART_", 8) != 0) continue;
        char* end = nullptr;
        unsigned long base = strtoul(*env + 8, &end, 16);
        if (end == *env + 8 || *end != '=' || base > 0xFFF8) continue;
        if (uint16_t(port - base) < 8 && !find_uart(uint16_t(base))) {
            char variable[64];
            snprintf(variable, sizeof variable, "%.*s", int(end - *env), *env);
            wire_from_environment(uint16_t(base), -1, variable, end + 1);
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// I/O bus

static WiredUart* find_uart_at(uint16_t port) {
    WiredUart* w;
    for (int i = 0; i < machine.uart_count; i++) {
        w = machine.uarts[i];
        if (uint16_t(port - w->base) < 8) return machine.last = w;
    }
    if (!(machine.checked[port / 64] & (uint64_t(1) << (port % 64)))) {
        look_up_wiring(port);
        for (int i = 0; i < machine.uart_count; i++) {
            w = machine.uarts[i];
            if (uint16_t(port - w->base) < 8) return machine.last = w;
        }
    }
    return nullptr;
}

static uint8_t pic_irr() {
    uint8_t irr = 0;
    for (int i = 0; i < machine.uart_count; i++) {
        WiredUart* w = machine.uarts[i];
        if (!uart_irq_out(&w->uart)) continue;
        if (w->irq >= 0) {
            irr |= uint8_t(1 << w->irq);
            continue;
        }
        uint8_t open = uint8_t(machine.irq_handlers & ~machine.pic_imr);
        if (open) irr |= uint8_t(open & -open); // the lowest such line
    }
    return irr;
}

static void apply_host_changes(WiredUart* w) {
    Uart* u = &w->uart;
    uint8_t changes = u->host_changes;
    u->host_changes = 0;
    if (changes & HOST_LINE_SETTINGS) {
        if (u->lcr & UART_LCR_DLAB) {
            u->host_changes = HOST_LINE_SETTINGS; // the divisor is still being written
        } else {
            // A speed the device refuses does not reach the latch either: the program reads
            // back the divisor it had, as from a UART whose crystal cannot make that speed.
            if (!line_apply_settings(&w->line, u->divisor, u->lcr))
                u->divisor = w->line.applied_divisor;
        }
    }
    if (changes & HOST_MODEM_OUTPUTS) line_apply_modem_outputs(&w->line, u->mcr);
    if (changes & HOST_BREAK) line_set_break(&w->line, (u->lcr & UART_LCR_SB) != 0);
}

// The UART of the last access is tried first, the 8259 second (every interrupt routine ends with
// an EOI), and only then the list of lines and the environment.  The first case is the one an
// interrupt routine takes for every byte; the others stay out of line so that it needs no stack
// frame.
[[gnu::noinline]] static uint8_t port_in_elsewhere(uint16_t port) {
    if (port == PIC_COMMAND) return machine.pic_read_isr ? machine.pic_isr : pic_irr();
    if (port == PIC_DATA) return machine.pic_imr;
    WiredUart* w = find_uart_at(port);
    if (!w) return 0xFF;
    return uart_read(&w->uart, uint8_t(port - w->base));
}

uint8_t port_in(uint16_t port) {
    WiredUart* w = machine.last;
    if (!w || uint16_t(port - w->base) >= 8) return port_in_elsewhere(port);
    uint8_t offset = uint8_t(port - w->base);
    // A receive interrupt reads IIR and RBR for every byte: those two are compiled on their own,
    // without the jump through the register switch.
    if (offset == REG_IIR) return uart_read(&w->uart, REG_IIR);
    if (offset == REG_RBR) return uart_read(&w->uart, REG_RBR);
    return uart_read(&w->uart, offset);
}

size_t port_in_received(uint16_t base, uint8_t* bytes, size_t max) {
    WiredUart* w = machine.last;
    if (!w || w->base != base) {
        w = find_uart_at(base);
        if (!w || w->base != base) return 0;
    }
    return uart_read_received(&w->uart, bytes, max);
}

static void pic_command(uint8_t value) {
    if (value == PIC_EOI) {
        machine.pic_isr &= uint8_t(machine.pic_isr - 1); // highest priority = lowest bit
    } else if ((value & 0xF8) == PIC_SPECIFIC_EOI) {
        machine.pic_isr &= uint8_t(~(1 << (value & 7)));
    } else if (!(value & PIC_ICW1) && (value & 0x18) == PIC_OCW3) {
        if (value & PIC_OCW3_READ) machine.pic_read_isr = value & 1;
    }
    // ICW1 would start a re-initialisation; the BIOS set-up is kept instead.
}

[[gnu::noinline]] static void port_out_general(uint16_t port, uint8_t value) {
    WiredUart* w = machine.last;
    if (!w || uint16_t(port - w->base) >= 8) {
        if (port == PIC_COMMAND) return pic_command(value);
        if (port == PIC_DATA) {
            machine.pic_imr = value;
            return;
        }
        w = find_uart_at(port);
        if (!w) return;
    }
    uart_write(&w->uart, uint8_t(port - w->base), value);
    if (w->uart.host_changes) apply_host_changes(w);
}

// A transmit routine writes THR once per byte: that case alone stays a leaf with no calls, the
// rest (full FIFO, divisor latch, loop mode, other registers) takes the general path.
void port_out(uint16_t port, uint8_t value) {
    WiredUart* w = machine.last;
    if (w && port == w->base && w->uart.tx.count < w->uart.thr_push_limit) {
        uart_fifo_push(&w->uart.tx, value);
        w->uart.thr_ipending = false;
        return;
    }
    port_out_general(port, value);
}

// A transmit routine writes its burst to THR as one run: the FIFO takes what are plain pushes in
// one move; whatever is left (a full FIFO, the divisor latch, loop mode, another device) takes
// the single writes.
void port_out_string(uint16_t port, const uint8_t* bytes, size_t count) {
    WiredUart* w = machine.last;
    if (w && port == w->base) {
        size_t n = uart_write_thr_run(&w->uart, bytes, count);
        bytes += n;
        count -= n;
    }
    for (size_t i = 0; i < count; i++)
        port_out(port, bytes[i]);
}

// ---------------------------------------------------------------------------------------------
// Interrupts

void set_vector(uint8_t vector, InterruptHandler handler) {
    machine.vectors[vector] = handler;
    if (vector >= 8 && vector < 16) {
        uint8_t bit = uint8_t(1 << (vector - 8));
        machine.irq_handlers =
            uint8_t(handler ? machine.irq_handlers | bit : machine.irq_handlers & ~bit);
    }
}
InterruptHandler get_vector(uint8_t vector) {
    return machine.vectors[vector];
}
void interrupts_off() {
    machine.interrupt_flag = false;
}
bool interrupts_enabled() {
    return machine.interrupt_flag;
}

void interrupts_on() {
    machine.interrupt_flag = true;
    deliver_interrupts();
}

static void apply_modem_inputs(WiredUart* w, bool refresh) {
    uart_set_modem_inputs(&w->uart, line_modem_inputs(&w->line, refresh));
    w->eof_applied = w->line.eof;
}

static void service_line(WiredUart* w) {
    Uart* u = &w->uart;
    HostLine* l = &w->line;

    uint32_t waiting = l->in_len - l->in_pos;
    if (!waiting && !l->eof && --w->read_countdown <= 0) {
        w->read_countdown = READ_INTERVAL;
        waiting = line_fill(l);
    }
    if ((u->mcr & UART_MCR_RTS) && !(w->last_mcr & (UART_MCR_RTS | UART_MCR_OUT2)))
        w->rx_held_for_open = true;
    w->last_mcr = u->mcr;
    bool receiving =
        (u->mcr & (UART_MCR_RTS | UART_MCR_LOOP)) == UART_MCR_RTS && !w->rx_held_for_open;
    if (receiving && waiting) {
        uint32_t n = uart_rx_room(u);
        if (n > waiting) n = waiting;
        uint8_t errors = 0;
        if (l->mark_count) n = line_bytes_until_mark(l, n, &errors);
        if (n) {
            uart_rx_push(u, l->in_buf + l->in_pos, n);
            l->in_pos += n;
            waiting -= n;
        }
        if (errors) uart_line_error(u, errors);
    }
    if (!waiting || !receiving) uart_rx_idle(u);

    bool tx_idle = u->tx.count == 0; // nothing written since the last point: the sender paused
    if (!tx_idle) {
        if (!line_out_fits(l, u->tx.count)) line_flush(l);
        if (line_out_fits(l, u->tx.count)) {
            if (!l->out_len)
                w->flush_countdown = FLUSH_INTERVAL * int(l->out_limit / LINE_OUT_SIZE);
            if (!l->telnet_coding && !l->out_dead) {
                // Straight into the output buffer: the fast sender's path, once per FIFO load.
                l->out_len += uint32_t(uart_tx_take_all(u, l->out_buf + l->out_len));
            } else {
                uint8_t bytes[UART_FIFO_SIZE];
                size_t n = uart_tx_take(u, bytes, sizeof bytes);
                line_put(l, bytes, n);
            }
        }
    }
    if (l->out_len &&
        (tx_idle || l->out_len > l->out_limit - 2 * UART_FIFO_SIZE || --w->flush_countdown <= 0)) {
        w->flush_countdown = FLUSH_INTERVAL;
        line_flush(l);
    }
    u->transmitter_busy = l->out_len != 0;

    if (l->eof != w->eof_applied) apply_modem_inputs(w, false);
    if (l->modem_lines && --w->modem_countdown <= 0) {
        w->modem_countdown = MODEM_INTERVAL;
        apply_modem_inputs(w, true);
    }
}

static void dispatch_irqs() {
    // A handler that acknowledges without clearing its source would otherwise be entered
    // forever within one point.
    for (int round = 0; round < 4; round++) {
        if (!machine.interrupt_flag || machine.pic_isr) return;
        uint8_t pending = uint8_t(pic_irr() & ~machine.pic_imr & machine.irq_handlers);
        if (!pending) return; // an IRQ without a handler stays pending
        int irq = __builtin_ctz(pending);
        machine.pic_isr |= uint8_t(1 << irq);
        machine.interrupt_flag = false;
        machine.vectors[irq + 8]();
        machine.interrupt_flag = true; // the handler's IRET
    }
}

void deliver_interrupts() {
    if (machine.in_delivery) return;
    machine.in_delivery = true;
    keyboard_deliver();
    for (int i = 0; i < machine.uart_count; i++)
        service_line(machine.uarts[i]);
    if (machine.interrupt_flag) dispatch_irqs();
    machine.in_delivery = false;
}

// ---------------------------------------------------------------------------------------------
// Yield

// Whether the next delivery point will move bytes without the host doing anything.
static bool work_pending() {
    for (int i = 0; i < machine.uart_count; i++) {
        WiredUart* w = machine.uarts[i];
        Uart* u = &w->uart;
        bool receiving = (u->mcr & (UART_MCR_RTS | UART_MCR_LOOP)) == UART_MCR_RTS;
        if (receiving && w->line.in_pos < w->line.in_len && uart_rx_room(u)) return true;
        if (u->tx.count && line_out_fits(&w->line, u->tx.count)) return true;
    }
    return false;
}

static int64_t monotonic_ns() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// How long the line takes for one character at the speed and framing the UART is set to.
static int64_t char_ns(const WiredUart* w) {
    const Uart* u = &w->uart;
    int64_t divisor = u->divisor ? u->divisor : 65536;
    int bits = 1 + 5 + (u->lcr & UART_LCR_WLS) + ((u->lcr & UART_LCR_PEN) ? 1 : 0) +
               ((u->lcr & UART_LCR_STB) ? 2 : 1);
    return int64_t(bits) * divisor * 16 * 1000000000 / w->line.crystal_hz;
}

// Written by the signal handlers (breaks, a terminal resize) and polled by every sleep, so a
// signal that comes between the last look at the breaks and the poll() still ends the sleep at
// once instead of at its end, which may be seconds away.
static std::atomic<int> signal_wake_fd{-1};

void machine_wake_from_signal() {
    int fd = signal_wake_fd.load(std::memory_order_relaxed);
    if (fd < 0) return;
    int saved = errno;
    uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
    errno = saved;
}

// Waits up to timeout_ns for a line or the keyboard, then does the host I/O that became possible.
static void poll_host(int64_t timeout_ns) {
    struct pollfd fds[MAX_UARTS * 2 + 2];
    int owner[MAX_UARTS * 2 + 2]; // the UART's index; -1 the keyboard, -2 the signal descriptor
    int count = 0;
    for (int i = 0; i < machine.uart_count; i++) {
        HostLine* l = &machine.uarts[i]->line;
        short in_events =
            l->in_pos == l->in_len && !l->eof && !machine.uarts[i]->expect_sleep ? POLLIN : 0;
        short out_events =
            (l->out_len || machine.uarts[i]->uart.tx.count) && !l->out_dead ? POLLOUT : 0;
        if (l->in_fd == l->out_fd) {
            // A line slept through still reports a hang-up (POLLHUP needs no request).
            if (in_events | out_events || machine.uarts[i]->expect_sleep) {
                fds[count] = {l->in_fd, short(in_events | out_events), 0};
                owner[count++] = i;
            }
            continue;
        }
        if (in_events || machine.uarts[i]->expect_sleep) {
            fds[count] = {l->in_fd, in_events, 0};
            owner[count++] = i;
        }
        if (out_events) {
            fds[count] = {l->out_fd, out_events, 0};
            owner[count++] = i;
        }
    }
    int key_fd = keyboard_host_fd();
    if (key_fd >= 0) {
        fds[count] = {key_fd, POLLIN, 0};
        owner[count++] = -1;
    }
    if (timeout_ns > 0) {
        if (signal_wake_fd.load(std::memory_order_relaxed) < 0) {
            signal_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            // A signal before the descriptor existed left only its count: look again.
            if (console_wake_ns() == 0) timeout_ns = 0;
        }
        if (signal_wake_fd >= 0) {
            fds[count] = {signal_wake_fd, POLLIN, 0};
            owner[count++] = -2;
        }
    }
    int ready = 0;
    int64_t slept_from = 0;
    if (timeout_ns > 0 || count) {
        struct timespec limit = {time_t(timeout_ns / 1000000000), long(timeout_ns % 1000000000)};
        if (timeout_ns > 0) slept_from = monotonic_ns();
        ready = ppoll(fds, nfds_t(count), &limit, nullptr);
    }
    for (int i = 0; i < count && ready > 0; i++) {
        if (!fds[i].revents) continue;
        if (owner[i] == -2) {
            uint64_t signals;
            ssize_t ignored = read(fds[i].fd, &signals, sizeof signals);
            (void)ignored;
            continue;
        }
        if (owner[i] < 0) {
            keyboard_host_ready();
            continue;
        }
        WiredUart* w = machine.uarts[owner[i]];
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR) && (fds[i].events & POLLIN)) {
            w->paced = line_fill(&w->line) <= PACED_CHUNK;
            w->read_countdown = READ_INTERVAL;
        }
        if (fds[i].revents & (POLLOUT | POLLERR | POLLHUP) && (fds[i].events & POLLOUT)) {
            line_flush(&w->line);
        }
    }
    for (int i = 0; i < machine.uart_count; i++) {
        WiredUart* w = machine.uarts[i];
        if (w->expect_sleep && w->line.in_pos == w->line.in_len) {
            // Whatever came while we slept; more than the line's speed allows (twice over, and
            // a FIFO for the clock's slack) means the host is faster than a serial line: from
            // now on wake for each arrival again.
            uint32_t got = line_fill(&w->line);
            int64_t slept = monotonic_ns() - slept_from;
            if (int64_t(got) > 2 * slept / char_ns(w) + UART_FIFO_SIZE) w->paced = false;
            w->expect_missed = got == 0 && !w->line.eof;
        } else if (w->line.in_pos < w->line.in_len) {
            w->expect_missed = false;
        }
        if (w->line.modem_lines || w->line.eof != w->eof_applied) apply_modem_inputs(w, true);
    }
}

// How long an idle yield may sleep: until the clock shows `hundredths` more than now (a plain
// yield: its next tick, the next change a caller can see), until a terminal's modem lines are
// due to be sampled again (no descriptor event tells of a change), or until the console part
// wants a delivery point (a screen change to mirror, an escape sequence cut short).
static int64_t sleep_limit_ns(uint32_t hundredths) {
    int64_t limit = clock_wake_after_ns(hundredths);
    for (int i = 0; i < machine.uart_count && hundredths > 1; i++) {
        const HostLine& l = machine.uarts[i]->line;
        if (l.modem_lines && !l.eof) {
            int64_t tick = clock_wake_after_ns(1);
            if (tick < limit) limit = tick;
            break;
        }
    }
    int64_t console = console_wake_ns();
    if (console >= 0 && console < limit) limit = console;
    // A driver that will act only once `expected` bytes are here, on a line that brings them at
    // serial speed: sleep until they can all have come instead of waking for every piece.
    for (int i = 0; i < machine.uart_count; i++) {
        WiredUart* w = machine.uarts[i];
        if (!w->expected || !w->paced || w->expect_missed || w->line.eof) continue;
        if (w->line.in_pos == w->line.in_len) {
            // What the host holds already: a heap of it says the line is faster than serial
            // speed after all, and any of it is work for now rather than a reason to sleep.
            uint32_t n = line_fill(&w->line);
            if (n > PACED_CHUNK) w->paced = false;
            if (n) return 0;
        }
        uint32_t have = w->line.in_len - w->line.in_pos + w->uart.rx.count;
        if (have >= w->expected) continue;
        int64_t until = int64_t(w->expected - have) * char_ns(w);
        w->expect_sleep = true;
        if (until < limit) limit = until;
    }
    return limit;
}

static void yield(uint32_t hundredths) {
    if (clock_is_virtual()) {
        clock_virtual_tick();
        clock_call_yield_hook();
        poll_host(0);
    } else if (work_pending() && ++machine.busy_yields < BUSY_YIELD_POLL) {
        // The devices have bytes to move right now, so the host would hand the time straight
        // back: skip the system call (a driver whose ring is full yields once per FIFO load).
        // Every BUSY_YIELD_POLL-th such yield still polls, for the keyboard and the other lines.
        clock_call_yield_hook();
    } else {
        machine.busy_yields = 0;
        poll_host(work_pending() ? 0 : sleep_limit_ns(hundredths));
        clock_call_yield_hook();
    }
    for (int i = 0; i < machine.uart_count; i++) {
        machine.uarts[i]->expected = 0; // an expectation holds for one yield
        machine.uarts[i]->expect_sleep = false;
        machine.uarts[i]->rx_held_for_open = false; // a yield ends the hold of an open
        machine.uarts[i]->last_mcr = machine.uarts[i]->uart.mcr;
    }
    deliver_interrupts();
    console_tick();
}

int platform_expect_input(uint16_t base, uint32_t bytes) {
    WiredUart* w = find_uart(base);
    if (!w) return -1;
    w->expected = bytes;
    return 0;
}

void yield_time_slice() {
    yield(1);
}

void yield_time_slice_for(uint32_t hundredths) {
    yield(hundredths);
}

// ---------------------------------------------------------------------------------------------
// Machine

uint8_t bios_model_byte() {
    return 0xFC;
}
bool multitasker_present() {
    return true;
}

bool machine_stdio_is_line() {
    for (int i = 0; i < machine.uart_count; i++) {
        if (machine.uarts[i]->line.kind == LINE_STDIO) return true;
    }
    return false;
}

bool machine_virtual_clock() {
    return clock_is_virtual();
}

static void unwire_all(int linger_ms) {
    while (machine.uart_count)
        unwire(machine.uarts[machine.uart_count - 1], linger_ms);
}

void machine_reset() {
    unwire_all(0);
    memset(machine.vectors, 0, sizeof machine.vectors);
    machine.irq_handlers = 0;
    machine.interrupt_flag = true;
    machine.pic_imr = PIC_IMR_AT_BOOT;
    machine.pic_isr = 0;
    machine.pic_read_isr = false;
    machine.in_delivery = false;
    machine.last = nullptr;
    memset(machine.checked, 0, sizeof machine.checked);
    memset(machine.errors, 0, sizeof machine.errors);
    machine.error_count = 0;
    clock_reset();
}

void machine_shutdown() {
    // What the program wrote last (a cancel string, a final acknowledgement) may still be in a
    // transmit FIFO: it goes out before the lines close.
    for (int i = 0; i < machine.uart_count; i++) {
        WiredUart* w = machine.uarts[i];
        uint8_t bytes[UART_FIFO_SIZE];
        size_t n = uart_tx_take(&w->uart, bytes, sizeof bytes);
        if (!n) continue;
        for (int tries = 0; tries < 200 && !line_out_fits(&w->line, n); tries++) {
            line_flush(&w->line);
            if (!line_out_fits(&w->line, n)) poll(nullptr, 0, 10);
        }
        if (line_out_fits(&w->line, n)) line_put(&w->line, bytes, n);
    }
    unwire_all(SHUTDOWN_LINGER_MS);
}

int platform_set_modem_lines(uint16_t base, uint8_t lines) {
    WiredUart* w = find_uart(base);
    if (!w) return -1;
    w->line.modem_lines = false; // the device's own lines are no longer read
    w->line.local = false;
    w->line.host_lines = lines & UART_MSR_LINES;
    apply_modem_inputs(w, false);
    return 0;
}

int platform_inject_line_error(uint16_t base, uint8_t lsr_bits) {
    WiredUart* w = find_uart(base);
    if (!w) return -1;
    uart_line_error(&w->uart, lsr_bits);
    return 0;
}
