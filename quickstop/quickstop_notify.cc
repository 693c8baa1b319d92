// The notification protocol of the service manager, without its library: one datagram per
// message to a Unix socket.
#include "quickstop_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace quickstop {

service_notifier service_notifier::from_environment() {
    const char *name = std::getenv("NOTIFY_SOCKET");
    const char *usec = std::getenv("WATCHDOG_USEC");
    const char *pid = std::getenv("WATCHDOG_PID");
    long long timeout = 0;
    // A WATCHDOG_PID of another process means that the timeout was inherited and is not for this
    // one.
    if (usec != nullptr && (pid == nullptr || std::atoll(pid) == ::getpid())) {
        timeout = std::atoll(usec);
    }
    // The name must be copied into the notifier before the loop below, since unsetenv may
    // invalidate what getenv returned. Text that is not a number gives 0, and a negative timeout
    // is turned into 0.
    service_notifier notifier(name != nullptr ? name : "", timeout > 0 ? timeout : 0);
    for (const char *variable : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) {
        ::unsetenv(variable);
    }
    return notifier;
}

service_notifier::service_notifier(std::string name, long long watchdog_usec)
    : name_(std::move(name)), watchdog_usec_(watchdog_usec) {
    // Only absolute paths and abstract names are valid addresses.
    if (name_.size() < 2 || (name_[0] != '/' && name_[0] != '@') ||
        name_.size() >= sizeof(sockaddr_un::sun_path)) {
        // An empty name is what enabled() reads as "no socket", so a bad name turns the notifier
        // off. The length limit also keeps the memcpy in send within sun_path.
        name_.clear();
    }
}

bool service_notifier::send(std::string_view message) {
    if (!enabled()) {
        return false;
    }
    // Opened at the first message and kept for the later ones; if that fails, the next send tries
    // again.
    if (!socket_) {
        socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!socket_) {
            return false;
        }
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    // A leading zero byte marks the abstract namespace.
    if (address.sun_path[0] == '@') {
        address.sun_path[0] = '\0';
    }
    // Counts just the bytes of the name, since in an abstract name trailing zero bytes would be
    // part of it.
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    ssize_t n;
    do {
        // A full receive queue makes this fail at once, as the socket is non-blocking.
        n = ::sendto(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr *>(&address), length);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(message.size());
}

std::string watched_text(std::optional<size_t> reserved, std::optional<size_t> registered) {
    const auto number = [](std::optional<size_t> n) { return n ? std::to_string(*n) : "?"; };
    // An empty optional does not equal 0, so an uncounted registered list takes the longer form
    // with "?".
    if (registered == 0) {
        return number(reserved) + (reserved == 1 ? " disc watched" : " discs watched");
    }
    // Not summed: a disc this node holds is usually in both lists.
    return "discs watched: " + number(reserved) + " reserved, " + number(registered) +
           " registered";
}

std::string status_text(std::optional<size_t> reserved, std::optional<size_t> registered,
                        long long milliseconds) {
    std::string text = watched_text(reserved, registered) + "; last check passed in ";
    text += std::to_string(milliseconds);
    text += " ms";
    return text;
}

}  // namespace quickstop
