// Messages to the service manager: readiness, the service watchdog and a status line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "unique_fd.h"

namespace quickstop {

/// Sends datagrams to the socket named by NOTIFY_SOCKET (a path, or "@name" for the abstract
/// namespace), as the service manager's notification protocol wants; does nothing when the
/// variable was not set.
class service_notifier {
  public:
    /// Takes the socket name from NOTIFY_SOCKET and the service watchdog's timeout from
    /// WATCHDOG_USEC (when WATCHDOG_PID, if set, names this process), and removes the variables,
    /// so that the check programs do not inherit them.
    static service_notifier from_environment();
    /// A notifier for the socket named `name` (empty: none) whose service watchdog expects a
    /// ping every `watchdog_usec` microseconds (0: no service watchdog).
    explicit service_notifier(std::string name = {}, long long watchdog_usec = 0);

    bool enabled() const { return !name_.empty(); }
    /// Timeout of the service watchdog in microseconds; 0 when there is none.
    long long watchdog_usec() const { return watchdog_usec_; }
    /// Records the timeout the service manager was asked to use (WATCHDOG_USEC=).
    void set_watchdog_usec(long long usec) { watchdog_usec_ = usec; }
    /// Sends `message` ("KEY=value" lines); never blocks. False when it could not be sent.
    bool send(std::string_view message);

  private:
    std::string name_;
    long long watchdog_usec_ = 0;
    unique_fd socket_;
};

/// The discs watched, from the counts of the reserved-drives and the registered-drives list
/// (nullopt: that list could not be counted): "3 discs watched" while no disc is only
/// registered, otherwise the two lists apart, "discs watched: 2 reserved, 1 registered" (not
/// summed: a disc the node holds is usually in both).
std::string watched_text(std::optional<size_t> reserved, std::optional<size_t> registered);

/// The STATUS= text after a good check: the discs watched and how long the check took.
std::string status_text(std::optional<size_t> reserved, std::optional<size_t> registered,
                        long long milliseconds);

}  // namespace quickstop
