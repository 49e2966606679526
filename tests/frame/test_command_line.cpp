// The word loop and the option letters: what each command line sets, what it prints, and every
// numbered error a malformed word ends in.
#include "frame_harness.h"
#include "zmodem/zmodem.h"

#include "display/display.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "serial/serial.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

constexpr uint16_t BIOS_F1 = 0x3B00; // BIOS key word: scan code 0x3B, no character

// One command line, a check run on the globals the run leaves behind, and a label for failure
// messages.
struct SettingsCase {
    std::vector<const char*> words;
    std::function<bool()> holds;
    const char* what;
};

// Builds the expected end of the output. Example: number 3, "Too Few Arguments" and word "speed"
// give the sign-on, a blank line, "WUF Error 3: Too Few Arguments", "Command = speed", the hint,
// and "\rWUF FINISHED! exit code = 1 ".
std::string error_report(int number, const std::string& message, const std::string& word,
                         int code = 1) {
    return sign_on_text() + "\nWUF Error " + std::to_string(number) + ": " + message +
           "\nCommand = " + word + "\nRun WUF without arguments to list commands.\n" +
           "\rWUF FINISHED! exit code = " + std::to_string(code) + " ";
}

} // namespace

TEST(Words, CommandLinesSetTheRunSettings) {
    // The window cases show rx_window = 256 + window/256 on a 16-bit value. Bare -W gives 272 and
    // -W8192 gives 256+32 = 288. 40000 wraps to -25536, and -25536/256 truncates to -99, which
    // gives 157.
    const SettingsCase cases[] = {
        {{"rz", "-m"},
         [] {
             // Both -m and the letters inside "rzm" or "rz-m" turn on request_hyperlane. Later
             // cases show that -8 takes the next letter as its own, that f and s count their
             // repeats, and that pQ65537 is stored as 65537 - 65536 = 1.
             return use_zmodem == ZMODEM_ON && ymodem_batch == BATCH_YMODEM && request_hyperlane;
         },
         "rz -m"},
        {{"rzm"},
         [] { return use_zmodem == ZMODEM_ON && request_hyperlane == 1; },
         "letters in the word"},
        {{"rz-m"}, [] { return use_zmodem == ZMODEM_ON && request_hyperlane == 1; }, "rz-m"},
        {{";sz"},
         [] { return use_zmodem == ZMODEM_ON && ymodem_batch == BATCH_ZMODEM_SEND; },
         "leading semicolon"},
        {{";;rb"}, [] { return use_crc16 == 1 && ymodem_batch == BATCH_YMODEM; }, "two semicolons"},
        {{"rb"},
         [] { return use_crc16 == 1 && ymodem_batch == BATCH_YMODEM && use_zmodem == ZMODEM_OFF; },
         "rb"},
        {{"rc", "a.txt"}, [] { return use_crc16 == 1 && ymodem_batch == BATCH_XMODEM; }, "rc"},
        {{"ro"}, [] { return use_crc16 == 1 && streaming_mode == STREAM_SURGE; }, "ro"},
        {{"rx", "f.dat"},
         [] { return use_crc16 == 0 && ymodem_batch == BATCH_XMODEM && use_zmodem == ZMODEM_OFF; },
         "rx"},
        {{"rx"},
         [] { return use_crc16 == 1 && ymodem_batch == BATCH_YMODEM; },
         "rx without a name"},
        {{"sb"}, [] { return ymodem_batch == BATCH_YMODEM && use_crc16 == 1; }, "sb"},
        {{"sx", "f"}, [] { return ymodem_batch == BATCH_XMODEM && use_crc16 == 0; }, "sx"},
        {{"sz", "-rr"}, [] { return conversion_option == 3 && file_management == 2; }, "-rr"},
        {{"sz", "-y", "-rr"}, [] { return file_management == 6; }, "-rr keeps bits 0..4"},
        {{"sz", "-r"}, [] { return conversion_option == 3 && file_management == 0; }, "-r"},
        {{"sz", "-w"}, [] { return tx_window == 4096; }, "-w"},
        {{"sz", "-w1024"}, [] { return tx_window == 1024; }, "-w1024"},
        {{"rz", "-W"}, [] { return rx_window == 272; }, "-W"},
        {{"rz", "-W8192"}, [] { return rx_window == 288; }, "-W8192"},
        {{"rz", "-W40000"}, [] { return rx_window == 256 + (-25536) / 256; }, "-W is 16-bit"},
        {{"rz", "-8g"}, [] { return talk_char_mask == 255 && talk_8bit == 1; }, "-8g"},
        {{"rz", "-8xk"},
         [] { return talk_char_mask == 127 && block_length == 1024; },
         "-8 swallows the next character"},
        {{"rz", "-8"}, [] { return talk_char_mask == 127; }, "-8 at the end"},
        {{"rz", "-ff", "-f"}, [] { return path_levels == 3; }, "f counts"},
        {{"sz", "-ss"}, [] { return forgive_errors == 2; }, "s counts"},
        {{"rb", "-z90"}, [] { return zone_minutes == 90; }, "-z"},
        {{"rb", "-+"}, [] { return file_management == 3; }, "+ appends"},
        {{"rb", "-Y"}, [] { return skip_if_absent == 1 && file_management == 4; }, "-Y"},
        {{"rb", "-a"}, [] { return conversion_option == 2 && ascii_mode == 1; }, "-a"},
        {{"sz", "-EFIMNPTZ"},
         [] {
             // Each capital letter in the single word sets its own setting, so one word can carry
             // all eight.
             return escape_8bit && slow_send && ymodem_file_type == 3 && no_hyperlane &&
                    file_management == 1 && request_packed && talk_exit_after_download &&
                    transport_option == 3;
         },
         "capital letters"},
        // Without -q the counting walk ends the run before the driver resets use_crc16.
        {{"sz", "-bcegikmnotu7"},
         [] {
             return conversion_option == 1 && use_crc16 && escape_controls &&
                    streaming_mode == STREAM_SURGE && ymodem_file_type == 2 &&
                    block_length == 1024 && request_hyperlane && file_management == 5 &&
                    talk_after && delete_after_send;
         },
         "small letters"},
        {{"sz", "-q"}, [] { return quick_list == 1; }, "-q"},
        {{"sz", "-p"}, [] { return file_management == 7; }, "-p protects"},
        {{"sz", "-QAB", "-k"},
         [] {
             // After -Q, A and B set escape_table entries 1 and 2, and escape_set[0] holds bits 1
             // and 2: 2 + 4 = 0x06. The -k in the next word is still read as an option.
             return escape_set[0] == 0x06 && escape_table[1] && escape_table[2] &&
                    !escape_table[3] && block_length == 1024;
         },
         "-Q takes the rest of its word only"},
        {{"sz", "-Qkz"},
         [] { return escape_table[11] && escape_table[26] && block_length == 128; },
         "-Q ends the word"},
        {{"sz", "f", "-k"}, [] { return block_length == 128; }, "options after a file name"},
        {{"D"}, [] { return drop_dtr_on_loss == 1 && ignore_carrier == 0; }, "D"},
        {{"F"}, [] { return keep_fifo == 1; }, "F"},
        {{"L"}, [] { return true; }, "L"},
        {{"d"}, [] { return ignore_carrier == 1 && port_number == 2; }, "d, CustomBlock port"},
        {{"d", "1"}, [] { return ignore_carrier == 0 && port_number == 1; }, "port word watches"},
        {{"d", "port", "1"}, [] { return ignore_carrier == 0 && port_number == 1; }, "port word"},
        {{"port", "2f8,3"},
         [] { return port_number == 9 && port_table[9].base == 0x2F8 && port_table[9].irq == 3; },
         "port with address"},
        {{"re"}, [] { return restricted_mode == 1; }, "re"},
        {{"restricted"}, [] { return restricted_mode == 1; }, "re by two letters"},
        {{"e", "5000", "2400"},
         [] { return estimate_length == 5000 && link_speed == 2400; },
         "e word"},
        {{"speed", "9600", "e", "77", "0"},
         [] { return estimate_length == 77 && link_speed == 9600; },
         "e word, port speed"},
        {{"sp", "2400"}, [] { return link_speed == 2400 && serial_port.speed == 2400; }, "sp"},
        {{"spx", "19200"}, [] { return serial_port.speed == 19200; }, "spx"},
        {{"speed", "19201"}, [] { return serial_port.speed == 19201; }, "odd speed"},
        {{"ha", "sw"}, [] { return std::string(handshake_word) == "sw"; }, "ha"},
        {{"z", "pw2048"}, [] { return tx_window == 2048; }, "z then p"},
        {{"z", "pr1"}, [] { return param_R == 1 && zparam_R == 0; }, "z pr = R"},
        {{"z", "pR7"}, [] { return zparam_R == 7 && param_R == 0; }, "z pR"},
        {{"pR1"}, [] { return param_R == 1; }, "pR"},
        {{"z", "sz", "pQ5"},
         [] { return use_zmodem == ZMODEM_ON && param_Q == 1; },
         "a file name, not a p word"},
        {{"pQ65537"}, [] { return param_Q == 1; }, "16-bit store"},
        {{"pa77"}, [] { return quick_poll_base == 77; }, "pa after the preset"},
    };
    // Each case gets a fresh machine, and every one of these lines ends the run with code 1. F1 is
    // queued so that talk mode, started by option t, returns at once.
    for (const SettingsCase& c : cases) {
        fresh_machine();
        keyboard_inject(BIOS_F1); // leaves the talk mode that option t starts
        WufRun run = run_wuf(c.words);
        EXPECT_EQ(run.code, 1) << c.what << "\n" << run.out;
        EXPECT_TRUE(c.holds()) << c.what << "\n" << run.out;
    }
}

