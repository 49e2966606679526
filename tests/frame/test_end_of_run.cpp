// The end of a run and its exit code, numbered errors, the keyboard and carrier checks of a
// transfer and the abort strings the remote receives.
#include "frame_harness.h"
#include "common/stderr_capture.h"
#include "platform/console_internal.h"
#include "transfer/transfer.h"

#include "display/display.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "serial/serial.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

// Each test starts from a fresh machine with break handlers installed and settings read; tests
// that need a second, independent state call fresh_machine again partway through.
class EndOfRun : public ::testing::Test {
  protected:
    void SetUp() override {
        fresh_machine();
        install_break_handlers();
        read_settings();
    }
};

// The default cancel string is eight CAN bytes (0x18) followed by ten backspaces. It is what
// reaches the far end when the remote has given no cancel string of its own.
const std::string cancel = std::string(8, '\x18') + std::string(10, '\b');

} // namespace

TEST_F(EndOfRun, ExitCodeRule) {
    // In each case, errors and logged set the counters that finish_run judges, forgive is the -s
    // option and q is parameter Q. For example, "pQ5" has two errors and sets Q to 5, so the run
    // ends with 5 instead of 1. "pQ0" logs nothing but still ends with 0.
    struct Case {
        int16_t errors, logged, forgive, q;
        int code;
        const char* what;
    } cases[] = {
        {0, 0, 0, 1, 1, "nothing logged fails"},
        {0, 1, 0, 1, 0, "a logged file and no failure"},
        {1, 1, 0, 1, 1, "a failure"},
        {1, 1, 1, 1, 0, "-s forgives when a file was logged"},
        {0, 0, 1, 1, 1, "-s does not forgive an empty run"},
        {2, 3, 0, 5, 5, "pQ5"},
        {0, 0, 0, 0, 0, "pQ0"},
    };
    // The machine is reset for every case so that counters from the previous case cannot change
    // the computed code.
    for (const Case& c : cases) {
        fresh_machine();
        error_count = c.errors;
        files_logged = c.logged;
        forgive_errors = c.forgive;
        param_Q = c.q;
        WufRun run = run_until_exit([] { finish_run(); });
        EXPECT_EQ(run.code, c.code) << c.what;
        EXPECT_EQ(run.out, "\rWUF FINISHED! exit code = " + std::to_string(c.code) + " ") << c.what;
    }
}

TEST_F(EndOfRun, FailedRunWaitsForAKeyOnlyWithPW1) {
    param_W = 1;
    overrun_count = 3;
    keyboard_inject(0x1C0D);
    // The injected key is Enter (0x1C0D, character 13). The failed run prints the overrun note,
    // waits at "Type Enter to exit:" and consumes that key.
    WufRun run = run_until_exit([] { finish_run(); });
    EXPECT_EQ(run.out, "\n3 Data Overruns (please read \"Data Overruns\" in WUF.DOC!)\n"
                       "Type Enter to exit:\rWUF FINISHED! exit code = 1 ");
    EXPECT_EQ(key_poll(), 0);

    fresh_machine();
    param_W = 1;
    files_logged = 1;
    keyboard_inject(0x1C0D);
    // With one file logged the run succeeds, so no prompt appears and the injected Enter is still
    // unread for key_poll afterwards.
    run = run_until_exit([] { finish_run(); });
    EXPECT_EQ(run.out, "\rWUF FINISHED! exit code = 0 ");
    EXPECT_EQ(key_poll(), 13); // a successful run never waits
}

