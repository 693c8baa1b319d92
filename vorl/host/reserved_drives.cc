// The reserved-drives registry.
//
// Writers serialise on the exclusive creation of the lock file, which receives the merged list
// and is then renamed over the reserved-drives file (vorl_reserved_drives_lock.h). A list that
// could not be read or written in full never replaces the file: the lock is removed, the old
// file stays, and the run ends with e_error so that the caller knows the disc is not guarded. A
// merge whose lock was broken while it was stalled merges again from the new file.
//
// A run that must end throws `fatal_error` after its message; the lock object's destructor then
// removes the lock file this process still holds, as the merge that gives up always did.
#include "host/reserved_drives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "atomic_file.h"
#include "fd_io.h"
#include "host/drive_list_lock.h"
#include "unique_fd.h"
#include "vocabulary/fatal.h"
#include "vocabulary/log.h"
#include "vocabulary/paths.h"

namespace vorl {

reserved_drives_io_t reserved_drives_io = {
    [](const char *path, int flags) { return ::open(path, flags); },
    ::read,
};

namespace {

/// How long a merge waits for the lock held by another process.
constexpr std::chrono::seconds kLockWait{4};
constexpr long kStaleLockSeconds = 10;
/// Merges made when the lock keeps being lost to other processes.
constexpr int kMergeAttempts = 3;

[[noreturn]] void out_of_memory() {
    VORL_DEBUG(0, "Malloc failed in malloc_resdrv_table_entry: %s\n", strerror(ENOMEM));
    throw fatal_error(fatal_cause::list_node_memory);
}

/// Gives up a merge: the lock goes (with the lock object), the old file stays, the run ends
/// with e_error.
[[noreturn]] void abandon_merge() {
    throw fatal_error(fatal_cause::reserved_drives_file);
}

struct stdio_line {
    char *data = nullptr;
    size_t capacity = 0;
    stdio_line() = default;
    stdio_line(const stdio_line &) = delete;
    stdio_line &operator=(const stdio_line &) = delete;
    ~stdio_line() { std::free(data); }
};

enum class load_result_t { loaded, missing, open_failed, read_failed };

/// What a read of the reserved-drives file found.
struct load_t {
    load_result_t result = load_result_t::loaded;
    int count = 0;  ///< non-empty lines loaded
    int err = 0;    ///< errno of a failed open or read
};

/// Cuts the line at its first line feed (or, as a C string, its first NUL); true when anything
/// is left.
bool trim_line(char *line) {
    char *lf = std::strchr(line, '\n');
    if (lf != nullptr) {
        *lf = '\0';
    }
    return line[0] != '\0';
}

/// Reads the whole of the open file `fd`; 0 or the errno of the read that failed.
int read_whole_file(int fd, std::string &text) {
    char chunk[4096];
    for (;;) {
        const ssize_t n = reserved_drives_io.read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno != 0 ? errno : EIO;
        }
        if (n == 0) {
            return 0;
        }
        try {
            text.append(chunk, static_cast<size_t>(n));
        } catch (const std::bad_alloc &) {
            out_of_memory();
        }
    }
}

/// Puts every non-empty line of `text` (cut at its line feed and, as a C string, at its first
/// NUL) at the front of `list`; the number of lines put.
int add_lines(std::string_view text, drive_list_t &list) {
    int count = 0;
    while (!text.empty()) {
        const size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        line = line.substr(0, line.find('\0'));
        if (line.empty()) {
            continue;
        }
        try {
            list.push_front(drive_list_entry_t{std::string(line), op_reserved});
        } catch (const std::bad_alloc &) {
            out_of_memory();
        }
        ++count;
    }
    return count;
}

/// Reads the non-empty lines of `path` into the front of `list`. The file is read whole before
/// any line is taken: a read error leaves `list` untouched, never a list of the lines read so
/// far. Anything but a regular file (a directory, a FIFO that would block the reader) cannot be
/// read.
load_t read_reserved_drives(const char *path, drive_list_t &list) {
    load_t load;
    unique_fd fd(reserved_drives_io.open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        load.err = errno;
        load.result = load.err == ENOENT ? load_result_t::missing : load_result_t::open_failed;
        return load;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        load.err = errno;
        load.result = load_result_t::open_failed;
        return load;
    }
    if (!S_ISREG(st.st_mode)) {
        // What a read of it would meet (a directory), or would wait for for ever (a FIFO).
        load.err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        load.result = load_result_t::read_failed;
        return load;
    }
    std::string text;
    load.err = read_whole_file(fd.get(), text);
    if (load.err != 0) {
        load.result = load_result_t::read_failed;
        return load;
    }
    load.count = add_lines(text, list);
    return load;
}

void log_loaded(int count, const char *path) {
    VORL_DEBUG(1, "Loaded %d drive%s from [%s]\n", count, count == 1 ? "" : "s", path);
}

/// Removes a lock older than the stale limit, reporting it unless quiet.
void remove_stale_lock(bool quiet, reserved_drives_lock &lock, const char *lock_path) {
    const stale_check_t check = lock.break_if_stale(kStaleLockSeconds);
    if (quiet) {
        return;
    }
    switch (check.outcome) {
        case stale_lock_t::none:
        case stale_lock_t::taken_over:
            return;
        case stale_lock_t::broken:
            log_message(VORL_LOG_ERROR,
                        "Unlinked stale reserved drives file [%s] - age was %ld seconds\n",
                        lock_path, check.age);
            return;
        case stale_lock_t::break_failed:
            log_message(VORL_LOG_ERROR,
                        "Unlink failed for stale reserved drives file [%s] age %ld seconds - "
                        "cannot update reserved drives: %s\n",
                        lock_path, check.age, strerror(check.error));
            return;
    }
}

/// Creates the lock file, trying again for up to four seconds; throws `fatal_error`
/// (reserved_drives_lock) when it cannot be had.
void take_lock(reserved_drives_lock &lock, const char *lock_path) {
    // Merges hold the lock for milliseconds. Waiting in short steps with a per-process jitter
    // keeps processes that started together from retrying in lock-step and losing together.
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + kLockWait;
    const auto jitter = static_cast<unsigned>(getpid()) * 2654435761u;
    int err = 0;
    for (unsigned attempt = 0;; ++attempt) {
        const int rc = lock.try_acquire();
        if (rc == 0) {
            return;
        }
        err = -rc;
        const auto now = clock::now();
        if (now >= deadline) {
            break;
        }
        const auto step = std::chrono::microseconds(5000 + (jitter + attempt * 40503u) % 20000u);
        std::this_thread::sleep_for(std::min<clock::duration>(step, deadline - now));
    }
    log_message(
        VORL_LOG_ERROR,
        "Open failed for reserved drives lock [%s] - cannot update reserved drives: %d:%s\n",
        lock_path, err, strerror(err));
    throw fatal_error(fatal_cause::reserved_drives_lock);
}

/// Lists the new file at debug level 1 and above.
void show_reserved_drives_file(const char *path) {
    unique_file fp(std::fopen(path, "re"));
    if (!fp) {
        if (errno == ENOENT) {
            VORL_DEBUG(1, "Reserved drives file [%s] does not exist.\n", path);
        } else {
            log_message(VORL_LOG_ERROR, "Open failed for reserved drives [%s]: %s\n", path,
                        strerror(errno));
        }
        return;
    }
    log_message(VORL_LOG_INFO, "Contents of %s:\n", path);
    stdio_line line;
    int entry = 0;
    while (getline(&line.data, &line.capacity, fp.get()) != -1) {
        if (trim_line(line.data)) {
            log_message(VORL_LOG_INFO, "ENTRY[%d]: %s\n", ++entry, line.data);
        }
    }
    fp.reset();
    log_message(VORL_LOG_INFO, "End of contents of %s:\n", path);
}

/// Loads the reserved-drives file for a merge; a file that exists but cannot be read in full
/// ends the run, since writing this run's entries alone would drop those of earlier runs.
drive_list_t load_for_merge(const char *path) {
    drive_list_t on_disc;
    const load_t load = read_reserved_drives(path, on_disc);
    switch (load.result) {
        case load_result_t::missing:
            VORL_DEBUG(1, "Reserved drives file [%s] does not exist - will create.\n", path);
            break;
        case load_result_t::open_failed:
            log_message(
                VORL_LOG_ERROR,
                "Open failed for reserved drives [%s] - cannot update reserved drives: %s\n", path,
                strerror(load.err));
            abandon_merge();
        case load_result_t::read_failed:
            log_message(
                VORL_LOG_ERROR,
                "Read failed for reserved drives [%s] - cannot update reserved drives: %s\n", path,
                strerror(load.err));
            abandon_merge();
        case load_result_t::loaded:
            log_loaded(load.count, path);
            break;
    }
    return on_disc;
}

/// Writes the merged list into the held lock file and publishes it; false when the lock was
/// lost meanwhile (nothing published).
bool publish_under_lock(reserved_drives_lock &lock, const std::string &text, const char *path,
                        const char *lock_path) {
    VORL_DEBUG(1, "Renaming [%s] ==> [%s] then closing\n", lock_path, path);
    int rc = kvn3::write_all(lock.fd(), text);
    if (rc == 0 && fsync(lock.fd()) != 0) {
        rc = -errno;
    }
    if (rc != 0) {
        log_message(
            VORL_LOG_ERROR,
            "Write failed for reserved drives lock [%s] - cannot update reserved drives: %s\n",
            lock_path, strerror(-rc));
        abandon_merge();
    }
    switch (lock.commit()) {
        case lock_commit_t::lost:
            return false;
        case lock_commit_t::rename_failed:
            log_message(VORL_LOG_INFO, "Renaming [%s] ==> [%s] FAILED: %s\n", lock_path, path,
                        strerror(errno));
            abandon_merge();
        case lock_commit_t::renamed:
            break;
    }
    return true;
}

/// Loads the file, merges the in-memory list into it and publishes the result through the held
/// lock; false when the lock was lost meanwhile (nothing published, the in-memory list
/// untouched).
bool merge_under_lock(drive_list_t &resdrv_table, reserved_drives_lock &lock, const char *path,
                      const char *lock_path) {
    drive_list_t on_disc = load_for_merge(path);
    // The merge marks the entries it handled; they are kept only when this list is published,
    // so that a merge made again after a lost lock starts from the same entries.
    drive_list_t in_memory;
    std::string text;
    try {
        in_memory = resdrv_table;
        text = merge_reserved_drives_lists(in_memory, on_disc, lock_path);
    } catch (const std::bad_alloc &) {
        out_of_memory();
    }
    if (!publish_under_lock(lock, text, path, lock_path)) {
        return false;
    }
    resdrv_table = std::move(in_memory);
    return true;
}

}  // namespace

