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
#include "platform/console_internal.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct Terminal {
    int fd; // /dev/tty, -1 when there is none
    bool modes_saved;
    termios saved_modes;
    bool exit_handler_registered;
    bool initialised;
};

Terminal terminal = {-1, false, {}, false, false};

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
    terminal_restore();
}

void terminal_size(int* rows, int* columns) {
    winsize size;
    memset(&size, 0, sizeof size);
    if (terminal.fd >= 0 && ioctl(terminal.fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) {
        *rows = size.ws_row;
        *columns = size.ws_col;
    } else {
        *rows = SCREEN_ROWS;
        *columns = SCREEN_COLUMNS;
    }
}

} // namespace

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
    console_reset();
    keyboard_reset();
    keyboard_set_program(program);

    // Non-blocking: neither a slow terminal nor a read can hold up the program.
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0 && !isatty(fd)) {
        close(fd);
        fd = -1;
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
    console_reset();
    keyboard_reset();
    unanswered_signals.store(0);
    machine_reset();
    dos_reset();
}

bool terminal_resize_waiting() {
    return resized.load();
}

// Breaks the program has taken reset the count of unanswered signals.
void terminal_signals_answered() {
    unanswered_signals.store(0);
}
