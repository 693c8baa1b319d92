// The reservation watchdog's steps: queries, initialisation, checks and the failure action.
#include "quickstop.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fd_io.h"
#include "quickstop_bounded.h"
#include "quickstop_log.h"
#include "quickstop_reason.h"
#include "quickstop_spawn.h"
#include "store_numbers.h"
#include "unique_fd.h"

namespace quickstop {
namespace {

/// Time a killed child gets to end before the watchdog goes on without it.
constexpr std::chrono::milliseconds kill_grace{1000};

/// Room beyond check limit and pause that the service watchdog leaves for counting the list,
/// sending the ping and a busy scheduler.
constexpr std::chrono::milliseconds service_watchdog_slack{5000};

[[noreturn]] void end_kept_up_by_marker() {
    log_line("Should have panicked!", priority_t::critical);
    std::exit(1);
}

/// Descriptor of the armed hardware watchdog, for the stop signal's handler; -1 when none.
std::atomic<int> armed_hardware{-1};

/// A deliberate stop: the magic close disarms the hardware watchdog, then the process ends.
void stop_deliberately(int) {
    int fd = armed_hardware.load();
    if (fd >= 0) {
        [[maybe_unused]] ssize_t n = ::write(fd, "V", 1);
        ::close(fd);
    }
    ::_exit(0);
}

}  // namespace

std::string describe_end(const child_status_t &status, std::chrono::milliseconds bound) {
    switch (status.end) {
        case child_end_t::exited:
            return "exited with status " + std::to_string(status.code);
        case child_end_t::signalled:
            return "was killed by signal " + std::to_string(status.code) + " (" +
                   ::strsignal(status.code) + ")";
        case child_end_t::timed_out:
            return "did not end within " + std::to_string(bound.count()) + " ms and was killed";
        case child_end_t::wait_failed:
            break;
    }
    return std::string("could not be waited for: ") + std::strerror(status.code);
}

std::optional<std::string> run_command(std::string_view command_line,
                                       std::chrono::milliseconds bound, std::string *failure) {
    std::string ignored;
    std::string &why = failure != nullptr ? *failure : ignored;
    why.clear();
    std::vector<std::string> words = split_command_line(command_line);
    if (words.empty()) {
        why = "is empty";
        return std::nullopt;
    }
    std::optional<std::string> program = find_in_path(words[0], std::getenv("PATH"));
    if (!program) {
        why = "was not found";
        return std::nullopt;
    }
    int error = 0;
    std::optional<child_process> child = spawn_child(*program, words, true, &error);
    if (!child) {
        why = std::string("could not be started: ") + std::strerror(error);
        return std::nullopt;
    }
    std::string output;
    child_status_t status = child->wait_until(clock_type::now() + bound, &output);
    if (status.end == child_end_t::timed_out) {
        child->kill(kill_grace);
    }
    if (!status.ok()) {
        why = describe_end(status, bound);
        return std::nullopt;
    }
    return output;
}

bool says_true(std::string_view output) {
    static constexpr std::string_view word = "true";
    if (output.size() < word.size()) {
        return false;
    }
    for (size_t i = 0; i + word.size() <= output.size(); ++i) {
        size_t k = 0;
        while (k < word.size()) {
            char c = output[i + k];
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
            if (c != word[k]) {
                break;
            }
            ++k;
        }
        if (k == word.size()) {
            return true;
        }
    }
    return false;
}

namespace {

/// Runs a query of the store; a query that fails otherwise than with status 1 (the key is not
/// set) is reported, as its answer falls back to the plain program.
std::optional<std::string> query(const watchdog_settings_t &settings, const char *command) {
    std::string failure;
    std::optional<std::string> output = run_command(command, settings.command_bound, &failure);
    if (!output && failure != "exited with status 1") {
        log_line(std::string("quickstop: the query '") + command + "' " + failure +
                     "; taken as not true",
                 priority_t::warning);
    }
    return output;
}

}  // namespace

std::string choose_check_program(const watchdog_settings_t &settings) {
    std::optional<std::string> output = query(settings, settings.check_query);
    return says_true(output.value_or("")) ? settings.check_multipath : settings.check_plain;
}

void initialise_host_key(const watchdog_settings_t &settings) {
    std::optional<std::string> output = query(settings, settings.init_query);
    const char *command =
        says_true(output.value_or("")) ? settings.init_multipath : settings.init_plain;
    run_command(command, settings.command_bound);
}

bool prove_trigger(watchdog_t &watchdog, std::string *error) {
    const char *path = watchdog.settings.trigger;
    // Never created: a trigger that is not there is a fault to report, not a file to make.
    unique_fd fd(::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        *error =
            std::string("cannot open the reboot trigger ") + path + ": " + std::strerror(errno);
        return false;
    }
    struct statfs fs {};
    struct stat st {};
    if (::fstatfs(fd.get(), &fs) != 0 || ::fstat(fd.get(), &st) != 0) {
        *error =
            std::string("cannot look at the reboot trigger ") + path + ": " + std::strerror(errno);
        return false;
    }
    if (static_cast<long>(fs.f_type) != watchdog.settings.trigger_fs_type) {
        *error = std::string(path) + " is not the kernel's reboot trigger (not on procfs)";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = std::string(path) + " is not the kernel's reboot trigger (not a regular file)";
        return false;
    }
    watchdog.trigger = std::move(fd);
    return true;
}

int hardware_gap_seconds(const watchdog_t &watchdog) {
    const std::chrono::milliseconds gap =
        watchdog.check_limit + watchdog.settings.pause + watchdog.settings.hardware_slack;
    return static_cast<int>((gap.count() + 999) / 1000);
}

namespace {

/// Sets the hardware watchdog's timeout to `seconds`; the driver may round it, and the value it
/// really set is kept. 0 or the ioctl's error number.
int set_hardware_timeout(watchdog_t &watchdog, int fd, int seconds) {
    int value = seconds;
    const int rc = watchdog.system.watchdog_ioctl(fd, WDIOC_SETTIMEOUT, &value);
    if (rc == 0) {
        watchdog.hardware_timeout = value;
    }
    return rc;
}

}  // namespace

bool arm_hardware_watchdog(watchdog_t &watchdog, int seconds, std::string *error) {
    const char *path = watchdog.settings.hardware_watchdog;
    int open_error = 0;
    unique_fd fd(watchdog.system.open_watchdog(path, &open_error));
    if (!fd) {
        *error = std::string("cannot open the hardware watchdog ") + path + ": " +
                 std::strerror(open_error);
        return false;
    }
    // A timeout shorter than the longest gap between two pets would reset a healthy node during
    // a slow good check: it is raised to that gap.
    const int gap = hardware_gap_seconds(watchdog);
    const int asked = std::max(seconds, gap);
    if (asked > seconds) {
        log_line("quickstop: quickstop_hw_watchdog_timeout " + std::to_string(seconds) +
                     " s is shorter than the longest gap between two good checks; the hardware "
                     "watchdog is set to " +
                     std::to_string(asked) + " s",
                 priority_t::warning);
    }
    const int rc = set_hardware_timeout(watchdog, fd.get(), asked);
    if (rc != 0 || watchdog.hardware_timeout < gap) {
        // Opening started it: stop it again, as the watchdog is not going to run.
        [[maybe_unused]] ssize_t n = ::write(fd.get(), "V", 1);
        *error = rc != 0 ? std::string("cannot set the timeout of the hardware watchdog ") + path +
                               " to " + std::to_string(asked) + " s: " + std::strerror(rc)
                         : std::string("the hardware watchdog ") + path + " took a timeout of " +
                               std::to_string(watchdog.hardware_timeout) + " s for " +
                               std::to_string(asked) + " s, shorter than the " +
                               std::to_string(gap) + " s between two good checks";
        watchdog.hardware_timeout = 0;
        return false;
    }
    int unused = 0;
    watchdog.system.watchdog_ioctl(fd.get(), WDIOC_KEEPALIVE, &unused);
    watchdog.hardware = std::move(fd);
    armed_hardware.store(watchdog.hardware.get());
    return true;
}

watchdog_t::~watchdog_t() {
    if (hardware && armed_hardware.load() == hardware.get()) {
        armed_hardware.store(-1);
    }
}

namespace {

/// The steps of the failure action after the stop was blocked; see run_failure_action.
void failure_action_steps(watchdog_t &watchdog, bool repeated) {
    const watchdog_settings_t &s = watchdog.settings;
    system_t &system = watchdog.system;
    // The marker and the list live on a file system that may be the very one that stalled: each
    // is waited for only within its bound. Only a marker seen to exist keeps the node up: a look
    // that fails (other than "no such file", an I/O error, a refused search) or never answers is
    // no request to keep it up.
    std::optional<int> marker = call_bounded(
        [&system, path = std::string(s.marker)] { return system.file_status(path.c_str()); },
        s.marker_bound);
    if (marker && *marker == 0) {
        end_kept_up_by_marker();
    }
    const std::string failure =
        watchdog.failure_reason.empty() ? std::string("check failed") : watchdog.failure_reason;
    // Recorded before the list goes: a restart in this boot must never check an emptied list.
    if (!watchdog.failure_recorded) {
        watchdog.failure_recorded = record_failure_action(s, failure);
    }
    if (watchdog.failure_recorded) {
        // No lock: the node is about to restart and nobody may trust the list any more.
        call_bounded([&system, path = std::string(
                                   s.reserved_drives)] { return system.remove_file(path.c_str()); },
                     s.removal_bound);
    }
    const std::string reason =
        (repeated ? "failure action repeated, the node did not reset after: " : "") + failure;
    if (watchdog.kernel_log) {
        // The kernel log reaches the console, netconsole and pstore, and never waits on a file
        // system: the reason survives the reset where those are set up. A failed write is no
        // reason to wait.
        system.write_kernel_log(watchdog.kernel_log.get(), kernel_log_record(reason));
    }
    if (watchdog.trigger) {
        // The kernel restarts the machine inside this write; nothing after it is expected to run.
        system.write_trigger(watchdog.trigger.get(), 'b');
    }
    // Still running: standard error may be a journal that waits, which no longer delays anything.
    log_line(std::string(reset_marker) + reason, priority_t::critical);
    sleep_for(s.reboot_fallback);
    system.reboot();
    log_line(
        "quickstop: the node did not reset; the failure action is repeated every cycle and "
        "no check counts as good any more",
        priority_t::critical);
}

}  // namespace

void run_failure_action(watchdog_t &watchdog) {
    // A stop that arrives now waits until the action is over, so that it cannot cut the reboot
    // short; from now on it no longer disarms the hardware watchdog, which is not fed any more.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    armed_hardware.store(-1);
    const bool repeated = watchdog.failure_action_ran;
    watchdog.failure_action_ran = true;
    try {
        failure_action_steps(watchdog, repeated);
    } catch (...) {
        // Out of memory on the way (a thread, a path, the reason): the reset itself needs none.
        if (watchdog.trigger) {
            watchdog.system.write_trigger(watchdog.trigger.get(), 'b');
        }
        sleep_for(watchdog.settings.reboot_fallback);
        watchdog.system.reboot();
    }
    ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

namespace {

/// The service watchdog's timeout the longest gap between good checks needs, in microseconds,
/// when the one the service manager set is shorter; 0 otherwise.
long long service_watchdog_needed(const watchdog_t &watchdog) {
    const long long gap = std::chrono::microseconds(watchdog.check_limit + watchdog.settings.pause +
                                                    service_watchdog_slack)
                              .count();
    const long long usec = watchdog.notifier.watchdog_usec();
    return usec > 0 && usec < gap ? gap : 0;
}

/// The hardware watchdog's timeout the store asks for; 0 (off) when absent, and when the store
/// or the value cannot be used, with a line saying so.
int hardware_seconds(const watchdog_t &watchdog, const std::optional<cycle_files_t> &files) {
    if (!files) {
        log_line(
            std::string("quickstop: the configuration store ") + watchdog.settings.store +
                " gave no answer in time; quickstop_hw_watchdog_timeout is unknown: a hardware "
                "watchdog it asks for is armed once the store can be read",
            priority_t::error);
        return 0;
    }
    const kvncdb::store_snapshot_t &store = files->store;
    if (store.state == kvncdb::lookup_t::failed) {
        log_line(
            std::string("quickstop: cannot read the configuration store ") +
                watchdog.settings.store + ": " + std::strerror(store.error) +
                "; quickstop_hw_watchdog_timeout is unknown: a hardware watchdog it asks for is "
                "armed once the store can be read",
            priority_t::error);
        return 0;
    }
    bool invalid = false;
    const uint32_t seconds = store.number(kvn3::hw_watchdog_timeout_s, &invalid);
    if (invalid) {
        log_line("quickstop: quickstop_hw_watchdog_timeout is not a number of seconds from 0 to " +
                     std::to_string(kvn3::hw_watchdog_timeout_s.max) +
                     "; the hardware watchdog is not armed",
                 priority_t::error);
    }
    return static_cast<int>(seconds);
}

/// Arms the hardware watchdog with `seconds`; one that cannot be armed is reported, and the
/// watch goes on without it: refusing to start would leave the discs unwatched.
void arm_or_report(watchdog_t &watchdog, int seconds) {
    std::string error;
    if (!arm_hardware_watchdog(watchdog, seconds, &error)) {
        log_line("quickstop: " + error + "; watching without the hardware watchdog",
                 priority_t::error);
    }
}

/// Says `problem` once: a line when it differs from the one last said, and a line when the
/// files are readable again.
void report_file_problem(watchdog_t &watchdog, const std::string &problem) {
    if (problem == watchdog.file_problem) {
        return;
    }
    if (problem.empty()) {
        log_line(
            "quickstop: the configuration store and the lists of discs are readable "
            "again",
            priority_t::info);
    } else {
        log_line("quickstop: " + problem, priority_t::warning);
    }
    watchdog.file_problem = problem;
}

/// The budget while the store cannot be read: vorl, which cannot read it either, uses the
/// fallback, and a check that began under the last budget read may still take that long.
uint32_t unread_budget(const watchdog_t &watchdog) {
    return std::max(watchdog.budget_ms, kvn3::assert_budget_ms.fallback);
}

std::string unread_budget_text(const watchdog_t &watchdog) {
    return "a check may take " +
           std::to_string(
               (std::chrono::milliseconds(unread_budget(watchdog)) + watchdog.settings.check_margin)
                   .count()) +
           " ms";
}

/// The budget the store gives, by vorl's rule; nullopt when the store could not be read. Adds
/// what is wrong to `*problem`.
std::optional<uint32_t> budget_from(const watchdog_t &watchdog, const cycle_files_t &files,
                                    std::string *problem) {
    const char *store = watchdog.settings.store;
    if (files.store.state == kvncdb::lookup_t::failed) {
        *problem += std::string("cannot read the configuration store ") + store + ": " +
                    std::strerror(files.store.error) + "; " + unread_budget_text(watchdog) + ". ";
        return std::nullopt;
    }
    bool invalid = false;
    const uint32_t budget = files.store.number(kvn3::assert_budget_ms, &invalid);
    if (invalid) {
        *problem += std::string("assert_budget_ms in ") + store +
                    " is not a number of milliseconds from 1 to " +
                    std::to_string(kvn3::assert_budget_ms.max) + "; vorl and quickstop use " +
                    std::to_string(budget) + " ms. ";
    }
    return budget;
}

}  // namespace

void apply_budget(watchdog_t &watchdog, uint32_t budget_ms) {
    if (budget_ms == watchdog.budget_ms) {
        return;
    }
    const bool started = watchdog.budget_ms != 0;
    watchdog.budget_ms = budget_ms;
    watchdog.check_limit = std::chrono::milliseconds(budget_ms) + watchdog.settings.check_margin;
    if (!started) {
        return;
    }
    log_line("quickstop: assert_budget_ms is now " + std::to_string(budget_ms) +
                 " ms; a check may take " + std::to_string(watchdog.check_limit.count()) + " ms",
             priority_t::info);
    // The service manager learns the longer gap before the first check that may take it.
    if (const long long usec = service_watchdog_needed(watchdog)) {
        watchdog.notifier.set_watchdog_usec(usec);
        watchdog.notifier.send("WATCHDOG_USEC=" + std::to_string(usec));
    }
    if (watchdog.hardware && !watchdog.failure_action_ran &&
        watchdog.hardware_timeout < hardware_gap_seconds(watchdog)) {
        const int gap = hardware_gap_seconds(watchdog);
        const int rc = set_hardware_timeout(watchdog, watchdog.hardware.get(), gap);
        if (rc != 0 || watchdog.hardware_timeout < gap) {
            log_line("quickstop: the hardware watchdog keeps a timeout of " +
                         std::to_string(watchdog.hardware_timeout) + " s, shorter than the " +
                         std::to_string(gap) +
                         " s between two good checks: a slow good check resets the node",
                     priority_t::error);
        }
    }
}

namespace {

/// The discs of the list at `path` as counted, or nullopt with the problem added to `*problem`.
std::optional<size_t> counted(const char *path, int error, size_t discs, std::string *problem) {
    if (error == 0) {
        return discs;
    }
    *problem +=
        std::string("cannot count the discs of ") + path + ": " + std::strerror(error) + ". ";
    return std::nullopt;
}

}  // namespace

std::optional<cycle_files_t> refresh_from_files(watchdog_t &watchdog) {
    const watchdog_settings_t &s = watchdog.settings;
    std::optional<cycle_files_t> files = watchdog.file_reader.call<cycle_files_t>(
        [store = std::string(s.store), list = std::string(s.reserved_drives),
         registered = std::string(s.registered_drives)] {
            return read_cycle_files(store.c_str(), list.c_str(), registered.c_str());
        },
        s.files_bound);
    std::string problem;
    if (!files) {
        problem = std::string("the configuration store ") + s.store +
                  " and the lists of discs gave no answer within " +
                  std::to_string(s.files_bound.count()) + " ms; " + unread_budget_text(watchdog) +
                  ". ";
        watchdog.reserved_discs.reset();
        watchdog.registered_discs.reset();
        apply_budget(watchdog, unread_budget(watchdog));
    } else {
        if (std::optional<uint32_t> budget = budget_from(watchdog, *files, &problem)) {
            apply_budget(watchdog, *budget);
        } else {
            apply_budget(watchdog, unread_budget(watchdog));
        }
        if (watchdog.hardware_unknown && files->store.state != kvncdb::lookup_t::failed &&
            !watchdog.failure_action_ran) {
            // The store could not be read at start: its hardware watchdog is armed now.
            watchdog.hardware_unknown = false;
            if (const int seconds = hardware_seconds(watchdog, files); seconds > 0) {
                arm_or_report(watchdog, seconds);
            }
        }
        watchdog.reserved_discs =
            counted(s.reserved_drives, files->reserved_error, files->reserved_discs, &problem);
        watchdog.registered_discs = counted(s.registered_drives, files->registered_error,
                                            files->registered_discs, &problem);
    }
    if (!problem.empty()) {
        problem.pop_back();
    }
    report_file_problem(watchdog, problem);
    if (watchdog.budget_ms == 0) {
        apply_budget(watchdog, kvn3::assert_budget_ms.fallback);
    }
    return files;
}

namespace {

/// After a passed check: pets the hardware watchdog and feeds the service manager's watchdog
/// with a status line (a longer timeout was sent when the budget grew, see apply_budget).
void feed_watchdogs(watchdog_t &watchdog, std::chrono::milliseconds took) {
    if (watchdog.hardware) {
        int unused = 0;
        const int rc =
            watchdog.system.watchdog_ioctl(watchdog.hardware.get(), WDIOC_KEEPALIVE, &unused);
        if ((rc != 0) != watchdog.hardware_pet_failed) {
            // A pet the device refuses resets the node at its timeout: say why, once.
            log_line(rc != 0 ? std::string("quickstop: the hardware watchdog refused a pet: ") +
                                   std::strerror(rc) + "; it will reset the node"
                             : std::string("quickstop: the hardware watchdog takes pets again"),
                     rc != 0 ? priority_t::error : priority_t::info);
            watchdog.hardware_pet_failed = rc != 0;
        }
    }
    if (watchdog.notifier.enabled()) {
        const std::string message =
            "WATCHDOG=1\nSTATUS=" +
            status_text(watchdog.reserved_discs, watchdog.registered_discs, took.count());
        watchdog.notifier.send(message);
    }
}

/// Once the failure action ran: no check, the action again, nothing fed.
void repeat_failure_action(watchdog_t &watchdog) {
    reap_leftover_children();
    if (watchdog.notifier.enabled()) {
        watchdog.notifier.send("STATUS=failure action ran, the node did not reset; repeating it");
    }
    write_metrics(watchdog);
    run_failure_action(watchdog);
}

}  // namespace

check_run_t run_check(watchdog_t &watchdog, const std::string &program) {
    const watchdog_settings_t &settings = watchdog.settings;
    reap_leftover_children();
    check_run_t run;
    int error = 0;
    // Anything left in the counters' pipe (a check killed as it wrote) is not this check's.
    watchdog.run_counts.take();
    const int counts_fd = watchdog.run_counts.open() ? watchdog.run_counts.write_end() : -1;
    const clock_type::time_point started = clock_type::now();
    // The output says what the check saw, for the reason of a reset; bounded by the child's
    // output limit (vorl -a writes nothing while all is well).
    // The start itself is bounded by the check's limit: it waits until the child has read its
    // program from a file system that may have stalled.
    std::optional<child_process> child = spawn_child_within(
        started + watchdog.check_limit, program, {program, settings.check_argument}, true, &error,
        counts_fd,
        counts_fd >= 0 ? std::vector<std::string>{std::string(run_counts_variable) + "=" +
                                                  std::to_string(run_counts_child_fd)}
                       : std::vector<std::string>{});
    if (!child) {
        run.not_started = true;
        run.took =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - started);
        run.reason = "check program " + program + " could not be started: " +
                     (error == ETIMEDOUT ? "no start within " +
                                               std::to_string(watchdog.check_limit.count()) + " ms"
                                         : std::string(std::strerror(error)));
        return run;
    }
    child_status_t status = child->wait_until(started + watchdog.check_limit, &run.output);
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - started);
    if (status.end == child_end_t::timed_out) {
        // Kill first: the reboot must not wait for a check that hangs in the kernel.
        child->signal_kill();
        run.killed.emplace(std::move(*child));
    } else {
        run.counts = watchdog.run_counts.take();
    }
    run.passed = status.ok();
    if (!run.passed) {
        run.reason = check_reason(program, status, run.output, watchdog.check_limit);
    }
    return run;
}