const drive_list_entry_t *find_entry(const drive_list_t &list, const char *name) {
    for (const drive_list_entry_t &entry : list) {
        if (entry.drive == name) {
            return &entry;
        }
    }
    return nullptr;
}

drive_list_entry_t *find_entry(drive_list_t &list, const char *name) {
    // The list is the caller's to change: the entry found in it is too.
    return const_cast<drive_list_entry_t *>(find_entry(std::as_const(list), name));
}

size_t drive_name_hash::operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
}

bool drive_name_equal::operator()(std::string_view a, std::string_view b) const {
    return a == b;
}

void record_drive_list_change(drive_list_t &changes, const char *drive, drive_op_t drive_op) {
    const drive_list_entry_t *newest = find_entry(std::as_const(changes), drive);
    if (newest != nullptr && newest->drive_op == drive_op) {
        return;
    }
    try {
        drive_list_entry_t entry;
        entry.drive = drive;
        entry.drive_op = drive_op;
        changes.push_front(std::move(entry));
    } catch (const std::bad_alloc &) {
        out_of_memory();
    }
}

drive_list_files_t reserved_drives_files() {
    return {file_paths.reserved_drives, file_paths.reserved_drives_lock};
}

int load_reserved_drives_from_disk(drive_list_t &reserved_drives_on_disk) {
    return load_drive_list_from_disk(reserved_drives_files(), reserved_drives_on_disk);
}

