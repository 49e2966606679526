// file_header.cpp - the transfer buffer, and the file header both protocols send and receive
// (YMODEM block 0, the ZMODEM file offer): building, parsing, file times.
#include "transfer/transfer.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

#include "display/display.h"
#include "files/files.h"
#include "core/core.h"
#include "platform/platform.h"

namespace {

// Bounded copy that never overruns: the header's fields come from the remote or from the user.
void copy_text(char* out, size_t size, const char* in) {
    size_t n = strnlen(in, size - 1);
    memcpy(out, in, n);
    out[n] = 0;
}

// Day count of the clock's formula (1 January 1970 is day 0); y is the full year.
int32_t day_number(int32_t y, int32_t m, int32_t d) {
    int32_t days = 365 * y + d + 31 * (m - 1) - 1;
    if (m < 3)
        days += (y - 1) / 4;
    else
        days += -((4 * m + 23) / 10) + y / 4;
    return days - 719542;
}

bool is_leap(int32_t year) {
    return year % 4 == 0;
}

const char* last_component(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
    return base;
}

} // namespace

int32_t entry_unix_time(uint16_t time_word, uint16_t date_word) {
    int32_t hour = time_word >> 11;
    int32_t minute = (time_word >> 5) & 63;
    int32_t second = (time_word & 31) * 2;
    int32_t day = date_word & 31;
    int32_t month = (date_word >> 5) & 15;
    // The whole 7-bit year field is taken (1980..2107); times past January 2038 do not fit the
    // header's 32-bit seconds and wrap as they would on the sending side.
    int32_t year = 1980 + (date_word >> 9);
    int64_t seconds =
        int64_t{day_number(year, month, day)} * 86400 + hour * 3600 + minute * 60 + second;
    return static_cast<int32_t>(seconds);
}

