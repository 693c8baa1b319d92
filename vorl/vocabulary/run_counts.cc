// The assertion run's counters and their one line for the watchdog.
#include "vocabulary/run_counts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vorl {

namespace {

// Relaxed order is enough for both counters: each is a number on its own, and no other data is
// published through it.
std::atomic<uint64_t> reissued{0};
std::atomic<uint64_t> checked{0};

}  // namespace

void count_reissue() {
    reissued.fetch_add(1, std::memory_order_relaxed);
}

void count_discs_checked(size_t discs) {
    // Stores rather than adds, so a second call replaces the number.
    checked.store(discs, std::memory_order_relaxed);
}

std::string run_counts_line() {
    return "reissued=" + std::to_string(reissued.load(std::memory_order_relaxed)) +
           " checked=" + std::to_string(checked.load(std::memory_order_relaxed)) + "\n";
}

int run_counts_fd(const char *value) {
    // Requiring a leading digit rejects the empty string, a sign and leading blanks.
    if (value == nullptr || *value < '0' || *value > '9') {
        return -1;
    }
    long long fd = 0;
    for (const char *p = value; *p != '\0'; ++p) {
        // The limit is tested before multiplying: `fd` is at most 214748364 here, so the next
        // value is at most 2147483649, which a long long holds. The check after the loop rejects
        // what exceeds INT_MAX.
        if (*p < '0' || *p > '9' || fd > INT_MAX / 10) {
            return -1;
        }
        fd = fd * 10 + (*p - '0');
    }
    if (fd <= STDERR_FILENO || fd > INT_MAX) {
        return -1;
    }
    struct stat st {};
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || ::fstat(static_cast<int>(fd), &st) != 0 ||
        !(S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode))) {
        return -1;
    }
    return static_cast<int>(fd);
}

void report_run_counts() {
    const int fd = run_counts_fd(std::getenv(kRunCountsVariable));
    if (fd < 0) {
        return;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // Without O_NONBLOCK a full pipe could hold up the end of the run, so the line is given up if
    // the flag cannot be set.
    if (flags < 0 || ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)) {
        return;
    }
    // Far below PIPE_BUF: one write puts the whole line into a pipe, or nothing.
    const std::string line = run_counts_line();
    const ssize_t written = ::write(fd, line.data(), line.size());
    static_cast<void>(written);
}

void reset_run_counts() {
    reissued.store(0, std::memory_order_relaxed);
    checked.store(0, std::memory_order_relaxed);
}

}  // namespace vorl
