// customise.cpp - wufset's start-up, the two file forms (the block inside a program file, the
// colour line of a script), the colour lists, saving and the finish.
#include "wufset/wufset.h"

#include "display/display.h"
#include "platform/platform.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

// The run state every function here reads and writes: the open file, its form, the three fields
// with their file offsets, and the saved and unsaved flags; wufset_reset assigns a fresh one.
WufsetState wufset_state;
// When set, wufset_exit calls it with the exit code just before platform_exit; wufset_reset clears
// it.
WufsetExitHook wufset_exit_hook = nullptr;

// Sixteen values that read_colour_list puts into slots 0 to 15; open_script_form loads them first,
// so a new script, or a first line with fewer numbers, keeps these in the slots its own line does
// not fill.
const char DEFAULT_COLOUR_LIST[] = "15, 7, 8, 11, 7, 6, 11, 6, 31, 7, 8, 8, 14, 15, 14, 0";

const char* const COLOUR_LABELS[16] = {
    "Changing Full Screen DISPLAY BACKGROUND Color",
    "Changing FRAME Color",
    "Changing FRAME SHADOW Color",
    "Changing  W U F  PROGRAM NAME Color",
    "Changing COPYRIGHT NOTICE Color",
    "Changing 0---50---100% SCALE Color",
    "Changing PROGRESS DISPLAY Color",
    "Changing STATE LINE Color",
    "Changing CURRENT STATE Color",
    "Changing STATIC TEXT Color",
    "Changing DIM STATIC TEXT Color",
    "Changing OPTIONS/COMMAND LINE Color",
    "Changing FILENAME Color",
    "Changing NUMBERS Color",
    "Changing MESSAGE Color",
    "Changing ABEND Color",
};

