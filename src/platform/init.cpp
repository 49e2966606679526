// init.cpp - start and end of a program on the virtual PC: the terminal's modes, the signal
// handlers, the mirror and the keyboard source, and the one exit path that puts the terminal
// back whatever way the program ends.
//
// Exit paths and what restores the terminal:
//   platform_exit, a return from main, exit()  -> the atexit handler (mirror flushed first)
//   SIGINT, SIGTERM, SIGHUP                    -> a Ctrl-Break for the program; the program
//                                                 ends through platform_exit as usual.  A third
//                                                 signal nobody has taken ends the process.
//                                                 screenad: as the fatal signals below.
//   SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,  -> the handler restores the modes and re-raises
//   SIGQUIT                                       the signal with its default action
//   SIGPIPE, SIGXFSZ                           -> ignored: the write fails and the program
//                                                 reports it (a closed line, a full disk)
//
// The line is the terminal: a door program runs on the caller's own connection, and that pty is
// often its controlling terminal as well.  When a serial line is the same device as /dev/tty
// (device numbers compared, never names), the console is headless and the keyboard reads
// nothing: screen drawing would go out into the protocol and file data would be read as keys.
// Lines named in the environment are looked at before anything is drawn; a line wired later
// (a default device) is looked at when it is wired, and the terminal is then let go silently.
#include "platform/console_internal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <clocale>
#include <fcntl.h>
#include <langinfo.h>
#include <string>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct Terminal {
    int fd; // /dev/tty, -1 when there is none
    bool modes_saved;
    termios saved_modes;
    bool exit_handler_registered;
    bool initialised;
    dev_t device; // the controlling terminal's device number; 0 when unknown
    bool is_line; // a serial line is the controlling terminal
    bool line_notice_given;
};

Terminal terminal = {-1, false, {}, false, false, 0, false, false};

// Descriptors 0 to 2 that are closed would be handed out by the next open(): a socket of a tcp
// line would become "standard output" and receive console text.  Returns whether standard
// output was one of them.
bool fill_standard_descriptors() {
    bool stdout_closed = false;
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        if (fd == STDOUT_FILENO) stdout_closed = true;
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
    return stdout_closed;
}

// Linux encodes device numbers for TIOCGDEV and /proc as (minor & 0xff) | major << 8 |
// (minor & ~0xff) << 12.
dev_t decode_device(unsigned long encoded) {
    return makedev((encoded >> 8) & 0xfff, (encoded & 0xff) | ((encoded >> 12) & 0xfff00));
}

// /dev/tty itself is a device of its own (5, 0): the terminal behind it is asked for.
dev_t controlling_device(int tty_fd) {
#ifdef TIOCGDEV
    unsigned int device = 0;
    if (ioctl(tty_fd, TIOCGDEV, &device) == 0 && device != 0) return decode_device(device);
#endif
    FILE* stat_file = fopen("/proc/self/stat", "r");
    if (!stat_file) return 0;
    char text[1024];
    size_t length = fread(text, 1, sizeof text - 1, stat_file);
    fclose(stat_file);
    text[length] = 0;
    const char* p = strrchr(text, ')'); // the command name may hold anything but this
    unsigned long encoded = 0;
    if (!p || sscanf(p + 1, " %*c %*d %*d %*d %lu", &encoded) != 1) return 0;
    return decode_device(encoded);
}

struct NamedLineSearch {
    struct stat target;
    bool found;
};

void match_named_line(const char* text, void* context) {
    auto* search = static_cast<NamedLineSearch*>(context);
    if (!search->found && line_text_refers_to(text, &search->target)) search->found = true;
}

bool named_line_is(const struct stat& target) {
    NamedLineSearch search = {target, false};
    machine_named_lines(match_named_line, &search);
    return search.found;
}

struct stat terminal_as_stat() {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_mode = S_IFCHR;
    st.st_rdev = terminal.device;
    return st;
}

// The console stops using the terminal: no more drawing, no keys.  Its modes are still put back
// at exit.
void release_terminal() {
    terminal.is_line = true;
    mirror_reset();
    keyboard_attach(-1, false);
}

std::atomic<uint32_t> unanswered_signals{0};
std::atomic<bool> resized{false};

// What a fatal signal writes on its way out: normal rendition, cursor shown, on a new line.
const char LEAVE_TERMINAL[] = "\x1b[0m\x1b[?25h\r\n";

