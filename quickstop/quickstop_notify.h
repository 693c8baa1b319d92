// Messages to the service manager: readiness, the service watchdog and a status line.
#pragma once

#include <string>
#include <string_view>

#include "vorl_fd.h"

namespace quickstop {

/// Sends datagrams to the socket named by NOTIFY_SOCKET (a path, or "@name" for the abstract
/// namespace), as the service manager's notification protocol wants; does nothing when the
/// variable was not set.
class service_notifier {
  public:
    /// Takes the socket name from NOTIFY_SOCKET and removes the variable, so that the check
    /// programs do not inherit it.
    static service_notifier from_environment();
    /// A notifier for the socket named `name` (empty: none).
    explicit service_notifier(std::string name = {});

    bool enabled() const { return !name_.empty(); }
    /// Sends `message` ("KEY=value" lines); never blocks. False when it could not be sent.
    bool send(std::string_view message);

  private:
    std::string name_;
    unique_fd socket_;
};

/// The STATUS= text after a good check: discs watched and how long the check took.
std::string status_text(size_t discs, long long milliseconds);

}  // namespace quickstop
