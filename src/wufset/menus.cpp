// menus.cpp - wufset's main menu, the attribute chart, the colour chooser with its preview, and
// the directory and port entries.
#include "wufset/wufset.h"

#include "display/display.h"
#include "platform/platform.h"

#include <cctype>
#include <cstring>

namespace {

const uint8_t TEXT_ATTRIBUTE = LIGHTGRAY;
const uint8_t HEADING_ATTRIBUTE = YELLOW;
const uint8_t PROMPT_ATTRIBUTE = WHITE;

// The chooser offers slots 0..14; the abend colour changes only with the background rule.
const int CHOOSER_FIELDS = 15;
// In an attribute byte, the low nibble is the foreground and the high nibble the background.
const uint8_t FOREGROUND_BITS = 0x0F;
const uint8_t BACKGROUND_BITS = 0xF0;
const uint8_t READABLE_FOREGROUND = 0x0E; // the background slot's text stays yellow or white
// XOR with these bits changes both the foreground and background nibbles; applying it twice gives
// back the original attribute.
const uint8_t FLASH_BITS = 0x33;
// Idle seconds before a field flashes: 5 after arriving on a field, then 15, and 30 after an edit.
const int FIRST_FLASH_SECONDS = 5;
const int IDLE_FLASH_SECONDS = 15;
const int EDITED_FLASH_SECONDS = 30;
const int FLASH_HUNDREDTHS = 50;

const size_t DIRECTORY_LIMIT = DIRECTORY_TEXT_MAX + 1; // "must be less than" this
// As with the directory, the port text must be shorter than this, so at most PORT_TEXT_MAX
// characters.
const size_t PORT_LIMIT = PORT_TEXT_MAX + 1;

const char BANNER[] = "wufset  customizer for WUF  08-07-91";

// The chooser's state: lives only while the chooser runs.
struct Chooser {
    int field = 0;
    int flashed = -1; // the field flashed last; -1 before the first
    // clock_seconds value when the wait began or the last flash ended; idle time is measured from
    // it.
    int32_t noted = 0;
    // Seconds of idling allowed before the next flash.
    int interval = FIRST_FLASH_SECONDS;
    bool drawn = false; // the first pass draws in full
};

// Any answer starting with y or Y counts as yes; an empty answer gives NUL at answer[0] and counts
// as no.
bool answered_yes() {
    char answer[FILE_NAME_MAX + 1];
    edit_line(answer, sizeof answer);
    return std::toupper(static_cast<unsigned char>(answer[0])) == 'Y';
}

// Every other key is read and discarded.
void wait_for_space() {
    while (next_key() != ' ') {
    }
}

} // namespace

// Fixed values for the preview: a ZMODEM receive in its data phase, two of five files.
void set_sample_values() {
    TransferStatus& ts = transfer_status;
    ts.title = "ZMODEM RECEIVE";
    // The name is truncated if it does not fit file_name.
    std::snprintf(ts.file_name, sizeof ts.file_name, "%s", "c:/foo.dat");
    ts.file_length = 123456;
    ts.file_bytes = 10240;
    ts.file_number = 2;
    ts.file_count = 5;
    ts.batch_bytes = 223456;
    ts.packet_length = 10240;
    ts.subpacket_length = 1024;
    ts.port_speed = 9600;
    ts.link_speed = 2400;
    std::snprintf(ts.status_lines[0], sizeof ts.status_lines[0],
                  "COM%d %ld bps  Carrier Detect %s  Handshake %s", 2, 115200L, "ENABLED", "on");
    std::snprintf(ts.status_lines[1], sizeof ts.status_lines[1], "  Command '%s'  JEXOPT '%s' ",
                  "port 2 handshake on rz", "mr");
}