// The precedence is ZONE, then pz, then -z on the command line. Example: "pz30 rb -z5" ends at 5,
// while "pz30 rb" keeps 30.
TEST(Words, ZoneComesFromParameterZAtEveryWord) {
    fresh_machine();
    setenv("ZONE", "60", 1);
    run_wuf({"rb"});
    EXPECT_EQ(zone_minutes, 60);
    fresh_machine();
    run_wuf({"pz30", "rb", "-z5"});
    EXPECT_EQ(zone_minutes, 5);
    fresh_machine();
    run_wuf({"pz30", "rb"});
    EXPECT_EQ(zone_minutes, 30);
    // environment < JEXOPT < command line
    fresh_machine();
    setenv("ZONE", "60", 1);
    setenv("JEXOPT", "-z30", 1);
    run_wuf({"rb"});
    EXPECT_EQ(zone_minutes, 30);
    fresh_machine();
    setenv("ZONE", "60", 1);
    setenv("JEXOPT", "-z30", 1);
    run_wuf({"rb", "-z45"});
    EXPECT_EQ(zone_minutes, 45);
}

// Only 21 to 24 are taken. 25, 20 and a non-number all leave the default of 25.
TEST(Words, WufwindowSetsTheScreenLinesOnlyFrom21To24) {
    struct Case {
        const char* value;
        int lines;
    } cases[] = {{"22", 22}, {"21", 21}, {"24", 24}, {"25", 25}, {"20", 25}, {"x", 25}};
    for (const Case& c : cases) {
        fresh_machine();
        setenv("WUFWINDOW", c.value, 1);
        run_wuf({"d"});
        EXPECT_EQ(screen_lines, c.lines) << c.value;
    }
}

