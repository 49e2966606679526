// The line editor: what each key does to the text, what the screen shows afterwards, and how an
// entry ends.
#include "wufset_fixture.h"

namespace {

class EditorTest : public WufsetTest {
  protected:
    // Keys one by one; Esc and DEL go in as key words, since a terminal's ESC would start a
    // sequence and its DEL is the Backspace key.
    static void type_keys(const std::string& keys) {
        for (size_t i = 0; i < keys.size(); i++) {
            char ch = keys[i];
            if (keys.compare(i, 2, "\x1b[") == 0) { // a whole cursor-key sequence
                type(keys.substr(i, 3));
                i += 2;
            } else if (ch == '\x1b')
                keyboard_inject(0x011B);
            else if (ch == '\x7f')
                keyboard_inject(0x007F);
            else
                type(std::string(1, ch));
        }
    }

    // Edits on row 5; returns the ending key.
    static int edit(const std::string& keys, char* text, size_t size) {
        con_goto(1, 5);
        type_keys(keys);
        int key = -1;
        WufsetRun r = run([&] { key = edit_line(text, size); });
        EXPECT_EQ(r.code, -1) << "the editor ended the run";
        return key;
    }
};

TEST_F(EditorTest, KeysEditTheTextAndTheScreenShowsIt) {
    struct Case {
        const char* what;
        std::string keys; // all end with Enter
        std::string text;
    };
    const std::string B = "\x02", F = "\x06", D = "\x04", E = "\x05", K = "\x0b", W = "\x17",
                      X = "\x18", BS = "\x08", ESC = "\x1b";
    std::vector<Case> cases = {
        {"typing", "c:/dl/\r", "c:/dl/"},
        {"backspace at the end", "abc" + BS + "\r", "ab"},
        {"backspace inside", "abc" + B + BS + "\r", "ac"},
        {"backspace at the start does nothing", "ab" + B + B + BS + "\r", "ab"},
        {"insert inside", "ab" + B + "X\r", "aXb"},
        {"left past the start stays", "ab" + B + B + B + "X\r", "Xab"},
        {"right past the end stays", "ab" + B + F + F + F + "X\r", "abX"},
        {"end", "abc" + B + B + E + "Z\r", "abcZ"},
        {"delete under the cursor", "abc" + B + B + D + "\r", "ac"},
        {"delete at the end does nothing", "abc" + D + "\r", "abc"},
        {"kill to the end", "hello world" + B + B + B + B + B + K + "\r", "hello "},
        {"word before the cursor, at the end", "one two three" + W + "\r", "one two "},
        {"blanks then the word", "one two   " + W + "\r", "one "},
        {"word inside the line closes the gap", "one two three" + B + B + B + B + B + B + W + "\r",
         "one  three"},
        {"word at the start does nothing", "ab" + B + B + W + "\r", "ab"},
        {"Ctrl-X clears", "abc" + X + "d\r", "d"},
        {"Esc clears", "abc" + ESC + "e\r", "e"},
        {"ignored keys",
         "a\x11\x13\x7f"
         "b\r",
         "ab"},
        {"redraw changes nothing",
         "ab\x12"
         "c\r",
         "abc"},
        {"extended keys without a character", "a\x1b[Ab\r", "ab"}, // an arrow up
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        con_set_attr(LIGHTGRAY);
        con_clear();
        char text[133] = "leftover";
        EXPECT_EQ(edit(c.keys, text, sizeof text), 13);
        EXPECT_EQ(std::string(text), c.text);
        // Row 5 shows the text and nothing that a deletion left behind.
        std::string row = row_text(5);
        EXPECT_EQ(row, std::string(c.text).erase(c.text.find_last_not_of(' ') + 1));
    }
}

TEST_F(EditorTest, EntryEndsAtLineFeedOrAtTheLimit) {
    char text[133];
    EXPECT_EQ(edit("ab\n", text, sizeof text), 13); // a line feed is the Enter key as well
    EXPECT_STREQ(text, "ab");

    // The 133rd character ends the entry and is not stored; the next key is left for whoever
    // reads next.
    std::string long_text(132, 'a');
    piped_keys(long_text + "bc");
    int key = -1;
    WufsetRun r = run([&] { key = edit_line(text, sizeof text); });
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(key, 'b');
    EXPECT_EQ(std::string(text), long_text);
    EXPECT_EQ(next_key(), 'c');
}

TEST_F(EditorTest, ClearScreenRedrawsAtTheTop) {
    char text[133];
    con_goto(1, 5);
    type("ab\x0c"
         "c\r");
    WufsetRun r = run([&] { edit_line(text, sizeof text); });
    EXPECT_EQ(r.code, -1);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(row_text(1), "abc");
    EXPECT_EQ(row_text(5), "");
}

TEST_F(EditorTest, CtrlCEndsTheRun) {
    type("ab");
    keyboard_inject(0x2E03);
    type("cd\r");
    char text[133];
    WufsetRun r = run([&] { edit_line(text, sizeof text); });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "\nKeyboard Interrupt!\n");
}

TEST_F(EditorTest, CaretPrintColoursTheKeyLetter) {
    con_goto(1, 3);
    caret_print(" ^Reset ^^x");
    EXPECT_EQ(row_text(3), " Reset ^x");
    EXPECT_EQ(con_cell(2, 3).attr, YELLOW);
    EXPECT_EQ(con_cell(3, 3).attr, LIGHTGRAY);
    EXPECT_EQ(con_cell(8, 3).ch, '^'); // "^^" shows the second caret as the key letter
    EXPECT_EQ(con_cell(8, 3).attr, YELLOW);
    EXPECT_EQ(con_get_attr(), LIGHTGRAY);
}

} // namespace
