// Time-stamped lines on standard error, with the journal's priority prefix when it reads them.
#include "quickstop_log.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "fd_io.h"
#include "journal_stream.h"

namespace quickstop {
namespace {

// Stays false until detect_journal_stream has run, so lines logged before that carry no prefix.
std::atomic<bool> journal{false};

/// Longest wait of one line for a socket that takes nothing (a journal that has stalled).
constexpr std::chrono::milliseconds socket_wait{100};

/// Sends `data` on the socket `fd` without ever blocking in the send, waiting for room at most
/// `socket_wait` in all; what is left then is dropped. 0 or -errno.
int send_bounded(int fd, std::string_view data) {
    using steady = std::chrono::steady_clock;
    const steady::time_point deadline = steady::now() + socket_wait;
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return n == 0 ? -EIO : -errno;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0) {
            return -EAGAIN;
        }
        pollfd room{fd, POLLOUT, 0};
        const int ready = ::poll(&room, 1, static_cast<int>(left));
        if (ready == 0 || (ready < 0 && errno != EINTR)) {
            return -EAGAIN;
        }
    }
    return 0;
}

}  // namespace

void detect_journal_stream() {
    journal.store(kvn3::is_journal_stream(STDERR_FILENO));
}

bool lines_carry_priority() {
    return journal.load();
}

void log_line(std::string_view text, priority_t priority) {
    char stamp[64];
    time_t now = ::time(nullptr);
    struct tm local {};
    size_t n = 0;
    if (::localtime_r(&now, &local) != nullptr) {
        n = ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    }
    std::string line;
    if (journal.load()) {
        line = kvn3::journal_priority_prefix(static_cast<int>(priority));
    }
    line.append(stamp, n);
    line += text;
    line += '\n';
    // The journal is a stream socket, and a journal that has stalled (its file system did) would
    // hold every line, and so the checks and the failure action, for as long as it stalls.
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) == 0 && S_ISSOCK(st.st_mode)) {
        (void)send_bounded(STDERR_FILENO, line);
    } else {
        (void)kvn3::write_all(STDERR_FILENO, line);
    }
}

}  // namespace quickstop