namespace {

// A block that passes the checksum must also carry this version word, or open_program_form refuses
// the file.
const uint16_t BLOCK_VERSION = 3;
// The bytes between the check word and the port field; they are read and passed over.
const size_t RESERVED_BYTES = 253;
const uint8_t END_OF_NOTICE = 0x1A;

// The marker in pieces: spelled out whole, it would make this program's own file look like a
// block to patch.
const char MARKER_FIRST = 'C';
const char MARKER_WORD[] = "opy"
                           "right";
const char MARKER_SKIP_TO = 'v';
// The last bytes of the marker: the search skips any bytes up to MARKER_SKIP_TO and then needs
// these in a row, the notice's end byte last.
const char MARKER_TAIL[] = {'e', 'd', static_cast<char>(END_OF_NOTICE)};

void write_error_report() {
    std_printf("\n\nSome sort of write error.  Check that the target file\n");
    std_printf("is on a writeable disk or diskette.\n");
}

// Prints the system's text for the error after the name; for a read-only file the caller supplies
// EACCES itself.
void system_error_report(const char* name, int error) {
    std_printf("%s: %s\n", name, std::strerror(error));
}

// DOS refuses to open a read-only file for update, whoever asks; Linux lets root do it.
bool read_only(const char* name) {
    DosFindData found;
    if (dos_find_first(name, DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIRECTORY, &found) != 0)
        return false;
    bool result = (found.attribute & DOS_ATTR_READONLY) != 0;
    dos_find_close(&found);
    return result;
}

// The same search attributes as read_only, so hidden, system and directory entries count as
// present.
bool exists(const char* name) {
    DosFindData found;
    if (dos_find_first(name, DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIRECTORY, &found) != 0)
        return false;
    dos_find_close(&found);
    return true;
}

// Clearing the pointer after fclose lets wufset_reset and the save paths call this again without
// closing a stream twice.
void close_file() {
    if (wufset_state.file != nullptr) std::fclose(wufset_state.file);
    wufset_state.file = nullptr;
}

bool read_exact(FILE* file, void* buffer, size_t size) {
    return std::fread(buffer, 1, size, file) == size;
}

// Low byte first: the bytes 0x03, 0x00 give 3.
uint16_t little_endian_word(const uint8_t bytes[2]) {
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

// The three fields as the block holds them, from the run state.
void fields_image(uint8_t image[BLOCK_FIELDS_SIZE]) {
    // The image follows the file order that open_program_form found: port at port_offset, the
    // directory straight after it, the colours after that, so one write at port_offset covers all
    // three.
    const WufsetState& st = wufset_state;
    std::memcpy(image, st.port, sizeof st.port);
    std::memcpy(image + sizeof st.port, st.directory, sizeof st.directory);
    std::memcpy(image + sizeof st.port + sizeof st.directory, st.colours, sizeof st.colours);
}

// The fflush makes a full disk fail here rather than at the close, while save_program_form can
// still put the old bytes back.
bool write_at(FILE* file, long offset, const uint8_t* bytes, size_t size) {
    return std::fseek(file, offset, SEEK_SET) == 0 && std::fwrite(bytes, 1, size, file) == size &&
           std::fflush(file) == 0;
}

bool reads_back(FILE* file, long offset, const uint8_t* bytes, size_t size) {
    // A size larger than the check buffer is refused; both callers pass BLOCK_FIELDS_SIZE.
    uint8_t check[BLOCK_FIELDS_SIZE];
    return size <= sizeof check && std::fseek(file, offset, SEEK_SET) == 0 &&
           read_exact(file, check, size) && std::memcmp(check, bytes, size) == 0;
}

bool write_all(FILE* file, const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
}

void saved_to_disk() {
    std_printf("\nSaved to disk.\n");
    // saved leads to the reminder in finish_customising; unsaved is cleared because the disk and
    // the state now agree.
    wufset_state.saved = true;
    wufset_state.unsaved = false;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Run

void wufset_exit(int code) {
    // Output is flushed before the hook runs, so every message printed so far has gone out when it
    // takes over.
    std_flush();
    if (wufset_exit_hook != nullptr) wufset_exit_hook(code);
    platform_exit(code);
}

void wufset_main(int argc, char** argv) {
    WufsetState& st = wufset_state;

    // Arguments: "-q" only in first place, then the file.
    int next = 1;
    // Only argv[1] is tested for "-q"; the argument after it is the file name, and any further
    // arguments are ignored.
    if (next < argc && std::strcmp(argv[next], "-q") == 0) {
        st.quiet = true;
        next++;
    }
    // A name longer than file_name is cut to fit by snprintf.
    if (next < argc) std::snprintf(st.file_name, sizeof st.file_name, "%s", argv[next]);

    // A raw standard input would hand the line editor's keys over unseen.
    uint16_t info = dos_device_info(stdin);
    if (info & DOS_DEVINFO_RAW) {
        std_printf("Clearing RAW mode\n");
        dos_set_device_info(stdin, static_cast<uint16_t>(info & ~DOS_DEVINFO_RAW));
    }

    if (st.file_name[0] == '\0') {
        con_set_attr(LIGHTGRAY);
        put_text("\n\nPlease enter the name of the file to be customized\n");
        put_text("(wuf.exe or script.t).\n\n");
        put_text("(DO NOT modify files on the distribution disk.)\n");
        edit_line(st.file_name, sizeof st.file_name);
        // An empty answer ends the run with code 1 before any file is opened.
        if (st.file_name[0] == '\0') wufset_exit(1);
    }
    std_printf("\n");

    // The name alone picks the form; each opener prints its own reason on failure, so only the
    // exit code is set here.
    st.form = uses_script_form(st.file_name) ? FORM_SCRIPT : FORM_PROGRAM;
    OpenResult opened = st.form == FORM_SCRIPT ? open_script_form() : open_program_form();
    if (opened != OPEN_OK) wufset_exit(1);

    main_menu();
    finish_customising();
}

// ---------------------------------------------------------------------------------------------
// The file

bool uses_script_form(const char* name) {
    // Only the file's own name decides: a copy of wuf in a directory such as x.tab (a mktemp
    // install prefix) is a program.
    const char* own = name;
    for (const char* p = name; *p != '\0'; p++)
        if (*p == '/' || *p == '\\' || *p == ':') own = p + 1;
    // Looks for a dot followed by t or T anywhere in the last path component, with bit 7 masked
    // off both bytes: script.t and a.txt are scripts, wuf.exe is not.
    for (const char* p = own; p[0] != '\0' && p[1] != '\0'; p++) {
        char dot = static_cast<char>(p[0] & 0x7F);
        char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(p[1] & 0x7F)));
        if (dot == '.' && letter == 't') return true;
    }
    return false;
}

long find_marker(FILE* file) {
    // A match must be whole: the first letter, the word straight after it, then any bytes up to
    // the skip letter, then the tail; the result is the offset just past the tail, where the
    // version word begins.
    int ch = std::getc(file);
    while (ch != EOF) {
        if (ch != MARKER_FIRST) {
            ch = std::getc(file);
            continue;
        }
        bool broken = false;
        for (const char* want = MARKER_WORD; *want != '\0' && !broken; want++) {
            ch = std::getc(file);
            broken = ch != *want;
        }
        if (!broken) {
            // Runs to the skip letter or the end of the file; with no skip letter left, the tail
            // cannot match.
            do
                ch = std::getc(file);
            while (ch != EOF && ch != MARKER_SKIP_TO);
            for (char want : MARKER_TAIL) {
                if (broken) break;
                ch = std::getc(file);
                broken = ch != static_cast<uint8_t>(want);
            }
            if (!broken) return std::ftell(file);
        }
        if (ch == EOF) break;
        ch = std::getc(file); // the byte that broke the match is not looked at again
    }
    return -1;
}

OpenResult open_program_form() {
    WufsetState& st = wufset_state;
    const char* name = st.file_name;
    FILE* file = nullptr;
    if (read_only(name))
        errno = EACCES;
    else
        file = dos_fopen(name, "r+b");
    if (file == nullptr) {
        system_error_report(name, errno);
        std_printf("Wcolors: Can't open file for customization.\n");
        return OPEN_CANNOT_OPEN;
    }
    st.file = file;
    std_printf("Customizing WUF in file '%s'\n\n", name);

    // Layout after the marker: version word, check word, RESERVED_BYTES, then port, directory and
    // colours; each field's offset is taken with ftell just before that field is read.
    uint8_t words[4];
    uint8_t reserved[RESERVED_BYTES];
    bool whole = find_marker(file) >= 0 && read_exact(file, words, sizeof words) &&
                 read_exact(file, reserved, sizeof reserved);
    if (whole) {
        st.port_offset = std::ftell(file);
        whole = read_exact(file, st.port, sizeof st.port);
    }
    if (whole) {
        st.directory_offset = std::ftell(file);
        whole = read_exact(file, st.directory, sizeof st.directory);
    }
    if (whole) {
        st.colour_offset = std::ftell(file);
        whole = read_exact(file, st.colours, sizeof st.colours);
    }
    uint16_t version = little_endian_word(words);
    uint16_t check = little_endian_word(words + 2);
    // The two words must add to 0 modulo 65536, so version 3 needs a check word of 65533. A short
    // read fails the same test, so a truncated file counts as not WUF.
    if (!whole || static_cast<uint16_t>(version + check) != 0) {
        std_printf("%s is not a valid WUF program.\n", name);
        close_file();
        return OPEN_NOT_WUF;
    }
    if (version != BLOCK_VERSION) {
        std_printf("Sorry, WUF version must match this program's version.\n");
        std_printf("You must use matching WUF and wufset programs.\n");
        close_file();
        return OPEN_OTHER_VERSION;
    }
    // loaded_colours keeps the colours as opened; on_disk keeps the field bytes from port_offset
    // so save_program_form can write them back after a failed save.
    std::memcpy(st.loaded_colours, st.colours, sizeof st.colours);
    std::fseek(file, st.port_offset, SEEK_SET);
    read_exact(file, st.on_disk, sizeof st.on_disk);
    return OPEN_OK;
}

OpenResult open_script_form() {
    WufsetState& st = wufset_state;
    const char* name = st.file_name;
    // A script that is there is never created anew: that would empty it.
    bool there = exists(name);
    FILE* file = nullptr;
    // Mode "r+" keeps an existing script's contents; "w+" creates a missing one, empty.
    if (there && read_only(name))
        errno = EACCES;
    else
        file = dos_fopen(name, there ? "r+" : "w+");
    if (file == nullptr) {
        system_error_report(name, errno);
        std_printf("Can't open file for customization.\n");
        return OPEN_CANNOT_OPEN;
    }
    st.file = file;
    read_colour_list(DEFAULT_COLOUR_LIST, st.colours);
    char line[SCRIPT_LINE_MAX + 1] = {};
    // Only the first line is read. A first line with no digit refuses the file, while an existing
    // empty file keeps the defaults.
    if (there && std::fgets(line, sizeof line, file) != nullptr) {
        if (read_colour_list(line, st.colours) == 0) {
            std_printf("%s does not begin with a color line.\n", name);
            close_file();
            return OPEN_NO_COLOUR_LINE;
        }
    }
    std::memcpy(st.loaded_colours, st.colours, sizeof st.colours);
    // Puts the stream back at the start of the script after its first line was read.
    std::rewind(file);
    return OPEN_OK;
}

SaveResult save_program_form() {
    WufsetState& st = wufset_state;
    uint8_t image[BLOCK_FIELDS_SIZE];
    fields_image(image);
    // A save counts only when the bytes read back equal those written.
    if (!write_at(st.file, st.port_offset, image, sizeof image) ||
        !reads_back(st.file, st.port_offset, image, sizeof image)) {
        // What was there goes back, so a failed save leaves the program as it was.
        std::clearerr(st.file);
        write_at(st.file, st.port_offset, st.on_disk, sizeof st.on_disk);
        std::clearerr(st.file);
        write_error_report();
        return SAVE_FAILED;
    }
    // on_disk now matches the file, so a later failed save restores this save rather than the
    // state as opened.
    std::memcpy(st.on_disk, image, sizeof image);
    saved_to_disk();
    return SAVE_OK;
}

SaveResult save_script_form() {
    WufsetState& st = wufset_state;
    // The rest of the script behind its first line stays; the whole file is written anew
    // because the new line may be shorter than the old one.
    std::string old_text;
    std::rewind(st.file);
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, st.file)) > 0)
        old_text.append(chunk, n);
    bool read_failed = std::ferror(st.file) != 0;
    std::string rest;
    // A script with no newline was all first line, so nothing follows the new line.
    if (!old_text.empty()) {
        size_t end = old_text.find('\n');
        if (end != std::string::npos) rest = old_text.substr(end + 1);
    }
    char line[96];
    // The longest result is the 9-character prefix, sixteen times "255," and "0\n": 75 characters
    // plus the NUL, inside the 96 of line.
    int length = write_colour_list(st.colours, line, sizeof line);
    std::string new_text = std::string(line, static_cast<size_t>(length)) + rest;

    // After a failed read the file is not rewritten; "w+" empties the script before the new text
    // goes in.
    FILE* file = read_failed ? nullptr : dos_fopen(st.file_name, "w+");
    bool ok = file != nullptr && write_all(file, new_text);
    // Whenever the reopen worked, the old stream is closed and st.file becomes the handle on the
    // new file.
    if (file != nullptr) {
        close_file();
        st.file = file;
    }
    if (!ok) {
        // The script as it was goes back, as far as the disk still takes it.
        if (file != nullptr) {
            close_file();
            // Truncated once more and given the text as it was read at the start of this save.
            st.file = dos_fopen(st.file_name, "w+");
            if (st.file != nullptr) write_all(st.file, old_text);
        }
        write_error_report();
        return SAVE_FAILED;
    }
    std::rewind(file);
    saved_to_disk();
    return SAVE_OK;
}

