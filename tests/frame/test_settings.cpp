// Settings from the CustomBlock and the environment, the default port, the parameter tables and
// the start status lines of the status screen.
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

// The fixture copies the global custom_block before fresh_machine runs and copies it back
// afterwards, so a test that patches its fields leaves the original bytes for the next test.
class Settings : public ::testing::Test {
  protected:
    void SetUp() override {
        saved = custom_block;
        fresh_machine();
    }
    void TearDown() override { custom_block = saved; }
    CustomBlock saved;
};

} // namespace

// Reads raw bytes at fixed offsets inside custom_block and also bytes just before its start. The
// test therefore depends on what sits directly ahead of the block in memory as well as on the
// block's own layout.
TEST_F(Settings, CustomBlockLayoutBehindTheNotice) {
    const uint8_t* block = reinterpret_cast<const uint8_t*>(&custom_block);
    EXPECT_EQ(block[-1], 0x1A);
    EXPECT_EQ(std::memcmp(block - 4, "ved", 3), 0);
    // Two bytes are joined low byte first into a 16-bit value, so the stored words are
    // little-endian.
    EXPECT_EQ(block[0] | block[1] << 8, 3);
    EXPECT_EQ(block[2] | block[3] << 8, 0xFFFD);
    EXPECT_STREQ(reinterpret_cast<const char*>(block + 257), "2");
    EXPECT_STREQ(reinterpret_cast<const char*>(block + 265), "c:/dl/");
    const uint8_t colours[16] = {14, 7, 8, 15, 9, 3, 13, 5, 15, 7, 8, 8, 9, 15, 14, 0};
    EXPECT_EQ(std::memcmp(block + 297, colours, 16), 0);
}

// DIRRX, when it is set, wins over the custom block even when it is empty; the third row shows
// that an empty DIRRX gives an empty directory although the block says "c:/dl/".
TEST_F(Settings, DownloadDirectoryPrecedence) {
    struct Case {
        const char* custom;
        const char* dirrx; // nullptr: not set
        const char* expected;
    } cases[] = {
        {"c:/dl/", nullptr, "c:/dl/"},
        {"c:/dl/", "d:/in/", "d:/in/"},
        {"c:/dl/", "", ""}, // DIRRX set but empty: the current directory
        {"", nullptr, ""},
    };
    for (const Case& c : cases) {
        fresh_machine();
        // Zeroing the whole field before the copy stops bytes of a longer earlier value from
        // trailing the new string.
        std::memset(custom_block.download_directory, 0, sizeof custom_block.download_directory);
        std::strcpy(custom_block.download_directory, c.custom);
        if (c.dirrx) setenv("DIRRX", c.dirrx, 1);
        read_settings();
        EXPECT_STREQ(download_dir, c.expected) << c.custom << " / " << (c.dirrx ? c.dirrx : "-");
    }
    // A patched field that fills all 32 bytes is still read safely.
    fresh_machine();
    // With all 32 bytes set to 'x' the field has no terminator. A length of exactly 32 shows that
    // read_settings bounds its copy by the field's size.
    std::memset(custom_block.download_directory, 'x', sizeof custom_block.download_directory);
    read_settings();
    EXPECT_EQ(std::strlen(download_dir), 32u);
}

// Each row sets one variable on a fresh machine, and a lambda checks the parsed result. A negative
// zone is kept. Text that does not start with a number gives 0. " 42k" skips the leading space and
// stops at the 'k', giving 42. "99999999999" is beyond 32 bits and is clamped to INT32_MAX.
TEST_F(Settings, EnvironmentValues) {
    struct Case {
        const char* name;
        const char* value;
        std::function<bool()> holds;
    } cases[] = {
        {"JEXLOG", "c:/wuf.log", [] { return std::string(log_path) == "c:/wuf.log"; }},
        {"JEXLOG", "", [] { return std::string(log_path).empty(); }},
        {"ZONE", "60", [] { return param_z == 60; }},
        {"ZONE", "-120", [] { return param_z == -120; }},
        {"ZONE", "east", [] { return param_z == 0; }},
        {"MAXBYTES", "150000", [] { return byte_limit == 150000; }},
        {"MAXBYTES", " 42k", [] { return byte_limit == 42; }},
        {"MAXBYTES", "lots", [] { return byte_limit == 0; }},
        {"MAXBYTES", "99999999999", [] { return byte_limit == INT32_MAX; }},
    };
    for (const Case& c : cases) {
        fresh_machine();
        setenv(c.name, c.value, 1);
        read_settings();
        EXPECT_TRUE(c.holds()) << c.name << "=" << c.value;
    }
}

