// lines.cpp - the host side of a wired UART: terminal devices, stdio, inherited descriptors,
// raw TCP and telnet.
//
// Every descriptor is used without blocking: sockets through recv/send with MSG_DONTWAIT (so an
// inherited socket's flags stay as the parent left them, and MSG_NOSIGNAL keeps a reset peer from
// killing us with SIGPIPE), everything else with O_NONBLOCK, restored when the line closes.
#include "platform/uart.h"
#include "trace/trace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

enum : uint8_t {
    TN_IAC = 255,
    TN_DONT = 254,
    TN_DO = 253,
    TN_WONT = 252,
    TN_WILL = 251,
    TN_SB = 250,
    TN_BRK = 243,
    TN_SE = 240,
    TN_OPT_BINARY = 0,
    TN_OPT_ECHO = 1,
    TN_OPT_SGA = 3,
};

enum TelnetDecode : uint8_t { TD_DATA, TD_CR, TD_IAC, TD_OPTION, TD_SB, TD_SB_IAC };

static void set_why(char* why, size_t size, const char* format, const char* detail) {
    if (why && size) snprintf(why, size, format, detail);
}

static bool is_socket(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Makes fd non-blocking unless it is a socket; returns the flags to restore, or -1.
static int make_nonblocking(int fd, bool socket) {
    if (socket) return -1;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK)) return -1;
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return flags;
}

// Reads a descriptor number; -1 when the text is not one.
static int fd_number(const char* text) {
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno || end == text || *end || value < 0 || value > 1 << 20) return -1;
    return int(value);
}

static bool fd_is_open(int fd) {
    return fd >= 0 && fcntl(fd, F_GETFD) >= 0;
}

