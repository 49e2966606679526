// dos.cpp - the DOS part of the virtual PC: paths and drives, files, find first/next, file
// times, free space, device information and the environment.
//
// The programs above see DOS names ("c:\dl\x.zip", "*.*", "@c:list.txt"); this part turns them
// into host paths and answers in DOS shapes (date and time words, attribute bytes, 16-bit
// free-space fields).  It keeps no state worth resetting except the raw bits of handles and the
// open searches, which belong to the callers' DosFindData records.
#include "platform/platform_internal.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

// DOS error codes returned by dos_set_file_time.
enum : int { DOS_ERR_FILE_NOT_FOUND = 2, DOS_ERR_ACCESS_DENIED = 5 };

// Handles whose raw bit has been set (DOS keeps it per device; a handful is plenty).
constexpr int RAW_SLOTS = 8;

struct DosState {
    int raw_slots[RAW_SLOTS]; // descriptor + 1; 0 = free
};

DosState dos;

// An open search: the host directory, the name pattern and the mask, between find first and
// the last find next.
struct DosSearch {
    DIR* dir;
    std::string directory; // host directory, ends in '/' unless empty (current directory)
    std::string pattern;   // name part of the DOS pattern
    uint8_t mask;
    bool literal;     // no wildcard: at most one entry
    bool tried_exact; // the plain name was looked up directly
};

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

bool has_drive(const char* path) {
    return std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

bool has_wildcard(const std::string& pattern) {
    return pattern.find_first_of("*?[") != std::string::npos;
}

char fold(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Matches a "[...]" set at pattern[p] (just after the '['); sets p past the ']'.  A set without
// its closing bracket matches a literal '['.
bool match_set(const std::string& pattern, size_t& p, char c, bool& matched) {
    size_t q = p;
    bool negate = false;
    if (q < pattern.size() && (pattern[q] == '!' || pattern[q] == '^')) {
        negate = true;
        ++q;
    }
    bool hit = false;
    bool first = true;
    while (q < pattern.size() && (pattern[q] != ']' || first)) {
        char low = fold(pattern[q]);
        char high = low;
        if (q + 2 < pattern.size() && pattern[q + 1] == '-' && pattern[q + 2] != ']') {
            high = fold(pattern[q + 2]);
            q += 2;
        }
        if (fold(c) >= low && fold(c) <= high) hit = true;
        ++q;
        first = false;
    }
    if (q >= pattern.size()) return false; // unterminated: not a set
    p = q + 1;
    matched = hit != negate;
    return true;
}

bool wild_match(const std::string& pattern, size_t p, const std::string& name, size_t n) {
    while (p < pattern.size()) {
        char pc = pattern[p];
        if (pc == '*') {
            while (p < pattern.size() && pattern[p] == '*')
                ++p;
            if (p == pattern.size()) return true;
            for (size_t k = n; k <= name.size(); ++k)
                if (wild_match(pattern, p, name, k)) return true;
            return false;
        }
        if (n >= name.size()) return false;
        if (pc == '?') {
            ++p;
            ++n;
            continue;
        }
        if (pc == '[') {
            size_t q = p + 1;
            bool matched = false;
            if (match_set(pattern, q, name[n], matched)) {
                if (!matched) return false;
                p = q;
                ++n;
                continue;
            }
        }
        if (fold(pc) != fold(name[n])) return false;
        ++p;
        ++n;
    }
    return n == name.size();
}

// DOS rules on top of the plain wildcard match: a trailing ".*" also accepts names without an
// extension, so "*.*" is every name and "readme.*" finds "readme".
bool dos_name_match(const std::string& pattern, const std::string& name) {
    if (wild_match(pattern, 0, name, 0)) return true;
    if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0)
        return wild_match(pattern.substr(0, pattern.size() - 2), 0, name, 0);
    return false;
}

uint8_t attributes_of(const std::string& name, const struct stat& st) {
    uint8_t attr = 0;
    if (S_ISDIR(st.st_mode)) {
        attr |= DOS_ATTR_DIRECTORY;
    } else if (S_ISREG(st.st_mode)) {
        attr |= DOS_ATTR_ARCHIVE;
    } else {
        // Devices, pipes and sockets are not files one can send; keep them out of ordinary
        // searches the way DOS keeps system files out.
        attr |= DOS_ATTR_SYSTEM;
    }
    if (!name.empty() && name[0] == '.' && name != "." && name != "..") attr |= DOS_ATTR_HIDDEN;
    if ((st.st_mode & S_IWUSR) == 0) attr |= DOS_ATTR_READONLY;
    return attr;
}

// Hidden, system and directory entries are found only when the mask names their attribute.
bool mask_admits(uint8_t attribute, uint8_t mask) {
    const uint8_t special = DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIRECTORY;
    return (attribute & special & ~mask) == 0;
}

void fill_found(DosFindData* found, const std::string& name, const struct stat& st) {
    std::snprintf(found->name, sizeof found->name, "%s", name.c_str());
    found->size = st.st_size > static_cast<off_t>(UINT32_MAX) ? UINT32_MAX
                                                              : static_cast<uint32_t>(st.st_size);
    dos_pack_time(st.st_mtime, &found->date, &found->time);
    found->attribute = attributes_of(name, st);
}

// Looks at one directory entry of the search; true when it is a match (found is filled).
bool try_entry(DosSearch* s, const std::string& name, DosFindData* found) {
    std::string host = s->directory + name;
    struct stat st;
    if (stat(host.c_str(), &st) != 0 && lstat(host.c_str(), &st) != 0) return false;
    if (!mask_admits(attributes_of(name, st), s->mask)) return false;
    fill_found(found, name, st);
    return true;
}

void end_search(DosFindData* found) {
    auto* s = static_cast<DosSearch*>(found->search);
    if (s == nullptr) return;
    if (s->dir != nullptr) closedir(s->dir);
    delete s;
    found->search = nullptr;
}

// Creates the missing directories above a host file path (mkdir -p of its parent).
void make_parent_directories(const char* host_path) {
    std::string path(host_path);
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return;
    for (size_t i = 1; i <= slash; ++i) {
        if (path[i] != '/') continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return;
    }
}

// Slot of a descriptor's raw bit, or of a free slot for fd -1.
int find_raw_slot(int fd) {
    for (int i = 0; i < RAW_SLOTS; ++i)
        if (dos.raw_slots[i] == fd + 1) return i;
    return -1;
}

} // namespace

