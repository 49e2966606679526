// rz through the receive driver: local names, the failure path that silences the sender, and
// an abort from this side.
#include "common/line_fixture.h"

#include "frame/frame.h"
#include "frame/frame_internal.h"
#include "zmodem/receiver_script.h"

#include <dirent.h>
#include <sys/stat.h>

namespace {

class ZmodemReceive : public LineTest {
  protected:
    void SetUp() override {
        LineTest::SetUp();
        fatal_error_hook = end_run_after_error;
        zmodem_reset();
        zreceiver_reset();
        variable_forms = false;
        sender_rules = EscapeRules{};
        use_zmodem = ZMODEM_ON;
        ymodem_batch = BATCH_YMODEM;
    }
    // A table's next row: a new line, directory, log and run.
    void fresh() {
        TearDown();
        peer.restart();
        SetUp();
    }
    std::string log_line(int n) const {
        std::string text = log_text();
        size_t at = 0;
        for (int i = 0; i < n && at != std::string::npos; ++i)
            at = text.find('\n', at) + 1;
        return text.substr(at, text.find('\n', at) - at);
    }
};

// rz a.txt b.txt and a sender offering three files: the first two are stored under the given
// names and logged Z; the third offer fails the session, which cancels the sender.
TEST_F(ZmodemReceive, LocalNamesAndAnOfferTooMany) {
    Bytes one = pattern(3000, 1), two = pattern(10, 2);
    peer.wait_for(0x8A)
        .send(zfile("one.bin", info_of(one.size())))
        .wait_for(0x8A)
        .send(cat({zdata(0, one), hex(ZEOF, 3000)}))
        .wait_for(0x8A)
        .send(zfile("two.bin", info_of(two.size())))
        .wait_for(0x8A)
        .send(cat({zdata(0, two), hex(ZEOF, 10)}))
        .wait_for(0x8A)
        .send(zfile("three.bin", info_of(5)));
    std::string a = path_of("a.txt"), b = path_of("b.txt");
    char* words[] = {a.data(), b.data()};
    EXPECT_EQ(receive_command(2, words), COMMAND_FAILED);
    settle();
    EXPECT_EQ(read_file(a), one);
    EXPECT_EQ(read_file(b), two);
    EXPECT_NE(access(path_of("three.bin").c_str(), F_OK), 0);
    EXPECT_EQ(log_line(0).substr(0, 1), "Z");
    EXPECT_EQ(log_line(1).substr(0, 1), "Z");
    EXPECT_GE(sent_count(0x18), 8u); // the cancel sequence
    EXPECT_GT(error_count, 0);
}

// A sender that stops in mid-file: the partial file is kept with the null date and logged as
// failed, the run fails, and the abort sequence goes out until the line is quiet.
TEST_F(ZmodemReceive, SilentSenderLeavesAFailedPartialFile) {
    Bytes d = pattern(5000, 3);
    peer.wait_for(0x8A)
        .send(zfile("p.bin", info_of(d.size())))
        .wait_for(0x8A)
        .send(zdata(0, slice(d, 0, 2048), 1024, ZCRCG));
    EXPECT_EQ(receive_command(0, nullptr), COMMAND_FAILED);
    EXPECT_EQ(read_file(path_of("p.bin")), slice(d, 0, 2048));
    EXPECT_EQ(log_line(0).substr(0, 6), "E   20");
    struct stat st;
    ASSERT_EQ(stat(path_of("p.bin").c_str(), &st), 0);
    struct tm when;
    time_t t = st.st_mtime;
    localtime_r(&t, &when);
    EXPECT_EQ(when.tm_year + 1900, 1980);
    EXPECT_GT(error_count, 0);
}

// The user's abort in mid-file: ZABORT frames ("Aborting ZMODEM session") until the sender
// answers, the file logged as failed with 99 errors, the run failed.
TEST_F(ZmodemReceive, UserAbortEndsTheSessionWithZabort) {
    Bytes d = pattern(4096, 4);
    peer.wait_for(0x8A)
        .send(zfile("u.bin", info_of(d.size())))
        .wait_for(0x8A)
        .send(zdata(0, slice(d, 0, 1024), 1024, ZCRCW))
        .wait_for(0x8A)
        .idle(20)
        .send(hex(ZABORT, 0))
        .wait_for(0x8A)
        .send(hex(ZFIN, 0))
        .wait_for(0x8A)
        .send(bytes_of("OO"));
    // The key arrives once the first subpacket has been acknowledged.
    struct Hook {
        ScriptPeer* peer;
        bool pressed = false;
        static void run(void* context) {
            Hook* h = static_cast<Hook*>(context);
            h->peer->pump();
            if (!h->pressed && h->peer->next >= 5) {
                abort_flag = 1;
                h->pressed = true;
            }
        }
    } hook{&peer};
    platform_set_yield_hook(Hook::run, &hook);
    EXPECT_EQ(receive_command(0, nullptr), COMMAND_FAILED);
    auto headers = sent_headers(peer.in);
    int zabort = 0;
    for (const SentHeader& h : headers)
        zabort += h.type == ZABORT;
    EXPECT_GE(zabort, 1);
    EXPECT_EQ(headers.back().type, ZFIN);
    std::string line = log_line(0);
    EXPECT_EQ(line.substr(0, 1), "E") << line;
    EXPECT_NE(line.find("99 errors"), std::string::npos) << line;
    EXPECT_GT(error_count, 0);
}

// Where rz puts the names a sender offers.  Under a download directory that ends in a slash a
// name lands as its base name, however it climbs; under another directory ".." is refused.  In
// restricted mode a name with a drive or a climbing part is refused under either directory, and
// nothing at all is written for a refused name.
TEST_F(ZmodemReceive, OfferedNamesLandInTheDownloadDirectoryOrAreRefused) {
    struct Case {
        const char* name;
        int16_t restricted;
        bool slash;        // the download directory ends in a slash
        const char* lands; // its name in the download directory, or nullptr when refused
    } cases[] = {
        {"../up.txt", 0, true, "up.txt"}, {"sub/../../x.txt", 0, true, "x.txt"},
        {"c:x.txt", 0, false, "x.txt"},   {"../up.txt", 0, false, nullptr},
        {"up/..", 0, true, nullptr},      {"../up.txt", 1, true, nullptr},
        {"c:x.txt", 1, true, nullptr},    {"c:x.txt", 1, false, nullptr},
        {"/x.txt", 1, true, nullptr},
    };
    const Bytes d = pattern(300, 5);
    for (const Case& c : cases) {
        const std::string what = std::string(c.name) + (c.restricted ? " restricted" : "") +
                                 (c.slash ? " under a slash" : "");
        SCOPED_TRACE(what);
        peer.restart();
        zmodem_reset();
        zreceiver_reset();
        use_zmodem = ZMODEM_ON;
        ymodem_batch = BATCH_YMODEM;
        restricted_mode = c.restricted;
        const std::string sub = "d" + std::to_string(&c - cases);
        ASSERT_EQ(mkdir(path_of(sub).c_str(), 0755), 0);
        const std::string directory = path_of(sub) + (c.slash ? "/" : "");
        download_dir = directory.c_str();
        remove(log.c_str());
        const int16_t errors_before = error_count;

        peer.wait_for(0x8A).send(zfile(c.name, info_of(d.size()))).wait_for(0x8A);
        if (c.lands != nullptr)
            peer.send(cat({zdata(0, d), hex(ZEOF, static_cast<uint32_t>(d.size()))}))
                .wait_for(0x8A);
        peer.send(hex(ZFIN, 0)).wait_for(0x8A).send(bytes_of("OO"));
        EXPECT_EQ(receive_command(0, nullptr), COMMAND_DONE);
        settle();

        std::vector<std::string> entries;
        DIR* listing = opendir(path_of(sub).c_str());
        ASSERT_NE(listing, nullptr);
        while (dirent* e = readdir(listing))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                entries.push_back(e->d_name);
        closedir(listing);
        if (c.lands != nullptr) {
            EXPECT_EQ(read_file(path_of(sub + "/" + c.lands)), d);
            EXPECT_EQ(entries, std::vector<std::string>{c.lands});
            EXPECT_EQ(log_line(0).substr(0, 8), "Z    300") << log_text();
            EXPECT_EQ(error_count, errors_before);
        } else {
            // A refusal before the open is answered ZFERR and neither logged nor counted.
            EXPECT_TRUE(entries.empty()) << entries.front();
            EXPECT_EQ(log_text(), "");
            EXPECT_EQ(error_count, errors_before);
        }
        EXPECT_EQ(access(path_of("up.txt").c_str(), F_OK), -1);
        EXPECT_EQ(access(path_of("x.txt").c_str(), F_OK), -1);
    }
}

// A sender that sends 5000 bytes, goes back to 0 and ends the file after 100 new ones: the file
// holds exactly those 100 bytes, whether the offer gave no length or a length of 100, and is
// logged Z with 100.  Under MAXBYTES=5000 five such files never put more than 5000 bytes on
// the disk: what a file holds counts while it is received, and each ends where its end was
// accepted.
TEST_F(ZmodemReceive, RewindThenShortEndLeavesExactlyTheNewBytes) {
    const Bytes old_data = pattern(5000, 81), new_data = pattern(100, 82);
    auto play = [&](const std::string& name, const std::string& info) {
        peer.wait_for(0x8A)
            .send(zfile(name, info))
            .wait_for(0x8A)
            .send(cat({zdata(0, old_data), zdata(0, new_data), hex(ZEOF, 100)}));
    };
    for (const char* info : {"", "100"}) {
        SCOPED_TRACE(info);
        const std::string name = std::string("w") + (info[0] ? "100" : "") + ".bin";
        fresh();
        play(name, info);
        peer.wait_for(0x8A).send(hex(ZFIN, 0)).wait_for(0x8A).send(bytes_of("OO"));
        EXPECT_EQ(receive_command(0, nullptr), COMMAND_DONE);
        EXPECT_EQ(read_file(path_of(name)), new_data);
        EXPECT_EQ(log_line(0).substr(0, 8), "Z    100") << log_text();
        EXPECT_EQ(log_line(1), "");
        EXPECT_EQ(error_count, 0);
        EXPECT_EQ(files_logged, 1);
        auto headers = sent_headers(peer.in);
        ASSERT_GE(headers.size(), 4u);
        EXPECT_EQ(headers[1].type, ZRPOS);
        EXPECT_EQ(headers[1].position(), 0u);
        EXPECT_EQ(headers.back().type, ZFIN);
    }

    fresh();
    byte_limit = 5000;
    for (int i = 0; i < 5; ++i)
        play("m" + std::to_string(i) + ".bin", "");
    receive_command(0, nullptr);
    long on_disk = 0;
    for (int i = 0; i < 5; ++i)
        on_disk += static_cast<long>(read_file(path_of("m" + std::to_string(i) + ".bin")).size());
    EXPECT_LE(on_disk, 5000);
    EXPECT_EQ(read_file(path_of("m0.bin")), new_data);
    EXPECT_EQ(log_line(0).substr(0, 8), "Z    100") << log_text();
}

// A file refused before it is opened (it exists and nothing allows replacing it, MAXBYTES, a
// name that cannot be used) is answered ZFERR and the session goes on; nothing is logged or
// counted for it, so a session that took one file and refused another ends with success.
TEST_F(ZmodemReceive, RefusedFileBeforeItsOpenIsNoFailure) {
    const Bytes good = pattern(10, 91);
    struct Case {
        const char* name;
        std::string offered;
        bool exists;
        int32_t limit;
    } cases[] = {
        {"exists", "e.bin", true, 0},
        {"MAXBYTES", "big.bin", false, 1000},
        {"bad name", "up.bin/..", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        if (c.exists) write_file(path_of(c.offered), {1, 2});
        byte_limit = c.limit;
        peer.wait_for(0x8A)
            .send(zfile("g.bin", info_of(good.size())))
            .wait_for(0x8A)
            .send(cat({zdata(0, good), hex(ZEOF, 10)}))
            .wait_for(0x8A)
            .send(zfile(c.offered, info_of(3000)))
            .wait_for(0x8A)
            .send(hex(ZFIN, 0))
            .wait_for(0x8A)
            .send(bytes_of("OO"));
        EXPECT_EQ(receive_command(0, nullptr), COMMAND_DONE);
        EXPECT_EQ(read_file(path_of("g.bin")), good);
        EXPECT_EQ(log_line(0).substr(0, 8), "Z     10") << log_text();
        EXPECT_EQ(log_line(1), "") << log_text();
        EXPECT_EQ(error_count, 0);
        EXPECT_EQ(files_logged, 1);
        auto headers = sent_headers(peer.in);
        std::vector<int> types;
        for (const SentHeader& h : headers)
            types.push_back(h.type);
        EXPECT_EQ(types, (std::vector<int>{ZRINIT, ZRPOS, ZRINIT, ZFERR, ZFIN}));
    }
}

} // namespace
