// quickstop: the reservation watchdog. Every path it uses is fixed; its one argument, --check,
// makes the dry run (quickstop_dry_run.h) instead of the watch; any other is ignored.
#include <sys/reboot.h>

#include <cerrno>
#include <cstring>

#include "quickstop.h"
#include "quickstop_dry_run.h"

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

int main(int argc, char **argv) {
    quickstop::prepare_process();
    static node_system_t node;
    static const quickstop::watchdog_settings_t settings;
    quickstop::watchdog_t watchdog{settings, node};
    if (argc == 2 && std::strcmp(argv[1], "--check") == 0) {
        return quickstop::dry_run(watchdog);
    }
    watchdog.notifier = quickstop::service_notifier::from_environment();
    return quickstop::run_watchdog(watchdog, std::nullopt);
}