namespace {

/// Counts the check in the metrics.
void count_check(watchdog_t &watchdog, const check_run_t &run) {
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    watchdog.metrics.record_check(std::chrono::duration<double>(run.took).count(), run.passed, now);
    watchdog.metrics.record_counts(run.counts);
}

}  // namespace

check_result_t check_once(watchdog_t &watchdog, const std::string &program) {
    if (watchdog.failure_action_ran) {
        repeat_failure_action(watchdog);
        return {};
    }
    check_run_t run = run_check(watchdog, program);
    count_check(watchdog, run);
    check_result_t result{run.passed, run.took};
    if (run.not_started) {
        watchdog.failure_reason = run.reason;
        run_failure_action(watchdog);
        // The wait that follows a failed start finds no child and fails in turn.
        run_failure_action(watchdog);
        return result;
    }
    if (!run.passed) {
        watchdog.failure_reason = run.reason;
        run_failure_action(watchdog);
        if (run.killed) {
            run.killed->kill(kill_grace);
        }
        return result;
    }
    feed_watchdogs(watchdog, result.took);
    write_metrics(watchdog);
    return result;
}

namespace {

/// The metrics as the watchdog stands.
std::string current_metrics(watchdog_t &watchdog) {
    metrics_t &m = watchdog.metrics;
    m.reserved_discs = watchdog.reserved_discs;
    m.registered_discs = watchdog.registered_discs;
    m.budget_ms = watchdog.budget_ms;
    m.check_limit_ms = watchdog.check_limit.count();
    m.hardware_armed = watchdog.hardware && !watchdog.failure_action_ran;
    m.hardware_timeout = watchdog.hardware ? watchdog.hardware_timeout : 0;
    m.failure_action_ran = watchdog.failure_action_ran;
    return metrics_text(m);
}

}  // namespace

