// The host key: read from the key file once per run, created when there is no usable key, and
// published in the multipath configuration (align_multipath_conf_with_host_key).
//
// A new key is made only when the key file does not exist or is a regular file shorter than
// 8 bytes. Any other failure to read it (an I/O error, a directory or device at its name, a link
// that points nowhere) ends the run and leaves the file alone: a key replaced after a passing
// read error would no longer match this host's reservations.
//
// A new key is written to a temporary file beside the key file, flushed to stable storage and
// then moved to the key name, so that a crash never leaves a key file shorter than 8 bytes.
// When the key name is a link, the file it points to is replaced and the link stays.
// Creators serialise on an advisory lock of the key file's directory (dropped by the kernel when
// a process dies, so it can never go stale) and look again once they hold it: of two runs that
// find no key at the same moment, the second uses the key the first wrote.
//
// The key is cached for the whole process, not per run record: the assertion fetches it once on
// its main thread before any worker starts and hands the text to the workers, which never fetch
// it, so the cache is never touched by two threads at once.
#include "host/key_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "atomic_file.h"
#include "host/file_replace.h"
#include "host/multipath_conf.h"
#include "unique_fd.h"
#include "vocabulary/fatal.h"
#include "vocabulary/key_text.h"
#include "vocabulary/log.h"
#include "vocabulary/paths.h"

namespace vorl {

namespace {

pgr3_key_t cached_key{};
std::string cached_key_text;
bool cached_key_loaded = false;

enum class key_state_t { usable, short_file, missing, unreadable };

struct key_read_t {
    key_state_t state;
    int err;  ///< the error of an unreadable file
};

int open_key_file(const char *path, int flags) {
    return open(path, flags);
}

/// Reads the key file's first 8 bytes.
key_read_t read_key_file(const char *path, pgr3_key_t &key) {
    key.fill(0);
    unique_fd fd(key_file_io.open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        struct stat st {};
        if (err == ENOENT && !(lstat(path, &st) == 0 && S_ISLNK(st.st_mode))) {
            return {key_state_t::missing, err};
        }
        // A link that points nowhere may name a file system not mounted yet: no new key there.
        return {key_state_t::unreadable, err};
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        return {key_state_t::unreadable, errno};
    }
    if (!S_ISREG(st.st_mode)) {
        return {key_state_t::unreadable, S_ISDIR(st.st_mode) ? EISDIR : EINVAL};
    }
    size_t got = 0;
    while (got < key.size()) {
        const ssize_t n = key_file_io.read(fd.get(), key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return {key_state_t::unreadable, errno};
        }
        if (n == 0) {
            return {key_state_t::short_file, 0};
        }
        got += static_cast<size_t>(n);
    }
    return {key_state_t::usable, 0};
}

[[noreturn]] void fail_open(const char *path, int err) {
    log_message(VORL_LOG_ERROR, "failed to open key file [%s] cannot continue: %s\n", path,
                strerror(err));
    throw fatal_error(fatal_cause::host_key_file);
}

[[noreturn]] void fail_write(const char *path, const std::string &temp, int err) {
    if (!temp.empty()) {
        unlink(temp.c_str());
    }
    log_message(VORL_LOG_ERROR, "failed to write to key file [%s] cannot continue: %s\n", path,
                strerror(err));
    throw fatal_error(fatal_cause::host_key_file);
}

/// Creates the temporary in the directory open at `dir_fd`; a leftover of a dead process that
/// had our pid goes.
unique_fd create_temp(int dir_fd, const std::string &temp) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        unique_fd fd(openat(dir_fd, temp.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660));
        if (fd || errno != EEXIST || attempt == 1 || unlinkat(dir_fd, temp.c_str(), 0) != 0) {
            return fd;
        }
    }
    return unique_fd();
}

/// Where a new key goes: the key file's name, or for a short file the file its link chain ends at.
struct key_target_t {
    std::string path;  ///< the file replaced
    unique_fd dir;     ///< its directory
    std::string name;  ///< its name in that directory
    std::string temp;  ///< the temporary's name in that directory
};

