// The device command dispatcher: open the disc, run one command on it, time and report it,
// record the outcome, close the disc. Each command word has a small handler for its own
// operation; the steps every command shares are done once, around it.
#include "cli/dispatcher.h"

#include <fcntl.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "host/reserved_drives.h"
#include "ops/release.h"
#include "ops/reserve.h"
#include "ops/status.h"
#include "ops/uscsi.h"
#include "transport/device_transport.h"
#include "vocabulary/log.h"
#include "vocabulary/status_text.h"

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
    /// 0 on success, -1 when the reservation operation failed.
    int32_t ioctl_result = 0;
    /// Error number of a failed reserve, for the result line and the exit code.
    int32_t ioctl_errno = 0;
    exit_t return_code = e_ok;
    /// false: no "= %u: OK" line (the status report writes its own).
    bool print_details = true;
    /// The disc is closed and `return_code` returned at once: no timing, result line or
    /// success file.
    bool returns_at_once = false;
};

using command_handler_t = operation_outcome_t (*)(const command_target_t &target);

const char *not_if_unreserved(pgr3_res_codes_t state) {
    return state == pgr3_not_reserved ? "not " : "";
}

/// A disc on which the operation left this host's key registered is watched by the assertion
/// as a registrant, whether or not this host holds it: a node fenced from it must stop.
void record_registration(const command_target_t &target) {
    if (target.device.host_key_registered) {
        VORL_DEBUG(1, "Adding drive [%s] to internal registered drives list\n",
                   target.device.path.c_str());
        record_drive_list_change(target.state.registered_table, target.device.path.c_str(),
                                 op_reserved);
    }
}

operation_outcome_t reserve(const command_target_t &target) {
    const char *path = target.device.path.c_str();
    operation_outcome_t outcome;
    VORL_REPORT(target.settings, "About to reserve disk %s...\n", path);
    int32_t failure_status = 0;
    target.device.host_key_registered = false;
    outcome.ioctl_result = pgr3_reserve(target.settings, target.device, &failure_status);
    record_registration(target);
    const pgr3_res_codes_t state = pgr3_disk_is_reserved(target.settings, target.device);
    if (outcome.ioctl_result == -1) {
        outcome.ioctl_errno = failure_status;
        VORL_DEBUG(1, "pgr3_reserve returned %d result, scsi_status is %d (%s)\n",
                   outcome.ioctl_result, outcome.ioctl_errno,
                   pgr3_OS_agnostic_scsi_status(&target.device, outcome.ioctl_errno));
    } else {
        VORL_REPORT(target.settings, "Disk is %sreserved.\n", not_if_unreserved(state));
        if (state == pgr3_reserved) {
            update_reserved_drives_list(target.state.resdrv_table, target.device.path.c_str(),
                                        op_reserved);
        }
    }
    uscsi_test_unit_ready(10, target.device);
    return outcome;
}

