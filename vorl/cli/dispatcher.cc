// The device command dispatcher: open the disc, run one command on it, time and report it,
// record the outcome, close the disc. Each command word has a small handler for its own
// operation; the steps every command shares are done once, around it. The handlers are the one
// place that records what a command did to a disc in the run's reserved- and registered-drives
// changes: they alone see both the operation's answer and the disc's state after it.
#include "cli/dispatcher.h"

#include <sys/time.h>

#include <cerrno>

#include "ops/release.h"
#include "ops/reserve.h"
#include "ops/status.h"
#include "transport/device_transport.h"
#include "vocabulary/log.h"
#include "vocabulary/status_text.h"
#include "vocabulary/table_row.h"

namespace vorl {

namespace {

const char kStars45[] = "*********************************************";

/// What a handler works on: the settings, the disc and the run state.
struct command_target_t {
    const settings_t &settings;
    disk_device_t &device;
    run_state_t &state;
};

/// What a handler's operation left for the shared result step.
struct operation_outcome_t {
    /// The reservation operation failed.
    bool failed = false;
    /// The reason of a failed reserve (SCSI status or library code, 1 when the key could not
    /// be registered), for the result line; EIO makes the exit code an I/O error.
    int32_t failure_status = 0;
    exit_t return_code = e_ok;
    /// false: no "= %u: OK" line (the status report writes its own).
    bool print_details = true;
    /// The disc is closed and `return_code` returned at once: no timing, result line or
    /// success file.
    bool returns_at_once = false;
};

using command_handler_t = operation_outcome_t (*)(const command_target_t &target);

const char *not_if_unreserved(reservation_state_t state) {
    return state == reservation_state_t::not_reserved ? "not " : "";
}

/// A disc on which the operation left this host's key registered is watched by the assertion
/// as a registrant, whether or not this host holds it: a node fenced from it must stop.
void record_registration(const command_target_t &target) {
    if (target.device.host_key_registered) {
        target.state.registered_changes.mark_reserved(target.device.path.c_str());
    }
}

operation_outcome_t reserve(const command_target_t &target) {
    const char *path = target.device.path.c_str();
    operation_outcome_t outcome;
    VORL_REPORT(target.settings, "About to reserve disk %s...\n", path);
    target.device.host_key_registered = false;
    outcome.failed = !pgr3_reserve(target.settings, target.device, &outcome.failure_status);
    record_registration(target);
    const reservation_state_t state = reservation_state(target.settings, target.device);
    if (outcome.failed) {
        VORL_DEBUG(1, "pgr3_reserve returned %d result, scsi_status is %d (%s)\n", -1,
                   outcome.failure_status,
                   device_status_text(&target.device, outcome.failure_status));
    } else {
        VORL_REPORT(target.settings, "Disk is %sreserved.\n", not_if_unreserved(state));
        if (state == reservation_state_t::mine) {
            target.state.reserved_changes.mark_reserved(path);
        }
    }
    return outcome;
}

operation_outcome_t release(const command_target_t &target) {
    const char *path = target.device.path.c_str();
    operation_outcome_t outcome;
    target.state.reserved_changes.mark_released(path);
    if (!target.settings.quiet) {
        log_message(VORL_LOG_INFO, "About to release disk %s...\n", path);
    }
    target.device.host_key_registered = false;
    const release_outcome_t released = pgr3_release(target.settings, target.device);
    outcome.failed = release_failed(released);
    if (released == release_outcome_t::kept) {
        target.state.reserved_changes.mark_kept(path);
    }
    // The disc left the registered-drives list before the release (as it left the reserved
    // one); it goes back when the release left the key registered.
    record_registration(target);
    const reservation_state_t state = reservation_state(target.settings, target.device);
    if (state == reservation_state_t::mine) {
        // The disc is still ours.
        target.state.reserved_changes.mark_reserved(path);
    }
    if (!target.settings.quiet) {
        log_message(VORL_LOG_INFO, "Disk is %sreserved.\n", not_if_unreserved(state));
    }
    return outcome;
}

operation_outcome_t take(const command_target_t &target) {
    const char *path = target.device.path.c_str();
    operation_outcome_t outcome;
    if (target.settings.quiet) {
        VORL_DEBUG(1, "About to take disk %s...\n", path);
    } else {
        log_message(VORL_LOG_INFO, "About to take reservation on %s...\n", path);
    }
    target.device.host_key_registered = false;
    outcome.failed = !pgr3_preempt(target.settings, target.device);
    record_registration(target);
    const reservation_state_t state = reservation_state(target.settings, target.device);
    pgr3_show_disk_reservation_status(state);
    if (state == reservation_state_t::not_reserved) {
        VORL_DEBUG(1, "PGR3 take failed - cannot take further action\n");
    } else if (state == reservation_state_t::mine) {
        target.state.reserved_changes.mark_reserved(path);
    }
    return outcome;
}

/// A disc that opens passes the support test.
operation_outcome_t test(const command_target_t &) {
    return {};
}

operation_outcome_t status(const command_target_t &target) {
    operation_outcome_t outcome;
    outcome.print_details = false;
    outcome.return_code = pgr3_status(target.settings, target.device) ? e_ok : e_ioerror;
    VORL_DEBUG(1, "return code set to %d\n", outcome.return_code);
    return outcome;
}

/// The commands kept for their words: INQUIRY, TUR, SENSE and CHASSIS succeed on a disc that
/// opens, as the support test does.
operation_outcome_t succeeds_when_open(const command_target_t &) {
    return {};
}

operation_outcome_t check(const command_target_t &target) {
    operation_outcome_t outcome;
    outcome.return_code = static_cast<exit_t>(target.settings.check_return_code);
    outcome.returns_at_once = true;
    return outcome;
}

struct command_handler_row_t {
    int32_t value;
    command_handler_t handler;
};

/// The commands that run an operation. Any other (cmd_blk4k) has none: the disc is closed
/// and -1 (all bits set) returned at once, with no trace of a command started.
constexpr command_handler_row_t kCommandHandlers[] = {
    {cmd_reserve, reserve},
    {cmd_release, release},
    {cmd_take, take},
    {cmd_test, test},
    {cmd_status, status},
    {cmd_inquiry, succeeds_when_open},
    {cmd_test_unit_ready, succeeds_when_open},
    {cmd_sense, succeeds_when_open},
    {cmd_check, check},
    {cmd_chassis, succeeds_when_open},
};

command_handler_t handler_of(int32_t command_value) {
    const command_handler_row_t *row =
        find_row(kCommandHandlers, &command_handler_row_t::value, command_value);
    return row != nullptr ? row->handler : nullptr;
}

/// Runs the command's handler after the trace of its start.
operation_outcome_t run_operation(const st_command_t &command, const command_target_t &target) {
    const command_handler_t handler = handler_of(command.value);
    if (handler == nullptr) {
        operation_outcome_t outcome;
        outcome.return_code = static_cast<exit_t>(-1);
        outcome.returns_at_once = true;
        return outcome;
    }
    show_running_cmd(&command);
    return handler(target);
}

/// The verbose "Finished" line with the time since `start`.
void report_duration(const settings_t &settings, const char *path, const st_command_t &command,
                     const timeval &start) {
    timeval end{};
    gettimeofday(&end, nullptr);
    long seconds = end.tv_sec - start.tv_sec;
    long microseconds = end.tv_usec - start.tv_usec;
    if (microseconds < 0) {
        --seconds;
        microseconds += 1000000;
    }
    if (settings.verbose != 0) {
        log_message(VORL_LOG_INFO, "Finished ioctl(%s, %x=%s) in %ld.%06lds\n", path,
                    static_cast<unsigned>(command.value), command.name, seconds, microseconds);
    }
}

/// Reports the outcome and maps it to the command's exit code: EIO is an I/O error (not
/// reported when quiet), any other failure an error; a success goes into the success file.
exit_t report_result(const settings_t &settings, run_state_t &state, const disk_device_t &device,
                     const st_command_t &command, const operation_outcome_t &outcome) {
    const char *path = device.path.c_str();
    VORL_DEBUG(1, "completed all drives, ioctl result = %d\n", outcome.failed ? -1 : 0);
    if (outcome.failed) {
        // The messages keep their historic wording (ioctl, ioctl_errno).
        const int32_t failure_status = outcome.failure_status;
        if (!(settings.quiet && failure_status == EIO)) {
            log_message(VORL_LOG_ERROR, "ioctl(%s, %s, %u) - %s\n", path, command.name,
                        settings.quickstop_ms, device_status_text(&device, failure_status));
        }
        const exit_t new_code = failure_status == EIO ? e_ioerror : e_error;
        VORL_DEBUG(1, "setting return_code from %d to %s %d\n", outcome.return_code,
                   failure_status == EIO ? "e_ioerror as ioctl_errno == EIO"
                                         : "e_error as ioctl_errno != EIO",
                   new_code);
        return new_code;
    }
    if (settings.verbose != 0) {
        if (outcome.print_details) {
            log_message(VORL_LOG_INFO, "ioctl(%s, %s, %u) = %u: %s\n", path, command.name,
                        settings.quickstop_ms, 0U, "OK");
        }
        if (state.success_fp) {
            VORL_DEBUG(1, "Adding SUCCESSFULL ioctl on device %s to success file %s\n", path,
                       state.success_file);
            fprintf(state.success_fp.get(), "%s\n", path);
        }
    }
    return outcome.return_code;
}

}  // namespace

const char *request_type_to_str(request_type_t type) {
    switch (type) {
        case rt_unknown:
            return "Unknown Type";
        case rt_scsi2:
            return "SCSI-2";
        case rt_pgr3:
            return "PGR3";
        case rt_scsi_query:
            return "uSCSI";
    }
    return "UNKNOWN";
}

void show_running_cmd(const st_command_t *command) {
    VORL_DEBUG(1, "%s\n", kStars45);
    VORL_DEBUG(1, "* Command [%s] type [%s]\n", command->name,
               request_type_to_str(command->request_type));
    VORL_DEBUG(1, "%s\n", kStars45);
}

void pre_release_listed_drives(run_t *run) {
    for (disk_device_t &device : run->devices) {
        VORL_DEBUG(1, "Pre-releasing drive [%s] from on disk list of reserved drives\n",
                   device.path.c_str());
        run->current_device = &device;
        run->state.reserved_changes.mark_released(device.path.c_str());
        run->state.registered_changes.mark_released(device.path.c_str());
    }
    run->state.reserved_changes.merge_locked(run->settings.quiet);
    // A disc whose key the release removes must not be listed when the key goes, or a check
    // running meanwhile would take this node for fenced.
    run->state.registered_changes.merge_locked(run->settings.quiet);
}

exit_t run_command_on_device(run_t *run) {
    const exit_t code = open_and_run_command(run);
    if (code != e_ok) {
        run->current_device->failed_earlier = true;
    }
    return code;
}

exit_t open_and_run_command(run_t *run) {
    const st_command_t &command = *run->command;
    const settings_t &settings = run->settings;
    disk_device_t &device = *run->current_device;
    const char *path = device.path.c_str();

    if (!open_device(device)) {
        VORL_DEBUG(1, "setting return code to %d\n", e_error);
        VORL_DEBUG(1, "vorl_ioctl returning %d\n", e_error);
        return e_error;
    }
    if (settings.verbose != 0 || settings.debug) {
        log_message(VORL_LOG_ERROR, "About to ioctl(\"%s\", %x=%s)\n", path,
                    static_cast<unsigned>(command.value), command.name);
    }
    timeval start{};
    gettimeofday(&start, nullptr);
    const command_target_t target{settings, device, run->state};
    const operation_outcome_t outcome = run_operation(command, target);
    if (outcome.returns_at_once) {
        close_device(device);
        return outcome.return_code;
    }
    report_duration(settings, path, command, start);
    const exit_t return_code = report_result(settings, run->state, device, command, outcome);
    close_device(device);
    VORL_DEBUG(1, "vorl_ioctl returning %d\n", return_code);
    return return_code;
}

}  // namespace vorl
