// The send and receive drivers for XMODEM and YMODEM: what reaches the far end as a whole.
#include "common/line_fixture.h"
#include "common/stderr_capture.h"

#include "frame/frame.h"
#include "frame/frame_internal.h"
#include "xymodem/xymodem.h"
#include "zmodem/zmodem.h"

#include <algorithm>
#include <csetjmp>
#include <dirent.h>
#include <sys/stat.h>

namespace {

// The line fixture resets the layers below the frame; a numbered error must end the run as the
// frame ends it.
class Drivers : public LineTest {
  protected:
    void SetUp() override {
        LineTest::SetUp();
        fatal_error_hook = end_run_after_error;
    }
};

TEST_F(Drivers, NothingToSendEndsAtOnceAndCancelsTheReceiver) {
    // Each name NOT FOUND: no wait for a receiver, no header, only the cancel string, and the
    // run has no logged file, so it ends with the failure code.
    struct Case {
        int16_t batch, zmodem, quick;
        const char* what;
    } cases[] = {
        {1, 0, 0, "sb"},
        {1, 0, 1, "sb -q"},
        {-2, 1, 0, "sz"},
        {-2, 1, 1, "sz -q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        peer = ScriptPeer{};
        SetUp();
        ymodem_batch = static_cast<BatchMode>(c.batch);
        use_zmodem = static_cast<ZmodemUse>(c.zmodem);
        quick_list = c.quick;
        use_crc16 = 1;
        std::string pattern_word = path_of("nothing*.zip");
        char* words[] = {pattern_word.data()};
        peer.send(XY_C); // a receiver that is waiting
        int32_t before = elapsed_hundredths();
        EXPECT_EQ(send_command(1, words), COMMAND_FAILED);
        settle();
        EXPECT_LT(elapsed_hundredths() - before, 100);
        EXPECT_EQ(std::string(peer.in.begin(), peer.in.end()),
                  std::string(8, '\x18') + std::string(10, '\b'));
        EXPECT_EQ(files_logged, 0);
    }
}

TEST_F(Drivers, YmodemBatchSendWithPrefixAndCancelOnFailure) {
    write_file(path_of("a.txt"), bytes_of("hello"));
    ymodem_batch = BATCH_YMODEM;
    use_crc16 = 1;
    std::string prefix = "PREFIX=in/";
    std::string file = path_of("a.txt");
    char* words[] = {prefix.data(), file.data()};
    peer.send(XY_C).wait_count(133).send(XY_ACK); // header
    peer.send(XY_C).wait_count(133).send(XY_ACK); // data
    peer.wait_for(XY_EOT).send(XY_ACK);           // end of file
    peer.send(XY_C).wait_count(133).send(XY_ACK); // end of batch
    EXPECT_EQ(send_command(2, words), COMMAND_DONE);
    settle();
    EXPECT_TRUE(peer.done());
    EXPECT_STREQ(reinterpret_cast<const char*>(peer.in.data() + 3), "in/a.txt");
    EXPECT_EQ(log_text().substr(0, 1), "S");

    // A receiver that refuses the header: the batch fails and the cancel string follows.
    peer.restart();
    peer.send(XY_C);
    for (int i = 0; i < 10; ++i)
        peer.wait_count(133).send(XY_NAK);
    char* one[] = {file.data()};
    EXPECT_EQ(send_command(1, one), COMMAND_FAILED);
    settle();
    Bytes tail(peer.in.end() - 18, peer.in.end());
    EXPECT_EQ(tail, bytes_of(std::string(8, '\x18') + std::string(10, '\x08')));
}

TEST_F(Drivers, DirectoryWordAndStreamingFailureRepeatsTheAbort) {
    // rb DIR: the files go under the directory the word names.
    ASSERT_EQ(mkdir(path_of("sub").c_str(), 0755), 0);
    download_dir = "";
    ymodem_batch = BATCH_YMODEM;
    use_crc16 = 1;
    std::string word = path_of("sub") + "\\"; // a backslash and a trailing separator are fine
    char* words[] = {word.data()};
    Bytes data = pattern(100);
    peer.wait_for(XY_C).send(make_header("a.bin", "100")).wait_for(XY_ACK);
    peer.wait_for(XY_C).send(make_block(1, data, true)).wait_for(XY_ACK);
    peer.send(XY_EOT).wait_for(XY_NAK).send(XY_EOT).wait_for(XY_ACK);
    peer.wait_for(XY_C).send(make_block(0, Bytes(128, 0), true)).wait_for(XY_ACK);
    ASSERT_EQ(receive_command(1, words), COMMAND_DONE);
    EXPECT_EQ(read_file(path_of("sub/a.bin")), data);

    // rb -g against a sender that keeps talking: the abort sequence goes out until the line
    // is quiet (at most 7 times); against a silent one twice.
    struct Case {
        bool noisy;
        size_t cancels;
    } cases[] = {{false, 2}, {true, 7}};
    for (const Case& c : cases) {
        peer.restart();
        xymodem_reset();
        ymodem_batch = BATCH_YMODEM;
        streaming_mode = STREAM_YMODEM_G;
        if (c.noisy) {
            // A repeated control character costs an attempt each, so the receive fails
            // quickly, and the line stays busy long after.
            for (int i = 0; i < 200; ++i)
                peer.send(Bytes(200, 0x05)).idle(10);
        }
        EXPECT_EQ(receive_command(0, nullptr), COMMAND_FAILED);
        settle();
        EXPECT_EQ(sent_count(XY_CAN), 8 * c.cancels) << (c.noisy ? "noisy" : "silent");
    }
}

TEST_F(Drivers, StartCharacterAndProtocolByCommand) {
    // rx without a name is a YMODEM batch with CRC-16; rx with a name is XMODEM with NAK; rc
    // with a name asks with C.  A silent sender gets the start character ten times.
    struct Case {
        int16_t crc;
        bool named;
        uint8_t start;
        const char* title;
    } cases[] = {
        {0, false, XY_C, "YMODEM RECEIVE"},
        {0, true, XY_NAK, "XMODEM RECEIVE"},
        {1, true, XY_C, "XMODEM RECEIVE"},
    };
    for (const Case& c : cases) {
        peer.restart();
        ymodem_batch = BATCH_XMODEM;
        use_crc16 = c.crc;
        std::string name =
            path_of("x" + std::to_string(&c - cases) + ".bin"); // a failed file stays
        char* words[] = {name.data()};
        EXPECT_EQ(receive_command(c.named ? 1 : 0, words), COMMAND_FAILED);
        settle();
        EXPECT_EQ(sent_count(c.start), 10u) << c.title;
        EXPECT_STREQ(transfer_status.title, c.title);
        EXPECT_EQ(ymodem_batch, c.named ? BATCH_XMODEM : BATCH_YMODEM);
    }
}

// A receiver started before the sender has already asked and stays silent until its retry
// time (ten seconds for rb -g).  Its start character must survive the sender's purges, at the
// port's opening and at the start of the send, but only when it ended the stale input.
TEST_F(Drivers, StartRequestThatCameBeforeTheSendIsAnswered) {
    write_file(path_of("a.txt"), bytes_of("hello"));
    std::string file = path_of("a.txt");
    struct Case {
        const char* name;
        Bytes early;      // what the line brought before the command
        bool reopen;      // it was waiting at the host when the port was opened
        int32_t min_wait; // hundredths until the batch has ended
        int32_t max_wait;
    } cases[] = {
        {"G in the ring", {XY_G}, false, 0, 100},
        {"C at the opening", bytes_of("x\r\nC"), true, 0, 100},
        {"G then noise", {XY_G, 'x'}, false, 300, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.restart();
        xymodem_reset();
        files_logged = 0;
        if (c.reopen) {
            // As at the start of a run: RTS off, the bytes wait at the host, not in the UART.
            close_port();
            port_out(0x3F8 + UART_MCR, 0);
        }
        peer.write_all(c.early);
        if (c.reopen) {
            for (int i = 0; i < 200; ++i)
                deliver_interrupts();
            ASSERT_EQ(open_port(1), PORT_OK);
            ASSERT_EQ(set_speed(115200), PORT_OK);
        } else {
            settle();
            ASSERT_TRUE(rx_available());
        }
        ymodem_batch = BATCH_YMODEM;
        streaming_mode = STREAM_NORMAL;
        use_crc16 = 1;
        if (c.min_wait > 0) peer.idle(static_cast<size_t>(c.min_wait)).send(c.early[0]);
        const uint8_t start = c.early[c.reopen ? c.early.size() - 1 : 0];
        if (start == XY_G) {
            peer.wait_count(133).send(XY_G).wait_count(133);
        } else {
            peer.wait_count(133).send(Bytes{XY_ACK, start}).wait_count(133).send(XY_ACK);
        }
        peer.wait_for(XY_EOT).send(XY_ACK).send(start).wait_count(133);
        if (start != XY_G) peer.send(XY_ACK);
        char* words[] = {file.data()};
        int32_t before = elapsed_hundredths();
        EXPECT_EQ(send_command(1, words), COMMAND_DONE);
        int32_t waited = elapsed_hundredths() - before;
        tx_drain(); // streaming: the end of the batch is not answered
        settle();
        EXPECT_TRUE(peer.done());
        EXPECT_GE(waited, c.min_wait);
        EXPECT_LE(waited, c.max_wait);
        EXPECT_EQ(files_logged, 1);
    }
}

} // namespace

namespace {

// The whole receive as wuf runs it: the receive command, then the end of the run, whose exit
// code is returned (the frame's exit is caught, as a BBS would see it).
std::jmp_buf run_end;
int run_code;

template <typename F> int run_to_the_end(F command) {
    frame_exit_hook = [](int code) {
        run_code = code;
        std::longjmp(run_end, 1);
    };
    run_code = -1;
    if (setjmp(run_end) == 0) {
        command();
        finish_run();
    }
    frame_exit_hook = nullptr;
    return run_code;
}

class RefusedFiles : public LineTest {
  protected:
    void SetUp() override {
        LineTest::SetUp();
        fatal_error_hook = end_run_after_error;
        ymodem_batch = BATCH_YMODEM;
        use_crc16 = 1;
    }
    // The sender's side of one good 100-byte file.
    void good_file(const char* name, const Bytes& data) {
        peer.wait_for(XY_C).send(make_header(name, "100")).wait_for(XY_ACK);
        peer.wait_for(XY_C).send(make_block(1, data, true)).wait_for(XY_ACK);
        peer.send(XY_EOT).wait_for(XY_NAK).send(XY_EOT).wait_for(XY_ACK);
    }
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::string text = log_text();
        size_t at = 0;
        for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
            lines.push_back(text.substr(at, end - at));
        EXPECT_EQ(at, text.size()) << "the log ends with a whole line";
        return lines;
    }
    std::string screen_lines() const { return row(16) + "|" + row(17); }
    // Everything as at the start of a run; the port is open again after the last run's end.
    void fresh_run() {
        peer.restart();
        frame_reset();
        xymodem_reset();
        files_reset();
        display_reset();
        start_seconds = clock_seconds();
        read_clock(&start_time);
        ASSERT_EQ(open_port(1), PORT_OK);
        ASSERT_EQ(set_speed(115200), PORT_OK);
        link_speed = 115200;
        log_path = log.c_str();
        download_dir = download.c_str();
        ymodem_batch = BATCH_YMODEM;
        use_crc16 = 1;
    }
};

// A file the receiver will not take ends the batch: the sender is cancelled at once (no
// numbered error, no five-second pause), the refusal is logged with its message on the screen,
// and the run ends with the failure code, even though an earlier file arrived.
TEST_F(RefusedFiles, RefusedFileIsLoggedCancelsTheBatchAndFailsTheRun) {
    const std::string too_long(64 - download.size() + 1, 'n'); // path of exactly 65 characters
    const std::string name_68(68, 'm');
    struct Case {
        const char* what;
        std::string header; // name in the refused block 0
        int16_t management; // file_management: 4 for -y
        int16_t restricted;
        bool dl;            // DIRRX=dl (no trailing slash) with dl/sd linked to elsewhere/
        std::string shown;  // on the message or error line
        std::string logged; // the path field of the E line
    } cases[] = {
        {"a .. part, DIRRX=dl", "sub/../../evil", 0, 0, true, "Restricted Path: sub/../../evil",
         "sub/../../evil"},
        {"a .. part, restricted", "../evil", 0, 1, false, "Restricted Path: ../evil", "../evil"},
        {"a drive, restricted", "c:evil", 0, 1, false, "Restricted Path: c:evil", "c:evil"},
        {"a drive, restricted, DIRRX=dl", "c:evil", 0, 1, true, "Restricted Path: c:evil",
         "c:evil"},
        {"only .. left", "evil/..", 0, 0, false, "Restricted Path: evil/..", "evil/.."},
        {"existing, no -y", "a.bin", 0, 0, false, "Not allowed to overwrite " + path_of("a.bin"),
         path_of("a.bin")},
        {"directory, no -y", "d", 0, 0, false, "Not allowed to overwrite " + path_of("d"),
         path_of("d")},
        {"directory, -y", "d", 4, 0, false, path_of("d") + ": Is a directory", path_of("d")},
        {"path reaches 65", too_long, 0, 0, false, "Pathname too Long", too_long},
        {"name of 68", name_68, 0, 0, false, "Pathname too Long", name_68},
        {"linked directory", "sd/evil", 0, 0, true,
         path_of("dl/sd/evil") + ": Too many levels of symbolic links", path_of("dl/sd/evil")},
        {"linked directory, -y", "sd/evil", 4, 0, true,
         path_of("dl/sd/evil") + ": Too many levels of symbolic links", path_of("dl/sd/evil")},
        {"linked directory, restricted", "sd/evil", 0, 1, true,
         path_of("dl/sd/evil") + ": Too many levels of symbolic links", path_of("dl/sd/evil")},
        {"linked file, -y", "sd", 4, 0, true,
         path_of("dl/sd") + ": Too many levels of symbolic "
                            "links",
         path_of("dl/sd")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_run();
        ASSERT_EQ(system(("rm -rf '" + dir + "'/*").c_str()), 0);
        write_file(path_of("a.bin"), bytes_of("old"));
        ASSERT_EQ(mkdir(path_of("d").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(path_of("elsewhere").c_str(), 0755), 0);
        std::string dl = path_of("dl");
        if (c.dl) {
            ASSERT_EQ(mkdir(dl.c_str(), 0755), 0);
            ASSERT_EQ(symlink(path_of("elsewhere").c_str(), path_of("dl/sd").c_str()), 0);
            download_dir = dl.c_str();
        }
        file_management = c.management;
        restricted_mode = c.restricted;

        Bytes data = pattern(100);
        good_file("first.bin", data);
        peer.wait_for(XY_C).send(make_header(c.header, "100")).wait_for(XY_ACK);
        peer.wait_count(8); // the cancel

        int32_t before = elapsed_hundredths();
        int code = run_to_the_end([] { receive_command(0, nullptr); });
        peer.pump();
        EXPECT_EQ(code, 1);
        EXPECT_LT(elapsed_hundredths() - before, 300) << "no pause of a numbered error";
        EXPECT_TRUE(peer.done());
        EXPECT_GE(sent_count(XY_CAN), 8u);
        EXPECT_NE(screen_lines().find(c.shown), std::string::npos) << screen_lines();

        std::vector<std::string> lines = log_lines();
        ASSERT_EQ(lines.size(), 2u) << log_text() << screen_lines();
        std::string first = c.dl ? path_of("dl/first.bin") : path_of("first.bin");
        EXPECT_EQ(lines[0].substr(0, 8), "R    100");
        EXPECT_EQ(lines[1],
                  "E      0 115200 bps    0 cps   0 errors     0  128 " + c.logged + " -1");
        EXPECT_EQ(read_file(first), data);
        EXPECT_EQ(read_file(path_of("a.bin")), bytes_of("old"));
        DIR* elsewhere = opendir(path_of("elsewhere").c_str());
        ASSERT_NE(elsewhere, nullptr);
        int entries = 0;
        while (readdir(elsewhere) != nullptr)
            ++entries;
        closedir(elsewhere);
        EXPECT_EQ(entries, 2) << "nothing was created outside the receive directory";
    }
}

// A batch that fails while no file is open (block 0 damaged or never sent after a good file,
// a header whose length MAXBYTES refuses) still fails the run; the MAXBYTES refusal is logged
// as the other refused files are.
TEST_F(RefusedFiles, BatchThatFailsBetweenFilesFailsTheRun) {
    struct Case {
        const char* what;
        int16_t streaming;
        Bytes second;       // sent for the second file's block 0
        int32_t limit;      // MAXBYTES
        std::string logged; // the E line's path, or empty when only the first file is logged
        std::string shown;
    } cases[] = {
        {"damaged block 0, rb -g", 1, {}, 0, "", "Bad CRC"},
        {"no block 0 after a file", 0, {}, 0, "", "TIMEOUT"},
        {"header refused by MAXBYTES", 0, make_header("big.bin", "5000"), 1000, "big.bin",
         "MAXBYTES reached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_run();
        remove(log.c_str());
        byte_limit = c.limit;
        streaming_mode = static_cast<StreamingMode>(c.streaming);
        Bytes data = pattern(100);
        const uint8_t start = c.streaming ? XY_G : XY_C;
        const std::string first = "first" + std::to_string(&c - cases) + ".bin";
        peer.wait_for(start).send(make_header(first, "100"));
        if (!c.streaming) peer.wait_for(XY_ACK);
        peer.wait_for(start).send(make_block(1, data, true));
        if (!c.streaming) peer.wait_for(XY_ACK).send(XY_EOT).wait_for(XY_NAK);
        peer.send(XY_EOT).wait_for(XY_ACK).wait_for(start);
        if (c.streaming) {
            Bytes damaged = make_header("second.bin", "100");
            damaged[50] ^= 1;
            peer.send(damaged);
        } else if (!c.second.empty()) {
            peer.send(c.second).wait_for(XY_ACK);
        }
        int code = run_to_the_end([] { receive_command(0, nullptr); });
        peer.pump();
        EXPECT_EQ(code, 1);
        EXPECT_TRUE(peer.done());
        EXPECT_EQ(read_file(path_of(first)), data);
        EXPECT_NE(screen_lines().find(c.shown), std::string::npos) << screen_lines();
        std::vector<std::string> lines = log_lines();
        ASSERT_EQ(lines.size(), c.logged.empty() ? 1u : 2u) << log_text();
        EXPECT_EQ(lines[0].substr(0, 8), "R    100");
        if (!c.logged.empty()) {
            EXPECT_EQ(lines[1],
                      "E      0 115200 bps    0 cps   0 errors     0  128 " + c.logged + " -1");
        }
    }
}

// XMODEM names its one file on the command line; an existing one is refused the same way.
TEST_F(RefusedFiles, XmodemRefusalIsLoggedToo) {
    fresh_run();
    ymodem_batch = BATCH_XMODEM;
    use_crc16 = 0;
    write_file(path_of("a.bin"), bytes_of("old"));
    std::string name = path_of("a.bin");
    int code = run_to_the_end([&] {
        char* words[] = {name.data()};
        receive_command(1, words);
    });
    peer.pump();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(sent_count(XY_CAN), 8u);
    EXPECT_EQ(sent_count(XY_NAK), 0u) << "refused before asking for anything";
    EXPECT_EQ(log_text(), "E      0 115200 bps    0 cps   0 errors     0    0 " + name + " -1\r\n");
    EXPECT_EQ(read_file(name), bytes_of("old"));
}

// Every received file or refusal is one line of the log: control characters in a remote name
// are replaced as spaces are.
TEST_F(RefusedFiles, ControlCharactersInRemoteNamesKeepOneLogLinePerFile) {
    fresh_run();
    Bytes data = pattern(100);
    good_file("x\r\nR 999999 ... FAKE.ZIP\ttab\x7f", data);
    peer.wait_for(XY_C).send(make_header("\r\nR 1 z/..", "5")).wait_for(XY_ACK);
    int code = run_to_the_end([] { receive_command(0, nullptr); });
    EXPECT_EQ(code, 1);
    std::string name = "x__R_999999_..._FAKE.ZIP_tab_";
    EXPECT_EQ(read_file(path_of(name)), data);
    std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 2u) << log_text();
    EXPECT_EQ(lines[0].substr(0, 8), "R    100");
    EXPECT_EQ(lines[0].substr(lines[0].size() - name.size() - 3), name + " -1");
    EXPECT_EQ(lines[1].substr(lines[1].size() - 13), "__R_1_z/.. -1");
    EXPECT_NE(screen_lines().find("Restricted Path: __R_1_z/.."), std::string::npos)
        << screen_lines();
}

// A numbered error in the middle of a transfer (here Alt-N) cancels the remote before the run
// ends, whichever way the transfer went.
TEST_F(RefusedFiles, NumberedErrorDuringATransferCancelsTheRemoteFirst) {
    write_file(path_of("s.bin"), pattern(300));
    std::string file = path_of("s.bin");
    for (bool sending : {false, true}) {
        SCOPED_TRACE(sending ? "send" : "receive");
        fresh_run();
        if (sending)
            peer.send(XY_C).wait_count(133).send(XY_ACK).send(XY_C);
        else
            peer.wait_for(XY_C).send(make_header("r.bin", "300")).wait_for(XY_ACK);
        keyboard_inject(0x3100); // Alt-N, seen at the next keyboard check
        int code = run_to_the_end([&] {
            char* words[] = {file.data()};
            if (sending)
                send_command(1, words);
            else
                receive_command(0, nullptr);
        });
        peer.pump();
        EXPECT_EQ(code, 1);
        std::string cancel = std::string(8, '\x18') + std::string(10, '\b');
        std::string sent(peer.in.begin(), peer.in.end());
        EXPECT_NE(sent.find(cancel), std::string::npos);
    }
}

} // namespace

// Each transfer command starts the ZMODEM session state afresh: escape-all from parameter e or
// option -e, the receiver's byte limit from parameter t, no attention string, the escaping of a
// hex header (CRC-16) until a binary header is sent, and a clean path until one says otherwise.
TEST_F(Drivers, TransferCommandsStartTheZmodemSessionState) {
    const struct {
        int16_t param_e;
        int16_t option_e;
        int16_t escape_all;
    } cases[] = {{0, 0, 0}, {1, 0, 1}, {0, 1, 1}, {5, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "pe" << c.param_e << " -e " << c.option_e);
        zparam_e = c.param_e;
        escape_controls = c.option_e;
        zparam_t = static_cast<int16_t>(40 + c.param_e);

        escape_all = 7;
        rx_timeout = 1;
        sent_encoding = ENC_PACKED7;
        const uint8_t stale[] = "old\x18\x18";
        set_attention(stale, sizeof stale, 3);
        use_zmodem = ZMODEM_ON;
        EXPECT_EQ(receive_command(0, nullptr), COMMAND_FAILED);
        EXPECT_EQ(escape_all, c.escape_all);
        EXPECT_EQ(rx_timeout, zparam_t);
        EXPECT_EQ(sent_encoding, ENC_CRC16);
        EXPECT_STREQ(attention, "");
        EXPECT_EQ(cancel_string_at, nullptr);

        escape_all = 7;
        sent_encoding = ENC_PACKED7;
        not_8bit_clean = 0x8D;
        use_zmodem = ZMODEM_OFF;
        ymodem_batch = BATCH_XMODEM;
        std::string missing = path_of("missing.bin");
        char* words[] = {missing.data()};
        EXPECT_EQ(send_command(1, words), COMMAND_FAILED);
        EXPECT_EQ(escape_all, c.escape_all);
        EXPECT_EQ(sent_encoding, ENC_CRC16);
        EXPECT_EQ(not_8bit_clean, 0);
    }
}

// Under a download directory that ends in a slash every YMODEM file lands directly in it, as its
// base name, whatever path the sender gave, climbing ones included; the directory the user
// named on the command line is dropped with them.
TEST_F(RefusedFiles, ClimbingNamesLandAsTheirBaseNameUnderASlashDirectory) {
    fresh_run();
    ASSERT_EQ(mkdir(path_of("in").c_str(), 0755), 0);
    Bytes up = pattern(100, 7), deep = pattern(100, 8);
    good_file("../up.txt", up);
    good_file("sub/..\\..\\c:deep.txt", deep);
    peer.wait_for(XY_C).send(make_block(0, Bytes(128, 0), true)).wait_for(XY_ACK);
    std::string in = path_of("in");
    int code = run_to_the_end([&] {
        char* words[] = {in.data()};
        receive_command(1, words);
    });
    peer.pump();
    EXPECT_EQ(code, 0) << log_text() << screen_lines();
    EXPECT_EQ(read_file(path_of("up.txt")), up);
    EXPECT_EQ(read_file(path_of("deep.txt")), deep);
    std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 2u) << log_text();
    EXPECT_EQ(lines[0].substr(0, 8), "R    100");
    EXPECT_EQ(lines[0].substr(lines[0].size() - path_of("up.txt").size() - 3),
              path_of("up.txt") + " -1");
    EXPECT_EQ(lines[1].substr(lines[1].size() - path_of("deep.txt").size() - 3),
              path_of("deep.txt") + " -1");
    std::vector<std::string> entries;
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d))
        entries.push_back(e->d_name);
    closedir(d);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries,
              (std::vector<std::string>{".", "..", "deep.txt", "in", "log.txt", "up.txt"}));
}