void set_raw_mode() {
    termios raw = terminal.saved_modes;
    // Keys byte by byte, no echo, Ctrl-C and Ctrl-Z as bytes (the keyboard decides what they
    // mean), no XON/XOFF on the keyboard, CR not turned into LF.  Output processing stays on so
    // a line written to standard error still starts at the left margin.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL | ISIG | IEXTEN));
    raw.c_iflag &= static_cast<tcflag_t>(~(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(terminal.fd, TCSADRAIN, &raw);
}

void break_signal(int signal_number) {
    keyboard_signal_break();
    // The program never took the earlier ones (it is stuck or ignores breaks): let the user
    // out rather than leave a terminal in raw mode behind an unkillable process.
    if (unanswered_signals.fetch_add(1) + 1 >= 3) {
        terminal_restore();
        if (terminal.fd >= 0) {
            ssize_t ignored = write(terminal.fd, LEAVE_TERMINAL, sizeof LEAVE_TERMINAL - 1);
            (void)ignored;
        }
        _exit(128 + signal_number);
    }
}

void fatal_signal(int signal_number) {
    terminal_restore();
    if (terminal.fd >= 0) {
        ssize_t ignored = write(terminal.fd, LEAVE_TERMINAL, sizeof LEAVE_TERMINAL - 1);
        (void)ignored;
    }
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void resize_signal(int) {
    resized.store(true);
    machine_wake_from_signal();
}

void install_handler(int signal_number, void (*handler)(int), int flags) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signal_number, &action, nullptr);
}

void at_exit() {
    std_flush();
    if (terminal.fd >= 0) mirror_detach();
    stderr_end_line();
    terminal_restore();
}

// The size the terminal reports; false (and 0x0) when it reports none (a serial console).
bool reported_size(int* rows, int* columns) {
    winsize size;
    memset(&size, 0, sizeof size);
    if (terminal.fd >= 0 && ioctl(terminal.fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 &&
        size.ws_col > 0) {
        *rows = size.ws_row;
        *columns = size.ws_col;
        return true;
    }
    *rows = *columns = 0;
    return false;
}

void terminal_size(int* rows, int* columns) {
    if (!reported_size(rows, columns)) {
        *rows = SCREEN_ROWS;
        *columns = SCREEN_COLUMNS;
    }
}

} // namespace

// The locale's own answer when it is installed; a locale that is named but missing here is taken
// by its name.  The program's own locale stays "C" (its texts are CP437 bytes, not characters).
bool locale_is_utf8() {
    const char* current = setlocale(LC_CTYPE, nullptr);
    std::string previous = current != nullptr ? current : "C";
    bool utf8 = false;
    if (setlocale(LC_CTYPE, "") != nullptr) {
        const char* codeset = nl_langinfo(CODESET);
        utf8 = codeset != nullptr && strcmp(codeset, "UTF-8") == 0;
    } else {
        const char* name = nullptr;
        for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            name = getenv(variable);
            if (name != nullptr && name[0] != '\0') break;
            name = nullptr;
        }
        if (name != nullptr)
            for (const char* p = name; *p != '\0' && !utf8; p++)
                utf8 = strncasecmp(p, "utf-8", 5) == 0 || strncasecmp(p, "utf8", 4) == 0;
    }
    setlocale(LC_CTYPE, previous.c_str());
    return utf8;
}

void terminal_restore() {
    if (terminal.modes_saved && terminal.fd >= 0)
        tcsetattr(terminal.fd, TCSADRAIN, &terminal.saved_modes);
}

// The mirror asks at each refresh whether the terminal changed size since.
bool terminal_take_resize(int* rows, int* columns) {
    if (!resized.exchange(false)) return false;
    terminal_size(rows, columns);
    return true;
}