// Each listed machine_type picks quick_poll_base and disk_pause, and only 0xFD turns disk_pause
// off. An unlisted type such as 0x77 falls back to 6000 and prints a notice in which the type
// appears in hex.
TEST_F(Settings, MachineTypePresets) {
    struct Case {
        uint16_t type;
        int16_t poll_base;
        int16_t disk_pause;
    } cases[] = {
        {0x00, 4000, 1}, {0x35, 4000, 1},  {0xFA, 4000, 1}, {0x2D, 2000, 1}, {0xFF, 2000, 1},
        {0x9A, 2000, 1}, {0xF8, 12000, 1}, {0xFC, 6000, 1}, {0xFD, 1500, 0},
    };
    for (const Case& c : cases) {
        fresh_machine();
        machine_type = c.type;
        // read_settings and finish_run run inside run_until_exit, and the text they print comes
        // back in run.out for the checks below.
        WufRun run = run_until_exit([] {
            read_settings();
            finish_run();
        });
        EXPECT_EQ(quick_poll_base, c.poll_base) << c.type;
        EXPECT_EQ(disk_pause, c.disk_pause) << c.type;
        EXPECT_EQ(run.out.find("Unknown"), std::string::npos);
    }
    fresh_machine();
    machine_type = 0x77;
    WufRun run = run_until_exit([] {
        read_settings();
        finish_run();
    });
    EXPECT_EQ(quick_poll_base, 6000);
    // rfind with a start position of 0 matches only at the front of the text, so the notice must
    // come before the sign-on.
    EXPECT_EQ(run.out.rfind("Unknown machine type 77, 'a' parameter preset to 6000\n\rWUF", 0), 0u)
        << run.out;
}

// A parseable JEXPORT overrides the custom default port. "1" gives port 1 at 0x3F8, and "2f8,3"
// gives base 0x2F8 with port_number 9. "junk", or a custom value of "99", falls back to port 1 at
// 0x3F8. An empty JEXPORT leaves the custom "2".
TEST_F(Settings, DefaultPortPrecedence) {
    struct Case {
        const char* custom;
        const char* jexport;
        int port;
        uint16_t base;
    } cases[] = {
        {"2", nullptr, 2, 0x2F8}, {"2", "1", 1, 0x3F8},    {"", nullptr, 1, 0x3F8},
        {"2", "2f8,3", 9, 0x2F8}, {"2", "junk", 1, 0x3F8}, {"99", nullptr, 1, 0x3F8},
        {"2", "", 2, 0x2F8}, // empty JEXPORT counts as absent
    };
    for (const Case& c : cases) {
        fresh_machine();
        std::memset(custom_block.default_port, 0, sizeof custom_block.default_port);
        std::strcpy(custom_block.default_port, c.custom);
        if (c.jexport) setenv("JEXPORT", c.jexport, 1);
        ensure_port();
        EXPECT_EQ(port_number, c.port) << c.custom << " / " << (c.jexport ? c.jexport : "-");
        EXPECT_EQ(serial_port.base, c.base);
        // Calling ensure_port again once a port is chosen must keep the same port_number.
        ensure_port(); // a selected port stays
        EXPECT_EQ(port_number, c.port);
    }
}