namespace {

// Slot 0's background is copied into slots 1 to 15, each keeping its own foreground: slot 0 at
// 0x1E and slot 3 at 0x47 make slot 3 0x17.
void apply_background_to_all(uint8_t colours[16]) {
    for (int slot = 1; slot < 16; slot++)
        colours[slot] = static_cast<uint8_t>((colours[slot] & FOREGROUND_BITS) |
                                             (colours[0] & BACKGROUND_BITS));
}

// Steps the foreground within its nibble and wraps: 0x1F + 1 gives 0x10, and 0x10 - 1 gives 0x1F.
// The background is untouched.
uint8_t next_foreground(uint8_t value, int step) {
    return static_cast<uint8_t>((value & BACKGROUND_BITS) | ((value + step) & FOREGROUND_BITS));
}

// Steps the background by 16 and wraps within the high nibble: 0xF1 with step 1 becomes 0x01.
uint8_t next_background(uint8_t value, int step) {
    return static_cast<uint8_t>((value & FOREGROUND_BITS) |
                                ((value + step * 16) & BACKGROUND_BITS));
}

void draw_chooser(Chooser& chooser) {
    // Field 0 sets the background for everything, so it, and the first pass, redraw the whole
    // preview.
    bool full = !chooser.drawn || chooser.field == 0;
    draw_preview(chooser.field, full);
    chooser.drawn = true;
}

// The field's attribute flipped for half a second (less when a key comes), then back.
void flash_field(Chooser& chooser) {
    uint8_t& colour = wufset_state.colours[chooser.field];
    colour ^= FLASH_BITS;
    draw_chooser(chooser);
    int32_t start = elapsed_hundredths();
    for (;;) {
        int32_t passed = elapsed_hundredths() - start;
        // The wait also stops when the clock has gone backwards (passed < 0). A waiting key cuts
        // the flash short but is left unread.
        if (passed >= FLASH_HUNDREDTHS || passed < 0 || key_poll() != 0) break;
        yield_time_slice_for(static_cast<uint32_t>(FLASH_HUNDREDTHS - passed));
    }
    colour ^= FLASH_BITS;
    draw_chooser(chooser);
}

// Waits for a key, flashing the field from time to time unless quiet.
void wait_for_key(Chooser& chooser) {
    chooser.noted = clock_seconds();
    while (key_poll() == 0) {
        if (!keyboard_present()) return; // next_key ends the run
        if (!wufset_state.quiet && clock_seconds() - chooser.noted > chooser.interval) {
            flash_field(chooser);
            chooser.noted = clock_seconds();
            if (chooser.interval < IDLE_FLASH_SECONDS) chooser.interval = IDLE_FLASH_SECONDS;
        }
        yield_time_slice();
    }
}

// Digits typed in the chooser: the first one came as `key`; the key after the last is used up.
uint8_t read_number(int key) {
    unsigned value = 0;
    while (key >= '0' && key <= '9') {
        con_putc(static_cast<uint8_t>(key));
        value = (value * 10 + static_cast<unsigned>(key - '0')) % 256;
        key = next_key();
    }
    return static_cast<uint8_t>(value);
}

void print_menu() {
    con_set_attr(TEXT_ATTRIBUTE);
    con_clear();
    put_text("\r\n\n\n\n\n");
    put_text(BANNER);
    put_text("\n\n");
    // The script form offers only colours, save and quit.
    if (wufset_state.form == FORM_PROGRAM) {
        put_text("\n         WUF Customization.  Choices are:\n\n");
        caret_print("     choose ^Colors\n");
        caret_print("     set download ^Directory\n");
        caret_print("     set default ^Port\n");
        caret_print("     ^Save changes\n");
        caret_print("\n     ^Quit\n\n");
    } else {
        put_text("\n\n\nColor Customization.  Choices are:\n\n");
        caret_print("     choose ^Colors\n");
        caret_print("     ^Save changes\n");
        caret_print("\n     ^Quit\n\n");
    }
}

} // namespace

// Keys are lowercased, so upper-case choices work too. The loop returns only through Quit; 'q'
// asks for confirmation only when there are unsaved changes.
void main_menu() {
    WufsetState& st = wufset_state;
    for (;;) {
        print_menu();
        int key = std::tolower(next_key());
        switch (key) {
        case 'c':
            colour_chart();
            colour_chooser();
            break;
        case 'd': directory_entry(); break;
        case 'p': port_entry(); break;
        case 's':
            // A save that fails has put the old bytes back and reported it: nothing more can
            // be done for this file.
            if ((st.form == FORM_SCRIPT ? save_script_form() : save_program_form()) != SAVE_OK)
                wufset_exit(1);
            put_text("Hit SPACE to continue.");
            next_key();
            break;
        case 'q':
            if (!st.unsaved) return;
            put_text("\n\nYour changes have not been saved!\n");
            put_text("Quit anyway? (yes/no)\n");
            if (answered_yes()) return;
            break;
        default: break;
        }
    }
}