void write_metrics(watchdog_t &watchdog, bool now) {
    if (watchdog.metrics_dir.empty()) {
        return;
    }
    const clock_type::time_point at = clock_type::now();
    if (!now && watchdog.metrics_written &&
        at - *watchdog.metrics_written < watchdog.settings.metrics_interval) {
        return;
    }
    watchdog.metrics_written = at;
    // The directory may be on a file system that stalls: written on a thread of its own.
    std::optional<int> error = watchdog.metrics_writer.call<int>(
        [dir = watchdog.metrics_dir, text = current_metrics(watchdog)] {
            return write_metrics_file(dir, text);
        },
        watchdog.settings.metrics_bound);
    std::string problem;
    if (!error) {
        problem = "the metrics file in " + watchdog.metrics_dir + " was not written within " +
                  std::to_string(watchdog.settings.metrics_bound.count()) + " ms";
    } else if (*error != 0) {
        problem = "cannot write the metrics file " + watchdog.metrics_dir +
                  "/quickstop.prom: " + std::strerror(*error);
    }
    if (problem != watchdog.metrics_problem) {
        log_line("quickstop: " + (problem.empty() ? "the metrics file is written again" : problem),
                 problem.empty() ? priority_t::info : priority_t::warning);
        watchdog.metrics_problem = problem;
    }
}

