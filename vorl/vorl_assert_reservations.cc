// The reservation assertion run by the watchdog.
//
// Every listed disc is checked at the same time by a small set of worker threads; the main
// thread waits until all answered or the budget ended, decides from what it has, and has the
// process end at once, so that a disc hung in the kernel cannot hold the answer.
#include "vorl_assert_reservations.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "kvncdb_settings.h"
#include "vorl_assert_registrations.h"
#include "vorl_dispatcher.h"
#include "vorl_fatal.h"
#include "vorl_key_text.h"
#include "vorl_linux_multipath.h"
#include "vorl_log.h"
#include "vorl_paths.h"
#include "vorl_pgr3_key_file.h"
#include "vorl_pgr3_keys.h"
#include "vorl_registered_drives.h"
#include "vorl_reserved_drives.h"
#include "vorl_utils.h"

namespace {

using steady = std::chrono::steady_clock;

enum check_result_t : int { kHeld = 0, kNoHolder = 1, kOtherHolder = 2, kUnreadable = 3 };

/// One listed disc and what its check found.
struct disc_check_t {
    std::string path;
    boolean_t multipath = B_FALSE;
    /// Listed as registered, not reserved: its check is of this host's registration.
    bool registrant = false;
    bool finished = false;
    int result = kHeld;
    std::string detail;
    /// The lines the check wrote, written out by the main thread in list order.
    std::string output;
};

/// What the main thread and the workers share; kept alive by whoever still holds it, so that
/// a worker left blocked past the deadline never touches freed memory.
struct assertion_state_t {
    // Plain POSIX threads: the program links libstdc++ statically and its thread support would
    // add to the start-up cost of every run, listed discs or not.
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed;
    std::vector<disc_check_t> discs;
    size_t next = 0;
    size_t finished = 0;
    /// A condition that ends the run, met by a worker; the main thread ends the run with it.
    std::optional<vorl_failure> fatal;
    // The settings every check runs with.
    std::string my_key_str;
    int32_t type_index = 0;
    boolean_t aptpl = B_FALSE;
    uint32_t command_timeout_ms = kAssertCommandTimeoutMsDefault;
    steady::time_point check_deadline;
};

void (*exit_hook)(int) = nullptr;

/// Checks one disc with settings and a disc record of its own (workers share none).
void check_one(const assertion_state_t &state, disc_check_t &disc) {
    vorl_settings_t settings;
    settings.assertion_run = B_TRUE;
    settings.pgr3_status_key_only = B_TRUE;
    settings.quiet = B_TRUE;
    settings.PR_code_type_index = state.type_index;
    settings.APTPL = state.aptpl;
    settings.command_timeout_ms = state.command_timeout_ms;
    settings.reissue_deadline = state.check_deadline;
    disk_device_t device = vorl_new_disk_device_node(disc.path.c_str());
    device.is_linux_MP_device = disc.multipath;
    disc.result = vorl_check_device_reservation(settings, device, state.my_key_str.c_str(),
                                                &disc.detail, disc.registrant);
}

/// Holds a POSIX mutex for its lifetime.
class locked {
  public:
    explicit locked(pthread_mutex_t &mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~locked() { pthread_mutex_unlock(&mutex_); }
    locked(const locked &) = delete;
    locked &operator=(const locked &) = delete;

  private:
    pthread_mutex_t &mutex_;
};

void run_worker(const std::shared_ptr<assertion_state_t> &state) {
    for (;;) {
        disc_check_t disc;
        size_t index = 0;
        {
            const locked lock(state->mutex);
            if (state->next >= state->discs.size()) {
                return;
            }
            index = state->next++;
            disc.path = state->discs[index].path;
            disc.multipath = state->discs[index].multipath;
            disc.registrant = state->discs[index].registrant;
        }
        {
            vorl_log_capture capture(&disc.output);
            check_one(*state, disc);
        }
        disc.finished = true;
        const locked lock(state->mutex);
        state->discs[index] = std::move(disc);
        ++state->finished;
        pthread_cond_broadcast(&state->changed);
    }
}

void *worker(void *arg) {
    // The thread owns one reference to the shared state.
    const std::unique_ptr<std::shared_ptr<assertion_state_t>> state(
        static_cast<std::shared_ptr<assertion_state_t> *>(arg));
    try {
        run_worker(*state);
    } catch (const vorl_fatal &fatal) {
        // Handed to the main thread, which ends the run with it at once.
        const locked lock((*state)->mutex);
        if (!(*state)->fatal) {
            (*state)->fatal = fatal.failure();
        }
        pthread_cond_broadcast(&(*state)->changed);
    }
    return nullptr;
}

/// Starts a detached worker; false when no thread could be made.
bool start_worker(const std::shared_ptr<assertion_state_t> &state) {
    auto arg = std::make_unique<std::shared_ptr<assertion_state_t>>(state);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, worker, arg.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        return false;
    }
    // The thread owns the argument now and frees it.
    static_cast<void>(arg.release());
    return true;
}

/// Waits until every disc is checked or `deadline` (CLOCK_MONOTONIC) passed; the mutex is held.
void wait_for_checks(assertion_state_t &state, const timespec &deadline) {
    while (state.finished < state.discs.size() && !state.fatal) {
        if (pthread_cond_timedwait(&state.changed, &state.mutex, &deadline) == ETIMEDOUT) {
            return;
        }
    }
}

}  // namespace