// The expected text is compared byte for byte. It holds two listings with six right-aligned
// entries of width 6 per line, then the port line, then the command words echoed with a space
// after each, then exit code 1.
TEST_F(Settings, ParameterListingsByteForByte) {
    WufRun run = run_wuf({"p", "z", "p"});
    EXPECT_EQ(run.out,
              sign_on_text() +
                  "B =   1024   D =   5760   G =  16383   O =      0   P =      0   Q =      1\n"
                  "R =      0   S =     15   V =      0   W =      0   Y =     65   a =   6000\n"
                  "d =      1   v =      0   z =      0   \n"
                  "b =      0   B =      2   e =      0   f =      0   F =      1   l =      0\n"
                  "L =      0   n =      0   p =    100   P =      2   r =      0   R =      0\n"
                  "s =     15   t =    100   T =    600   w =      0   W =   1400   \n"
                  "COM" +
                  std::to_string(port_number) + " " + std::to_string(serial_port.speed) +
                  " bps  Carrier Detect enabled  Handshake " + handshake_word +
                  "\nCommand line = 'p z p '\n\rWUF FINISHED! exit code = 1 ");
}

// General R and S share their variables with zmodem r and s, so setting either letter changes
// both, and each table ends with a zero letter. Values are signed, so "S-2" stores -2. Only the
// low 16 bits are kept: 300000 is 0x493E0, whose low half 0x93E0 reads as -27680 in int16_t.
TEST_F(Settings, ParameterTablesShareRAndS) {
    EXPECT_EQ(general_table[6].variable, zmodem_table[10].variable); // R and r
    EXPECT_EQ(general_table[7].variable, zmodem_table[12].variable); // S and s
    EXPECT_EQ(general_table[15].letter, 0);
    EXPECT_EQ(zmodem_table[17].letter, 0);
    set_parameter("S-2");
    EXPECT_EQ(flow_timeout, -2);
    set_parameter("Q300000"); // low 16 bits of 300000
    EXPECT_EQ(param_Q, static_cast<int16_t>(300000 & 0xFFFF));
}

// escape_set is a 32-bit mask that accumulates across calls. Each character's low five bits pick a
// bit. 'A' (65) gives bit 1 and 'B' gives bit 2, so byte 0 becomes 0x06. '_' (95) and 0x7F both
// give 31, which is 0x80 in byte 3, and space gives bit 0, so byte 0 grows to 0x07.
TEST_F(Settings, EscapeSetMapsLettersToControlCharacters) {
    EXPECT_EQ(mark_escape_set(nullptr), 0);
    EXPECT_EQ(mark_escape_set("AB"), 1);
    EXPECT_EQ(escape_set[0], 0x06);
    EXPECT_EQ(mark_escape_set("_ \x7f"), 1); // 31, 0 and 31
    EXPECT_EQ(escape_set[3], 0x80);
    EXPECT_EQ(escape_set[0], 0x07);
    const uint8_t map[4] = {0x01, 0x00, 0x00, 0x80};
    // In this map only bit 0 of byte 0 and bit 7 of byte 3 are set. After apply_escape_set,
    // escape_table is nonzero for codes 0 and 31 only.
    apply_escape_set(map);
    for (int c = 0; c < 32; c++)
        EXPECT_EQ(escape_table[c] != 0, c == 0 || c == 31) << c;
}

// The first status line carries the port, its speed, the carrier state and the handshake word. The
// second is "Command line = '...'" unless the command text is long, as with the 48-character case.
// Then the raw text appears followed by the JEXOPT value. Setting ignore_carrier switches ENABLED
// to DISABLED.
TEST_F(Settings, StatusLinesHandedToTheDisplay) {
    ensure_port();
    link_speed = 2400;
    std::strcpy(command_line_copy, "rz -m ");
    fill_status_lines();
    const TransferStatus& ts = transfer_status;
    EXPECT_EQ(std::string(ts.status_lines[0]), "COM2 " + std::to_string(serial_port.speed) +
                                                   "   C/D ENABLED   Handshake " + handshake_word);
    EXPECT_EQ(std::string(ts.status_lines[1]), "Command line = 'rz -m '");
    EXPECT_EQ(ts.port_speed, serial_port.speed);
    EXPECT_EQ(ts.link_speed, 2400);

    std::string long_line(48, 'w');
    std::strcpy(command_line_copy, long_line.c_str());
    setenv("JEXOPT", "-k", 1);
    ignore_carrier = 1;
    fill_status_lines();
    EXPECT_NE(std::string(ts.status_lines[0]).find("C/D DISABLED"), std::string::npos);
    EXPECT_EQ(std::string(ts.status_lines[1]), long_line + "  JEXOPT '-k' ");
}
