// The watchdog as the end-to-end tests run it, built for them only and never installed: the
// installation's paths and limits, except that the reboot trigger and the hardware watchdog are
// files on the test's tmpfs /proc, reboot(2) is replaced by a line appended to another file
// there, the kernel log and pstore are files there too, and the margin of a check is one second, so
// that a hanging check is seen killed soon.
#include <fcntl.h>
#include <linux/magic.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quickstop.h"
#include "quickstop_dry_run.h"

namespace {

/// Records each restart request instead of restarting.
class recording_system_t : public quickstop::posix_system_t {
  public:
    int reboot() override {
        // A real /proc takes no new files: only the test's tmpfs can hold this one.
        int fd = ::open("/proc/qs-e2e-reboots", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            [[maybe_unused]] ssize_t n = ::write(fd, "reboot\n", 7);
            ::close(fd);
        }
        return EPERM;
    }
};

}  // namespace

int main(int argc, char **argv) {
    quickstop::prepare_process();
    static recording_system_t system;
    static quickstop::watchdog_settings_t settings;
    settings.trigger = "/proc/qs-e2e-trigger";
    settings.trigger_fs_type = TMPFS_MAGIC;
    settings.hardware_watchdog = "/proc/qs-e2e-watchdog";
    // The machine's own kernel log is never written by a test: a file on the test's /proc.
    settings.kernel_log = "/proc/qs-e2e-kmsg";
    settings.pstore = "/proc/qs-e2e-pstore";
    settings.pstore_archive = "/proc/qs-e2e-pstore-archive";
    settings.check_margin = std::chrono::milliseconds(1000);
    quickstop::watchdog_t watchdog{settings, system};
    if (argc == 2 && std::strcmp(argv[1], "--check") == 0) {
        return quickstop::dry_run(watchdog);
    }
    watchdog.notifier = quickstop::service_notifier::from_environment();
    return quickstop::run_watchdog(watchdog, std::nullopt);
}
