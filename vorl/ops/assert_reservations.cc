// The reservation assertion run by the watchdog.
//
// The main thread checks the listed discs itself, one after another in list order: a run whose
// discs answer at once starts no thread at all. When one of its checks ran kSlowAfter or more,
// or the pace so far would not check every disc within half the budget, it starts helper threads
// that check the discs not yet taken, side by side with it (on a busy machine with few
// processors helpers cost more than they save, so fast discs are checked by the main thread
// alone). A list of kShareFrom discs or more is shared from the start with one helper for each
// other processor. When the main thread has nothing left to take, it waits for the helpers until
// the budget ends and then decides from what has come in.
//
// No thread watches a plain disc's check: a command to a SCSI disc or an NVMe namespace waits in
// the kernel uninterruptibly, and a process whose thread waits there does not end (nor does its
// parent learn its status) before the command does, whichever thread calls _exit. That wait is
// bounded by the command's timeout, which each attempt takes from what is left of the budget.
// The multipath library is another matter: it may wait in user space (its daemon's socket, the
// threads it joins), so with a multipath disc listed a small watcher thread looks every
// kSlowAfter, starts the helpers and, when the budget ends with a check still running, decides
// and ends the process at once.
//
// Thread costs are kept small: helpers get small stacks (a default 8 MB stack is big enough for
// the kernel to back it with a huge page, zeroed on first touch), and every thread allocates
// from the one main malloc arena (M_ARENA_MAX 1) instead of mapping an arena of its own.
#include "ops/assert_reservations.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "host/key_file.h"
#include "host/registered_drives.h"
#include "host/reserved_drives.h"
#include "kvncdb_settings.h"
#include "ops/assert_registrations.h"
#include "ops/keys.h"
#include "posix_mutex_guard.h"
#include "transport/controller_memo.h"
#include "transport/device.h"
#include "transport/device_transport.h"
#include "vocabulary/coarse_clock.h"
#include "vocabulary/fatal.h"
#include "vocabulary/key_text.h"
#include "vocabulary/log.h"
#include "vocabulary/paths.h"
#include "vocabulary/run_counts.h"