// Shows all 256 attributes, each in its own colour: attribute 16*i + j goes to column 4*j + 1, row
// i + 1, so 37 (i = 2, j = 5) lands at column 21, row 3.
void colour_chart() {
    con_set_attr(TEXT_ATTRIBUTE);
    con_clear();
    for (int i = 0; i < 16; i++) {
        for (int j = 0; j < 16; j++) {
            int attribute = 16 * i + j;
            con_goto(4 * j + 1, i + 1);
            con_set_attr(static_cast<uint8_t>(attribute));
            con_printf("%3d", attribute);
        }
    }
    con_goto(1, 17);
    con_set_attr(HEADING_ATTRIBUTE);
    put_text("You may choose colors for the screen background and several fields.\n");
    if (!wufset_state.quiet)
        put_text("The currently selected field will flash to attract your attention.\n");
    con_set_attr(TEXT_ATTRIBUTE);
    put_text("Colors may be entered directly by typing their number,\n");
    put_text("Or you may choose the foreground color with 'f' or 'F'\n");
    put_text("Or you may choose the background color with 'b' or 'B'\n");
    put_text("Hit 'c' to redisplay this chart.\n");
    con_set_attr(PROMPT_ATTRIBUTE);
    put_text("\n                   Press any key to continue... ");
    next_key();
    con_set_attr(TEXT_ATTRIBUTE);
    con_clear();
}

// Each pass forces slot 0 to stay readable, draws or flashes the current field, waits for a key
// and applies it. A background change on field 0 then spreads to every slot.
void colour_chooser() {
    WufsetState& st = wufset_state;
    Chooser chooser;
    set_sample_values();
    for (;;) {
        // Stepping past either end, including Previous from field 0, lands on field 0.
        if (chooser.field >= CHOOSER_FIELDS || chooser.field < 0) chooser.field = 0;
        st.colours[0] |= READABLE_FOREGROUND;
        // A field not yet flashed flashes at once and restarts the 5-second interval; otherwise it
        // is only redrawn.
        if (st.quiet || chooser.field == chooser.flashed) {
            draw_chooser(chooser);
        } else {
            flash_field(chooser);
            chooser.flashed = chooser.field;
            chooser.interval = FIRST_FLASH_SECONDS;
        }
        wait_for_key(chooser);
        int key = next_key();
        uint8_t& colour = st.colours[chooser.field];
        bool changed = false;
        bool background = false;
        switch (key) {
        case '\r':
        case '+':
        case 'N':
        case 'n': chooser.field++; break;
        case '-':
        case 'P':
        case 'p': chooser.field--; break;
        case 'C':
        case 'c':
            colour_chart();
            chooser.drawn = false; // the chart took the screen
            break;
        case 'f':
            colour = next_foreground(colour, 1);
            changed = true;
            break;
        case 'F':
            colour = next_foreground(colour, -1);
            changed = true;
            break;
        case 'b':
            colour = next_background(colour, 1);
            changed = background = true;
            break;
        case 'B':
            colour = next_background(colour, -1);
            changed = background = true;
            break;
        case ' ':
            if (chooser.field == 0)
                colour = next_background(colour, 1);
            else
                colour = next_foreground(colour, 1);
            changed = true;
            background = chooser.field == 0;
            break;
        case 'R':
        // Restores the colours as they were loaded; unsaved is not changed.
        case 'r': std::memcpy(st.colours, st.loaded_colours, sizeof st.colours); break;
        case 'Q':
        case 'q': return;
        default:
            // A typed number sets the attribute directly, reduced modulo 256 by read_number.
            if (key >= '0' && key <= '9') {
                colour = read_number(key);
                changed = true;
            }
            break;
        }
        if (changed) {
            st.unsaved = true;
            chooser.interval = EDITED_FLASH_SECONDS;
        }
        // On other fields, b and B change only that field's own background.
        if (background && chooser.field == 0) apply_background_to_all(st.colours);
    }
}

