// transfer_files.cpp - opening, creating and closing the files the protocols move.
#include "files/files.h"

#include "display/display.h"
#include "core/core.h"
#include "platform/platform.h"
#include "serial/serial.h"
#include "trace/trace.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

FileState file_state;

char (&received_path)[130] = file_state.received_path;
FILE*& rx_file = file_state.rx_file;
int16_t& rx_open = file_state.rx_open;
int32_t& rx_file_bytes = file_state.rx_file_bytes;
int32_t& rx_file_extent = file_state.rx_file_extent;
int16_t& rx_start_time = file_state.rx_start_time;
int16_t& overwrite_mode = file_state.overwrite_mode;
int16_t& remote_part_start = file_state.remote_part_start;
char (&tx_path)[65] = file_state.tx_path;
FILE*& tx_file = file_state.tx_file;
int16_t& tx_open = file_state.tx_open;
int32_t& tx_bytes = file_state.tx_bytes;
int16_t& tx_start = file_state.tx_start;
int16_t& error_total = file_state.error_total;
FileStop& file_stop = file_state.file_stop;
int32_t& resume_offset = file_state.resume_offset;
int16_t& near_end = file_state.near_end;
int32_t& run_bytes = file_state.run_bytes;
int32_t& file_cps = file_state.file_cps;
int16_t& files_found = file_state.files_found;

namespace {

constexpr int32_t UNKNOWN_LENGTH = 2000000000;
constexpr int16_t LARGEST_BUFFER = 16384;

// The run's one stream buffer.  It is lent to one open stream at a time: two streams sharing a
// buffer would mix each other's data.
struct FilesState {
    char* buffer;
    int16_t buffer_size;
    FILE* buffer_owner;
    size_t rx_unlinked_at; // where received_path is opened without following links
};

FilesState files;

void attach_shared_buffer(FILE* stream) {
    if (param_B == 0) return;
    if (files.buffer == nullptr) {
        if (param_B > 0 && param_B <= LARGEST_BUFFER) {
            files.buffer = static_cast<char*>(std::malloc(static_cast<size_t>(param_B)));
            if (files.buffer != nullptr) files.buffer_size = param_B;
        }
        if (files.buffer == nullptr) {
            std_printf("Can't alloc %d byte buffer\n", param_B);
            return;
        }
    }
    if (files.buffer_owner != nullptr) return; // lent out: the library's own buffer will do
    if (setvbuf(stream, files.buffer, _IOFBF, static_cast<size_t>(files.buffer_size)) == 0)
        files.buffer_owner = stream;
}

void clear_file_counters() {
    skip_file = 0;
    resume_offset = 0;
    serial_port.flow_events = 0;
    error_total = 0;
    file_stop = FILE_RAN;
}

// Counts and shows a failed open; errno says why.
void report_open_failure(const char* path) {
    int number = errno;
    error_count++;
    if (number != 0)
        show_message("%s: %s", path, std::strerror(number));
    else
        show_message("Can't open %s errno = %d", path, number);
}

// A received file is opened without following links below the user's part of its path.
FILE* open_received_file(const char* path, size_t unlinked_at, const char* mode) {
    errno = 0;
    FILE* stream = dos_fopen_beneath(path, unlinked_at, mode);
    if (stream == nullptr) {
        report_open_failure(path);
        return nullptr;
    }
    attach_shared_buffer(stream);
    return stream;
}

// A received file ends where its stream stands.  Data is written in order, so that is its end,
// unless a protocol went back in the file (a ZMODEM sender that rewinds) and ended it before the
// furthest point reached: the bytes from before the step back must not stay behind the new end.
// An appended file stands at its end and is never cut.  False when the file could not be cut:
// it does not hold what was received.  A flush that fails is left for the close to report.
bool cut_at_stream_position(FILE* stream) {
    if (std::fflush(stream) != 0) return true;
    const off_t end = ftello(stream);
    struct stat status;
    if (end < 0 || fstat(fileno(stream), &status) != 0 || status.st_size <= end) return true;
    return ftruncate(fileno(stream), end) == 0;
}

} // namespace

FILE* open_file(const char* path, const char* mode) {
    FILE* stream;
    errno = 0;
    if (dos_version_major() >= 3 && std::strcmp(mode, "rb") == 0)
        stream = dos_fopen(path, "rb", true); // files other programs hold open can be sent
    else
        stream = dos_fopen(path, mode);
    if (stream == nullptr) {
        report_open_failure(path);
        return nullptr;
    }
    attach_shared_buffer(stream);
    return stream;
}

