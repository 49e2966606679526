// names.cpp - bounded copies, base names, the path rules and the local path of a received file.
#include "files/files.h"

#include "core/core.h"

#include <cctype>
#include <cstring>

void bounded_copy(char* destination, const char* source, int limit) {
    size_t length = std::strlen(source);
    if (limit <= 0 || length >= static_cast<size_t>(limit))
        fatal_error(ERROR_TOO_LONG, source, limit);
    std::memcpy(destination, source, length + 1);
}

const char* base_name(const char* path) {
    const char* base = path;
    for (const char* c = path; *c != '\0'; ++c)
        if (*c == '/' || *c == ':' || *c == '\\') base = c + 1;
    return base;
}

void flatten_name(char* name) {
    for (unsigned char* c = reinterpret_cast<unsigned char*>(name); *c != '\0'; ++c)
        if (*c <= ' ' || *c == 0x7F) *c = '_';
}

PathResult make_safe_remote_name(const char* name, char* output) {
    char work[130];
    bounded_copy(work, name, sizeof work);
    output[0] = '\0';
    // Restricted mode judges the name the remote chose, not what is left of it: a caller who
    // names a drive or climbs with ".." is refused even where only the base name would be kept.
    if (restricted_mode) {
        PathResult rules = check_path_rules(work);
        if (rules != PATH_OK) return rules;
    }
    for (char* c = work; *c != '\0'; ++c)
        if (*c == '\\') *c = '/';

    // A download directory that ends in a slash collects every file directly in it, so the
    // sender's directories (climbing ones and a drive included) are dropped before the parts
    // are judged; what is left must still be a name of its own.
    const char* rest = work;
    size_t directory_length = download_dir != nullptr ? std::strlen(download_dir) : 0;
    if (directory_length != 0 && download_dir[directory_length - 1] == '/')
        rest = base_name(work);
    else if (std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':')
        rest += 2;

    // Rebuild the name from its components, so that "a//b", "./a" and "/a" all become "a"
    // relative to wherever the caller puts it.
    char safe[130] = "";
    size_t used = 0;
    while (*rest != '\0') {
        while (*rest == '/')
            ++rest;
        const char* end = std::strchr(rest, '/');
        size_t length = end != nullptr ? static_cast<size_t>(end - rest) : std::strlen(rest);
        if (length == 0) break;
        if (length == 2 && rest[0] == '.' && rest[1] == '.') return PATH_RESTRICTED;
        if (std::memchr(rest, ':', length) != nullptr) return PATH_RESTRICTED;
        if (!(length == 1 && rest[0] == '.')) {
            if (used != 0) safe[used++] = '/';
            std::memcpy(safe + used, rest, length);
            used += length;
            safe[used] = '\0';
        }
        rest += length;
    }
    if (used == 0) return PATH_EMPTY;
    std::memcpy(output, safe, used + 1);
    return PATH_OK;
}

PathResult check_path_rules(const char* path) {
    char copy[65];
    size_t length = strnlen(path, 64);
    std::memcpy(copy, path, length);
    copy[length] = '\0';
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(copy[i]);
        if (c < 128) copy[i] = static_cast<char>(std::tolower(c));
        if (copy[i] == '/') copy[i] = '\\';
    }

    const char* rest = copy;
    if (length >= 2 && copy[1] == ':') {
        if (restricted_mode) return PATH_RESTRICTED;
        rest = copy + 2;
    }
    if (std::strchr(rest, ':') != nullptr) return PATH_RESTRICTED;
    if (*rest == '\0') return PATH_EMPTY;
    if (!restricted_mode) return PATH_OK;

    // The forbidden words are matched on the low seven bits, so a name cannot slip through
    // with bit 7 set on one of its letters.
    char folded[65];
    for (size_t i = 0; i <= length; ++i)
        folded[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(copy[i]) & 0x7F));
    if (std::strstr(folded, "..") != nullptr || std::strstr(folded, "command.com") != nullptr ||
        std::strstr(folded, "autoexec.bat") != nullptr || *rest == '\\')
        return PATH_RESTRICTED;
    return PATH_OK;
}

void check_send_name(const char* path) {
    PathResult result = check_path_rules(path);
    if (result == PATH_RESTRICTED) fatal_error(ERROR_RESTRICTED_PATH, path);
    if (result == PATH_EMPTY) fatal_error(ERROR_NULL_PATHNAME);
}

void refuse_if_restricted() {
    if (restricted_mode) fatal_error(ERROR_RESTRICTED);
}

PathResult build_receive_path(const char* name, char* output, const char* directory) {
    // A name the directory cannot hold is refused like any other bad name: the protocol can
    // still tell the sender and log the file.  The directory is the user's setting and keeps
    // the hard limit.
    if (std::strlen(name) >= 65) return PATH_TOO_LONG;
    char work[65];
    std::strcpy(work, name);
    flatten_name(work);

    char path[130] = "";
    const char* tail = work;
    if (directory != nullptr && directory[0] != '\0') {
        bounded_copy(path, directory, 65);
        size_t length = std::strlen(path);
        if (path[length - 1] == '/') {
            // A prefix ending in a slash collects every file directly in it.
            tail = base_name(work);
        } else {
            path[length] = '/';
            path[length + 1] = '\0';
        }
    }

    PathResult result = check_path_rules(tail);
    if (result != PATH_OK) return result;

    if (tail[0] == '/' || tail[0] == '\\' || std::strchr(tail, ':') != nullptr)
        std::strcpy(path, tail); // an absolute name stands on its own
    else
        std::strcat(path, tail);
    if (std::strlen(path) >= 65) return PATH_TOO_LONG;
    std::strcpy(output, path);
    return PATH_OK;
}

size_t unlinked_part_start(const char* name, const char* output, const char* directory,
                           int remote_start) {
    size_t last = static_cast<size_t>(base_name(output) - output);
    if (remote_start < 0) return last;
    // build_receive_path ends output with the name, or with its base name under a directory
    // that ends in a slash; the flattening kept every position.
    size_t name_length = std::strlen(name);
    size_t directory_length = directory != nullptr ? std::strlen(directory) : 0;
    bool base_only = directory_length != 0 && directory[directory_length - 1] == '/';
    size_t tail_length = base_only ? std::strlen(base_name(name)) : name_length;
    size_t tail_in_name = name_length - tail_length;
    size_t tail_in_output = std::strlen(output) - tail_length;
    size_t start = static_cast<size_t>(remote_start);
    size_t at = tail_in_output + (start > tail_in_name ? start - tail_in_name : 0);
    return at < last ? at : last;
}