TEST_F(EndOfRun, LostCarrierDropsDtrWithDAndPauses) {
    ASSERT_EQ(open_port(2), PORT_OK);
    carrier_lost = 1;
    drop_dtr_on_loss = 1;
    int32_t before = elapsed_hundredths();
    uint8_t mcr_seen = 0;
    // The hook runs on every yield during the pause and stores the latest modem control register
    // of port 2 (base 0x2F8). The value left behind is therefore the one read during the pause.
    platform_set_yield_hook(
        [](void* seen) { *static_cast<uint8_t*>(seen) = port_in(0x2F8 + UART_MCR); }, &mcr_seen);
    WufRun run = run_until_exit([] { finish_run(); });
    platform_set_yield_hook(nullptr, nullptr);
    EXPECT_EQ(run.out, "Wait...\rWUF FINISHED! exit code = 1 ");
    EXPECT_EQ(mcr_seen & (MCR_DTR | MCR_RTS), 0); // dropped during the pause
    // The pause lasts at least 200 hundredths, that is two seconds, and "Wait..." is shown before
    // it.
    EXPECT_GE(elapsed_hundredths() - before, 200);
    EXPECT_EQ(serial_port.base, 0); // the port was given back
    EXPECT_EQ(get_vector(0x1B), nullptr);
}

TEST_F(EndOfRun, FatalErrorReportFormats) {
    // The text after "WUF Error n: " depends on the number alone. Number 18 includes the argument
    // "a/../b", while numbers 2 and 31 show nothing after the colon.
    struct Case {
        int number;
        const char* text; // what follows "WUF Error n: "
    } cases[] = {
        {2, ""},
        {13, "Restricted"},
        {18, "Restricted Path: a/../b"},
        {19, "Null Pathname"},
        {20, "NUKE (Abort)"},
        {30, "DISK FULL"},
        {31, ""},
    };
    for (const Case& c : cases) {
        fresh_machine();
        current_word = "rz";
        int number = c.number;
        WufRun run = run_until_exit([number] { fatal_error(number, "a/../b"); });
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.out, sign_on_text() + "\nWUF Error " + std::to_string(c.number) + ": " +
                               c.text +
                               "\nCommand = rz\nRun WUF without arguments to list commands.\n"
                               "\rWUF FINISHED! exit code = 1 ");
    }
    // A number outside the table prints no message at all.
    fresh_machine();
    // Number 40 is outside the table, so the format-like argument is never expanded. The Command
    // line reads NULL because current_word was not set after fresh_machine.
    WufRun run = run_until_exit([] { fatal_error(40, "%s%s%s"); });
    EXPECT_EQ(run.out, sign_on_text() +
                           "\nWUF Error 40: \nCommand = NULL\nRun WUF without arguments to list "
                           "commands.\n\rWUF FINISHED! exit code = 1 ");
}

