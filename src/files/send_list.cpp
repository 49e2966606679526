// send_list.cpp - the list of files to send: words or JEXFILES, list files, wildcards,
// directories and bare drives, expanded into one SendEntry per file.
#include "files/files.h"

#include "display/display.h"
#include "core/core.h"
#include "platform/platform.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr int ITEM_LIMIT = 128;
constexpr size_t LIST_WORD_LIMIT = 68;

bool stops_walk(int result) {
    return result == SEND_FAILED || result == SEND_CANCELLED;
}

bool has_wildcard(const char* text) {
    return std::strpbrk(text, "?*[") != nullptr;
}

// Items of JEXFILES end at the first character whose code as a signed byte is 32 or less:
// blanks, controls and everything from 128 up.
bool is_list_separator(char c) {
    return static_cast<signed char>(c) <= 32;
}

// Reads the next JEXFILES item into item; moves *cursor past it and its one separator.
void next_environment_item(const char** cursor, char* item) {
    const char* end = *cursor;
    while (!is_list_separator(*end))
        ++end;
    std::string piece(*cursor, end);
    bounded_copy(item, piece.c_str(), ITEM_LIMIT);
    *cursor = *end != '\0' ? end + 1 : end; // never step over the end of the text
}

// A list file "@X:path": every word of it is a pattern.  The walk ends with it.
int expand_list_file(SendOperation operation, const char* path, void* context) {
    FILE* list = open_file(path, "r");
    if (list == nullptr) return SEND_FAILED;
    int result = 0;
    char word[LIST_WORD_LIMIT + 1];
    size_t length = 0;
    for (;;) {
        int c = std::fgetc(list);
        bool separator = c == EOF || c == ' ' || c == '\t' || c == '\r' || c == '\n';
        if (!separator) {
            if (length < LIST_WORD_LIMIT) word[length++] = static_cast<char>(c);
            continue;
        }
        if (length != 0) {
            word[length] = '\0';
            length = 0;
            result = expand_pattern(operation, word, context);
            if (result < 0) break;
        }
        if (c == EOF) break;
    }
    close_file(list);
    return result;
}

// A plain name that matched nothing still goes to the operation (its open then reports it).
int pass_unfound(SendOperation operation, const char* item, void* context) {
    SendEntry entry{};
    bounded_copy(entry.path, item, sizeof entry.path);
    bounded_copy(entry.name, base_name(item), sizeof entry.name);
    entry.size = -1;
    return operation(&entry, context);
}

} // namespace

int expand_pattern(SendOperation operation, const char* pattern, void* context) {
    check_send_name(pattern);

    // The directory part of the pattern, up to and including its last separator or colon.
    size_t directory_length = static_cast<size_t>(base_name(pattern) - pattern);
    char directory[sizeof SendEntry::path];
    if (directory_length >= sizeof directory)
        fatal_error(ERROR_TOO_LONG, pattern, int(sizeof directory));
    std::memcpy(directory, pattern, directory_length);
    directory[directory_length] = '\0';

    DosFindData found;
    bool matched = false;
    for (int r = dos_find_first(pattern, 0, &found); r == 0; r = dos_find_next(&found)) {
        matched = true;
        files_found++;
        SendEntry entry{};
        char path[sizeof directory + sizeof found.name];
        std::snprintf(path, sizeof path, "%s%s", directory, found.name);
        bounded_copy(entry.path, path, sizeof entry.path);
        bounded_copy(entry.name, found.name, sizeof entry.name);
        entry.size = found.size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(found.size);
        entry.time = found.time;
        entry.date = found.date;
        entry.attribute = found.attribute;
        int result = operation(&entry, context);
        if (stops_walk(result)) {
            dos_find_close(&found);
            return result;
        }
    }
    return matched ? 0 : SEND_NOT_FOUND;
}

int expand_send_list(SendOperation operation, int count, char** words, uint16_t flags,
                     void* context) {
    files_found = 0;
    const char* environment = dos_getenv("JEXFILES");
    bool from_environment = environment != nullptr && environment[0] != '\0';
    if (from_environment) count = 9999;
    if (count <= 0) fatal_error(ERROR_TOO_FEW_ARGUMENTS);

    char item[ITEM_LIMIT + 8]; // room for "*.*" or "/*.*" behind the longest item
    while (--count >= 0) {
        if (from_environment) {
            next_environment_item(&environment, item);
            if (item[0] == '\0') return 0; // two separators in a row end the list
        } else {
            bounded_copy(item, *words++, ITEM_LIMIT);
        }

        if (item[0] == '@' && std::strlen(item) >= 3 && item[2] == ':')
            return expand_list_file(operation, item + 1, context);

        if ((item[0] == '/' || item[0] == '\\') && item[1] == '\0') {
            std::strcpy(item, "/*.*");
        } else {
            const char* colon = std::strchr(item, ':');
            if (colon != nullptr && colon[1] == '\0') std::strcat(item, "*.*"); // a bare drive
        }

        int result = expand_pattern(operation, item, context);
        if (result == SEND_NOT_FOUND) {
            FindRecord record = {item, 0, 0, 0, 0};
            const uint8_t any_entry = DOS_ATTR_DIRECTORY | DOS_ATTR_SYSTEM | DOS_ATTR_HIDDEN;
            bool exists = find_file(&record, any_entry) == FILE_OK;
            if (exists && (record.attribute & DOS_ATTR_DIRECTORY)) {
                // A directory: its ordinary files, not its subdirectories.
                char inside[sizeof item + 8];
                std::snprintf(inside, sizeof inside, "%s/*.*", item);
                result = expand_pattern(operation, inside, context);
            } else if (exists && (record.attribute & DOS_ATTR_SYSTEM) && !has_wildcard(item)) {
                // A named pipe, a device, a socket: opening it may wait for a writer that never
                // comes, and reading it may never end (/dev/zero).  Only regular files are sent.
                show_message("'%s' NOT A FILE", item);
                error_count++;
                continue;
            } else if ((flags & SEND_PASS_UNFOUND) && !has_wildcard(item)) {
                result = pass_unfound(operation, item, context);
            }
        }
        if (result == SEND_NOT_FOUND) {
            if (std::strchr(item, '=') == nullptr) {
                show_message("'%s' NOT FOUND", item);
                error_count++;
            }
            continue;
        }
        if (stops_walk(result)) return result;
    }
    return 0;
}