FileResult close_file(FILE* file) {
    if (file == nullptr) return FILE_OK;
    // A write that failed earlier leaves only the error flag; it must not read as success.
    bool failed = std::ferror(file) != 0;
    if (std::fclose(file) != 0) failed = true;
    if (file == files.buffer_owner) files.buffer_owner = nullptr;
    return failed ? FILE_FAILED : FILE_OK;
}

FileResult find_file(FindRecord* record, uint8_t attributes) {
    DosFindData found;
    if (dos_find_first(record->path, attributes, &found) != 0) return FILE_FAILED;
    record->size = found.size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(found.size);
    record->time = found.time;
    record->date = found.date;
    record->attribute = found.attribute;
    dos_find_close(&found);
    return FILE_OK;
}

FILE* create_receive_file(const char* name, char* output, const char* directory, int mode) {
    // output is often name itself (received_path): keep the name as it came.
    char given[130];
    snprintf(given, sizeof given, "%s", name);
    PathResult built = build_receive_path(given, output, directory);
    if (built != PATH_OK) {
        if (built == PATH_TOO_LONG)
            show_message("Pathname too Long");
        else if (built == PATH_EMPTY)
            show_message("Null Pathname");
        else
            show_message("Restricted Path: %s", given);
        std::strcpy(output, given); // the name stands in for the path in the log
        return nullptr;
    }
    size_t unlinked_at = unlinked_part_start(given, output, directory, remote_part_start);

    transfer_status.file_bytes = 0;
    bounded_copy(transfer_status.file_name, output, 65);
    show_status(STATUS_NEW_FILE);

    FindRecord existing = {output, 0, 0, 0, 0};
    const uint8_t any_entry = DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIRECTORY;
    if (find_file(&existing, any_entry) == FILE_OK && mode != OVERWRITE_APPEND &&
        mode != OVERWRITE_REPLACE) {
        show_error("Not allowed to overwrite %s", output);
        return nullptr;
    }

    FILE* stream = nullptr;
    if (mode == OVERWRITE_APPEND) {
        stream = dos_fopen_beneath(output, unlinked_at, "r+b");
        if (stream != nullptr) {
            attach_shared_buffer(stream);
            if (std::fseek(stream, 0, SEEK_END) != 0) {
                close_file(stream);
                stream = nullptr;
            }
        }
        if (stream == nullptr) stream = open_received_file(output, unlinked_at, "w+b");
    } else {
        stream = open_received_file(output, unlinked_at, "wb");
    }
    if (stream == nullptr) return nullptr;
    files.rx_unlinked_at = unlinked_at;

    if (estimate_length != 0) {
        transfer_status.file_length = estimate_length;
        estimate_length = 0; // it serves one file only
    } else if (expected_length != UNKNOWN_LENGTH) {
        transfer_status.file_length = expected_length;
    } else {
        transfer_status.file_length = -1;
    }
    show_status(STATUS_NEW_FILE);
    return stream;
}

FileResult open_receive_file(const char* name) {
    close_receive_file(CLOSE_FAILED);
    // name is often received_path itself; create_receive_file copies it before writing.
    rx_file = create_receive_file(name, received_path, download_dir, overwrite_mode);
    remote_part_start = -1; // it described this name only
    TRACE(TRACE_FILES, "open receive %s %s", received_path, rx_file ? "ok" : "failed");
    if (rx_file == nullptr) return FILE_FAILED;
    clear_file_counters();
    rx_open = 1;
    rx_start_time = seconds_since_start();
    rx_file_bytes = 0;
    rx_file_extent = 0;
    return FILE_OK;
}

FileResult reopen_receive_file() {
    close_file(rx_file);
    rx_file = nullptr;
    rx_open = 0;
    rx_file = open_received_file(received_path, files.rx_unlinked_at, "wb");
    if (rx_file == nullptr) {
        set_file_time(received_path, 0, 0);
        write_log_line(received_path, CLOSE_FAILED, 0);
        return FILE_FAILED;
    }
    skip_file = 0;
    serial_port.flow_events = 0;
    error_total = 0;
    file_stop = FILE_RAN;
    rx_file_extent = 0;
    rx_open = 1;
    rx_start_time = seconds_since_start();
    return FILE_OK;
}