namespace vorl {

namespace {

// steady_clock's types; every time of a run is read from coarse_clock, so that no two readings
// of different clocks are ever compared.
using steady = std::chrono::steady_clock;

enum check_result_t : int { kHeld = 0, kNoHolder = 1, kOtherHolder = 2, kUnreadable = 3 };

/// How long one check of the main thread may run before helpers join it; also how often the
/// watcher of a run with multipath discs looks.
constexpr std::chrono::milliseconds kSlowAfter{50};
/// Lists at least this long are shared from the start with one helper for each other processor
/// the run may use: their checks are many short waits on the kernel, which a second processor
/// halves, while a short list ends before a helper would have started.
constexpr size_t kShareFrom = 32;
/// Stack of the watcher (runs with multipath discs), which only waits, starts helpers and
/// decides.
constexpr size_t kWatcherStack = size_t{64} * 1024;
/// Stack of a helper checking plain discs through SG_IO.
constexpr size_t kHelperStack = size_t{256} * 1024;
/// Stack of a helper when multipath discs are listed: the library's own stack use is not ours to
/// bound. Still below the 2 MB a huge page needs.
constexpr size_t kMultipathHelperStack = size_t{1024} * 1024;

/// One listed disc and what its check found.
struct disc_check_t {
    std::string path;
    bool multipath = false;
    bool scsi_disc = false;
    /// Listed as registered, not reserved: its check is of this host's registration.
    bool registrant = false;
    bool finished = false;
    int result = kHeld;
    std::string detail;
    /// The lines the check wrote, written out by the deciding thread in list order.
    std::string output;
};

/// What the threads share; kept alive by whoever still holds it, so that a thread left blocked
/// past the deadline never touches freed memory.
struct assertion_state_t {
    // Plain POSIX threads: the program links libstdc++ statically and its thread support would
    // add to the start-up cost of every run, listed discs or not.
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed;
    std::vector<disc_check_t> discs;
    /// The next disc to take, in list order; discs before it are taken.
    size_t next = 0;
    size_t finished = 0;
    /// A disc was found not held: the answer is 1 whatever the discs after it say, so no more
    /// are taken (as the one-after-another check always stopped there).
    bool stop_taking = false;
    /// One thread decides; set by the one that does.
    bool decided = false;
    /// A condition that ends the run, met by a check; the deciding thread ends the run with it.
    std::optional<fatal_cause> fatal;
    // The settings every check runs with.
    std::string my_key_str;
    int32_t type_index = 0;
    bool aptpl = false;
    uint32_t command_timeout_ms = kAssertCommandTimeoutMsDefault;
    uint32_t budget_ms = kAssertBudgetMsDefault;
    steady::time_point start;
    steady::time_point check_deadline;
    steady::time_point deadline;
    steady::duration slow_after = kSlowAfter;
    /// When the main thread's current check began; zero while it is in none.
    steady::time_point main_check_started;
    size_t helper_stack = kHelperStack;
    /// A watcher thread looks at the pace; without one the main thread does, after each check.
    bool watched = false;
    /// Helpers were called for the pace (once a run).
    bool helpers_called = false;
    /// Helper threads started.
    size_t helpers = 0;
    /// What the checks learn of the discs' controllers, for this run only; it locks itself.
    mutable controller_memo_t controllers;
};

void (*exit_hook)(int) = nullptr;

/// Checks one disc with settings and a disc record of its own (threads share none).
void check_one(const assertion_state_t &state, disc_check_t &disc) {
    settings_t settings;
    settings.assertion_run = true;
    settings.pgr3_status_key_only = true;
    settings.quiet = true;
    settings.PR_code_type_index = state.type_index;
    settings.APTPL = state.aptpl;
    settings.command_timeout_ms = state.command_timeout_ms;
    settings.reissue_deadline = state.check_deadline;
    disk_device_t device = make_disk_device(disc.path.c_str());
    device.multipath = disc.multipath;
    device.scsi_disc = disc.scsi_disc;
    device.controller_memo = &state.controllers;
    disc.result = check_device_reservation(settings, device, state.my_key_str.c_str(), &disc.detail,
                                           disc.registrant);
}

/// Whether every disc taken has answered and no more will be taken. The mutex is held.
bool checks_done(const assertion_state_t &state) {
    return state.finished == state.next && (state.next == state.discs.size() || state.stop_taking);
}

/// Whether helpers would help: discs are left to take, and the main thread's check that began
/// at `check_started` (zero: none) has run `slow_after`, or the pace so far would not check every
/// disc within half the budget. The mutex is held.
bool running_long(const assertion_state_t &state, steady::time_point check_started,
                  steady::time_point now) {
    if (state.stop_taking || state.next >= state.discs.size()) {
        return false;
    }
    if (check_started != steady::time_point{} && now - check_started >= state.slow_after) {
        return true;
    }
    if (state.finished == 0) {
        return false;
    }
    const steady::duration projected = (now - state.start) / static_cast<long>(state.finished) *
                                       static_cast<long>(state.discs.size());
    return projected > (state.check_deadline - state.start) / 2;
}

/// Records the finished check of the disc at `index`. `main_started` is when the main thread
/// began it and `main_ended` when it ended (zero for a helper's check); true when that main
/// thread, with no watcher looking, is to call the helpers now.
bool record_check(assertion_state_t &state, size_t index, disc_check_t &&disc,
                  steady::time_point main_started, steady::time_point main_ended) {
    const kvn3::posix_mutex_guard lock(state.mutex);
    state.stop_taking = state.stop_taking || disc.result != kHeld;
    state.discs[index] = std::move(disc);
    ++state.finished;
    // Only the end of the checks is waited for: a wake-up per disc would cost two thread
    // switches each.
    if (checks_done(state)) {
        pthread_cond_broadcast(&state.changed);
    }
    if (main_started == steady::time_point{}) {
        return false;
    }
    state.main_check_started = steady::time_point{};
    if (state.watched || state.helpers_called || !running_long(state, main_started, main_ended)) {
        return false;
    }
    state.helpers_called = true;
    return true;
}

void start_helpers(const std::shared_ptr<assertion_state_t> &state);

/// Takes discs in list order and checks them until none is left to take; `main_thread` notes
/// when each check begins, and calls the helpers after a slow check when no watcher does.
void run_checks(const std::shared_ptr<assertion_state_t> &state, bool main_thread) {
    // The main thread's one clock reading a disc: when a check ends, the next one begins.
    steady::time_point clock = main_thread ? coarse_clock::now() : steady::time_point{};
    for (;;) {
        disc_check_t disc;
        size_t index = 0;
        steady::time_point main_started;
        {
            const kvn3::posix_mutex_guard lock(state->mutex);
            if (state->next >= state->discs.size() || state->stop_taking || state->fatal) {
                return;
            }
            index = state->next++;
            if (main_thread) {
                main_started = clock;
                state->main_check_started = main_started;
            }
            // What the list says of the disc; an untaken entry has no result yet.
            disc = state->discs[index];
        }
        {
            log_capture capture(&disc.output);
            check_one(*state, disc);
        }
        disc.finished = true;
        if (main_thread) {
            clock = coarse_clock::now();
        }
        if (record_check(*state, index, std::move(disc), main_started, clock)) {
            start_helpers(state);
        }
    }
}

/// run_checks, a condition that ends the run handed to the deciding thread.
void run_checks_keeping_fatal(const std::shared_ptr<assertion_state_t> &state, bool main_thread) {
    try {
        run_checks(state, main_thread);
    } catch (const fatal_error &fatal) {
        const kvn3::posix_mutex_guard lock(state->mutex);
        if (!state->fatal) {
            state->fatal = fatal.failure();
        }
        pthread_cond_broadcast(&state->changed);
    }
}

void *helper(void *arg) {
    // The thread owns one reference to the shared state.
    const std::unique_ptr<std::shared_ptr<assertion_state_t>> state(
        static_cast<std::shared_ptr<assertion_state_t> *>(arg));
    run_checks_keeping_fatal(*state, false);
    return nullptr;
}

/// Starts a detached thread running `body` with a stack of `stack_size` bytes; false when no
/// thread could be made.
bool start_thread(const std::shared_ptr<assertion_state_t> &state, void *(*body)(void *),
                  size_t stack_size) {
    auto arg = std::make_unique<std::shared_ptr<assertion_state_t>>(state);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, stack_size);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, body, arg.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        VORL_DEBUG(1, "Cannot start a check thread: %s\n", strerror(rc));
        return false;
    }
    // The thread owns the argument now and frees it.
    static_cast<void>(arg.release());
    return true;
}