TEST(Words, LeadingWordsOnlyPrintTheStartStatusAndFail) {
    fresh_machine();
    // Port words with no command print the start status and the echoed command line, then finish
    // with code 1.
    WufRun run = run_wuf({"2", "speed", "9600", "handshake", "both"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, sign_on_text() + "COM2 9600 bps  Carrier Detect enabled  Handshake both\n"
                                        "Command line = '2 speed 9600 handshake both '\n"
                                        "\rWUF FINISHED! exit code = 1 ");
}

TEST(Words, StartStatusIsPrintedOnceAndJexoptBeforeTheCommandLetters) {
    fresh_machine();
    setenv("JEXOPT", "-k", 1);
    keyboard_inject(BIOS_F1); // leaves talk mode
    // The status line is printed once even though d and t are both port words. JEXOPT's -k gives
    // block length 1024, and the command line's -b gives conversion 1.
    WufRun run = run_wuf({"d", "t", "-b", "rb"});
    EXPECT_EQ(block_length, 1024);
    EXPECT_EQ(conversion_option, 1);
    EXPECT_EQ(run.out, sign_on_text() + "COM2 " + std::to_string(serial_port.speed) +
                           " bps  Carrier Detect DISABLED  Handshake " + handshake_word +
                           "\nJEXOPT = '-k' Command line = 'd t -b rb '\n"
                           "Talking 8n. Type F1 to exit.\n"
                           "\rWUF FINISHED! exit code = 1 ");

    // The command line wins over JEXOPT.
    fresh_machine();
    // -y from JEXOPT would set a different file_management value. The 7 of -p shows that the
    // command line is applied after JEXOPT.
    setenv("JEXOPT", "-y", 1);
    run_wuf({"rb", "-p"});
    EXPECT_EQ(file_management, 7);
}

TEST(Words, CommandLineCopyIsBounded) {
    fresh_machine();
    std::string long_word(300, 'L');
    // The two 300-letter words overflow command_line_copy, which is filled to its size less the
    // terminator.
    run_wuf({long_word.c_str(), long_word.c_str()});
    EXPECT_EQ(std::strlen(command_line_copy), sizeof command_line_copy - 1);
}

TEST(Words, MalformedWordsEndInTheirNumberedErrors) {
    struct ErrorCase {
        std::vector<const char*> words;
        int number;
        const char* message;
        const char* word;
    } cases[] = {
        {{"con"}, 0, "Bad Command", "con"},
        {{"x"}, 0, "Bad Command", "x"},
        {{""}, 0, "Bad Command", ""},
        {{";"}, 0, "Bad Command", ";"},
        {{"s"}, 0, "Bad Command", "s"},
        {{"sq"}, 0, "Bad Command", "sq"},
        {{"r"}, 0, "Bad Command", "r"},
        {{"rq"}, 0, "Bad Command", "rq"},
        {{"hx", "both"}, 0, "Bad Command", "hx"},
        {{"pa"}, 0, "Bad Command", "pa"},
        {{"pQx"}, 0, "Bad Command", "pQx"},
        {{"speed"}, 3, "Too Few Arguments", "speed"},
        {{"speed", "0"}, 1, "Bad Speed", "speed"},
        {{"speed", "fast"}, 1, "Bad Speed", "speed"},
        {{"speed", "43"}, 1, "Bad Speed", "speed"},
        {{"speed", "230400"}, 1, "Bad Speed", "speed"},
        {{"port"}, 3, "Too Few Arguments", "port"},
        {{"port", "19"}, 4, "Bad port", "port"},
        {{"port", "0"}, 4, "Bad port", "port"},
        {{"port", "zz"}, 4, "Bad port", "port"},
        {{"e", "100"}, 3, "Too Few Arguments", "e"},
        {{"handshake"}, 3, "Too Few Arguments", "handshake"},
        {{"handshake", "x"}, 5, "Bad Argument", "handshake"},
        {{"handshake", "bothxx"}, 6, "String 'bothxx' too long (>=6)", "handshake"},
        {{"rz", "-j"}, 15, "Bad Option: j", "rz"},
        {{"rzj"}, 15, "Bad Option: j", "rzj"},
        {{"sz", "-z"}, 5, "Bad Argument", "sz"},
        {{"sz", "-z-5"}, 5, "Bad Argument", "sz"},
        {{"pX5"}, 22, "Bad Parameter:  pX5", "pX5"},
        {{"z", "pX5"}, 22, "Bad Parameter: z pX5", "pX5"},
        {{"z", "pv1"}, 22, "Bad Parameter: z pv1", "pv1"},
    };
    for (const ErrorCase& c : cases) {
        fresh_machine();
        WufRun run = run_wuf(c.words);
        EXPECT_EQ(run.code, 1) << c.word;
        // Port words and commands may print the start status before the report.
        std::string expected = error_report(c.number, c.message, c.word);
        // Checked first because otherwise the subtraction below would wrap, and substr would throw
        // instead of failing the test.
        ASSERT_GE(run.out.size(), expected.size()) << run.out;
        EXPECT_EQ(run.out.substr(run.out.size() - expected.size()), expected) << c.word;
    }
}

TEST(Words, FailureExitCodeFollowsParameterQ) {
    fresh_machine();
    // pQ5 makes the failure code 5, and error_report is given 5 so the finish line matches.
    WufRun run = run_wuf({"pQ5", "x"});
    EXPECT_EQ(run.code, 5);
    EXPECT_EQ(run.out, sign_on_text() + error_report(0, "Bad Command", "x", 5));
    fresh_machine();
    // run.code keeps -1, and the real process then exits with 255, as RealExitCodes checks.
    EXPECT_EQ(run_wuf({"pQ-1"}).code, -1); // the process exit code is then 255
}

TEST(Words, ConIsOnlyTheFirstWordInCapitals) {
    fresh_machine();
    // A lone CON leads to the usage, whose code is 255.
    WufRun run = run_wuf({"CON"});
    EXPECT_EQ(run.code, 255); // nothing after it: usage
    // After CON the messages go to the console, not to the redirected standard output.
    fresh_machine();
    // After the first CON, messages go to the console, so captured stdout is empty even though the
    // run fails with code 1.
    run = run_wuf({"CON", "CON"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
}

TEST(Words, NoWordsShowsTheUsageWithItsPauseAndNeverTouchesThePort) {
    fresh_machine();
    // 0x3920 is scan code 0x39 with character 0x20, read like BIOS_F1 above.
    keyboard_inject(0x3920); // the space the pause waits for
    WufRun run = run_wuf({});
    EXPECT_EQ(run.code, 255);
    EXPECT_EQ(run.out, sign_on_text());
    // A base of 0 shows the port was never opened.
    EXPECT_EQ(serial_port.base, 0);
    EXPECT_EQ(key_poll(), 0); // the pause read the key

    // The text went to the console: find the heading and the pause prompt on the screen.
    std::string screen;
    // The usage went to the console, so the 80 by 25 screen cells are read back row by row.
    for (int row = 1; row <= 25; row++) {
        for (int column = 1; column <= 80; column++)
            screen += static_cast<char>(con_cell(column, row).ch);
        screen += '\n';
    }
    EXPECT_NE(screen.find("Type space to continue"), std::string::npos) << screen;
    EXPECT_NE(screen.find("wuf rb -y             (YMODEM receive, erase old file if any)"),
              std::string::npos)
        << screen;
}

TEST(WordsDeathTest, RealExitCodes) {
    // These death tests need the process's real exit code, not the harness's caught one. In the
    // threadsafe style, gtest re-runs the test binary for the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [](std::vector<const char*> words) {
        fresh_machine();
        std::vector<char*> argv{const_cast<char*>("wuf")};
        for (const char* w : words)
            argv.push_back(const_cast<char*>(w));
        wuf_entry(static_cast<int>(argv.size()), argv.data());
    };
    EXPECT_EXIT(run({}), ::testing::ExitedWithCode(255), "");
    EXPECT_EXIT(run({"pQ-1"}), ::testing::ExitedWithCode(255), "");
    EXPECT_EXIT(run({"pQ7", "x"}), ::testing::ExitedWithCode(7), "");
    EXPECT_EXIT(run({"d"}), ::testing::ExitedWithCode(1), "");
}

TEST(Words, TwoDashWordsAreRefusedBeforeAnythingRuns) {
    // Read as option letters, --quiet would send with u (delete the source) and then talk.
    const std::vector<std::vector<const char*>> cases = {
        {"1", "sz", "--quiet", "important.txt"},
        {"--quiet"},
        {"rz", "--"},
        {"sb", "a.txt", "--verbose"},
        {"1", "sz", "-k", "--help-me"},
    };
    for (const auto& words : cases) {
        fresh_machine();
        // Finds the two-dash word, which the report must name; in these cases there is only one.
        const char* word = nullptr;
        for (const char* w : words)
            if (std::strncmp(w, "--", 2) == 0) word = w;
        SCOPED_TRACE(word);
        keyboard_inject(BIOS_F1); // talk mode, if it ever started, would end at once
        WufRun run = run_wuf(words);
        EXPECT_EQ(run.code, 1);
        // No start status: nothing before the report but the sign-on.
        EXPECT_EQ(run.out, sign_on_text() + error_report(15, "Bad Option: -", word));
        // Refused before the port is opened and before the start status, so a word such as --quiet
        // can never start a send.
        EXPECT_EQ(serial_port.base, 0);
    }
}

TEST(Words, HelpAndVersionAnswerAtOnceWithCodeZero) {
    struct Case {
        std::vector<const char*> words;
        bool help;
    } cases[] = {
        {{"--help"}, true},
        {{"-h"}, true},
        {{"1", "rz", "--help"}, true},
        {{"--version"}, false},
        {{"sz", "--version", "x"}, false},
    };
    for (const Case& c : cases) {
        fresh_machine();
        SCOPED_TRACE(c.words.back());
        // The elapsed time stays under 10 hundredths, which shows the usage's space pause is
        // skipped when it answers --help.
        int32_t before = elapsed_hundredths();
        WufRun run = run_wuf(c.words);
        EXPECT_EQ(run.code, 0);
        EXPECT_LT(elapsed_hundredths() - before, 10); // no pause without a keyboard
        EXPECT_EQ(serial_port.base, 0);
        if (c.help) {
            EXPECT_EQ(run.out.rfind(sign_on_text() + "\n\nUsage:\n\n", 0), 0u) << run.out;
            for (const char* part :
                 {"wuf rb -y             (YMODEM receive, erase old file if any)\n", "WUFCOM1",
                  "stdio", "tcp:HOST:PORT", "man wuf\n"})
                EXPECT_NE(run.out.find(part), std::string::npos) << part;
            // The help text is plain: no carriage returns, no bells, and no pause prompt.
            EXPECT_EQ(run.out.find_first_of("\r\a"), std::string::npos);
            EXPECT_EQ(run.out.find("Type space"), std::string::npos);
        } else {
            EXPECT_EQ(run.out, std::string("wuf ") + WUF_TEST_VERSION + " (08-07-91)\n");
        }
    }
}

TEST(Words, UsageSaysWhichPortABareCommandOpens) {
    // The built-in CustomBlock carries port "2", which is why a bare rz opens COM2 and not the
    // COM1 of the usage line; JEXPORT goes before both.
    struct Case {
        const char* jexport;
        const char* line;
        int port;
    } cases[] = {
        {nullptr, "Without a port word: JEXPORT, else wufset's port (here \"2\"), else COM1.\n", 2},
        {"3", "Without a port word: JEXPORT, now \"3\".\n", 3},
    };
    // Each case runs twice: once for the help line that names the port, and once for the port a
    // bare d actually opens.
    for (const Case& c : cases) {
        fresh_machine();
        if (c.jexport) setenv("JEXPORT", c.jexport, 1);
        WufRun run = run_wuf({"--help"});
        EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
        fresh_machine();
        if (c.jexport) setenv("JEXPORT", c.jexport, 1);
        run_wuf({"d"});
        EXPECT_EQ(port_number, c.port);
    }
}