TEST_F(EndOfRun, FatalErrorPausesOnlyForSomeoneAtAKeyboard) {
    // With a keyboard: 5 s or a key.  Without one nobody can end the pause early: no pause.
    // With no terminal showing the screen (none here) the report's two lines also go to
    // standard error, where a script or a BBS reads them.
    struct Case {
        bool keyboard, key;
        int32_t at_least, below;
        const char* what;
    } cases[] = {
        {true, false, 500, 600, "keyboard, no key: 5 s"},
        {true, true, 0, 10, "keyboard, a key ends it"},
        {false, false, 0, 10, "no keyboard: no pause"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_machine();
        read_settings();
        int keys[2] = {-1, -1};
        // The keyboard is the read end of a pipe that nothing is ever written to. A keyboard is
        // present but idle, so only an injected key can end the pause early.
        if (c.keyboard) {
            ASSERT_EQ(pipe(keys), 0);
            keyboard_attach(keys[0], false);
        }
        // 0x1E61 is the key 'a', which ends the five-second pause at once.
        if (c.key) keyboard_inject(0x1E61);
        StderrCapture err;
        int32_t before = elapsed_hundredths();
        current_word = "--x";
        WufRun run = run_until_exit([] { fatal_error(ERROR_BAD_OPTION, '-'); });
        int32_t took = elapsed_hundredths() - before;
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
        EXPECT_EQ(run.code, 1);
        // In every case, with or without a pause, exactly the two report lines reach standard
        // error.
        EXPECT_EQ(err.text(), "WUF Error 15: Bad Option: -\nCommand = --x\n");
        // The keyboard is detached before both pipe ends are closed. Descriptors left at -1, as in
        // the case with no keyboard, are skipped.
        keyboard_attach(-1, false);
        for (int fd : keys)
            if (fd >= 0) close(fd);
    }
}

TEST_F(EndOfRun, FatalErrorInZmodemSessionSendsAttentionAndCancel) {
    ASSERT_EQ(open_port(1), PORT_OK);
    // With a session active, fatal_error sends the attention string and then the cancel string on
    // port 1.
    session_active = 1;
    std::strcpy(attention, "ATT");
    run_until_exit([] { fatal_error(4); });
    EXPECT_EQ(read_far_end(1), "ATT" + cancel);

    // Without a session nothing goes to the line.
    fresh_machine();
    ASSERT_EQ(open_port(1), PORT_OK);
    std::strcpy(attention, "ATT");
    run_until_exit([] { fatal_error(4); });
    EXPECT_EQ(read_far_end(1), "");
}

TEST_F(EndOfRun, CancelStringIsTheRemotesWhenItGaveOne) {
    ASSERT_EQ(open_port(1), PORT_OK);
    send_cancel_string();
    tx_drain();
    EXPECT_EQ(read_far_end(1), cancel);

    // cancel_string_at points at offset 4 of the attention string, at "XY". The abort sequence
    // sends the whole attention string "+++\x03XY" and then the remote's cancel string "XY",
    // giving "+++\x03XYXY".
    std::strcpy(attention, "+++\x03XY");
    cancel_string_at = attention + 4;
    send_abort_sequence();
    tx_drain();
    EXPECT_EQ(read_far_end(1), "+++\x03XYXY");
}

TEST_F(EndOfRun, AttentionPauseCodeWaitsASecond) {
    ASSERT_EQ(open_port(1), PORT_OK);
    // The literal is split so that "b" is not read as a third hex digit of the \xde escape. The
    // byte 0xde itself is never sent; it makes the sender wait at least 100 hundredths before
    // going on.
    std::strcpy(attention, "a\xde"
                           "b");
    int32_t before = elapsed_hundredths();
    send_abort_sequence();
    tx_drain();
    EXPECT_GE(elapsed_hundredths() - before, 100);
    EXPECT_EQ(read_far_end(1), "ab" + cancel);
}

TEST_F(EndOfRun, CheckKeyboard) {
    ASSERT_EQ(open_port(1), PORT_OK);
    // check_keyboard returns 0 when there is no key or the key was handled, 1 for an abort, and
    // 256 plus the scan code for a key handed back to the caller.
    EXPECT_EQ(check_keyboard(), 0);

    keyboard_inject(0x3000); // Alt-B
    EXPECT_EQ(check_keyboard(), 0);
    EXPECT_EQ(skip_batch, 1);
    EXPECT_EQ(skip_file, 1);

    skip_file = skip_batch = 0;
    keyboard_inject(0x2100); // Alt-F
    EXPECT_EQ(check_keyboard(), 0);
    EXPECT_EQ(skip_file, 1);
    EXPECT_EQ(skip_batch, 0);

    keyboard_inject(0x0080); // character code 128
    EXPECT_EQ(check_keyboard(), 1);
    EXPECT_EQ(abort_flag, 1);

    serial_port.tx_hold = 1;
    keyboard_inject(0x3B00); // F1 goes back to the caller, and releases a held output
    // F1 has scan code 0x3B, so the result is 256 + 0x3B = 315.
    EXPECT_EQ(check_keyboard(), 256 + 0x3B);
    EXPECT_EQ(serial_port.tx_hold, 0);

    keyboard_inject(0x1E61); // typed characters go to the remote
    EXPECT_EQ(check_keyboard(), 0);
    EXPECT_EQ(read_far_end(1), "a");
    // With keys_not_forwarded set, the same 'a' is swallowed and nothing reaches the far end.
    keys_not_forwarded = 1;
    keyboard_inject(0x1E61);
    EXPECT_EQ(check_keyboard(), 0);
    EXPECT_EQ(read_far_end(1), "");
}

TEST_F(EndOfRun, AltNIsFatalAndAbortsTheSession) {
    ASSERT_EQ(open_port(1), PORT_OK);
    session_active = 1;
    // 0x3100 is Alt-N, which raises error 20 from inside check_keyboard. The attention string is
    // empty here, so the far end receives only the cancel string.
    keyboard_inject(0x3100);
    current_word = "sz";
    WufRun run = run_until_exit([] { check_keyboard(); });
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.out.find("\nWUF Error 20: NUKE (Abort)\nCommand = sz\n"), std::string::npos);
    EXPECT_EQ(read_far_end(1), cancel);
}

