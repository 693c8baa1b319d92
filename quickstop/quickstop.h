// The reservation watchdog: runs the assertion of vorl every second and reboots the node through
// the kernel when it fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quickstop {

/// Everything the watchdog runs, reads and writes, and its time limits. The program uses the
/// defaults unchanged; only tests build other values, in their own processes.
struct watchdog_settings_t {
    const char *prepare_command = "mkdir -p /opt/ZOT/KVN-3/etc";
    const char *init_query = "/opt/ZOT/KVN-3/bin/kvncdb read linux_mpath_enabled";
    const char *init_plain = "/opt/ZOT/KVN-3/bin/vorl -I";
    const char *init_multipath = "/opt/ZOT/KVN-3/bin/vorl-mp -I";
    const char *check_query = "/opt/ZOT/KVN-3/bin/kvncdb read prop_linux_mpath_enabled";
    const char *check_plain = "/opt/ZOT/KVN-3/bin/vorl";
    const char *check_multipath = "/opt/ZOT/KVN-3/bin/vorl-mp";
    const char *check_argument = "-a";
    const char *marker = "/opt/ZOT/KVN-3/etc/.do_not_panic";
    const char *reserved_drives = "/opt/ZOT/KVN-3/etc/.reserved_drives";
    const char *trigger = "/proc/sysrq-trigger";

    /// Pause after each check run.
    std::chrono::milliseconds pause{1000};
    /// Limit of each run made through `Ejecuta` (directory, queries, initialisation).
    std::chrono::milliseconds command_bound{120000};
    /// Part of the check limit for starting vorl, loading the list and the host key.
    std::chrono::milliseconds check_startup{30000};
    /// Part of the check limit for each listed disc: one READ RESERVATION with the 60 s SG_IO
    /// timeout, and as much again for opening the disc, the kernel's error handling of a
    /// command that timed out, or the multipath library trying another path.
    std::chrono::milliseconds check_per_disc{120000};
};

/// Runs `command_line` (words split at white space, the first found through PATH when it has no
/// "/") and returns what it wrote to standard output; nullopt when it could not be started, did
/// not exit with status 0, or was still running after `bound` (it is then killed).
std::optional<std::string> Ejecuta(std::string_view command_line, std::chrono::milliseconds bound);

/// True when `output`, lower-cased, contains "true".
bool says_true(std::string_view output);

/// Path of the check program chosen by the check-program query.
std::string SelectPersist(const watchdog_settings_t &settings);

/// Initialises the host key once with the program chosen by the initialisation query.
void initialise_vorl(const watchdog_settings_t &settings);

/// The failure action: removes the reserved-drives file and writes "b" to the reboot trigger,
/// or, when the marker exists or cannot be looked at, writes the "Should have panicked!" line to
/// standard error and ends the process with status 1.
void panic(const watchdog_settings_t &settings);

/// Number of non-blank lines of the reserved-drives file at `path` (0 when it cannot be read).
size_t count_listed_discs(const char *path);

/// Time a check run may take when `discs` discs are listed (counted as at least one).
std::chrono::milliseconds check_bound(const watchdog_settings_t &settings, size_t discs);

/// One check run of `program` with the check argument; calls `panic` when it cannot be started
/// (twice, as the wait for the missing child fails too), ends unsuccessfully, or outlives its
/// limit (it is then killed).
void check_once(const watchdog_settings_t &settings, const std::string &program);

/// Sleeps for `duration`, resuming after signals.
void sleep_for(std::chrono::milliseconds duration);

/// Puts the process in the state the watchdog relies on: the three standard descriptors open,
/// children not reaped behind its back, no death by SIGPIPE.
void prepare_process();

/// Prepares the directory, initialises the key, chooses the check program and runs the checks,
/// one pause apart, `cycles` times.
void run_watchdog(const watchdog_settings_t &settings, unsigned long cycles);

/// As `run_watchdog`, for ever.
[[noreturn]] void run_watchdog_forever(const watchdog_settings_t &settings);

}  // namespace quickstop