/// A steady_clock time as the CLOCK_MONOTONIC time the condition variable waits for.
timespec monotonic_timespec(steady::time_point when) {
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
    timespec until{};
    until.tv_sec = static_cast<time_t>(since_epoch.count() / 1000000000);
    until.tv_nsec = static_cast<long>(since_epoch.count() % 1000000000);
    return until;
}

/// Waits until the checks are done, a check met a condition that ends the run, or `until`
/// passed; false on the time. The mutex is held.
bool wait_for_checks(assertion_state_t &state, steady::time_point until) {
    const timespec deadline = monotonic_timespec(until);
    while (!checks_done(state) && !state.fatal) {
        if (pthread_cond_timedwait(&state.changed, &state.mutex, &deadline) == ETIMEDOUT) {
            return checks_done(state) || state.fatal.has_value();
        }
    }
    return true;
}

/// The line before the conflict line that says what the check saw of a disc not held: an
/// unregistered path, another holder's key, or no holder (the watchdog's reason for a reset).
void report_what_was_seen(const assertion_state_t &state, const disc_check_t &disc) {
    if (!disc.finished) {
        return;
    }
    if (disc.result == kCheckPathUnregistered) {
        report_unregistered_path(disc.path.c_str(), state.my_key_str.c_str());
    } else if (disc.result == kOtherHolder) {
        log_message(
            VORL_LOG_ERROR,
            "*** RESERVATION TAKEN: device [%s] is reserved under key [%s], not this host's\n",
            disc.path.c_str(), disc.detail.c_str());
    } else if (disc.result == kNoHolder) {
        log_message(VORL_LOG_ERROR, "*** RESERVATION GONE: device [%s] has no reservation holder\n",
                    disc.path.c_str());
    }
}