TEST_F(EndOfRun, CheckCarrierCountsAndReportsOnce) {
    ASSERT_EQ(open_port(1), PORT_OK);
    EXPECT_EQ(check_carrier(), 0);
    EXPECT_EQ(error_count, 0);

    // The yields give the dropped carrier time to show before the next check.
    hang_up(1);
    for (int i = 0; i < 5; i++)
        yield_time_slice();
    // ignore_carrier hides the loss: no result, no error is counted and carrier_lost is not set.
    // Clearing it lets the next check count one error and mark the carrier as lost.
    ignore_carrier = 1;
    EXPECT_EQ(check_carrier(), 0);
    ignore_carrier = 0;
    EXPECT_EQ(check_carrier(), 1);
    EXPECT_EQ(error_count, 1);
    EXPECT_EQ(carrier_lost, 1);
}

TEST_F(EndOfRun, DoneBeepOnlyWhenVerbose) {
    WufRun run = run_until_exit([] {
        transfer_done_beep();
        param_v = 1;
        transfer_done_beep();
        finish_run();
    });
    // Nine bells are expected before the finishing line. The exit code is 1 because nothing was
    // logged.
    EXPECT_EQ(run.out, "\a\a\a\a\a\a\a\a\a\rWUF FINISHED! exit code = 1 ");
}

// The finishing line goes below the panel, wherever the last message left the cursor (on the
// error line, or on the shadow after the message line), so the panel stays readable after the
// run; in a shorter window it goes to the row under that layout's last row.
TEST_F(EndOfRun, FinishingLineGoesBelowThePanel) {
    const struct {
        int lines;
        bool error_last;
        int finish_row;
    } cases[] = {{25, false, 24}, {25, true, 24}, {24, true, 23}, {22, false, 21}};
    for (const auto& c : cases) {
        fresh_machine();
        std_reopen_console(); // the screen, as on a terminal
        screen_lines = static_cast<int16_t>(c.lines);
        con_window(1, 1, 80, c.lines);
        show_sample_status();
        if (c.error_last)
            show_error("Not allowed to overwrite %s", "x");
        else
            show_message("Sector %3d attempt %d: %s", 5, 3, "TIMEOUT");
        // Every row above the finishing row is captured before finish_run, so it can be compared
        // cell by cell afterwards.
        std::vector<std::string> panel;
        for (int row = 1; row < c.finish_row; ++row) {
            std::string text;
            for (int column = 1; column <= 80; ++column)
                text += static_cast<char>(con_cell(column, row).ch);
            panel.push_back(text);
        }
        run_until_exit([] { finish_run(); });
        std::string finished;
        // 28 columns is exactly the length of "WUF FINISHED! exit code = 1 ", trailing space
        // included.
        for (int column = 1; column <= 28; ++column)
            finished += static_cast<char>(con_cell(column, c.finish_row).ch);
        EXPECT_EQ("WUF FINISHED! exit code = 1 ", finished) << c.lines << " " << c.error_last;
        for (int row = 1; row < c.finish_row; ++row) {
            std::string text;
            for (int column = 1; column <= 80; ++column)
                text += static_cast<char>(con_cell(column, row).ch);
            EXPECT_EQ(panel[static_cast<size_t>(row - 1)], text) << "row " << row;
        }
    }
}