bool unix_to_dos_time(int32_t seconds, uint16_t* date_word, uint16_t* time_word) {
    *date_word = 0;
    *time_word = 0;
    if (seconds < 0) return false;
    int32_t days = seconds / 86400;
    int32_t rest = seconds % 86400;
    int32_t second = rest % 60;
    int32_t minute = (rest / 60) % 60;
    int32_t hour = rest / 3600;
    int32_t year = 1970;
    while (days >= (is_leap(year) ? 366 : 365)) {
        days -= is_leap(year) ? 366 : 365;
        ++year;
    }
    static const uint8_t month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int32_t month = 1;
    while (month < 12) {
        int32_t length = month_days[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
        if (days < length) break;
        days -= length;
        ++month;
    }
    int32_t day = days + 1;
    // A signed 32-bit time ends in 2038, well inside the date word's 1980..2107.
    if (year < 1980 || year > 2107) return false;
    *date_word = static_cast<uint16_t>((year - 1980) * 512 + month * 32 + day);
    *time_word = static_cast<uint16_t>(hour * 2048 + minute * 32 + second / 2);
    return true;
}

void set_received_file_time(const char* path, int32_t seconds) {
    if (param_d == 0) return;
    uint16_t date, time;
    if (unix_to_dos_time(seconds, &date, &time)) {
        set_file_time(path, date, time);
        return;
    }
    // Before 1980 the DOS words cannot say it, but the host can: give the file the header's
    // time directly rather than a made-up date or the time of its arrival.  The header's
    // seconds count local time, so they are turned back into host time through the local zone.
    char host[512];
    if (dos_map_path(path, host, sizeof host) != 0) return;
    time_t t = seconds;
    struct tm fields;
    if (!gmtime_r(&t, &fields)) return;
    fields.tm_isdst = -1;
    time_t host_time = mktime(&fields);
    struct timespec times[2];
    times[0].tv_sec = host_time;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    utimensat(AT_FDCWD, host, times, AT_SYMLINK_NOFOLLOW);
}

int build_file_header(SendEntry* entry) {
    char* buffer = reinterpret_cast<char*>(transfer_buffer);
    memset(transfer_buffer, 0, FILE_HEADER_BYTES);
    copy_text(buffer, sizeof name_prefix, name_prefix);
    size_t prefix_length = strlen(buffer);
    file_header_length = entry->size;
    if (!entry->path[0]) return 0;

    for (char* p = entry->path; *p; ++p)
        if (static_cast<uint8_t>(*p) < 128) *p = static_cast<char>(tolower(*p));
    int32_t mtime = entry_unix_time(entry->time, entry->date);

    // The name is at most 67 characters after at most 67 of prefix, so name and text always fit
    // in 1024 bytes; block 0 carries only the first 128 of them.
    char* out = buffer + prefix_length;
    char* end = buffer + prefix_length + 80;
    if (name_override[0]) {
        copy_text(out, 68, name_override);
        out += strlen(out);
    } else if (path_levels == 0) {
        copy_text(out, 68, last_component(entry->path));
        out += strlen(out);
    } else {
        for (const char* p = entry->path; *p && out < end; ++p) {
            if (*p == ':' && path_levels < 3) {
                out = buffer + prefix_length;
                continue;
            }
            *out++ = *p == '\\' ? '/' : *p;
        }
    }
    *out++ = 0;
    if (mtime > 1) mtime += zone_minutes * 60;

    int text = snprintf(out, FILE_HEADER_BYTES - (out - buffer),
                        "%" PRId32 " %" PRIo32 " 0 %o %d %" PRId32 " %d", entry->size,
                        static_cast<uint32_t>(mtime), 0u, files_left, bytes_left, ymodem_file_type);
    int length = static_cast<int>(out - buffer) + text + 1;

    files_left = static_cast<int16_t>(files_left - 1);
    if (files_left < 1) {
        files_left = 0;
        bytes_left = 0;
    }
    bytes_left -= entry->size;
    if (bytes_left < 0) bytes_left = 0;

    if (transfer_buffer[125] == 0) {
        uint32_t records = (static_cast<uint32_t>(entry->size) + 127) >> 7;
        transfer_buffer[126] = static_cast<uint8_t>(records);
        transfer_buffer[127] = static_cast<uint8_t>(records >> 8);
    }
    return length;
}

HeaderResult parse_file_header(const char* text) {
    expected_length = LENGTH_UNKNOWN;
    file_mtime = 0;
    received_path[0] = 0;
    remote_part_start = -1;
    files_left = 0;
    bytes_left = 0;
    last_was_cr = 0;
    if (!text || !text[0]) return HEADER_OK;

    // The header may come in a block with no NUL at all: never read past the largest block.
    size_t name_length = strnlen(text, FILE_HEADER_BYTES - 1);
    long long length = LENGTH_UNKNOWN;
    long mtime = 0, bytes = 0;
    int files = 0;
    unsigned mode = 0;
    int type = 0, extra = 0;
    if (name_length + 1 < FILE_HEADER_BYTES && text[name_length + 1]) {
        char fields[FILE_HEADER_BYTES];
        copy_text(fields, FILE_HEADER_BYTES - name_length - 1, text + name_length + 1);
        unsigned long umtime = 0, ureserved = 0;
        int got = sscanf(fields, "%lld%lo%o%lo%d%ld%d%d", &length, &umtime, &mode, &ureserved,
                         &files, &bytes, &type, &extra);
        if (got >= 2) mtime = static_cast<int32_t>(static_cast<uint32_t>(umtime));
        // A length that does not fit 31 bits (or a negative one) tells nothing: the file is
        // taken as one of unknown length, never cut to what the wrapped number would say.
        expected_length =
            length >= 0 && length <= INT32_MAX ? static_cast<int32_t>(length) : LENGTH_UNKNOWN;
        file_mtime = static_cast<int32_t>(mtime);
        if (file_mtime > 1) file_mtime -= zone_minutes * 60;
    }
    // A refused name still stands in received_path for the message and the log line, in its
    // one-word form: a name from the line never breaks a log line.
    char name[sizeof received_path];
    snprintf(name, sizeof name, "%.*s", static_cast<int>(name_length), text);
    flatten_name(name);
    copy_text(received_path, sizeof received_path, receive_directory);
    size_t used = strlen(received_path);
    copy_text(received_path + used, sizeof received_path - used, name);
    if (name_length >= 68) {
        show_message("Pathname too Long");
        return HEADER_REFUSED;
    }
    if (first_header_pending) {
        transfer_status.file_number = 0;
        transfer_status.file_count = static_cast<int16_t>(files);
        transfer_status.batch_bytes = static_cast<int32_t>(bytes);
        first_header_pending = 0;
    }
    ++transfer_status.file_number;
    // The name comes from the remote: it may not climb out of the receive directory nor name
    // an absolute place.  A name that cannot be made safe fails like a name that is too long.
    char safe[sizeof received_path];
    if (make_safe_remote_name(name, safe) != PATH_OK) {
        show_message("Restricted Path: %s", name);
        return HEADER_REFUSED;
    }
    char joined[sizeof receive_directory + sizeof safe];
    snprintf(joined, sizeof joined, "%s%s", receive_directory, safe);
    if (strlen(joined) >= sizeof received_path) {
        show_message("Pathname too Long");
        return HEADER_REFUSED;
    }
    strcpy(received_path, joined);
    remote_part_start = static_cast<int16_t>(strlen(receive_directory));
    file_header_length = expected_length == LENGTH_UNKNOWN ? 0 : expected_length;
    return HEADER_OK;
}