static void raw_terminal(HostLine* line) {
    struct termios tio;
    if (tcgetattr(line->in_fd, &tio) != 0) return;
    line->saved_termios = tio;
    line->termios_saved = true;
    line->saved_bps = host_terminal_speed(line->in_fd);
    // Errors are marked in the data (PARMRK) so that they reach LSR with their character.
    tio.c_iflag &=
        ~tcflag_t(IGNBRK | BRKINT | IGNPAR | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    tio.c_iflag |= INPCK | PARMRK;
    line->parmrk = true;
    tio.c_oflag &= ~tcflag_t(OPOST);
    tio.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // CLOCAL: carrier is watched through the modem status register, never by the kernel hanging
    // the line up under us.
    tio.c_cflag |= CREAD | CLOCAL;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tcsetattr(line->in_fd, TCSANOW, &tio);
    int bits = 0;
    line->modem_lines = ioctl(line->in_fd, TIOCMGET, &bits) == 0;
}

enum { CONNECT_TIMEOUT_MS = 15000 };

// connect() with a time limit: an unreachable host must not hold the program for minutes.
static int connect_within(int fd, const struct sockaddr* address, socklen_t length, int ms) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = connect(fd, address, length);
    if (rc != 0 && errno == EINPROGRESS) {
        struct pollfd p = {fd, POLLOUT, 0};
        int ready;
        do {
            ready = poll(&p, 1, ms);
        } while (ready < 0 && errno == EINTR);
        int error = ETIMEDOUT;
        socklen_t size = sizeof error;
        if (ready > 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        errno = error;
        rc = error == 0 ? 0 : -1;
    }
    int saved = errno;
    fcntl(fd, F_SETFL, flags);
    errno = saved;
    return rc;
}

static int connect_tcp(const ParsedLine* d, char* why, size_t why_size) {
    const char* host = d->host;
    const char* port = d->port;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    int rc = getaddrinfo(host, port, &hints, &list);
    if (rc != 0) {
        set_why(why, why_size, "%s", gai_strerror(rc));
        return -1;
    }
    int fd = -1;
    int last_errno = 0;
    for (struct addrinfo* ai = list; ai; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last_errno = errno;
            continue;
        }
        if (connect_within(fd, ai->ai_addr, ai->ai_addrlen, CONNECT_TIMEOUT_MS) == 0) break;
        last_errno = errno;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(list);
    if (fd < 0) {
        set_why(why, why_size, "%s", strerror(last_errno));
        return -1;
    }
    // Protocol headers are small and answered one at a time: do not let Nagle hold them back.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

static void telnet_send(HostLine* line, uint8_t command, uint8_t option) {
    if (line->out_len + 3 > LINE_OUT_SIZE) line_flush(line);
    if (line->out_len + 3 > LINE_OUT_SIZE) return; // host not taking anything; the peer repeats
    line->out_buf[line->out_len++] = TN_IAC;
    line->out_buf[line->out_len++] = command;
    line->out_buf[line->out_len++] = option;
}

static void telnet_start(HostLine* line) {
    TelnetState* tn = &line->telnet;
    memset(tn, 0, sizeof *tn);
    // An eight-bit transfer needs binary both ways; suppress-go-ahead is what every BBS expects
    // of a character-at-a-time client.
    tn->us_binary = tn->him_binary = TN_WANTYES;
    tn->us_sga = tn->him_sga = TN_WANTYES;
    telnet_send(line, TN_WILL, TN_OPT_BINARY);
    telnet_send(line, TN_DO, TN_OPT_BINARY);
    telnet_send(line, TN_WILL, TN_OPT_SGA);
    telnet_send(line, TN_DO, TN_OPT_SGA);
}

// One side of an option: answer so that no request is ever repeated back and forth.
static void telnet_option(HostLine* line, uint8_t command, uint8_t option) {
    TelnetState* tn = &line->telnet;
    TelnetWant* state = nullptr;
    bool peer_side = command == TN_WILL || command == TN_WONT;
    if (option == TN_OPT_BINARY) state = peer_side ? &tn->him_binary : &tn->us_binary;
    if (option == TN_OPT_SGA) state = peer_side ? &tn->him_sga : &tn->us_sga;
    if (option == TN_OPT_ECHO && peer_side) state = &tn->him_echo; // a BBS echoes; fine
    bool enable = command == TN_WILL || command == TN_DO;
    uint8_t yes = peer_side ? TN_DO : TN_WILL;
    uint8_t no = peer_side ? TN_DONT : TN_WONT;
    if (!state) {
        if (enable) telnet_send(line, no, option);
        return;
    }
    if (enable) {
        if (*state == TN_NO) telnet_send(line, yes, option);
        *state = TN_YES;
    } else {
        if (*state == TN_YES) telnet_send(line, no, option);
        *state = TN_NO;
    }
}

// Decodes raw telnet bytes in place; returns the data bytes left.
static uint32_t telnet_decode(HostLine* line, uint8_t* bytes, uint32_t count) {
    TelnetState* tn = &line->telnet;
    uint32_t out = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint8_t b = bytes[i];
        switch (tn->state) {
        case TD_DATA:
        data:
            if (b == TN_IAC) {
                tn->state = TD_IAC;
            } else {
                bytes[out++] = b;
                // A peer not in binary mode sends a lone CR as CR NUL.
                if (b == '\r' && tn->him_binary != TN_YES) tn->state = TD_CR;
            }
            break;
        case TD_CR:
            tn->state = TD_DATA;
            if (b == 0) break;
            goto data;
        case TD_IAC:
            tn->state = TD_DATA;
            if (b == TN_IAC) {
                bytes[out++] = TN_IAC;
            } else if (b >= TN_WILL) {
                tn->option_command = b;
                tn->state = TD_OPTION;
            } else if (b == TN_SB) {
                tn->state = TD_SB;
            }
            break;
        case TD_OPTION:
            tn->state = TD_DATA;
            telnet_option(line, tn->option_command, b);
            break;
        case TD_SB:
            if (b == TN_IAC) tn->state = TD_SB_IAC;
            break;
        case TD_SB_IAC: tn->state = b == TN_SE ? TD_DATA : TD_SB; break;
        }
    }
    return out;
}

// A terminal found running faster than the PC's crystal allows gets a UART whose crystal makes
// that speed at divisor 1; at or below 115,200 bps it is the PC's own.
static uint32_t crystal_for(uint32_t bps) {
    if (bps <= PC_CRYSTAL_HZ / 16) return PC_CRYSTAL_HZ;
    if (bps > 512u * (PC_CRYSTAL_HZ / 16)) return 512u * PC_CRYSTAL_HZ;
    return bps * 16u;
}

// ---------------------------------------------------------------------------------------------
// The line text

// ",clock=8x" (a multiple of the PC's crystal) or ",clock=14745600" (Hz).  A crystal below the
// PC's gains nothing, and above 512 times it (943 MHz) no UART was ever made.
static bool parse_crystal(const char* text, uint32_t* hz) {
    char* end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(text, &end, 10);
    if (errno || end == text || text[0] == '-' || text[0] == '+') return false;
    if (end[0] == 'x' && end[1] == 0)
        value *= PC_CRYSTAL_HZ;
    else if (*end)
        return false;
    if (value < PC_CRYSTAL_HZ || value > 512ull * PC_CRYSTAL_HZ) return false;
    *hz = uint32_t(value);
    return true;
}

// HOST:PORT, with [] around an IPv6 host; a numeric port the resolver would take modulo 65536
// (99999 would reach 34463) is refused.
static LineTextResult parse_host_port(const char* host_port, ParsedLine* d, char* why,
                                      size_t why_size) {
    const char* colon = strrchr(host_port, ':');
    if (!colon || colon == host_port || !colon[1] || size_t(colon - host_port) >= sizeof d->host) {
        set_why(why, why_size, "expected HOST:PORT, got \"%s\"", host_port);
        return LINE_TEXT_BAD;
    }
    const char* port = colon + 1;
    if (strspn(port, "0123456789") == strlen(port)) {
        errno = 0;
        unsigned long long number = strtoull(port, nullptr, 10);
        if (errno || number < 1 || number > 65535) {
            set_why(why, why_size, "port %s is not in 1..65535", port);
            return LINE_TEXT_BAD;
        }
    }
    size_t length = size_t(colon - host_port);
    memcpy(d->host, host_port, length);
    d->host[length] = 0;
    if (length >= 2 && d->host[0] == '[' && d->host[length - 1] == ']') { // [::1]:23
        memmove(d->host, d->host + 1, length - 2);
        d->host[length - 2] = 0;
    }
    snprintf(d->port, sizeof d->port, "%s", port);
    return LINE_TEXT_OK;
}

LineTextResult line_parse(const char* text, ParsedLine* d, char* why, size_t why_size) {
    memset(d, 0, sizeof *d);
    d->kind = LINE_NONE;
    d->in_fd = d->out_fd = -1;
    d->irq = -1;
    if (why && why_size) why[0] = 0;
    size_t name_length = text ? strcspn(text, ",") : 0;
    if (!text || name_length >= sizeof d->name) {
        set_why(why, why_size, "%s", "line text missing or too long");
        return LINE_TEXT_BAD;
    }
    memcpy(d->name, text, name_length);
    d->name[name_length] = 0;
    if (!d->name[0]) {
        if (strlen(text) >= sizeof d->name) {
            set_why(why, why_size, "%s", "line text missing or too long");
        } else {
            set_why(why, why_size, "%s", "no line given");
        }
        return LINE_TEXT_BAD;
    }
    const LineKindOps* ops = line_kind_ops(d->name);
    d->kind = ops->kind;
    if (d->kind == LINE_FD) d->in_fd = fd_number(d->name + strlen(ops->prefix));

    // "name[,OUT][,local][,irq=N][,clock=C]": at most eight words, the last one taking the rest.
    char words_copy[512];
    if (strlen(text) >= sizeof words_copy) {
        set_why(why, why_size, "%s", "line text missing or too long");
        return LINE_TEXT_BAD;
    }
    strcpy(words_copy, text);
    char* words[8];
    int word_count = 0;
    for (char* p = words_copy; word_count < 8;) {
        words[word_count++] = p;
        char* comma = strchr(p, ',');
        if (!comma) break;
        *comma = 0;
        p = comma + 1;
    }
    bool second_fd =
        d->kind == LINE_FD && word_count > 1 && words[1][0] >= '0' && words[1][0] <= '9';
    if (second_fd) {
        snprintf(d->out_name, sizeof d->out_name, "%s", words[1]);
        d->out_fd = fd_number(words[1]);
    }
    for (int i = 1; i < word_count; i++) {
        if (strcmp(words[i], "local") == 0) {
            d->local = true;
        } else if (strncmp(words[i], "irq=", 4) == 0) {
            char* end = nullptr;
            long irq = strtol(words[i] + 4, &end, 10);
            if (end == words[i] + 4 || *end || irq < 0 || irq > 7) {
                set_why(why, why_size, "bad option \"%s\" (IRQ 0 to 7)", words[i]);
                return LINE_TEXT_BAD;
            }
            d->irq = int8_t(irq);
        } else if (strncmp(words[i], "clock=", 6) == 0) {
            if (!parse_crystal(words[i] + 6, &d->crystal_hz)) {
                set_why(why, why_size,
                        "bad option \"%s\" (a multiple of 1843200 Hz such as 8x, or Hz)", words[i]);
                return LINE_TEXT_BAD;
            }
        } else if (i == 1 && second_fd) {
            // the output descriptor, taken above
        } else {
            set_why(why, why_size, "unknown option \"%s\"", words[i]);
            return LINE_TEXT_BAD;
        }
    }

    if (d->kind == LINE_FD) {
        if (d->in_fd < 0) {
            set_why(why, why_size, "\"%s\" is not an open descriptor", d->name);
            return LINE_TEXT_BAD;
        }
        if (second_fd && d->out_fd < 0) {
            set_why(why, why_size, "\"%s\" is not an open descriptor", d->out_name);
            return LINE_TEXT_BAD;
        }
    }
    if (d->kind == LINE_TCP || d->kind == LINE_TELNET)
        return parse_host_port(d->name + strlen(ops->prefix), d, why, why_size);
    return LINE_TEXT_OK;
}

// ---------------------------------------------------------------------------------------------
// The kinds of line

static int open_stdio(HostLine* line, const ParsedLine*, char*, size_t) {
    line->in_fd = 0;
    line->out_fd = 1;
    return 0;
}

static int open_fd(HostLine* line, const ParsedLine* d, char* why, size_t why_size) {
    if (!fd_is_open(d->in_fd)) {
        set_why(why, why_size, "\"%s\" is not an open descriptor", d->name);
        return -1;
    }
    if (d->out_name[0] && !fd_is_open(d->out_fd)) {
        set_why(why, why_size, "\"%s\" is not an open descriptor", d->out_name);
        return -1;
    }
    line->in_fd = d->in_fd;
    line->out_fd = d->out_name[0] ? d->out_fd : d->in_fd;
    return 0;
}

static int open_socket(HostLine* line, const ParsedLine* d, char* why, size_t why_size) {
    int fd = connect_tcp(d, why, why_size);
    if (fd < 0) return -1;
    line->in_fd = line->out_fd = fd;
    line->owns_fds = true;
    return 0;
}

static int open_terminal(HostLine* line, const ParsedLine* d, char* why, size_t why_size) {
    int fd = open(d->name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        set_why(why, why_size, "%s", strerror(errno));
        return -1;
    }
    if (!isatty(fd)) {
        close(fd);
        set_why(why, why_size, "%s", "not a terminal device");
        return -1;
    }
    line->in_fd = line->out_fd = fd;
    line->owns_fds = true;
    return 0;
}

static bool same_object(const struct stat* a, const struct stat* b) {
    if (S_ISCHR(a->st_mode) && S_ISCHR(b->st_mode)) return a->st_rdev == b->st_rdev;
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

bool fd_refers_to(int fd, const struct stat* target) {
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && same_object(&st, target);
}

static bool stdio_refers_to(const ParsedLine*, const struct stat* target) {
    return fd_refers_to(0, target) || fd_refers_to(1, target);
}

static bool fd_text_refers_to(const ParsedLine* d, const struct stat* target) {
    return (fd_is_open(d->in_fd) && fd_refers_to(d->in_fd, target)) ||
           (fd_is_open(d->out_fd) && fd_refers_to(d->out_fd, target));
}

static bool socket_refers_to(const ParsedLine*, const struct stat*) {
    return false; // a connection made later is no object of the file system
}

static bool terminal_refers_to(const ParsedLine* d, const struct stat* target) {
    struct stat st;
    return stat(d->name, &st) == 0 && same_object(&st, target);
}

static const LineKindOps line_kinds[] = {
    {LINE_STDIO, "stdio", true, true, false, open_stdio, stdio_refers_to},
    {LINE_FD, "fd:", false, true, false, open_fd, fd_text_refers_to},
    {LINE_TCP, "tcp:", false, true, false, open_socket, socket_refers_to},
    {LINE_TELNET, "telnet:", false, true, true, open_socket, socket_refers_to},
    // Opened non-blocking by open() itself, and last: any name no prefix claims.
    {LINE_TTY, nullptr, false, false, false, open_terminal, terminal_refers_to},
};

const LineKindOps* line_kind_ops(const char* name) {
    for (const LineKindOps& ops : line_kinds) {
        if (!ops.prefix) return &ops;
        size_t length = strlen(ops.prefix);
        if (ops.whole_name ? strcmp(name, ops.prefix) == 0 : strncmp(name, ops.prefix, length) == 0)
            return &ops;
    }
    return nullptr; // not reached: the last entry takes every name
}

int line_open(HostLine* line, const char* text, char* why, size_t why_size) {
    HostLine fresh;
    memset(&fresh, 0, sizeof fresh);
    fresh.in_fd = fresh.out_fd = -1;
    fresh.saved_in_flags = fresh.saved_out_flags = -1;
    fresh.irq_option = -1;
    fresh.crystal_hz = PC_CRYSTAL_HZ;
    fresh.host_lines = UART_MSR_CTS | UART_MSR_DSR | UART_MSR_DCD;
    fresh.applied_mcr = UART_MCR_DTR | UART_MCR_RTS; // as the host device was left
    uint8_t* in_buf = line->in_buf;
    *line = fresh;
    line->in_buf = in_buf;

    ParsedLine d;
    if (line_parse(text, &d, why, why_size) != LINE_TEXT_OK) return -1;
    const LineKindOps* ops = line_kind_ops(d.name);
    line->kind = ops->kind;
    line->telnet_coding = ops->telnet;
    line->local = d.local;
    line->irq_option = d.irq;
    if (ops->open(line, &d, why, why_size) != 0) return -1;

    line->in_socket = is_socket(line->in_fd);
    line->out_socket = is_socket(line->out_fd);
    line->out_limit = LINE_OUT_SIZE;
    if (line->out_socket) {
        socklen_t length = sizeof line->socket_send_buffer;
        if (getsockopt(line->out_fd, SOL_SOCKET, SO_SNDBUF, &line->socket_send_buffer, &length))
            line->socket_send_buffer = 0;
    }
    if (ops->set_nonblocking) {
        line->saved_in_flags = make_nonblocking(line->in_fd, line->in_socket);
        if (line->out_fd != line->in_fd) {
            line->saved_out_flags = make_nonblocking(line->out_fd, line->out_socket);
        }
    }
    if (isatty(line->in_fd)) {
        line->tty = true;
        raw_terminal(line);
        if (line->modem_lines) line_modem_inputs(line, true);
    }
    line->crystal_hz = d.crystal_hz ? d.crystal_hz : crystal_for(line->saved_bps);
    if (!line->in_buf) line->in_buf = static_cast<uint8_t*>(malloc(LINE_IN_SIZE));
    if (line->telnet_coding) telnet_start(line);
    TRACE(TRACE_LINES, "open %s kind %d fds %d,%d tty %d crystal %lu", text,
          static_cast<int>(line->kind), line->in_fd, line->out_fd, line->tty ? 1 : 0,
          static_cast<unsigned long>(line->crystal_hz));
    return 0;
}

void line_open_dead(HostLine* line) {
    memset(line, 0, sizeof *line);
    line->kind = LINE_DEAD;
    line->in_fd = line->out_fd = -1;
    line->saved_in_flags = line->saved_out_flags = -1;
    line->irq_option = -1;
    line->crystal_hz = PC_CRYSTAL_HZ;
    line->out_limit = LINE_OUT_SIZE;
    // Nobody at the other end: no carrier, no CTS, no DSR; nothing comes in and what goes out
    // is dropped, as on a line whose other end hung up.
    line->host_lines = 0;
    line->eof = true;
    line->out_dead = true;
}

bool line_text_refers_to(const char* text, const struct stat* target) {
    ParsedLine d;
    line_parse(text, &d, nullptr, 0);
    if (d.kind == LINE_NONE) return false;
    return line_kind_ops(d.name)->refers_to(&d, target);
}

static bool wait_writable(int fd, int ms) {
    struct pollfd p = {fd, POLLOUT, 0};
    return poll(&p, 1, ms) > 0 && !(p.revents & (POLLERR | POLLNVAL));
}

void line_close(HostLine* line, int linger_ms) {
    if (line->kind == LINE_NONE) return;
    TRACE(TRACE_LINES, "close fds %d,%d unsent %u", line->in_fd, line->out_fd,
          static_cast<unsigned>(line->out_len));
    for (int waited = 0; line->out_len && !line->out_dead; waited += 10) {
        line_flush(line);
        if (!line->out_len || waited >= linger_ms) break;
        wait_writable(line->out_fd, 10);
    }
    if (line->applied_break) line_set_break(line, false);
    if (line->termios_saved) {
        tcsetattr(line->in_fd, TCSANOW, &line->saved_termios);
        // The C library's termios knows only the named speeds.
        if (line->saved_bps && host_terminal_speed(line->in_fd) != line->saved_bps) {
            host_terminal_set(line->in_fd, line->saved_bps, 0, 0);
        }
    }
    if (line->saved_in_flags >= 0) fcntl(line->in_fd, F_SETFL, line->saved_in_flags);
    if (line->saved_out_flags >= 0) fcntl(line->out_fd, F_SETFL, line->saved_out_flags);
    if (line->owns_fds) {
        close(line->in_fd);
        if (line->out_fd != line->in_fd) close(line->out_fd);
    }
    free(line->in_buf);
    line->in_buf = nullptr;
    line->kind = LINE_NONE;
    line->in_fd = line->out_fd = -1;
}

// Removes the kernel's error marks from terminal input, noting which characters they were for.
static uint32_t parmrk_decode(HostLine* line, uint8_t* bytes, uint32_t count) {
    uint32_t out = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint8_t b = bytes[i];
        switch (line->mark_state) {
        case 0:
            if (b == 0xFF) {
                line->mark_state = 1;
            } else {
                bytes[out++] = b;
            }
            break;
        case 1:
            line->mark_state = 0;
            if (b == 0xFF) {
                bytes[out++] = 0xFF;
            } else {
                line->mark_state = 2; // 0xFF 0x00: the next byte came with an error
            }
            break;
        default:
            line->mark_state = 0;
            if (line->mark_count < sizeof line->marks / sizeof line->marks[0]) {
                uint8_t bits = b == 0                                    ? UART_LSR_BI
                               : (line->applied_lcr & UART_LCR_PEN) != 0 ? UART_LSR_PE
                                                                         : UART_LSR_FE;
                line->marks[line->mark_count].position = out;
                line->marks[line->mark_count].lsr_bits = bits;
                line->mark_count++;
            }
            bytes[out++] = b;
            break;
        }
    }
    return out;
}

uint32_t line_bytes_until_mark(HostLine* line, uint32_t wanted, uint8_t* lsr_bits) {
    *lsr_bits = 0;
    if (line->mark_next == line->mark_count) return wanted;
    uint32_t position = line->marks[line->mark_next].position;
    if (position >= line->in_pos + wanted) return wanted;
    *lsr_bits = line->marks[line->mark_next++].lsr_bits;
    return position - line->in_pos + 1;
}

uint32_t line_fill(HostLine* line) {
    if (line->in_pos < line->in_len) return line->in_len - line->in_pos;
    line->in_pos = line->in_len = 0;
    line->mark_count = line->mark_next = 0;
    if (line->eof || line->kind == LINE_NONE) return 0;
    for (;;) {
        ssize_t n = line->in_socket ? recv(line->in_fd, line->in_buf, LINE_IN_SIZE, MSG_DONTWAIT)
                                    : read(line->in_fd, line->in_buf, LINE_IN_SIZE);
        if (n > 0) {
            uint32_t count = uint32_t(n);
            if (line->telnet_coding) count = telnet_decode(line, line->in_buf, count);
            if (line->parmrk) count = parmrk_decode(line, line->in_buf, count);
            line->in_len = count;
            if (count || n < ssize_t(LINE_IN_SIZE)) return count;
            continue; // a full chunk of negotiation only: more may wait
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        // End of file, a hang-up (EIO on a terminal whose other side went away) or a reset.
        TRACE(TRACE_LINES, "end of input fd %d errno %d", line->in_fd, n < 0 ? errno : 0);
        line->eof = true;
        return 0;
    }
}

// After a write the kernel took whole: how big may the next batch be?  Only a socket says how
// full its send buffer is.  Writing in batches larger than LINE_OUT_SIZE saves system calls and
// holds back nothing more, as long as each batch surely fits: the kernel takes it whole.
static void learn_kernel_room(HostLine* line) {
    if (line->kernel_room < LINE_OUT_MAX && line->socket_send_buffer > 0) {
        int queued = 0;
        line->kernel_room = 0;
        if (ioctl(line->out_fd, SIOCOUTQ, &queued) == 0 && queued < line->socket_send_buffer) {
            // Half: the buffer's accounting charges per-packet overhead as well as the data.
            line->kernel_room = uint32_t(line->socket_send_buffer - queued) / 2;
        }
    }
    uint32_t limit = line->kernel_room < LINE_OUT_MAX ? line->kernel_room : LINE_OUT_MAX;
    line->out_limit = limit > LINE_OUT_SIZE ? limit : LINE_OUT_SIZE;
}

void line_flush(HostLine* line) {
    while (line->out_len) {
        if (line->out_dead) {
            line->out_len = 0;
            return;
        }
        ssize_t n = line->out_socket ? send(line->out_fd, line->out_buf, line->out_len,
                                            MSG_DONTWAIT | MSG_NOSIGNAL)
                                     : write(line->out_fd, line->out_buf, line->out_len);
        if (n > 0) {
            bool whole = uint32_t(n) == line->out_len;
            line->kernel_room =
                line->kernel_room > uint32_t(n) ? line->kernel_room - uint32_t(n) : 0;
            line->out_len -= uint32_t(n);
            memmove(line->out_buf, line->out_buf + n, line->out_len);
            if (whole) learn_kernel_room(line);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            line->kernel_room = 0;
            line->out_limit = LINE_OUT_SIZE;
            return;
        }
        TRACE(TRACE_LINES, "write error fd %d errno %d: the far end is gone", line->out_fd, errno);
        line->out_dead = true; // EPIPE, ECONNRESET, EIO: nobody is listening any more
        line->eof = true;
        line->out_len = 0;
        return;
    }
}

bool line_out_fits(const HostLine* line, size_t count) {
    size_t need = line->telnet_coding ? count * 2 : count;
    return line->out_len + need <= line->out_limit;
}

void line_put(HostLine* line, const uint8_t* bytes, size_t count) {
    if (line->out_dead) return;
    if (!line->telnet_coding) {
        memcpy(line->out_buf + line->out_len, bytes, count);
        line->out_len += uint32_t(count);
        return;
    }
    // Until the peer agrees that we send binary, a CR is the network's carriage return, CR NUL
    // (a bare CR followed by a data byte would be read as the start of an end of line).  Either
    // way a byte takes at most two on the wire, as line_out_fits counts.
    bool text_mode = line->telnet.us_binary != TN_YES;
    for (size_t i = 0; i < count; i++) {
        if (bytes[i] == TN_IAC) line->out_buf[line->out_len++] = TN_IAC;
        line->out_buf[line->out_len++] = bytes[i];
        if (bytes[i] == '\r' && text_mode) line->out_buf[line->out_len++] = 0;
    }
}

// The speed a divisor gives with the line's crystal.
static uint32_t divisor_bps(const HostLine* line, uint16_t divisor) {
    uint32_t ticks = 16u * (divisor ? divisor : 65536u);
    return (line->crystal_hz + ticks / 2) / ticks;
}

bool line_apply_settings(HostLine* line, uint16_t divisor, uint8_t lcr) {
    lcr &= UART_LCR_WLS | UART_LCR_STB | UART_LCR_PEN | UART_LCR_EPS | UART_LCR_SPAR;
    if (divisor == line->applied_divisor && lcr == line->applied_lcr) return true;
    if (line->tty) {
        static const tcflag_t sizes[4] = {CS5, CS6, CS7, CS8};
        tcflag_t clear = CSIZE | CSTOPB | PARENB | PARODD;
#ifdef CMSPAR
        clear |= CMSPAR;
#endif
        tcflag_t set = sizes[lcr & UART_LCR_WLS];
        if (lcr & UART_LCR_STB) set |= CSTOPB;
        if (lcr & UART_LCR_PEN) {
            set |= PARENB;
            if (!(lcr & UART_LCR_EPS)) set |= PARODD;
#ifdef CMSPAR
            if (lcr & UART_LCR_SPAR) set |= CMSPAR;
#endif
        }
        // A divisor of 0 keeps the device's speed: the latch is being written a byte at a time.
        uint32_t bps = divisor ? divisor_bps(line, divisor) : host_terminal_speed(line->in_fd);
        if (!host_terminal_set(line->in_fd, bps, uint32_t(set), uint32_t(clear))) {
            TRACE(TRACE_LINES, "fd %d refuses %lu bps", line->in_fd,
                  static_cast<unsigned long>(bps));
            return false;
        }
    }
    line->applied_divisor = divisor;
    line->applied_lcr = lcr;
    return true;
}

void line_apply_modem_outputs(HostLine* line, uint8_t mcr) {
    // In loop mode the chip drives its DTR and RTS pins inactive.
    uint8_t wanted = (mcr & UART_MCR_LOOP) ? 0 : mcr & (UART_MCR_DTR | UART_MCR_RTS);
    if (wanted == line->applied_mcr) return;
    line->applied_mcr = wanted;
    if (!line->modem_lines) return;
    int on = 0, off = 0;
    (wanted & UART_MCR_DTR ? on : off) |= TIOCM_DTR;
    (wanted & UART_MCR_RTS ? on : off) |= TIOCM_RTS;
    if (on) ioctl(line->in_fd, TIOCMBIS, &on);
    if (off) ioctl(line->in_fd, TIOCMBIC, &off);
}

void line_set_break(HostLine* line, bool on) {
    if (on == line->applied_break) return;
    line->applied_break = on;
    if (line->tty) {
        ioctl(line->in_fd, on ? TIOCSBRK : TIOCCBRK);
    } else if (line->telnet_coding && on) {
        if (line->out_len + 2 > LINE_OUT_SIZE) line_flush(line);
        if (line->out_len + 2 <= LINE_OUT_SIZE) {
            line->out_buf[line->out_len++] = TN_IAC;
            line->out_buf[line->out_len++] = TN_BRK;
        }
    }
}

uint8_t line_modem_inputs(HostLine* line, bool refresh) {
    if (refresh && line->modem_lines && !line->eof) {
        int bits = 0;
        if (ioctl(line->in_fd, TIOCMGET, &bits) == 0) {
            uint8_t lines = 0;
            if (bits & TIOCM_CTS) lines |= UART_MSR_CTS;
            if (bits & TIOCM_DSR) lines |= UART_MSR_DSR;
            if (bits & TIOCM_RNG) lines |= UART_MSR_RI;
            if (bits & TIOCM_CAR) lines |= UART_MSR_DCD;
            line->host_lines = lines;
        }
    }
    uint8_t lines = line->host_lines;
    if (line->local) lines |= UART_MSR_DCD;
    // With the other end gone there is no carrier, whatever the options say: the program must
    // see it rather than wait for bytes that cannot come.
    if (line->eof) lines &= uint8_t(~UART_MSR_DCD);
    return lines;
}

void line_divisor_from_host(const HostLine* line, uint16_t* divisor, uint8_t* lcr) {
    *divisor = 1;
    *lcr = UART_LCR_WLS; // 8 data bits, no parity, one stop bit
    struct termios tio;
    if (!line->tty || !line->termios_saved) return;
    tio = line->saved_termios;
    if (line->saved_bps) {
        uint32_t ticks = line->saved_bps * 16u;
        uint32_t d = (line->crystal_hz + ticks / 2) / ticks;
        *divisor = uint16_t(d < 1 ? 1 : d > 65535 ? 65535 : d);
    }
    switch (tio.c_cflag & CSIZE) {
    case CS5: *lcr = 0; break;
    case CS6: *lcr = 1; break;
    case CS7: *lcr = 2; break;
    default: *lcr = 3; break;
    }
    if (tio.c_cflag & CSTOPB) *lcr |= UART_LCR_STB;
    if (tio.c_cflag & PARENB) {
        *lcr |= UART_LCR_PEN;
        if (!(tio.c_cflag & PARODD)) *lcr |= UART_LCR_EPS;
    }
}
