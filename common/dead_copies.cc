// Removal of the private copies of killed writers.
#include "dead_copies.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace kvn3 {
namespace {

// Signal 0 only checks for the process. EPERM means that it exists but may not be signalled, so
// only ESRCH counts as gone.
bool process_is_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

// With prefix "a.", the name "a.120" gives 120, while "a.012", "a.12x" and "a." give -1.
pid_t pid_after_prefix(const char *name, const std::string &prefix) {
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) {
        return -1;
    }
    const char *digits = name + prefix.size();
    if (*digits < '1' || *digits > '9') {
        return -1;
    }
    long long pid = 0;
    for (const char *p = digits; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return -1;
        }
        pid = pid * 10 + (*p - '0');
        // Checked after each digit, so pid is at most INT_MAX before the next multiplication and
        // the long long cannot overflow.
        if (pid > INT_MAX) {
            return -1;
        }
    }
    return static_cast<pid_t>(pid);
}

int remove_dead_copies(int dir_fd, const std::string &prefix, time_t min_age_s) {
    // readdir needs a descriptor of its own; the caller keeps `dir_fd`.
    const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) {
        return 0;
    }
    DIR *dir = ::fdopendir(listing_fd);
    if (dir == nullptr) {
        ::close(listing_fd);
        return 0;
    }
    const pid_t self = ::getpid();
    const time_t now = ::time(nullptr);
    int removed = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const pid_t pid = pid_after_prefix(entry->d_name, prefix);
        // This must come before process_is_gone: kill takes 0 and negative numbers as groups of
        // processes, not as one process.
        if (pid <= 0 || pid == self) {
            continue;
        }
        struct stat st {};
        // A link is not followed, so it fails S_ISREG. With min_age_s 5, a file 5 seconds old
        // stays and one of 6 may go; a modification time in the future also keeps the file.
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || now - st.st_mtime <= min_age_s || !process_is_gone(pid)) {
            continue;
        }
        if (::unlinkat(dir_fd, entry->d_name, 0) == 0) {
            ++removed;
        }
    }
    ::closedir(dir);
    return removed;
}

}  // namespace kvn3