void finish_customising() {
    WufsetState& st = wufset_state;
    FILE* file = st.file;
    // st.file is cleared before the close, so the exit hook and a later wufset_reset do not meet a
    // closed stream.
    st.file = nullptr;
    if (file != nullptr && std::fclose(file) != 0) {
        write_error_report();
        wufset_exit(1);
    }
    if (st.saved) std_printf("Be sure to remove any old copies of %s\n", st.file_name);
    wufset_exit(0);
}

// ---------------------------------------------------------------------------------------------
// Colour lists

int read_colour_list(const char* text, uint8_t colours[16]) {
    const char* p = text;
    int slot = 0;
    while (slot < 16) {
        // Spaces, tabs and letters are skipped, so a line "\twcolors 15,7,..." is read from its
        // first digit.
        while (*p == ' ' || *p == '\t' || std::isalpha(static_cast<unsigned char>(*p)))
            p++;
        if (!std::isdigit(static_cast<unsigned char>(*p))) break;
        const char* start = p;
        unsigned value = 0;
        // Each digit is folded in modulo 256: "300" goes 3, 30, then 300 % 256 = 44.
        while (std::isdigit(static_cast<unsigned char>(*p)))
            value = (value * 10 + static_cast<unsigned>(*p++ - '0')) % 256;
        colours[slot++] = static_cast<uint8_t>(value);
        // Reading goes on after the next comma: "15 x, 7" gives 15 and then 7, and anything
        // between a number and its comma is passed over.
        const char* comma = std::strchr(start, ',');
        p = comma != nullptr ? comma + 1 : start;
    }
    // The number of slots filled, 0 to 16; slots past it keep what they held.
    return slot;
}

int write_colour_list(const uint8_t colours[16], char* line, size_t size) {
    // Writes "\twcolors ", the sixteen values each followed by a comma, then a final 0 and a
    // newline. read_colour_list stops at sixteen, so that 0 is never read back as a colour. The
    // length returned leaves out the NUL.
    int used = std::snprintf(line, size, "\twcolors ");
    for (int i = 0; i < 16; i++)
        used += std::snprintf(line + used, size - static_cast<size_t>(used), "%u,",
                              static_cast<unsigned>(colours[i]));
    used += std::snprintf(line + used, size - static_cast<size_t>(used), "0\n");
    return used;
}

// ---------------------------------------------------------------------------------------------

void wufset_reset() {
    // The file is closed before the state is replaced, so its stream is not left open.
    close_file();
    wufset_state = WufsetState{};
    wufset_exit_hook = nullptr;
}