operation_outcome_t release(const command_target_t &target) {
    const char *path = target.device.path.c_str();
    operation_outcome_t outcome;
    update_reserved_drives_list(target.state.resdrv_table, target.device.path.c_str(), op_released);
    if (!target.settings.quiet) {
        log_message(VORL_LOG_INFO, "About to release disk %s...\n", path);
    }
    target.device.host_key_registered = false;
    outcome.ioctl_result = pgr3_release(target.settings, target.device, target.state.resdrv_table);
    // The disc left the registered-drives list before the release (as it left the reserved
    // one); it goes back when the release left the key registered.
    record_registration(target);
    const pgr3_res_codes_t state = pgr3_disk_is_reserved(target.settings, target.device);
    if (state == pgr3_reserved) {
        // The disc is still ours.
        update_reserved_drives_list(target.state.resdrv_table, target.device.path.c_str(),
                                    op_reserved);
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
    outcome.ioctl_result = pgr3_preempt(target.settings, target.device);
    record_registration(target);
    const pgr3_res_codes_t state = pgr3_disk_is_reserved(target.settings, target.device);
    pgr3_show_disk_reservation_status(state);
    uscsi_test_unit_ready(10, target.device);
    if (state == pgr3_not_reserved) {
        VORL_DEBUG(1, "PGR3 take failed - cannot take further action\n");
    } else if (state == pgr3_reserved) {
        update_reserved_drives_list(target.state.resdrv_table, target.device.path.c_str(),
                                    op_reserved);
    }
    return outcome;
}

/// A disc that opens passes the support test.
operation_outcome_t test(const command_target_t &) {
    return {};
}

operation_outcome_t status(const command_target_t &target) {
    operation_outcome_t outcome;
    uscsi_inquiry(target.device);
    outcome.print_details = false;
    outcome.return_code = pgr3_status(target.settings, target.device);
    VORL_DEBUG(1, "return code set to %d\n", outcome.return_code);
    return outcome;
}

operation_outcome_t inquiry(const command_target_t &target) {
    uscsi_inquiry(target.device);
    return {};
}

operation_outcome_t test_unit_ready(const command_target_t &target) {
    uscsi_test_unit_ready(target.settings.test_count, target.device);
    return {};
}

operation_outcome_t sense(const command_target_t &) {
    return {};
}

operation_outcome_t check(const command_target_t &target) {
    uscsi_inquiry(target.device);
    operation_outcome_t outcome;
    outcome.return_code = static_cast<exit_t>(target.settings.check_return_code);
    outcome.returns_at_once = true;
    return outcome;
}

operation_outcome_t chassis(const command_target_t &target) {
    uscsi_inquiry_chassis(target.device);
    return {};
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
    {cmd_inquiry, inquiry},
    {cmd_test_unit_ready, test_unit_ready},
    {cmd_sense, sense},
    {cmd_check, check},
    {cmd_chassis, chassis},
};

command_handler_t handler_of(int32_t command_value) {
    for (const command_handler_row_t &row : kCommandHandlers) {
        if (row.value == command_value) {
            return row.handler;
        }
    }
    return nullptr;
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
    VORL_DEBUG(1, "completed all drives, ioctl result = %d\n", outcome.ioctl_result);
    if (outcome.ioctl_result < 0) {
        const int32_t ioctl_errno = outcome.ioctl_errno;
        if (!(settings.quiet && ioctl_errno == EIO)) {
            log_message(VORL_LOG_ERROR, "ioctl(%s, %s, %u) - %s\n", path, command.name,
                        settings.quickstop_ms, pgr3_OS_agnostic_scsi_status(&device, ioctl_errno));
        }
        const exit_t new_code = ioctl_errno == EIO ? e_ioerror : e_error;
        VORL_DEBUG(1, "setting return_code from %d to %s %d\n", outcome.return_code,
                   ioctl_errno == EIO ? "e_ioerror as ioctl_errno == EIO"
                                      : "e_error as ioctl_errno != EIO",
                   new_code);
        return new_code;
    }
    if (settings.verbose != 0) {
        if (outcome.print_details) {
            log_message(VORL_LOG_INFO, "ioctl(%s, %s, %u) = %u: %s\n", path, command.name,
                        settings.quickstop_ms, static_cast<unsigned>(outcome.ioctl_result), "OK");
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

namespace {

int open_disc(const char *path, int flags) {
    return ::open(path, flags);
}

device_open_fn device_open = &open_disc;

}  // namespace

device_open_fn set_device_open(device_open_fn fn) {
    const device_open_fn previous = device_open;
    device_open = fn != nullptr ? fn : &open_disc;
    return previous;
}

int try_open_device(disk_device_t &device) {
    device.close();
    VORL_DEBUG(1, "Opening device: %s\n", device.path.c_str());
    device.fd.reset(device_open(device.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!device.fd) {
        return errno != 0 ? errno : EIO;
    }
    VORL_DEBUG(1, "Device [%s] opened with FD: %d\n", device.path.c_str(), device.fd.get());
    return 0;
}

bool open_device(disk_device_t &device) {
    const int err = try_open_device(device);
    if (err != 0) {
        log_message(VORL_LOG_ERROR, "Can't open %s: %s\n", device.path.c_str(), strerror(err));
        return false;
    }
    return true;
}

void close_device(disk_device_t &device) {
    VORL_DEBUG(1, "Closing fd device\n");
    device.close();
}

bool open_device(options_t *options_tab) {
    return open_device(*options_tab->current_device);
}

void close_device(options_t *options_tab) {
    close_device(*options_tab->current_device);
}

exit_t call_ioctl(options_t *options_tab) {
    const exit_t code = do_ioctl(options_tab);
    if (code != e_ok) {
        options_tab->current_device->last_ioctl_failed = true;
    }
    return code;
}

exit_t do_ioctl(options_t *options_tab) {
    const st_command_t &command = *options_tab->command;
    const settings_t &settings = options_tab->settings;
    disk_device_t &device = *options_tab->current_device;
    const char *path = device.path.c_str();

    if (!open_device(device)) {
        VORL_DEBUG(1, "setting return code to %d\n", e_error);
        VORL_DEBUG(1, "vorl_ioctl returning %d\n", e_error);
        return e_error;
    }
    uscsi_inquiry(device);
    if (settings.verbose != 0 || settings.debug) {
        log_message(VORL_LOG_ERROR, "About to ioctl(\"%s\", %x=%s)\n", path,
                    static_cast<unsigned>(command.value), command.name);
    }
    timeval start{};
    gettimeofday(&start, nullptr);
    const command_target_t target{settings, device, options_tab->state};
    const operation_outcome_t outcome = run_operation(command, target);
    if (outcome.returns_at_once) {
        close_device(device);
        return outcome.return_code;
    }
    report_duration(settings, path, command, start);
    const exit_t return_code =
        report_result(settings, options_tab->state, device, command, outcome);
    close_device(device);
    VORL_DEBUG(1, "vorl_ioctl returning %d\n", return_code);
    return return_code;
}

}  // namespace vorl
