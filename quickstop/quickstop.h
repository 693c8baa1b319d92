// The reservation watchdog: runs the assertion of vorl every second and reboots the node through
// the kernel when it fails.
#pragma once

#include <linux/magic.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kvn3_install_paths.h"
#include "quickstop_notify.h"
#include "quickstop_system.h"
#include "unique_fd.h"

namespace quickstop {

/// Everything the watchdog runs, reads and writes, and its time limits. The program uses the
/// defaults unchanged; only tests build other values, in their own processes.
struct watchdog_settings_t {
    const char *prepare_command = "mkdir -p " KVN3_INSTALL_ETC_DIR;
    const char *init_query = KVN3_INSTALL_BIN_DIR "/kvncdb read linux_mpath_enabled";
    const char *init_plain = KVN3_INSTALL_BIN_DIR "/vorl -I";
    const char *init_multipath = KVN3_INSTALL_BIN_DIR "/vorl-mp -I";
    const char *check_query = KVN3_INSTALL_BIN_DIR "/kvncdb read prop_linux_mpath_enabled";
    const char *check_plain = KVN3_INSTALL_BIN_DIR "/vorl";
    const char *check_multipath = KVN3_INSTALL_BIN_DIR "/vorl-mp";
    const char *check_argument = "-a";
    const char *budget_query = KVN3_INSTALL_BIN_DIR "/kvncdb read assert_budget_ms";
    const char *hardware_query = KVN3_INSTALL_BIN_DIR "/kvncdb read quickstop_hw_watchdog_timeout";
    const char *marker = KVN3_INSTALL_ETC_DIR "/.do_not_panic";
    const char *reserved_drives = KVN3_INSTALL_ETC_DIR "/.reserved_drives";
    const char *trigger = "/proc/sysrq-trigger";
    /// File system type (statfs f_type) the trigger must be on: the kernel's procfs.
    long trigger_fs_type = PROC_SUPER_MAGIC;
    const char *hardware_watchdog = "/dev/watchdog";
    /// Set once the key was initialised in this boot; /run is emptied by every boot.
    const char *init_flag_dir = "/run/quickstop";
    const char *init_flag = "/run/quickstop/initialised";

    /// Pause after each check run.
    std::chrono::milliseconds pause{1000};
    /// Limit of each run made through `Ejecuta` (directory, queries, initialisation).
    std::chrono::milliseconds command_bound{120000};
    /// Time vorl -a has to answer when the store does not set assert_budget_ms.
    std::chrono::milliseconds default_budget{10000};
    /// Added to the budget for starting vorl and for the kernel to end its last command.
    std::chrono::milliseconds check_margin{5000};
    /// Wait for the marker's status before the failure action goes on without it.
    std::chrono::milliseconds marker_bound{1000};
    /// Wait for the removal of the list before the trigger is written all the same.
    std::chrono::milliseconds removal_bound{500};
    /// Time the trigger has to restart the node before reboot(2) is called.
    std::chrono::milliseconds reboot_fallback{2000};
};

/// The running watchdog: its settings, the operating system it acts through and what it holds.
struct watchdog_t {
    const watchdog_settings_t &settings;
    system_t &system;
    /// The kernel's reboot trigger, opened and proven at start.
    unique_fd trigger{};
    /// The hardware watchdog, when the store asks for it.
    unique_fd hardware{};
    /// Time one check may take before it is killed and counted as failed.
    std::chrono::milliseconds check_limit{};
    service_notifier notifier{};
    /// Set by the failure action: from then on the hardware watchdog is no longer fed.
    bool failure_action_ran = false;

    ~watchdog_t();
};

/// Runs `command_line` (words split at white space, the first found through PATH when it has no
/// "/") and returns what it wrote to standard output; nullopt when it could not be started, did
/// not exit with status 0, or was still running after `bound` (it is then killed).
std::optional<std::string> Ejecuta(std::string_view command_line, std::chrono::milliseconds bound);

/// True when `output`, lower-cased, contains "true".
bool says_true(std::string_view output);

/// The value of `text` (surrounding white space ignored) when it is a decimal number from 1 to
/// `max`.
std::optional<long> positive_decimal(std::string_view text, long max);

/// Path of the check program chosen by the check-program query.
std::string SelectPersist(const watchdog_settings_t &settings);

/// Initialises the host key once with the program chosen by the initialisation query.
void initialise_vorl(const watchdog_settings_t &settings);

/// Initialises the host key unless that was done already in this boot (the flag exists), then
/// sets the flag. True when the initialisation ran.
bool initialise_once(const watchdog_settings_t &settings);

/// Time one check may take: the store's assert_budget_ms (or the default) plus the margin.
std::chrono::milliseconds read_check_limit(const watchdog_settings_t &settings);

/// Opens the reboot trigger for writing (never creating it) into `watchdog.trigger` and makes
/// sure it is the kernel's: a regular file on the settings' file system type. On failure sets
/// `*error` to the reason.
bool prove_trigger(watchdog_t &watchdog, std::string *error);

/// Opens the hardware watchdog, sets its timeout to `seconds` and pets it once. On failure it
/// is left disarmed and `*error` says why.
bool arm_hardware_watchdog(watchdog_t &watchdog, int seconds, std::string *error);

/// The failure action. Unless the marker exists (or its status is known to be unknowable), the
/// reserved-drives file is removed, "b" is written to the kept trigger, and if the process still
/// runs `reboot_fallback` later the machine is restarted with reboot(2). Calls that may block on
/// a stalled file system are waited for only within their bounds. With the marker: the "Should
/// have panicked!" line on standard error and exit status 1. A stop signal waits until the
/// action is over, and from the action on a stop no longer disarms the hardware watchdog.
void panic(watchdog_t &watchdog);

/// Number of non-blank lines of the reserved-drives file at `path` (0 when it cannot be read).
size_t count_listed_discs(const char *path);

/// How one check ended.
struct check_result_t {
    bool passed = false;
    std::chrono::milliseconds took{};
};

/// One check run of `program` with the check argument; calls `panic` when it cannot be started
/// (twice, as the wait for the missing child fails too), ends unsuccessfully, or outlives the
/// check limit (it is then killed). A passed check feeds the service manager's and the
/// hardware watchdog.
check_result_t check_once(watchdog_t &watchdog, const std::string &program);

/// Sleeps for `duration`, resuming after signals.
void sleep_for(std::chrono::milliseconds duration);

/// Puts the process in the state the watchdog relies on: the three standard descriptors open,
/// children not reaped behind its back, no death by SIGPIPE, and SIGTERM (a deliberate stop)
/// ending it with status 0 after disarming the hardware watchdog.
void prepare_process();

/// Proves the trigger, prepares the directory, initialises the key once per boot, chooses the
/// check program, reads the check limit, arms the hardware watchdog when asked, tells the
/// service manager it is ready and runs the checks one pause apart, `cycles` times or, without
/// a count, for ever. Returns 0 after the cycles, or 2 after a line on standard error when it
/// cannot start.
int run_watchdog(watchdog_t &watchdog, std::optional<unsigned long> cycles);

}  // namespace quickstop