/// Decides from what has come in, in list order, as one check after another would have: 0 all
/// held, 1 at the first disc lost, unanswered or unreadable. The mutex is held.
int decide(const assertion_state_t &state) {
    for (const disc_check_t &disc : state.discs) {
        if (disc.finished) {
            write_captured(disc.output);
        }
        if (disc.finished && disc.result == kHeld) {
            continue;
        }
        if (disc.registrant) {
            report_lost_registration(
                disc.path.c_str(), disc.finished ? disc.result : kUnreadable,
                disc.finished ? disc.detail.c_str() : "no answer (command still running)",
                state.my_key_str.c_str(), state.budget_ms);
            return 1;
        }
        report_what_was_seen(state, disc);
        if (!disc.finished || disc.result == kUnreadable) {
            log_message(VORL_LOG_ERROR,
                        "*** RESERVATION UNKNOWN: could not read reservation on device [%s] within "
                        "%u ms: %s\n",
                        disc.path.c_str(), state.budget_ms,
                        disc.finished ? disc.detail.c_str() : "no answer (command still running)");
        }
        log_message(VORL_LOG_ERROR, "*** RESERVATION CONFLICT: lost reservation on device [%s]\n",
                    disc.path.c_str());
        return 1;
    }
    return e_ok;
}

/// The exit status of the run, decided by the calling thread; throws the condition that ends
/// the run when a check met one. The mutex is held and the decision claimed.
int decide_or_throw(const assertion_state_t &state) {
    if (state.fatal) {
        throw fatal_error(*state.fatal);
    }
    const int exit_status = decide(state);
    VORL_DEBUG(1, "At end of check for lost reservations, exiting [%d]\n", exit_status);
    return exit_status;
}

/// Claims the decision for the calling thread; false when another thread has it. The mutex is
/// held.
bool claim_decision(assertion_state_t &state) {
    if (state.decided) {
        return false;
    }
    state.decided = true;
    return true;
}

/// Starts up to `wanted` helpers, within kAssertMaxWorkers checks at once; the mutex is not held.
void add_helpers(const std::shared_ptr<assertion_state_t> &state, size_t wanted) {
    size_t started = 0;
    {
        const kvn3::posix_mutex_guard lock(state->mutex);
        wanted = std::min(wanted, kAssertMaxWorkers - 1 - state->helpers);
    }
    while (started < wanted && start_thread(state, helper, state->helper_stack)) {
        ++started;
    }
    const kvn3::posix_mutex_guard lock(state->mutex);
    state->helpers += started;
}

/// Starts helpers for the discs not taken yet; the mutex is not held.
void start_helpers(const std::shared_ptr<assertion_state_t> &state) {
    size_t untaken = 0;
    {
        const kvn3::posix_mutex_guard lock(state->mutex);
        untaken = state->stop_taking ? 0 : state->discs.size() - state->next;
    }
    if (untaken > 0) {
        VORL_DEBUG(1, "Checks running long - starting helpers for %zu disc%s\n", untaken,
                   untaken == 1 ? "" : "s");
    }
    add_helpers(state, untaken);
}