void close_receive_file(int status) {
    if (!rx_open) return;
    rx_open = 0;
    TRACE(TRACE_FILES, "close receive %s status %d bytes %ld", received_path, status,
          static_cast<long>(rx_file_bytes));
    measure_file_cps(rx_file_bytes, rx_start_time);

    FILE* stream = rx_file;
    rx_file = nullptr;
    const bool cut = cut_at_stream_position(stream);
    // A file whose last bytes could not be written is a failed file like any other: it is
    // logged, and kept with the null date or removed, before the run ends.  When the run is
    // already failing (a write failed first), the close failure is no second error.
    bool close_failed = close_file(stream) != FILE_OK || !cut;
    bool report_disk_full = close_failed && status != CLOSE_FAILED;
    if (close_failed) status = CLOSE_FAILED;

    if (status == CLOSE_FAILED) {
        error_count++;
        if (param_R != 0 || restricted_mode) {
            dos_remove(received_path);
            show_error("%s removed", received_path);
            status = 'U';
        } else {
            // The null date makes a partial file stand out in a directory listing.
            set_file_time(received_path, 0, 0);
        }
    }

    write_log_line(received_path, status, rx_file_bytes);
    if (report_disk_full) fatal_error(ERROR_DISK_FULL);

    run_bytes += rx_file_bytes;
    if (byte_limit != 0 && run_bytes > byte_limit) {
        skip_batch = 1;
        skip_file = 1;
    }
}

void refuse_receive_file(const char* path) {
    TRACE(TRACE_FILES, "refuse receive %s", path);
    clear_file_counters();
    file_cps = 0;
    error_count++;
    write_log_line(path, CLOSE_FAILED, 0);
}

FileResult open_send_file(const char* path) {
    close_send_file(CLOSE_FAILED);
    check_send_name(path);
    bounded_copy(tx_path, path, 65);
    tx_file = open_file(tx_path, "rb");
    TRACE(TRACE_FILES, "open send %s %s", tx_path, tx_file ? "ok" : "failed");
    if (tx_file == nullptr) return FILE_FAILED;
    // Refused before a byte goes out: a longer file would be offered with a wrong length and
    // counted past what 32 bits hold.
    off_t size = -1;
    if (fseeko(tx_file, 0, SEEK_END) == 0) size = ftello(tx_file);
    if (size > SEND_SIZE_LIMIT || fseeko(tx_file, 0, SEEK_SET) != 0) {
        TRACE(TRACE_FILES, "refuse send %s size %lld", tx_path, static_cast<long long>(size));
        close_file(tx_file);
        tx_file = nullptr;
        error_count++;
        clear_file_counters();
        show_message("%s: too large to send, over %ld bytes", tx_path,
                     static_cast<long>(SEND_SIZE_LIMIT));
        write_log_line(tx_path, CLOSE_FAILED, 0);
        return FILE_FAILED;
    }
    clear_file_counters();
    tx_open = 1;
    tx_bytes = 0;
    tx_start = seconds_since_start();
    return FILE_OK;
}

void close_send_file(int status) {
    if (!tx_open) return;
    if (status == CLOSE_FAILED) {
        if (near_end)
            status = 'Q'; // all data went across; only the end was not confirmed
        else
            error_count++;
    }
    tx_open = 0;
    TRACE(TRACE_FILES, "close send %s status %d bytes %ld", tx_path, status,
          static_cast<long>(tx_bytes));
    close_file(tx_file);
    tx_file = nullptr;
    tx_drain();
    measure_file_cps(tx_bytes, tx_start);
    write_log_line(tx_path, status, tx_bytes);
}

void measure_file_cps(int32_t bytes, int16_t start) {
    if (param_v < -20) return;
    uint16_t elapsed = static_cast<uint16_t>(seconds_since_start() - start);
    if (elapsed != 0) {
        file_cps = (bytes + elapsed / 2) / elapsed;
        // A pty or a socket takes bytes faster than the speed they claim; the log says the line's.
        if (file_cps > line_cps_limit()) file_cps = line_cps_limit();
    } else
        file_cps = bytes != 0 ? 9999 : 0;
}

void files_reset() {
    if (rx_file != nullptr) close_file(rx_file);
    if (tx_file != nullptr) close_file(tx_file);
    file_state = FileState{};
    std::free(files.buffer);
    files = FilesState{};
}