int load_drive_list_from_disk(const drive_list_files_t &files,
                              drive_list_t &reserved_drives_on_disk) {
    const char *path = files.path;
    const load_t load = read_reserved_drives(path, reserved_drives_on_disk);
    switch (load.result) {
        case load_result_t::missing:
            VORL_DEBUG(1, "Reserved drives file [%s] does not exist - will create.\n", path);
            return 0;
        case load_result_t::open_failed:
            log_message(VORL_LOG_ERROR,
                        "Open failed for reserved drives [%s] - attempting update anyway: %s\n",
                        path, strerror(load.err));
            return 0;
        case load_result_t::read_failed:
            log_message(VORL_LOG_INFO, "getline failed reading [%s]: %s\n", path,
                        strerror(load.err));
            break;
        case load_result_t::loaded:
            break;
    }
    log_loaded(load.count, path);
    return load.count;
}

std::string merge_reserved_drives_lists(drive_list_t &in_memory, drive_list_t &on_disc,
                                        const char *lock_path) {
    // Index of the on-disc list: path -> its first node. Paths are compared byte for byte, as
    // the kernel names them: /dev/mapper/dataA and /dev/mapper/dataa are two discs.
    std::unordered_map<std::string_view, drive_list_entry_t *> first_on_disc;
    first_on_disc.reserve(on_disc.size());
    for (drive_list_entry_t &entry : on_disc) {
        first_on_disc.try_emplace(entry.drive, &entry);
    }

    // Pass 1: the newest change of a drive decides, older ones of the same drive are marked
    // handled (released). A release drops the matching old line; a reserve already in the file
    // is marked handled, so that it is written once.
    std::unordered_set<std::string_view> decided;
    decided.reserve(in_memory.size());
    for (drive_list_entry_t &mem : in_memory) {
        const auto found = first_on_disc.find(mem.drive);
        const bool newest = decided.insert(mem.drive).second;
        if (mem.drive_op == op_released) {
            VORL_DEBUG(1, "Removing drive [%s] from list of reserved drives\n", mem.drive.c_str());
            if (newest && found != first_on_disc.end()) {
                found->second->drive_op = op_released;
            }
        } else if (!newest || found != first_on_disc.end()) {
            mem.drive_op = op_released;
        }
    }

    std::string text;
    // Pass 2: surviving old lines; duplicates are written once.
    std::unordered_set<std::string_view> written;
    written.reserve(on_disc.size());
    for (drive_list_entry_t &disc : on_disc) {
        if (disc.drive_op != op_reserved) {
            continue;
        }
        disc.drive_op = op_released;
        if (!written.insert(disc.drive).second) {
            continue;
        }
        VORL_DEBUG(1, "Adding previous [%s] to [%s]\n", disc.drive.c_str(), lock_path);
        text += disc.drive;
        text += '\n';
    }

    // Pass 3: the new discs of this run, most recently recorded first.
    std::unordered_set<std::string_view> added;
    for (const drive_list_entry_t &mem : in_memory) {
        if (mem.drive_op != op_reserved || !added.insert(mem.drive).second) {
            continue;
        }
        VORL_DEBUG(1, "Adding new [%s] to [%s]\n", mem.drive.c_str(), lock_path);
        text += mem.drive;
        text += '\n';
    }
    return text;
}