/// Shares a long list from the start: one helper for each other processor the run may use, and
/// for each further kShareFrom discs at most (a helper that would check only a few discs costs
/// more than it saves).
void share_long_list(const std::shared_ptr<assertion_state_t> &state) {
    cpu_set_t usable;
    if (state->discs.size() < kShareFrom || sched_getaffinity(0, sizeof usable, &usable) != 0) {
        return;
    }
    const size_t processors = static_cast<size_t>(std::max(CPU_COUNT(&usable), 1));
    const size_t helpers = std::min(processors - 1, state->discs.size() / kShareFrom);
    if (helpers > 0) {
        VORL_DEBUG(1, "Sharing %zu discs with %zu helper%s\n", state->discs.size(), helpers,
                   helpers == 1 ? "" : "s");
    }
    add_helpers(state, helpers);
}

/// Ends the process at once with the decision of the watcher: the main thread is still in a
/// check that may not end.
[[noreturn]] void end_process_with(int status) {
    report_run_counts();
    if (exit_hook != nullptr) {
        exit_hook(status);
    }
    std::fflush(stdout);
    _exit(status);
}

void *watcher(void *arg) {
    const std::unique_ptr<std::shared_ptr<assertion_state_t>> owner(
        static_cast<std::shared_ptr<assertion_state_t> *>(arg));
    const std::shared_ptr<assertion_state_t> &state = *owner;
    bool slow = false;
    {
        const kvn3::posix_mutex_guard lock(state->mutex);
        for (;;) {
            const steady::time_point look =
                std::min(coarse_clock::now() + state->slow_after, state->deadline);
            if (wait_for_checks(*state, look) && checks_done(*state)) {
                return nullptr;
            }
            // A wait that timed out ended at `look` at the earliest, which the coarse clock may
            // not show yet: without this the last tick before the deadline would spin.
            const steady::time_point now = std::max(coarse_clock::now(), look);
            if (state->fatal || now >= state->deadline) {
                break;
            }
            if (!state->helpers_called && running_long(*state, state->main_check_started, now)) {
                state->helpers_called = true;
                slow = true;
                break;
            }
        }
    }
    if (slow) {
        start_helpers(state);
    }
    const kvn3::posix_mutex_guard lock(state->mutex);
    const bool in_time = wait_for_checks(*state, state->deadline);
    if ((in_time && checks_done(*state)) || !claim_decision(*state)) {
        // Done in time: the thread that finished last woke the main thread, which decides.
        return nullptr;
    }
    // The budget ended, or a check met a condition that ends the run, while a check (perhaps
    // the main thread's) still runs.
    int status = 1;
    try {
        status = decide_or_throw(*state);
    } catch (const fatal_error &fatal) {
        status = exit_code_for(fatal.failure());
    }
    end_process_with(status);
}

}  // namespace

void assert_set_exit_hook(void (*hook)(int status)) {
    exit_hook = hook;
}