key_target_t open_key_target(const char *path, bool file_exists) {
    key_target_t target;
    target.path = file_exists ? resolve_link_chain(path) : std::string(path);
    if (target.path.empty()) {
        fail_open(path, errno);
    }
    target.dir.reset(open(parent_dir(target.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target.dir) {
        fail_open(path, errno);
    }
    target.name = base_name(target.path);
    target.temp = target.name + ".tmp." + std::to_string(getpid());
    return target;
}

/// Writes `key` into the temporary beside the target, flushed to stable storage; a short key
/// file being replaced passes its permission bits and owner on.
void write_temp_key(const char *path, const key_target_t &target, const pgr3_key_t &key,
                    bool file_exists) {
    const int dir_fd = target.dir.get();
    const std::string temp_path = parent_dir(target.path) + "/" + target.temp;
    remove_dead_leftovers(dir_fd, target.name + ".tmp.");
    unique_fd fd = create_temp(dir_fd, target.temp);
    if (!fd) {
        fail_open(path, errno);
    }
    struct stat old {};
    if (file_exists && fstatat(dir_fd, target.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(old.st_mode)) {
        if (fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
            // The key is stored all the same; only its owner could not be kept.
        }
        (void)fchmod(fd.get(), old.st_mode & 07777);
    }
    const ssize_t written = write(fd.get(), key.data(), key.size());
    if (written != static_cast<ssize_t>(key.size())) {
        fail_write(path, temp_path, written < 0 ? errno : ENOSPC);
    }
    if (fsync(fd.get()) != 0 || fd.reset() != 0) {
        fail_write(path, temp_path, errno);
    }
}

/// Links the written temporary in as the missing key file. link() fails if the name appeared
/// meanwhile (a creator that could not take the lock): that creator's key then wins and is read
/// back. None when the name holds a short file by now, which is then replaced as one.
std::optional<pgr3_key_t> link_new_key_file(const char *path, const key_target_t &target,
                                            const pgr3_key_t &key) {
    const int dir_fd = target.dir.get();
    if (linkat(dir_fd, target.temp.c_str(), dir_fd, target.name.c_str(), 0) == 0) {
        unlinkat(dir_fd, target.temp.c_str(), 0);
        (void)kvn3::fsync_dir(dir_fd);
        return key;
    }
    if (errno != EEXIST) {
        fail_write(path, parent_dir(target.path) + "/" + target.temp, errno);
    }
    pgr3_key_t winner{};
    const key_read_t other = read_key_file(path, winner);
    if (other.state == key_state_t::usable) {
        unlinkat(dir_fd, target.temp.c_str(), 0);
        return winner;
    }
    if (other.state == key_state_t::unreadable) {
        unlinkat(dir_fd, target.temp.c_str(), 0);
        fail_open(path, other.err);
    }
    return std::nullopt;
}

/// Writes `key` as the key file through a flushed temporary; throws `fatal_error` on failure.
/// Returns the key in force, which is another process's when it created the file meanwhile.
pgr3_key_t store_new_key(const char *path, const pgr3_key_t &key, bool file_exists) {
    const key_target_t target = open_key_target(path, file_exists);
    write_temp_key(path, target, key, file_exists);
    if (!file_exists) {
        if (const std::optional<pgr3_key_t> in_force = link_new_key_file(path, target, key)) {
            return *in_force;
        }
    }
    const int dir_fd = target.dir.get();
    if (renameat(dir_fd, target.temp.c_str(), dir_fd, target.name.c_str()) != 0) {
        fail_write(path, parent_dir(target.path) + "/" + target.temp, errno);
    }
    (void)kvn3::fsync_dir(dir_fd);
    return key;
}

void report_creating(bool quiet, const char *path) {
    if (quiet) {
        VORL_DEBUG(1,
                   "Key file %s does not exist or is unreadable - need to generate key and write "
                   "to file\n",
                   path);
    } else {
        log_message(VORL_LOG_INFO, "failed to open key file %s for reading - creating.\n", path);
    }
}

/// Finds or creates the host key when the lock-free read found none.
pgr3_key_t establish_key(bool quiet, const char *path) {
    unique_fd dir_fd(open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) {
        const int err = errno;
        report_creating(quiet, path);
        fail_open(path, err);
    }
    // Without the lock (a file system that lacks it) creation still never exposes a short file.
    while (flock(dir_fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    pgr3_key_t key{};
    const key_read_t found = read_key_file(path, key);
    if (found.state == key_state_t::usable) {
        return key;
    }
    if (found.state == key_state_t::unreadable) {
        fail_open(path, found.err);
    }
    report_creating(quiet, path);
    get_random_bytes(key.data(), key.size());
    const pgr3_key_t in_force = store_new_key(path, key, found.state == key_state_t::short_file);
    if (in_force == key) {
        VORL_DEBUG(1, "Updated SCSI key file [%s]\n", path);
    }
    return in_force;
}

/// The key of this process: read (or created) the first time, cached afterwards.
void load_host_key(bool quiet) {
    if (cached_key_loaded) {
        return;
    }
    const char *path = file_paths.key_file;
    pgr3_key_t tmp_key{};
    const key_read_t found = read_key_file(path, tmp_key);
    if (found.state == key_state_t::unreadable) {
        fail_open(path, found.err);
    }
    if (found.state != key_state_t::usable) {
        tmp_key = establish_key(quiet, path);
    }
    cached_key = tmp_key;
    cached_key_text = key_to_hex_text(cached_key, true);
    VORL_DEBUG(1, "Read key [%s] from file [%s]\n", cached_key_text.c_str(), path);
    cached_key_loaded = true;
}

}  // namespace

void align_multipath_conf_with_host_key(const settings_t &settings) {
    VORL_DEBUG(1, "Checking [%s] for correct key.\n", file_paths.multipath_conf);
    const multipath_conf_result_t result =
        put_key_in_multipath_conf(cached_key.data(), cached_key.size(), file_paths.multipath_conf);
    if (!result.failed()) {
        VORL_DEBUG(1, "Multipath conf has correct key.\n");
        return;
    }
    const int err = errno;
    const auto step = static_cast<int32_t>(result.failure);
    if (settings.assertion_run) {
        // The check itself needs only the key; a configuration that cannot be written (a full
        // or read-only file system) must not make a healthy node fence itself.
        log_message(VORL_LOG_ERROR,
                    "Failed to update multipath configuration with new key [%s]: %d (%s) - "
                    "continuing the check\n",
                    cached_key_text.c_str(), step, strerror(err));
        return;
    }
    log_message(VORL_LOG_ERROR,
                "Failed to update multipath configuration with new key [%s] cannot continue: %d\n",
                cached_key_text.c_str(), step);
    throw fatal_error(fatal_cause::multipath_conf);
}

void read_host_key_and_align_multipath_conf(const settings_t &settings, const pgr3_key_t **my_key,
                                            const char **my_key_str) {
    load_host_key(settings.quiet);
    align_multipath_conf_with_host_key(settings);
    *my_key = &cached_key;
    *my_key_str = cached_key_text.c_str();
    VORL_DEBUG(2, "Returning host key [%s].\n", cached_key_text.c_str());
}

namespace {

/// Fills `buffsize` bytes from the random device `path`; 0 or the errno of the failure.
int read_random_device(const char *path, uint8_t *buffer, size_t buffsize) {
    unique_fd fd(key_file_io.open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return errno != 0 ? errno : EIO;
    }
    size_t got = 0;
    while (got < buffsize) {
        const ssize_t n = key_file_io.read(fd.get(), buffer + got, buffsize - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno != 0 ? errno : EIO;
        }
        if (n == 0) {
            return EIO;
        }
        got += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

void get_random_bytes(uint8_t *buffer, size_t buffsize) {
    // No fallback to a generator seeded from the time and the process id: two nodes set up
    // together could draw the same key, and each would then pass for the other on the discs.
    const int urandom_err = read_random_device("/dev/urandom", buffer, buffsize);
    if (urandom_err == 0) {
        return;
    }
    const int random_err = read_random_device("/dev/random", buffer, buffsize);
    if (random_err == 0) {
        return;
    }
    std::memset(buffer, 0, buffsize);
    log_message(VORL_LOG_ERROR,
                "Cannot read random bytes for a new host key from /dev/urandom (%s) or /dev/random "
                "(%s) - no key created\n",
                strerror(urandom_err), strerror(random_err));
    throw fatal_error(fatal_cause::host_key_file);
}

void read_host_key(const settings_t &settings, const pgr3_key_t **my_key, const char **my_key_str) {
    load_host_key(settings.quiet);
    *my_key = &cached_key;
    *my_key_str = cached_key_text.c_str();
}

void release_host_key_text() {
    cached_key_text.clear();
    cached_key_text.shrink_to_fit();
}

key_file_io_t key_file_io = {open_key_file, ::read};

void key_file_reset_for_tests() {
    release_host_key_text();
    cached_key.fill(0);
    cached_key_loaded = false;
}

}  // namespace vorl