void sleep_for(std::chrono::milliseconds duration) {
    timespec left{};
    left.tv_sec = static_cast<time_t>(duration.count() / 1000);
    left.tv_nsec = static_cast<long>(duration.count() % 1000) * 1000000L;
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void prepare_process() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // Stays open for the life of the process in the place of the missing descriptor;
            // close-on-exec does no harm, as children get their own three at start.
            int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (null_fd >= 0 && null_fd != fd) {
                ::dup2(null_fd, fd);
                ::close(null_fd);
            }
        }
    }
    // An ignored SIGCHLD inherited from the starter would let the kernel reap the checks and
    // make every wait fail.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, nullptr);
    // A closed standard error must not turn the deliberate exit with status 1 into a death by
    // SIGPIPE. Children get the default back when they start.
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &action, nullptr);
    action.sa_handler = stop_deliberately;
    ::sigaction(SIGTERM, &action, nullptr);
    detect_journal_stream();
}

namespace {

/// Opens the kernel's log for the reason of a reset; a log that cannot be opened is reported
/// and leaves the reason to standard error.
void open_kernel_log(watchdog_t &watchdog) {
    int error = 0;
    watchdog.kernel_log.reset(
        watchdog.system.open_kernel_log(watchdog.settings.kernel_log, &error));
    if (!watchdog.kernel_log) {
        log_line(std::string("quickstop: cannot open the kernel log ") +
                     watchdog.settings.kernel_log + ": " + std::strerror(error) +
                     "; the reason of a reset will not reach the console or pstore",
                 priority_t::warning);
    }
}

/// The metrics directory the store names; empty (none) when absent or not absolute.
std::string metrics_dir(const kvncdb::store_snapshot_t &store) {
    std::string dir;
    if (!store.value(kvncdb::metrics_dir_key, &dir) || dir.empty()) {
        return {};
    }
    if (dir.front() != '/') {
        log_line(std::string("quickstop: ") + kvncdb::metrics_dir_key + " '" + dir +
                     "' is not an absolute path; no metrics are written",
                 priority_t::error);
        return {};
    }
    return dir;
}

/// Steps before the checks; returns the check program, or nullopt with `*error` set.
std::optional<std::string> start_watchdog(watchdog_t &watchdog, std::string *error) {
    const watchdog_settings_t &settings = watchdog.settings;
    if (!prove_trigger(watchdog, error)) {
        return std::nullopt;
    }
    open_kernel_log(watchdog);
    std::optional<recorded_reset_t> recorded =
        last_recorded_reset({settings.pstore, settings.pstore_archive});
    if (recorded) {
        log_line("quickstop: " + recorded_reset_text(recorded), priority_t::notice);
    }
    if (std::string reason; failure_action_recorded(settings, &reason)) {
        log_line(
            "quickstop: a failure action ran earlier in this boot and the node did not "
            "reset (" +
                reason + "); repeating it",
            priority_t::critical);
        watchdog.failure_action_ran = true;
        watchdog.failure_recorded = true;
        watchdog.failure_reason = std::move(reason);
        apply_budget(watchdog, kvn3::assert_budget_ms.fallback);
        return std::string(settings.check_plain);
    }
    run_command(settings.prepare_command, settings.command_bound);
    initialise_host_key_once(settings);
    std::string program = choose_check_program(settings);
    // One reading of the store gives the budget, the hardware watchdog's timeout and the metrics
    // directory.
    const std::optional<cycle_files_t> files = refresh_from_files(watchdog);
    const int seconds = hardware_seconds(watchdog, files);
    watchdog.hardware_unknown = !files || files->store.state == kvncdb::lookup_t::failed;
    if (files) {
        watchdog.metrics_dir = metrics_dir(files->store);
    }
    if (seconds > 0) {
        arm_or_report(watchdog, seconds);
    }
    return program;
}

/// Tells the service manager the checks begin.
void send_ready(watchdog_t &watchdog) {
    std::string ready =
        "READY=1\nSTATUS=" + watched_text(watchdog.reserved_discs, watchdog.registered_discs) +
        "; checks started";
    if (watchdog.failure_action_ran) {
        ready = "READY=1\nSTATUS=failure action ran, the node did not reset; repeating it";
    }
    // A service watchdog shorter than the longest gap between good checks would kill a
    // watchdog that is only waiting for a slow check: lengthen it.
    if (const long long usec = service_watchdog_needed(watchdog)) {
        ready += "\nWATCHDOG_USEC=" + std::to_string(usec);
        watchdog.notifier.set_watchdog_usec(usec);
    }
    watchdog.notifier.send(ready);
}

}  // namespace

int run_watchdog(watchdog_t &watchdog, std::optional<unsigned long> cycles) {
    std::string error;
    std::optional<std::string> program = start_watchdog(watchdog, &error);
    if (!program) {
        log_line("quickstop: " + error + "; not started");
        return 2;
    }
    if (watchdog.notifier.enabled()) {
        send_ready(watchdog);
    }
    write_metrics(watchdog, true);
    for (unsigned long i = 0; !cycles || i < *cycles; ++i) {
        if (i > 0 && !watchdog.failure_action_ran) {
            refresh_from_files(watchdog);
        }
        check_once(watchdog, *program);
        sleep_for(watchdog.settings.pause);
    }
    return 0;
}

}  // namespace quickstop