namespace {

/// The shared state of the checks: their settings and one entry per listed disc, in list order
/// (the file's last line first: the first lost disc in this order is the one reported).
std::shared_ptr<assertion_state_t> make_assertion_state(const settings_t &settings,
                                                        const drive_list_t &reserved_drives,
                                                        const drive_list_t &registered_drives) {
    auto state = std::make_shared<assertion_state_t>();
    pthread_condattr_t cond_attr;
    pthread_condattr_init(&cond_attr);
    pthread_condattr_setclock(&cond_attr, CLOCK_MONOTONIC);
    pthread_cond_init(&state->changed, &cond_attr);
    pthread_condattr_destroy(&cond_attr);
    state->type_index = settings.PR_code_type_index;
    state->aptpl = settings.APTPL;
    state->discs.reserve(reserved_drives.size() + registered_drives.size());
    const auto add = [&state](const std::string &path, bool registrant) {
        disc_check_t disc;
        disc.path = path;
        const device_path_kind_t kind = classify_device_path(disc.path.c_str());
        disc.multipath = kind.multipath;
        disc.scsi_disc = kind.scsi_disc;
        disc.registrant = registrant;
        if (disc.multipath) {
            state->helper_stack = kMultipathHelperStack;
        }
        state->discs.push_back(std::move(disc));
    };
    // Names of the list entries, which outlive the set.
    std::unordered_set<std::string_view, drive_name_hash, drive_name_equal> reserved_names;
    reserved_names.reserve(reserved_drives.size());
    for (const drive_list_entry_t &entry : reserved_drives) {
        add(entry.drive, false);
        reserved_names.insert(entry.drive);
    }
    // A reserved disc's check covers the registration too: only the others are checked as
    // registrants. A holder lists every disc on both lists, so the lookup is by a set, not a
    // scan of the reserved list for each registered disc.
    for (const drive_list_entry_t &entry : registered_drives) {
        if (!reserved_names.contains(entry.drive)) {
            add(entry.drive, true);
        }
    }
    return state;
}

bool any_multipath(const assertion_state_t &state) {
    return std::any_of(state.discs.begin(), state.discs.end(),
                       [](const disc_check_t &disc) { return disc.multipath; });
}

/// This host's key text. The multipath configuration is brought in line with the key only when a
/// multipath disc is listed: no plain-disc check reads it.
std::string host_key_text(const settings_t &settings, bool multipath_listed) {
    const pgr3_key_t *my_key = nullptr;
    const char *my_key_str = nullptr;
    if (multipath_listed) {
        read_host_key_and_align_multipath_conf(settings, &my_key, &my_key_str);
    } else {
        read_host_key(settings, &my_key, &my_key_str);
    }
    return my_key_str != nullptr ? my_key_str : "";
}

/// Sets the time limits of the checks, counted from `start`.
void set_time_limits(assertion_state_t &state, steady::time_point start) {
    const uint32_t budget_ms = state.budget_ms;
    state.deadline = start + std::chrono::milliseconds(budget_ms);
    // The checks stop reissuing a little before the answer is due, so that a check that ends
    // with its last attempt is still counted.
    state.check_deadline =
        state.deadline - std::chrono::milliseconds(std::min(budget_ms / 10, 500u));
    state.start = start;
    state.slow_after = std::clamp<steady::duration>(std::chrono::milliseconds(budget_ms / 10),
                                                    std::chrono::milliseconds(1), kSlowAfter);
}

}  // namespace

int assert_reservations_status(settings_t &settings) {
    settings.assertion_run = true;
    drive_list_t reserved_drives;
    const int load_cnt = load_reserved_drives_for_check(reserved_drives);
    drive_list_t registered_drives;
    load_registered_drives_for_check(registered_drives);
    if (reserved_drives.empty() && registered_drives.empty()) {
        VORL_DEBUG(1, "No reserved drives found - nothing to do.\n");
        return e_ok;
    }
    // Before any thread: threads then share the main malloc arena instead of each mapping one.
    mallopt(M_ARENA_MAX, 1);
    // The budget counts from here: the list load before it is a read of one small file.
    const steady::time_point start = coarse_clock::now();

    // Both limits from one read of the store, by the rule quickstop reads the budget with, so
    // that its limit of the check follows this budget.
    const kvncdb::assert_limits_t limits = kvncdb::read_assert_limits(file_paths.kvncdb_store);
    const std::shared_ptr<assertion_state_t> state =
        make_assertion_state(settings, reserved_drives, registered_drives);
    count_discs_checked(state->discs.size());
    const bool multipath_listed = any_multipath(*state);
    state->my_key_str = host_key_text(settings, multipath_listed);
    VORL_DEBUG(1,
               "Found %d drive%s to test for reservations, checking against this hosts key of "
               "[%s]\n",
               load_cnt, load_cnt == 1 ? "" : "s", state->my_key_str.c_str());
    settings.pgr3_status_key_only = true;
    settings.quiet = true;
    state->command_timeout_ms = limits.command_timeout_ms;
    state->budget_ms = limits.budget_ms;
    set_time_limits(*state, start);
    if (multipath_listed) {
        // The multipath library is initialised by the first multipath check, under the library's
        // lock that every check takes, and so within the budget the watcher keeps.
        state->watched = start_thread(state, watcher, kWatcherStack);
    }
    share_long_list(state);
    run_checks_keeping_fatal(state, true);

    const kvn3::posix_mutex_guard lock(state->mutex);
    wait_for_checks(*state, state->deadline);
    if (!claim_decision(*state)) {
        // The watcher decided at the deadline and is ending the process.
        for (;;) {
            pthread_cond_wait(&state->changed, &state->mutex);
        }
    }
    return decide_or_throw(*state);
}