TEST_F(Drivers, UnansweredEndOfBatchEndsSoonAfterEveryFileWasAcknowledged) {
    // The receiver acknowledged the file and then ended (its ACK of the end-of-batch header is
    // lost): the run ends within END_OF_BATCH_ATTEMPTS waits of parameter t, not ten minutes
    // of parameter T, and counts no failure.
    write_file(path_of("a.txt"), bytes_of("hello"));
    ymodem_batch = BATCH_YMODEM;
    use_crc16 = 1;
    std::string file = path_of("a.txt");
    char* words[] = {file.data()};
    peer.send(XY_C).wait_count(133).send(XY_ACK); // header
    peer.send(XY_C).wait_count(133).send(XY_ACK); // data
    peer.wait_for(XY_EOT).send(XY_ACK);           // end of file
    peer.send(XY_C);                              // asks for the next header, then is gone
    int32_t before = elapsed_hundredths();
    StderrCapture err;
    EXPECT_EQ(send_command(1, words), COMMAND_DONE);
    int32_t took = elapsed_hundredths() - before;
    EXPECT_LE(took, END_OF_BATCH_ATTEMPTS * zparam_t * 10 + 500);
    EXPECT_EQ(files_logged, 1);
    EXPECT_EQ(error_count, 0);
    EXPECT_NE(err.text().find("End of batch not acknowledged; every file was"), std::string::npos);
}

TEST_F(Drivers, DirectoryWordIgnoredUnderADownloadDirectoryWithSlashIsSaid) {
    // The word names an existing directory, but a download directory ending in a slash takes
    // every file; without that slash the word is the directory and nothing is said.
    ASSERT_EQ(mkdir(path_of("in").c_str(), 0755), 0);
    struct Case {
        std::string download;
        bool said;
    } cases[] = {{dir + "/dl/", true}, {dir + "/dl", false}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.download);
        download_dir = c.download.c_str();
        ymodem_batch = BATCH_YMODEM;
        use_crc16 = 1;
        std::string word = path_of("in");
        char* words[] = {word.data()};
        StderrCapture err;
        receive_directory[0] = 0;
        // No sender: the receive gives up; only the word matters here.
        abort_flag = 0;
        keyboard_inject(0x0080); // the key with code 128: abort at the first wait
        receive_command(1, words);
        EXPECT_EQ(err.text().find("Directory " + word + " ignored") != std::string::npos, c.said)
            << err.text();
        EXPECT_STREQ(receive_directory, (word + "/").c_str());
    }
}
