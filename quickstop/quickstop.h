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
#include "kvncdb_store.h"
#include "quickstop_bounded.h"
#include "quickstop_files.h"
#include "quickstop_metrics.h"
#include "quickstop_notify.h"
#include "quickstop_run_counts.h"
#include "quickstop_spawn.h"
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
    /// The configuration store, read by the rule vorl reads it with (kvncdb_settings.h).
    const char *store = kvncdb::default_store;
    const char *marker = KVN3_INSTALL_ETC_DIR "/.do_not_panic";
    const char *reserved_drives = KVN3_INSTALL_ETC_DIR "/.reserved_drives";
    /// The discs this node registered on without holding them, watched by -a as well.
    const char *registered_drives = KVN3_INSTALL_ETC_DIR "/.registered_drives";
    const char *trigger = "/proc/sysrq-trigger";
    /// File system type (statfs f_type) the trigger must be on: the kernel's procfs.
    long trigger_fs_type = PROC_SUPER_MAGIC;
    const char *hardware_watchdog = "/dev/watchdog";
    /// Set once the key was initialised in this boot; /run is emptied by every boot.
    const char *init_flag_dir = "/run/quickstop";
    const char *init_flag = "/run/quickstop/initialised";
    /// The second record of the initialisation: the boot id, beside the list.
    const char *boot_mark = KVN3_INSTALL_ETC_DIR "/.quickstop_boot";
    /// The kernel's id of the running boot.
    const char *boot_id = "/proc/sys/kernel/random/boot_id";
    /// Set when a failure action ran and the node is still up: a restart repeats the action.
    const char *failed_flag = "/run/quickstop/failed";
    /// The second record of a failure action, made when the flag cannot be: the boot id and the
    /// reason, beside the list.
    const char *failed_mark = KVN3_INSTALL_ETC_DIR "/.quickstop_failed";
    /// The kernel's log, which reaches the console, netconsole and pstore: the reason of a reset.
    const char *kernel_log = "/dev/kmsg";
    /// Where the kernel log of the boots before is kept: pstore, and the service manager's
    /// archive of it.
    const char *pstore = "/sys/fs/pstore";
    const char *pstore_archive = "/var/lib/systemd/pstore";

    /// Pause after each check run.
    std::chrono::milliseconds pause{1000};
    /// Limit of each run made through `run_command` (directory, queries, initialisation).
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
    /// Wait for a cycle's reading of the store and the list before the cycle goes on without it.
    std::chrono::milliseconds files_bound{500};
    /// Room the hardware watchdog's timeout leaves beyond check limit and pause.
    std::chrono::milliseconds hardware_slack{2000};
    /// Shortest time between two writes of the metrics file, and the wait for one.
    std::chrono::milliseconds metrics_interval{5000};
    std::chrono::milliseconds metrics_bound{500};
};

/// The running watchdog: its settings, the operating system it acts through and what it holds.
struct watchdog_t {
    const watchdog_settings_t &settings;
    system_t &system;
    /// The kernel's reboot trigger, opened and proven at start.
    unique_fd trigger{};
    /// The hardware watchdog, when the store asks for it.
    unique_fd hardware{};
    /// Its timeout in seconds as the driver really set it.
    int hardware_timeout = 0;
    /// The store could not be read at start: the hardware watchdog it may ask for is armed at
    /// the first reading that works.
    bool hardware_unknown = false;
    /// The last pet was refused (reported once).
    bool hardware_pet_failed = false;
    /// The budget of vorl -a as the store gave it at the last reading.
    uint32_t budget_ms = 0;
    /// Time one check may take before it is killed and counted as failed: budget plus margin.
    std::chrono::milliseconds check_limit{};
    service_notifier notifier{};
    /// Set by the failure action: from then on no check counts as good, the action is repeated
    /// every cycle and the hardware watchdog is no longer fed.
    bool failure_action_ran = false;
    /// Set once the failure action is recorded for later starts of this boot; until then the
    /// list is not removed.
    bool failure_recorded = false;
    /// The cycles' reading of the store and the list.
    one_at_a_time file_reader{};
    /// Discs in the reserved-drives and the registered-drives list at the last count; nullopt
    /// when that count failed.
    std::optional<size_t> reserved_discs{0};
    std::optional<size_t> registered_discs{0};
    /// The problem with the files last reported, so that each is reported once, not every cycle.
    std::string file_problem{};
    /// The pipe through which each check hands back its counters.
    run_counts_channel run_counts{};
    /// The kernel's log, opened at start so that the reason of a reset costs one write.
    unique_fd kernel_log{};
    /// What the failed check saw: the reason the failure action gives.
    std::string failure_reason{};
    /// The metrics, their directory (empty: none written) and their writing.
    metrics_t metrics{};
    std::string metrics_dir{};
    one_at_a_time metrics_writer{};
    std::optional<clock_type::time_point> metrics_written{};
    std::string metrics_problem{};

    ~watchdog_t();
};

/// Runs `command_line` (words split at white space, the first found through PATH when it has no
/// "/") and returns what it wrote to standard output; nullopt when it could not be started, did
/// not exit with status 0, or was still running after `bound` (it is then killed). `*failure`,
/// when given, says how it failed ("exited with status 1", ...), or is empty.
std::optional<std::string> run_command(std::string_view command_line,
                                       std::chrono::milliseconds bound,
                                       std::string *failure = nullptr);