process_end_t assert_reservations(settings_t &settings) {
    const int status = assert_reservations_status(settings);
    report_run_counts();
    if (exit_hook != nullptr) {
        exit_hook(status);
    }
    // Checks may still be blocked in the kernel or the multipath library: the process must end
    // now, without static destructors or library clean-up that could wait for them.
    return {status, true};
}

namespace {

/// How opening a disc for its check ended.
enum class open_result_t { opened, gone, failed };

/// Opens the disc for its check. A path that no longer names a device (ENOENT, ENXIO, ENODEV)
/// cannot be written through either. Any other failure (out of descriptors or memory, no
/// permission, an I/O error) says nothing about the reservation: the open is tried again until
/// the check's deadline (once without one), and its errno is left in `err`.
open_result_t open_for_check(const settings_t &settings, disk_device_t &device, int &err) {
    const bool bounded = settings.reissue_deadline != steady::time_point{};
    for (int attempt = 1;; ++attempt) {
        err = try_open_device(device);
        if (err == 0) {
            return open_result_t::opened;
        }
        if (err == ENOENT || err == ENXIO || err == ENODEV) {
            return open_result_t::gone;
        }
        const auto pause = std::chrono::milliseconds(std::min(100, 1 << std::min(attempt, 7)));
        if (!bounded || coarse_clock::now() + pause >= settings.reissue_deadline) {
            return open_result_t::failed;
        }
        VORL_DEBUG(1, "Cannot open device [%s]: %s - trying again (attempt %d)\n",
                   device.path.c_str(), strerror(err), attempt + 1);
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace

int check_device_reservation(const settings_t &settings, disk_device_t &device,
                             const char *my_key_str, std::string *detail, bool registrant) {
    const char *path = device.path.c_str();
    VORL_DEBUG(1, "Checking device [%s] still has our reservation key [%s]\n", path, my_key_str);
    int err = 0;
    const open_result_t opened = open_for_check(settings, device, err);
    if (opened != open_result_t::opened) {
        // The dispatcher's line for a disc that does not open, once the retries are over.
        log_message(VORL_LOG_ERROR, "Can't open %s: %s\n", path, strerror(err));
    }
    switch (opened) {
        case open_result_t::opened:
            break;
        case open_result_t::gone:
            log_message(VORL_LOG_ERROR, "Cannot open device [%s] continuing to next\n", path);
            return kHeld;
        case open_result_t::failed:
            if (detail != nullptr) {
                char text[96];
                std::snprintf(text, sizeof text, "cannot open the device: %s", strerror(err));
                *detail = text;
            }
            return kUnreadable;
    }
    if (registrant) {
        const int result = check_open_registration(settings, device, my_key_str, detail);
        close_device(device);
        return result;
    }
    const reservation_view_t view = pgr3_read_holder(settings, device, my_key_str);
    // The reservation counts only while this path can use it: its nexus must be registered.
    const int path_result = view.holder == holder_t::me
                                ? check_path_registration(settings, device, my_key_str, detail)
                                : 0;
    close_device(device);
    switch (view.holder) {
        case holder_t::me:
            return path_result;
        case holder_t::none:
            return kNoHolder;
        case holder_t::other:
            if (detail != nullptr) {
                // Named in the watchdog's reason for the reset.
                *detail = key_to_hex_text(view.holder_key, true);
            }
            return kOtherHolder;
        case holder_t::unreadable:
            break;
    }
    if (detail != nullptr) {
        *detail = view.reply.detail;
    }
    return kUnreadable;
}

}  // namespace vorl
