// quickstop: the reservation watchdog. Takes no arguments; every path it uses is fixed.
#include <sys/reboot.h>

#include <cerrno>

#include "quickstop.h"

namespace {

/// The node itself: the one place that can restart the machine with reboot(2).
class node_system_t : public quickstop::posix_system_t {
  public:
    int reboot() override {
        // No sync first: the file systems may be the ones that stalled.
        ::reboot(RB_AUTOBOOT);
        return errno;
    }
};

}  // namespace

int main() {
    quickstop::prepare_process();
    static node_system_t node;
    static const quickstop::watchdog_settings_t settings;
    quickstop::watchdog_t watchdog{settings, node};
    watchdog.notifier = quickstop::service_notifier::from_environment();
    return quickstop::run_watchdog(watchdog, std::nullopt);
}