/// How a child ended, as the end of a sentence naming it ("exited with status 3", "was killed
/// by signal 9 (Killed)", "did not end within 120000 ms and was killed").
std::string describe_end(const child_status_t &status, std::chrono::milliseconds bound);

/// True when `output`, lower-cased, contains "true".
bool says_true(std::string_view output);

/// Path of the check program chosen by the check-program query.
std::string choose_check_program(const watchdog_settings_t &settings);

/// Initialises the host key once with the program chosen by the initialisation query.
void initialise_host_key(const watchdog_settings_t &settings);

/// Initialises the host key unless the flag under /run or the boot mark beside the list say that
/// was done in this boot, recording it in both before `vorl -I` runs. When neither record can be
/// made, or the mark cannot be read, `-I` is left out so that no later start in this boot can
/// empty the list, and a line says so. True when the initialisation ran.
bool initialise_host_key_once(const watchdog_settings_t &settings);

/// Records, before the list is removed, that a failure action ran in this boot with `reason`:
/// the failed flag under /run, or when that cannot be made the failed mark beside the list
/// (waited for within `removal_bound`). False, with a line saying so, when neither was made.
bool record_failure_action(const watchdog_settings_t &settings, const std::string &reason);

/// Whether a failure action of this boot was recorded (the flag, or a failed mark with this
/// boot's id), its reason in `*reason`. A record that cannot be looked at counts as one: the
/// list it came before may be gone.
bool failure_action_recorded(const watchdog_settings_t &settings, std::string *reason);

/// Reads the store and counts the lists within `files_bound` (one reading at a time), takes the
/// check limit from the store's assert_budget_ms by the rule vorl uses, and reports a store or a
/// list that cannot be read once. While the store cannot be read or gives no answer in time, the
/// budget is the longer of the last one read and vorl's fallback.
std::optional<cycle_files_t> refresh_from_files(watchdog_t &watchdog);

/// Makes `budget_ms` the budget: the check limit follows, and the service and hardware
/// watchdogs are lengthened when they would not outlast the longest gap between good checks.
void apply_budget(watchdog_t &watchdog, uint32_t budget_ms);

/// Opens the reboot trigger for writing (never creating it) into `watchdog.trigger` and makes
/// sure it is the kernel's: a regular file on the settings' file system type. On failure sets
/// `*error` to the reason.
bool prove_trigger(watchdog_t &watchdog, std::string *error);

/// Opens the hardware watchdog, sets its timeout to `seconds`, raised to the longest gap between
/// two pets (check limit + pause + slack) when shorter, and pets it once. The timeout the driver
/// really set is kept in `hardware_timeout`; when it is shorter than that gap, or the device
/// cannot be opened or takes no timeout, the device is left disarmed and `*error` says why.
bool arm_hardware_watchdog(watchdog_t &watchdog, int seconds, std::string *error);

/// Seconds between two pets of the hardware watchdog at the longest.
int hardware_gap_seconds(const watchdog_t &watchdog);

/// The failure action. Unless the marker is seen to exist (a look that fails in any way, or
/// gives no answer in time, counts as no marker), the reserved-drives file is removed, "b" is
/// written to the kept trigger, and if the process still runs `reboot_fallback` later the
/// machine is restarted with reboot(2). Before the list is removed the action is recorded for
/// later starts of this boot (record_failure_action); when no record can be made the list is
/// kept, so that a restart's check still sees its discs. Calls that may block on a stalled file
/// system are waited for only within their bounds. With the marker: the "Should have panicked!"
/// line on standard error and exit status 1. A stop signal waits until the action is over, and
/// from the action on a stop no longer disarms the hardware watchdog.
void run_failure_action(watchdog_t &watchdog);

/// How one check ended.
struct check_result_t {
    bool passed = false;
    std::chrono::milliseconds took{};
};

/// One run of the check, not yet acted on.
struct check_run_t {
    bool passed = false;
    std::chrono::milliseconds took{};
    /// What the check program wrote (at most child_process::output_limit bytes).
    std::string output;
    /// Why it failed (check_reason), empty when it passed.
    std::string reason;
    /// True when it could not be started.
    bool not_started = false;
    /// A check killed at its limit, still to be reaped.
    std::optional<child_process> killed;
    /// The counters the check handed back (quickstop_run_counts.h), when it did.
    std::optional<run_counts_t> counts;
};

/// Runs `program` with the check argument within the check limit, its output captured and the
/// counters' pipe passed to it; a check past the limit is sent SIGKILL at once and handed back in
/// `killed`.
check_run_t run_check(watchdog_t &watchdog, const std::string &program);

/// Writes the metrics file when a directory is set and `metrics_interval` has passed since the
/// last write (or `now` is set), on a thread of its own within `metrics_bound`; a failure is
/// reported once.
void write_metrics(watchdog_t &watchdog, bool now = false);

/// One check run of `program` with the check argument; calls `run_failure_action` when it cannot be
/// started (twice, as the wait for the missing child fails too), ends unsuccessfully, or outlives
/// the check limit (it is then killed). A passed check feeds the service manager's and the hardware
/// watchdog. Once a failure action ran, no check is run any more: the action is repeated instead
/// and nothing is fed, so that the service watchdog and the hardware act.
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
/// a count, for ever. A start that finds the failed flag of this boot repeats the failure action
/// instead of checking. Returns 0 after the cycles, or 2 after a line on standard error when it
/// cannot start.
int run_watchdog(watchdog_t &watchdog, std::optional<unsigned long> cycles);

}  // namespace quickstop