void vorl_assert_set_exit_hook(void (*hook)(int status)) {
    exit_hook = hook;
}

namespace {

/// The shared state of the checks: their settings and one entry per listed disc, in list order
/// (the file's last line first: the first lost disc in this order is the one reported).
std::shared_ptr<assertion_state_t> make_assertion_state(const vorl_settings_t &settings,
                                                        resdrv_list_t &reserved_drives,
                                                        const resdrv_list_t &registered_drives,
                                                        const char *my_key_str,
                                                        uint32_t command_timeout_ms) {
    auto state = std::make_shared<assertion_state_t>();
    pthread_condattr_t cond_attr;
    pthread_condattr_init(&cond_attr);
    pthread_condattr_setclock(&cond_attr, CLOCK_MONOTONIC);
    pthread_cond_init(&state->changed, &cond_attr);
    pthread_condattr_destroy(&cond_attr);
    state->my_key_str = my_key_str;
    state->type_index = settings.PR_code_type_index;
    state->aptpl = settings.APTPL;
    state->command_timeout_ms = command_timeout_ms;
    for (const resdrv_table_t &entry : reserved_drives) {
        disc_check_t disc;
        disc.path = entry.drive;
        disc.multipath = vorl_pgr3_is_multipath_device(disc.path.c_str());
        state->discs.push_back(std::move(disc));
    }
    // A reserved disc's check covers the registration too: only the others are checked as
    // registrants.
    for (const resdrv_table_t &entry : registered_drives) {
        if (vorl_find_entry(reserved_drives, entry.drive.c_str()) != nullptr) {
            continue;
        }
        disc_check_t disc;
        disc.path = entry.drive;
        disc.multipath = vorl_pgr3_is_multipath_device(disc.path.c_str());
        disc.registrant = true;
        state->discs.push_back(std::move(disc));
    }
    return state;
}

/// Starts the checks: up to kAssertMaxWorkers threads, or this thread alone when none starts.
void start_checks(const std::shared_ptr<assertion_state_t> &state) {
    const bool any_multipath =
        std::any_of(state->discs.begin(), state->discs.end(),
                    [](const disc_check_t &disc) { return disc.multipath == B_TRUE; });
    if (any_multipath) {
        // Initialised once here rather than racing from the workers; a failure is met again,
        // and reported, by each multipath check.
        vorl_pgr3_MP_lib_init();
    }
    const size_t count = state->discs.size();
    const unsigned workers = static_cast<unsigned>(std::min<size_t>(count, kAssertMaxWorkers));
    unsigned started = 0;
    for (unsigned i = 0; i < workers; ++i) {
        started += start_worker(state) ? 1 : 0;
    }
    if (started == 0) {
        // No thread at all: check here, one disc after another, within the same deadlines.
        run_worker(state);
    }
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

/// Decides from what has come in, in list order, as one check after another would have: 0 all
/// held, 1 at the first disc lost, unanswered or unreadable. The mutex is held.
int decide(const assertion_state_t &state, uint32_t budget_ms) {
    for (const disc_check_t &disc : state.discs) {
        if (disc.finished) {
            vorl_write_captured(disc.output);
        }
        if (disc.finished && disc.result == kHeld) {
            continue;
        }
        if (disc.registrant) {
            vorl_report_lost_registration(
                disc.path.c_str(), disc.finished ? disc.result : kUnreadable,
                disc.finished ? disc.detail.c_str() : "no answer (command still running)",
                state.my_key_str.c_str(), budget_ms);
            return 1;
        }
        if (disc.result == kCheckPathUnregistered) {
            vorl_report_unregistered_path(disc.path.c_str(), state.my_key_str.c_str());
        } else if (disc.finished && disc.result == kOtherHolder) {
            vorl_log(VORL_LOG_ERROR,
                     "*** RESERVATION TAKEN: device [%s] is reserved under key [%s], not this "
                     "host's\n",
                     disc.path.c_str(), disc.detail.c_str());
        } else if (disc.finished && disc.result == kNoHolder) {
            vorl_log(VORL_LOG_ERROR,
                     "*** RESERVATION GONE: device [%s] has no reservation holder\n",
                     disc.path.c_str());
        }
        if (!disc.finished || disc.result == kUnreadable) {
            vorl_log(VORL_LOG_ERROR,
                     "*** RESERVATION UNKNOWN: could not read reservation on device [%s] within "
                     "%u ms: %s\n",
                     disc.path.c_str(), budget_ms,
                     disc.finished ? disc.detail.c_str() : "no answer (command still running)");
        }
        vorl_log(VORL_LOG_ERROR, "*** RESERVATION CONFLICT: lost reservation on device [%s]\n",
                 disc.path.c_str());
        return 1;
    }
    return e_ok;
}

}  // namespace

int vorl_assert_reservations_status(options_t *options_tab) {
    options_tab->settings.assertion_run = B_TRUE;
    resdrv_list_t reserved_drives;
    const int load_cnt = vorl_load_reserved_drives_from_disk(reserved_drives);
    resdrv_list_t registered_drives;
    vorl_load_registered_drives_from_disk(registered_drives);
    if (reserved_drives.empty() && registered_drives.empty()) {
        VORL_DEBUG(1, "No reserved drives found - nothing to do.\n");
        return e_ok;
    }
    // The budget counts from here: the list load before it is a read of one small file.
    const steady::time_point start = steady::now();

    // Both limits from one read of the store, by the rule quickstop reads the budget with, so
    // that its limit of the check follows this budget.
    const kvncdb::assert_limits_t limits = kvncdb::read_assert_limits(vorl_paths.kvncdb_store);
    const uint32_t command_timeout_ms = limits.command_timeout_ms;
    const uint32_t budget_ms = limits.budget_ms;
    const pgr3_key_t *my_key = nullptr;
    const char *my_key_str = nullptr;
    vorl_pgr3_get_host_key(options_tab->settings, &my_key, &my_key_str);
    if (my_key_str == nullptr) {
        my_key_str = "";
    }
    VORL_DEBUG(1,
               "Found %d drive%s to test for reservations, checking against this hosts key of "
               "[%s]\n",
               load_cnt, load_cnt == 1 ? "" : "s", my_key_str);
    options_tab->settings.pgr3_status_key_only = B_TRUE;
    options_tab->settings.quiet = B_TRUE;

    const std::shared_ptr<assertion_state_t> state = make_assertion_state(
        options_tab->settings, reserved_drives, registered_drives, my_key_str, command_timeout_ms);
    const steady::time_point deadline = start + std::chrono::milliseconds(budget_ms);
    // The checks stop reissuing a little before the answer is due, so that a check that ends
    // with its last attempt is still counted.
    state->check_deadline = deadline - std::chrono::milliseconds(std::min(budget_ms / 10, 500u));
    start_checks(state);

    const locked lock(state->mutex);
    wait_for_checks(*state, monotonic_timespec(deadline));
    if (state->fatal) {
        throw vorl_fatal(*state->fatal);
    }
    const int exit_status = decide(*state, budget_ms);
    VORL_DEBUG(1, "At end of check for lost reservations, exiting [%d]\n", exit_status);
    return exit_status;
}

vorl_process_end_t vorl_assert_reservations(options_t *options_tab) {
    const int status = vorl_assert_reservations_status(options_tab);
    if (exit_hook != nullptr) {
        exit_hook(status);
    }
    // Checks may still be blocked in the kernel or the multipath library: the process must end
    // now, without static destructors or library clean-up that could wait for them.
    return {status, true};
}

int vorl_check_device_reservation(const vorl_settings_t &settings, disk_device_t &device,
                                  const char *my_key_str, std::string *detail, bool registrant) {
    const char *path = device.path.c_str();
    VORL_DEBUG(1, "Checking device [%s] still has our reservation key [%s]\n", path, my_key_str);
    if (vorl_device_open(device) != B_TRUE) {
        vorl_log(VORL_LOG_ERROR, "Cannot open device [%s] continuing to next\n", path);
        return kHeld;
    }
    if (registrant) {
        const int result = vorl_check_open_registration(settings, device, my_key_str, detail);
        vorl_device_close(device);
        return result;
    }
    const reservation_view_t view = vorl_pgr3_read_holder(settings, device, my_key_str);
    // The reservation counts only while this path can use it: its nexus must be registered.
    const int path_result =
        view.holder == holder_t::me ? vorl_check_path_registration(settings, device, detail) : 0;
    vorl_device_close(device);
    switch (view.holder) {
        case holder_t::me:
            return path_result;
        case holder_t::none:
            return kNoHolder;
        case holder_t::other:
            if (detail != nullptr) {
                // Named in the watchdog's reason for the reset.
                *detail = vorl_pgr3_key_to_hex_str(view.holder_key, B_TRUE);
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