void merge_drive_list_changes(const drive_list_files_t &files, drive_list_t &resdrv_table,
                              bool quiet) {
    const char *path = files.path;
    const char *lock_path = files.lock_path;
    reserved_drives_lock lock(path, lock_path);
    remove_stale_lock(quiet, lock, lock_path);
    for (int attempt = 1;; ++attempt) {
        take_lock(lock, lock_path);
        if (merge_under_lock(resdrv_table, lock, path, lock_path)) {
            break;
        }
        if (attempt == kMergeAttempts) {
            log_message(
                VORL_LOG_ERROR,
                "Lost reserved drives lock [%s] to other processes - cannot update reserved "
                "drives\n",
                lock_path);
            throw fatal_error(fatal_cause::reserved_drives_lock);
        }
        log_message(VORL_LOG_INFO, "Lost reserved drives lock [%s] while stalled - merging again\n",
                    lock_path);
    }
    (void)kvn3::fsync_parent_dir(path);

    if (log_debug_level() > 0) {
        show_reserved_drives_file(path);
    }
}

int load_drive_list_for_check(const drive_list_files_t &files, drive_list_t &drives) {
    const char *path = files.path;
    drive_list_t loaded;
    const load_t load = read_reserved_drives(path, loaded);
    switch (load.result) {
        case load_result_t::missing:
            VORL_DEBUG(1, "Reserved drives file [%s] does not exist - will create.\n", path);
            return 0;
        case load_result_t::open_failed:
            log_message(VORL_LOG_ERROR,
                        "Open failed for reserved drives [%s] - cannot check reservations: %s\n",
                        path, strerror(load.err));
            throw fatal_error(fatal_cause::reserved_drives_file);
        case load_result_t::read_failed:
            log_message(VORL_LOG_ERROR,
                        "Read failed for reserved drives [%s] - cannot check reservations: %s\n",
                        path, strerror(load.err));
            throw fatal_error(fatal_cause::reserved_drives_file);
        case load_result_t::loaded:
            break;
    }
    log_loaded(load.count, path);
    drives = std::move(loaded);
    return load.count;
}

int load_reserved_drives_for_check(drive_list_t &reserved_drives) {
    return load_drive_list_for_check(reserved_drives_files(), reserved_drives);
}

void clear_drive_list(const drive_list_files_t &files, bool quiet) {
    reserved_drives_lock lock(files.path, files.lock_path);
    remove_stale_lock(quiet, lock, files.lock_path);
    take_lock(lock, files.lock_path);
    if (unlink(files.path) != 0 && errno != ENOENT) {
        log_message(VORL_LOG_ERROR, "Unlink failed for reserved drives [%s]: %s\n", files.path,
                    strerror(errno));
        throw fatal_error(fatal_cause::reserved_drives_file);
    }
    (void)kvn3::fsync_parent_dir(files.path);
    // The lock object removes the lock file it holds.
}

void clear_reserved_drives(bool quiet) {
    clear_drive_list(reserved_drives_files(), quiet);
}

}  // namespace vorl