void platform_init(PlatformProgram program) {
    if (terminal.initialised) return;
    terminal.initialised = true;
    bool stdout_closed = fill_standard_descriptors();
    console_reset();
    if (stdout_closed) stdout_was_closed();
    keyboard_reset();
    keyboard_set_program(program);
    console_set_ascii(!locale_is_utf8());

    // Only wuf wires lines; the others leave the environment's lines alone.
    bool has_lines = program == PROGRAM_WUF;
    struct stat error_stat;
    if (has_lines && fstat(STDERR_FILENO, &error_stat) == 0 && named_line_is(error_stat))
        stderr_is_line();

    // Non-blocking: neither a slow terminal nor a read can hold up the program.
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0 && !isatty(fd)) {
        close(fd);
        fd = -1;
    }
    if (fd >= 0) {
        terminal.device = controlling_device(fd);
        if (has_lines && terminal.device != 0 && named_line_is(terminal_as_stat())) {
            close(fd); // the caller's line: not a byte of ours goes there, no mode is changed
            fd = -1;
            terminal.is_line = true;
        }
    }
    terminal.fd = fd;
    if (fd >= 0) {
        int rows, columns;
        terminal_size(&rows, &columns);
        mirror_attach(fd, rows, columns);
        if (program != PROGRAM_SCREENAD && tcgetattr(fd, &terminal.saved_modes) == 0) {
            terminal.modes_saved = true;
            set_raw_mode();
            keyboard_attach(fd, program == PROGRAM_WUFSET);
        }
        install_handler(SIGWINCH, resize_signal, SA_RESTART);
    } else if (program == PROGRAM_WUFSET) {
        keyboard_attach(STDIN_FILENO, true); // scripted: keys from standard input
    }

    if (!terminal.exit_handler_registered) {
        atexit(at_exit);
        terminal.exit_handler_registered = true;
    }
    // screenad has no keyboard and nothing to abort: an interrupt ends it, tidily.
    void (*interrupt)(int) = program == PROGRAM_SCREENAD ? fatal_signal : break_signal;
    int interrupt_flags = program == PROGRAM_SCREENAD ? SA_RESETHAND | SA_NODEFER : SA_RESTART;
    install_handler(SIGINT, interrupt, interrupt_flags);
    install_handler(SIGTERM, interrupt, interrupt_flags);
    install_handler(SIGHUP, interrupt, interrupt_flags);
    install_handler(SIGPIPE, SIG_IGN, 0); // a closed pipe is a write error, not a silent death
    // Past a file size limit (ulimit -f) a write fails with EFBIG, and the program reports the
    // full disk and keeps what it wrote; the default action would end it without a log line.
    install_handler(SIGXFSZ, SIG_IGN, 0);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT})
        install_handler(s, fatal_signal, SA_RESETHAND | SA_NODEFER);
}

void platform_exit(int code) {
    std_flush();
    machine_shutdown();
    exit(code & 255); // at_exit brings the mirror up to date and restores the terminal
}

void platform_reset() {
    mirror_reset();
    console_set_ascii(false);
    console_reset();
    keyboard_reset();
    unanswered_signals.store(0);
    terminal.is_line = terminal.line_notice_given = false;
    machine_reset();
    dos_reset();
}

void console_line_wired(int in_fd, int out_fd) {
    struct stat error_stat;
    if (fstat(STDERR_FILENO, &error_stat) == 0 &&
        (fd_refers_to(in_fd, &error_stat) || fd_refers_to(out_fd, &error_stat)))
        stderr_is_line();
    if (terminal.device == 0 || (!mirror_attached() && !keyboard_present())) return;
    struct stat tty = terminal_as_stat();
    if (fd_refers_to(in_fd, &tty) || fd_refers_to(out_fd, &tty)) release_terminal();
}

int console_fit_lines(int rows, int columns) {
    if (rows <= 0 || columns <= 0) return SCREEN_ROWS; // no size known: the PC's screen
    if (columns < SCREEN_COLUMNS || rows < FIT_MIN_ROWS) return 0;
    return rows < SCREEN_ROWS ? rows : SCREEN_ROWS;
}

int con_fit_terminal() {
    if (!mirror_attached()) return SCREEN_ROWS;
    int rows, columns;
    reported_size(&rows, &columns);
    int lines = console_fit_lines(rows, columns);
    if (lines != 0) return lines;
    // Drawn anyway, the screen would be a jumble of cut rows: say why there is none instead, and
    // keep the keyboard, so Ctrl-C and the Alt keys still work.
    mirror_reset();
    char text[120];
    snprintf(text, sizeof text, "Terminal %dx%d: too small for the status screen (%dx%d)", columns,
             rows, SCREEN_COLUMNS, FIT_MIN_ROWS);
    console_error_line(text);
    return SCREEN_ROWS;
}

bool con_line_terminal_notice(const char* text) {
    if (!terminal.is_line || terminal.line_notice_given || text == nullptr) return false;
    terminal.line_notice_given = true;
    // Once the line has taken the terminal's modes (no output processing) a line feed alone
    // would not return the carriage.
    std::string line = text;
    termios modes;
    bool adds_return = tcgetattr(STDERR_FILENO, &modes) != 0 ||
                       ((modes.c_oflag & OPOST) && (modes.c_oflag & ONLCR));
    line += adds_return ? "\n" : "\r\n";
    fflush(stderr);
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    return true;
}

bool terminal_resize_waiting() {
    return resized.load();
}

// Breaks the program has taken reset the count of unanswered signals.
void terminal_signals_answered() {
    unanswered_signals.store(0);
}