// The chosen colours are copied into custom_block, so the real status display draws the sample
// transfer in them. A full draw uses STATUS_NEW_COMMAND; otherwise STATUS_FRAME is used.
void draw_preview(int field, bool full) {
    WufsetState& st = wufset_state;
    std::memcpy(custom_block.colours, st.colours, sizeof st.colours);
    transfer_status.done_bytes = 200000;
    transfer_status.state = STATE_DATA;
    show_status(full ? STATUS_NEW_COMMAND : STATUS_FRAME);
    show_transport("Hyperlane");
    show_message("%s (%d)", COLOUR_LABELS[field], st.colours[field]);
    show_error("Hit letter for menu choice shown at bottom");
    // The %.*s precision keeps printing within the array even without a NUL inside it.
    if (st.directory[0] != '\0')
        show_detail("Default d/l directory %.*s", static_cast<int>(sizeof st.directory),
                    st.directory);
    con_goto(1, 24);
    // Field 0 only sets the background, so its menu line leaves out Foreground and Previous.
    if (field == 0)
        caret_print(" ^Reset colors ^Background color ^Choices ^Next ^Quit  ");
    else
        caret_print(" ^Reset colors ^Foreground color ^Background color ^Choices ^Next ^Previous "
                    "^Quit  ");
}

void directory_entry() {
    WufsetState& st = wufset_state;
    put_format("Current download directory is %.*s\n", static_cast<int>(sizeof st.directory),
               st.directory[0] != '\0' ? st.directory : "NOT SET");
    put_text("Do you wish to change this default (yes/no) ?\n");
    if (!answered_yes()) return;
    char entry[FILE_NAME_MAX + 1];
    for (;;) {
        put_text("\n\nEnter New Pathname (example: c:/downloads/)\n");
        edit_line(entry, sizeof entry);
        put_text("\n");
        // The entry is asked again until it has at most DIRECTORY_TEXT_MAX characters.
        if (std::strlen(entry) < DIRECTORY_LIMIT) break;
        put_format("Pathname must be less than %d\n", static_cast<int>(DIRECTORY_LIMIT));
    }
    // Backslashes become forward slashes before the path is stored.
    for (char* p = entry; *p != '\0'; p++)
        if (*p == '\\') *p = '/';
    // Only the text and its NUL change: the bytes behind it stay as the block had them.
    std::memcpy(st.directory, entry, std::strlen(entry) + 1);
    st.unsaved = true;

    // The directory itself is looked up, not an entry inside it; a drive's root keeps its slash.
    char probe[sizeof entry];
    std::snprintf(probe, sizeof probe, "%s", entry);
    size_t length = std::strlen(probe);
    // "/" alone or a drive root such as "c:/" keeps its slash; "c:/dl/" is probed as "c:/dl".
    bool root = length == 1 || (length == 3 && probe[1] == ':');
    if (length > 0 && probe[length - 1] == '/' && !root) probe[length - 1] = '\0';
    bool found = false;
    if (probe[0] != '\0') {
        DosFindData data;
        // A matching entry counts as found only if it is a directory, so a file of that name does
        // not pass.
        if (dos_find_first(probe, DOS_ATTR_DIRECTORY | DOS_ATTR_HIDDEN, &data) == 0) {
            found = (data.attribute & DOS_ATTR_DIRECTORY) != 0;
            dos_find_close(&data);
        }
        if (root && !found) found = true; // a drive's root has no entry of its own to find
    }
    // The new directory stays stored even when it is not found; this is only a warning.
    if (probe[0] != '\0' && !found) {
        put_format("Specified download directory '%s' not found.\n\n", probe);
        put_text("You may wish to change it.\n\n");
        put_text("Hit SPACE to continue.");
        wait_for_space();
    }
}

// Works like directory_entry, but only checks the length; the port text is stored as typed.
void port_entry() {
    WufsetState& st = wufset_state;
    put_format("Current default port is %.*s\n", static_cast<int>(sizeof st.port),
               st.port[0] != '\0' ? st.port : "NOT SET");
    put_text("Do you wish to change this default (yes/no) ?\n");
    if (!answered_yes()) return;
    char entry[FILE_NAME_MAX + 1];
    for (;;) {
        put_text("\n\nEnter default port (example: 2)\n");
        edit_line(entry, sizeof entry);
        put_text("\n");
        if (std::strlen(entry) < PORT_LIMIT) break;
        put_format("Port text must be fewer than %d characters\n", static_cast<int>(PORT_LIMIT));
    }
    std::memcpy(st.port, entry, std::strlen(entry) + 1);
    st.unsaved = true;
}
