// The lock of the reserved-drives file; see the header for the protocol.
#include "host/drive_list_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>

#include "path_names.h"

namespace vorl {

void (*reserved_drives_stall_hook)(const char *point) = nullptr;

namespace {

/// The serialised steps take microseconds; a process stopped inside one must not hold every
/// other writer for ever.
constexpr std::chrono::seconds kSerialiseWait{4};

void stall(const char *point) {
    if (reserved_drives_stall_hook != nullptr) {
        reserved_drives_stall_hook(point);
    }
}

}  // namespace

reserved_drives_lock::reserved_drives_lock(const char *path, const char *lock_path)
    : path_(path), lock_path_(lock_path) {}

reserved_drives_lock::~reserved_drives_lock() {
    abandon();
}

bool reserved_drives_lock::serialise(unique_fd &dir_lock) const {
    dir_lock.reset(open(kvn3::parent_dir(lock_path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_lock) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kSerialiseWait;
    while (flock(dir_lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) ||
            std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool reserved_drives_lock::still_ours() const {
    struct stat by_path {};
    return fd_ && lstat(lock_path_, &by_path) == 0 && by_path.st_dev == dev_ &&
           by_path.st_ino == ino_;
}

stale_check_t reserved_drives_lock::break_if_stale(long stale_seconds) {
    stale_check_t check;
    struct stat seen {};
    if (lstat(lock_path_, &seen) != 0) {
        return check;
    }
    check.age = static_cast<long>(time(nullptr) - seen.st_mtime);
    if (check.age <= stale_seconds && check.age >= -stale_seconds) {
        return check;
    }
    stall("stale");
    unique_fd dir_lock;
    if (!serialise(dir_lock)) {
        check.error = errno != 0 ? errno : EWOULDBLOCK;
        check.outcome = stale_lock_t::break_failed;
        return check;
    }
    // Another process may have broken it and taken the lock afresh since it was looked at:
    // only the very file judged stale, unchanged, is removed.
    struct stat now {};
    if (lstat(lock_path_, &now) != 0) {
        check.outcome = stale_lock_t::broken;
        return check;
    }
    if (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino ||
        now.st_mtim.tv_sec != seen.st_mtim.tv_sec || now.st_mtim.tv_nsec != seen.st_mtim.tv_nsec) {
        check.outcome = stale_lock_t::taken_over;
        return check;
    }
    if (unlink(lock_path_) != 0 && errno != ENOENT) {
        check.error = errno;
        check.outcome = stale_lock_t::break_failed;
        return check;
    }
    check.outcome = stale_lock_t::broken;
    return check;
}

int reserved_drives_lock::try_acquire() {
    unique_fd fd(
        open(lock_path_, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0660));
    if (!fd) {
        return -errno;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        const int saved = errno;
        unlink(lock_path_);  // just created by this process: nobody else can hold it yet
        return -saved;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    fd_ = std::move(fd);
    stall("locked");
    return 0;
}

lock_commit_t reserved_drives_lock::commit() {
    stall("written");
    unique_fd dir_lock;
    if (!serialise(dir_lock) || !still_ours()) {
        // Broken as stale while this process was slow: the path is another process's now.
        fd_.reset();
        return lock_commit_t::lost;
    }
    if (std::rename(lock_path_, path_) != 0) {
        return lock_commit_t::rename_failed;
    }
    fd_.reset();
    return lock_commit_t::renamed;
}

void reserved_drives_lock::abandon() {
    if (!fd_) {
        return;
    }
    unique_fd dir_lock;
    if (serialise(dir_lock) && still_ours()) {
        unlink(lock_path_);
    }
    fd_.reset();
}

}  // namespace vorl