void dos_reset() {
    for (int& slot : dos.raw_slots)
        slot = 0;
}

int dos_map_path(const char* dos_path, char* host_path, size_t host_size) {
    if (dos_path == nullptr || host_path == nullptr || host_size == 0) return -1;
    std::string out;
    const char* rest = dos_path;
    if (has_drive(dos_path)) {
        char variable[] = "WUFDRIVE_X";
        variable[9] = static_cast<char>(std::toupper(static_cast<unsigned char>(dos_path[0])));
        const char* mapped = std::getenv(variable);
        rest = dos_path + 2;
        if (mapped != nullptr && mapped[0] != '\0') {
            out = mapped;
            if (!is_separator(out.back())) out += '/';
        }
        // On the drive, "\x" and "x" name the same place: the drive's directory.
        while (is_separator(*rest))
            ++rest;
        if (out.empty() && *rest == '\0') out = ".";
    }
    for (const char* c = rest; *c != '\0'; ++c)
        out += *c == '\\' ? '/' : *c;
    if (out.empty()) return -1;
    if (out.size() + 1 > host_size) return -1;
    std::memcpy(host_path, out.c_str(), out.size() + 1);
    return 0;
}

FILE* dos_fopen(const char* dos_path, const char* mode, bool deny_none) {
    // Linux has no share modes; every open already lets other readers in, so deny_none asks
    // for nothing more.
    (void)deny_none;
    char host[PATH_MAX];
    if (dos_map_path(dos_path, host, sizeof host) != 0) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    bool writes = std::strpbrk(mode, "wa") != nullptr;
    if (writes && has_drive(dos_path)) make_parent_directories(host);
    int flags = std::strchr(mode, '+') != nullptr ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    if (mode[0] == 'w') flags |= O_CREAT | O_TRUNC;
    if (mode[0] == 'a') flags |= O_CREAT | O_APPEND;
    // Opened without blocking: a named pipe with nobody at its other end must not hold the
    // program in open() (where not even a break gets through); reads and writes block again.
    int fd = open(host, flags | O_NONBLOCK, 0666);
    if (fd < 0) return nullptr;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* file = fdopen(fd, mode);
    if (file == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return file;
}

namespace {

// open() flags of a C library mode ("wb", "r+b", "w+b", "ab", "rb").
int open_flags(const char* mode) {
    bool plus = std::strchr(mode, '+') != nullptr;
    switch (mode[0]) {
    case 'w': return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a': return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default: return plus ? O_RDWR : O_RDONLY;
    }
}

// One directory below `at` (a descriptor, or AT_FDCWD), never through a link; made first when
// it is missing and `make` is set.  The new descriptor, or -1 with errno.
int enter_directory(int at, const std::string& name, bool make) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(at, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT && make) {
        if (mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
        fd = openat(at, name.c_str(), flags);
    }
    struct stat st;
    if (fd < 0 && errno == ENOTDIR && fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        errno = ELOOP; // a link says so, as it does for the file itself
    return fd;
}

} // namespace

FILE* dos_fopen_beneath(const char* dos_path, size_t beneath, const char* mode) {
    size_t length = std::strlen(dos_path);
    if (beneath > length) beneath = length;
    bool make = std::strpbrk(mode, "wa") != nullptr && has_drive(dos_path);

    // The user's part: mapped and followed like any path, made when missing.
    int at = AT_FDCWD;
    std::string base(dos_path, beneath);
    if (!base.empty()) {
        char host[PATH_MAX];
        if (dos_map_path(base.c_str(), host, sizeof host) != 0) {
            errno = ENAMETOOLONG;
            return nullptr;
        }
        if (make) {
            std::string with_slash(host);
            with_slash += '/';
            make_parent_directories(with_slash.c_str());
        }
        at = open(host, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (at < 0) return nullptr;
    }

    // The line's part, one component at a time.
    std::vector<std::string> parts;
    std::string part;
    for (const char* c = dos_path + beneath;; ++c) {
        if (*c == '\0' || is_separator(*c)) {
            if (!part.empty() && part != ".") parts.push_back(part);
            part.clear();
            if (*c == '\0') break;
        } else {
            part += *c;
        }
    }
    int fd = -1;
    int failure = EPERM;
    bool usable = !parts.empty();
    for (const std::string& p : parts)
        if (p == "..") usable = false;
    for (size_t i = 0; usable && i + 1 < parts.size(); ++i) {
        int next = enter_directory(at, parts[i], make);
        failure = errno;
        if (at != AT_FDCWD) close(at);
        at = next;
        if (at < 0) break;
    }
    if (usable && (parts.size() == 1 || at >= 0)) {
        // O_NONBLOCK: a pipe planted under the name must not hold the open forever.
        fd = openat(at, parts.back().c_str(),
                    open_flags(mode) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
        failure = errno;
    }
    if (at >= 0 && at != AT_FDCWD) close(at);
    if (fd < 0) {
        errno = failure;
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EPERM;
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* stream = fdopen(fd, mode);
    if (stream == nullptr) close(fd);
    return stream;
}

int dos_remove(const char* dos_path) {
    char host[PATH_MAX];
    if (dos_map_path(dos_path, host, sizeof host) != 0) return -1;
    return unlink(host) == 0 ? 0 : -1;
}

int dos_find_first(const char* pattern, uint8_t attribute_mask, DosFindData* found) {
    found->search = nullptr;
    char host[PATH_MAX];
    if (dos_map_path(pattern, host, sizeof host) != 0) return -1;
    std::string full(host);
    size_t slash = full.find_last_of('/');
    auto* s = new DosSearch{};
    s->mask = attribute_mask;
    if (slash == std::string::npos) {
        s->pattern = full;
    } else {
        s->directory = full.substr(0, slash + 1);
        s->pattern = full.substr(slash + 1);
    }
    if (s->pattern.empty()) { // "dir/" names no entry
        delete s;
        return -1;
    }
    s->literal = !has_wildcard(s->pattern);
    found->search = s;
    return dos_find_next(found);
}

int dos_find_next(DosFindData* found) {
    auto* s = static_cast<DosSearch*>(found->search);
    if (s == nullptr) return -1;
    if (s->literal && !s->tried_exact) {
        // The common case of a plain name: one direct lookup in the host's own spelling.
        s->tried_exact = true;
        if (try_entry(s, s->pattern, found)) {
            end_search(found); // nothing can follow: callers need not close it
            return 0;
        }
    }
    if (s->dir == nullptr) {
        s->dir = opendir(s->directory.empty() ? "." : s->directory.c_str());
        if (s->dir == nullptr) {
            end_search(found);
            return -1;
        }
    }
    while (struct dirent* entry = readdir(s->dir)) {
        std::string name(entry->d_name);
        if (name == "." || name == "..") continue;
        if (!dos_name_match(s->pattern, name)) continue;
        if (try_entry(s, name, found)) {
            // A plain name in another case is still one file: the first spelling found.
            if (s->literal) end_search(found);
            return 0;
        }
    }
    end_search(found);
    return -1;
}

void dos_find_close(DosFindData* found) {
    end_search(found);
}

int dos_get_file_time(FILE* file, uint16_t* date, uint16_t* time) {
    struct stat st;
    if (file == nullptr || fstat(fileno(file), &st) != 0) return -1;
    dos_pack_time(st.st_mtime, date, time);
    return 0;
}

int dos_set_file_time(const char* dos_path, uint16_t date, uint16_t time) {
    char host[PATH_MAX];
    if (dos_map_path(dos_path, host, sizeof host) != 0) return DOS_ERR_FILE_NOT_FOUND;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT; // access time stays as it is
    times[1].tv_sec = static_cast<time_t>(dos_unpack_time(date, time));
    times[1].tv_nsec = 0;
    // A link is never followed: the time is for the file the program wrote, not a link's target.
    if (utimensat(AT_FDCWD, host, times, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    return errno == ENOENT || errno == ENOTDIR ? DOS_ERR_FILE_NOT_FOUND : DOS_ERR_ACCESS_DENIED;
}

void dos_disk_free(uint16_t* sectors_per_cluster, uint16_t* bytes_per_sector,
                   uint16_t* free_clusters) {
    // DOS gives three 16-bit fields whose product is the free space, and callers multiply
    // sectors per cluster by bytes per sector in 16 bits.  With 512-byte sectors and at most
    // 64 sectors per cluster that product stays below 65536 and the whole product below 2^31,
    // so a large host disk reads as "about 2 GB free" instead of wrapping to a small number.
    const uint64_t sector = 512;
    const uint64_t max_clusters = 0xFFFF;
    uint64_t free_bytes = 0;
    struct statvfs vfs;
    if (statvfs(".", &vfs) == 0) free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    uint64_t spc = 1;
    while (spc < 64 && free_bytes / (spc * sector) > max_clusters)
        spc *= 2;
    uint64_t clusters = free_bytes / (spc * sector);
    if (clusters > max_clusters) clusters = max_clusters;
    *sectors_per_cluster = static_cast<uint16_t>(spc);
    *bytes_per_sector = static_cast<uint16_t>(sector);
    *free_clusters = static_cast<uint16_t>(clusters);
}

uint16_t dos_device_info(FILE* file) {
    struct stat st;
    if (file == nullptr || fstat(fileno(file), &st) != 0) return 0;
    if (!S_ISCHR(st.st_mode)) return 0; // a file on drive A: (bits 0-5 = 0)
    uint16_t info = DOS_DEVINFO_DEVICE;
    if (find_raw_slot(fileno(file)) >= 0) info |= DOS_DEVINFO_RAW;
    return info;
}

void dos_set_raw(FILE* file) {
    if (file == nullptr) return;
    int fd = fileno(file);
    if (find_raw_slot(fd) >= 0) return;
    int slot = find_raw_slot(-1);
    if (slot >= 0) dos.raw_slots[slot] = fd + 1;
}

void dos_set_device_info(FILE* file, uint16_t info) {
    if (file == nullptr) return;
    if (info & DOS_DEVINFO_RAW) {
        dos_set_raw(file);
        return;
    }
    int slot = find_raw_slot(fileno(file));
    if (slot >= 0) dos.raw_slots[slot] = 0;
}

const char* dos_getenv(const char* name) {
    return std::getenv(name);
}

uint8_t dos_version_major() {
    return 5;
}

void dos_pack_time(int64_t unix_seconds, uint16_t* date, uint16_t* time) {
    time_t t = static_cast<time_t>(unix_seconds);
    struct tm local;
    if (localtime_r(&t, &local) == nullptr || local.tm_year < 80) {
        // DOS dates begin in 1980; anything earlier reads as its first moment.
        *date = (1 << 5) | 1;
        *time = 0;
        return;
    }
    if (local.tm_year > 80 + 127) { // the 7-bit year field ends with 2107
        *date = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
        *time = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
        return;
    }
    *date = static_cast<uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) |
                                  local.tm_mday);
    *time = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
}

int64_t dos_unpack_time(uint16_t date, uint16_t time) {
    struct tm local {};
    local.tm_year = 80 + (date >> 9);
    int month = (date >> 5) & 0x0F;
    int day = date & 0x1F;
    // The null date (0, 0) and other words with a zero day or month mean 1980-01-01.
    local.tm_mon = (month == 0 ? 1 : month) - 1;
    local.tm_mday = day == 0 ? 1 : day;
    local.tm_hour = time >> 11;
    local.tm_min = (time >> 5) & 0x3F;
    local.tm_sec = (time & 0x1F) * 2;
    local.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&local));
}
