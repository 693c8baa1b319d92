// The device command dispatcher: open the disc, run one command on it, time and report it,
// record the outcome, close the disc.
#include "vorl_ioctl.h"

#include <fcntl.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "vorl_device_transport.h"
#include "vorl_help.h"
#include "vorl_pgr3_release.h"
#include "vorl_pgr3_reserve.h"
#include "vorl_pgr3_status.h"
#include "vorl_reserved_drives.h"
#include "vorl_status_text.h"
#include "vorl_uscsi.h"

namespace {

// The blank belongs to the word, so "Disk is %sreserved." reads correctly with it and with the
// empty string.
const char *not_if_unreserved(pgr3_res_codes_t state) {
    return state == pgr3_not_reserved ? "not " : "";
}

}  // namespace

// Works on the current device and lets go of a descriptor the record still holds before opening.
// After a failure the record has no descriptor, and the reason has been logged.
boolean_t vorl_device_open(options_t *options_tab) {
    disk_device_t *device = options_tab->current_device;
    device->fd.reset();
    VORL_DEBUG(1, "Opening device: %s\n", device->path.c_str());
    // Close-on-exec keeps the descriptor out of programs this process may start.
    device->fd.reset(open(device->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!device->fd) {
        vorl_log(VORL_LOG_ERROR, "Can't open %s: %s\n", device->path.c_str(), strerror(errno));
        return B_FALSE;
    }
    VORL_DEBUG(1, "Device [%s] opened with FD: %d\n", device->path.c_str(), device->fd.get());
    return B_TRUE;
}

void vorl_device_close(options_t *options_tab) {
    VORL_DEBUG(1, "Closing fd device\n");
    disk_device_t *device = options_tab->current_device;
    device->close();
}

// The mark is set on failure and not cleared on success, so one failed command leaves the device
// marked through later good ones.
exit_t vorl_call_ioctl(options_t *options_tab) {
    const exit_t code = vorl_do_ioctl(options_tab);
    if (code != e_ok) {
        options_tab->current_device->last_ioctl_failed = B_TRUE;
    }
    return code;
}

exit_t vorl_do_ioctl(options_t *options_tab) {
    const st_command_t *command_ptr = options_tab->command;
    disk_device_t *device = options_tab->current_device;
    // Points into the string of the device record, so `device->path` must not change while the
    // command runs.
    const char *path = device->path.c_str();
    int32_t ioctl_result = 0;
    int32_t ioctl_errno = 0;
    exit_t return_code = e_ok;
    boolean_t print_details = B_TRUE;

    // Nothing is open on this path, so it returns without a close. The exits after it each close
    // the device themselves.
    if (vorl_device_open(options_tab) != B_TRUE) {
        VORL_DEBUG(1, "setting return code to %d\n", e_error);
        VORL_DEBUG(1, "vorl_ioctl returning %d\n", e_error);
        return e_error;
    }
    // Sent before the command and before the clock starts, so it is not part of the time reported.
    vorl_uscsi_inquiry(options_tab);
    if (options_tab->settings.verbose != 0 || options_tab->settings.debug == B_TRUE) {
        vorl_log(VORL_LOG_ERROR, "About to ioctl(\"%s\", %x=%s)\n", path,
                 static_cast<unsigned>(command_ptr->value), command_ptr->name);
    }

    struct timeval start {};
    struct timeval end {};
    gettimeofday(&start, nullptr);

    switch (command_ptr->value) {
        case MHIOCPGR3_RESERVE: {
            vorl_show_running_cmd(command_ptr);
            VORL_REPORT(options_tab->settings, "About to reserve disk %s...\n", path);
            int32_t failure_status = 0;
            // `failure_status` is the source of `ioctl_errno`, and no other command sets that. A
            // failed reserve can therefore end as `e_ioerror`, while a negative result from
            // release or take becomes `e_error`.
            ioctl_result = vorl_pgr3_reserve(options_tab->settings, *device, &failure_status);
            const pgr3_res_codes_t state =
                vorl_pgr3_disk_is_reserved(options_tab->settings, *device);
            if (ioctl_result == -1) {
                ioctl_errno = failure_status;
                VORL_DEBUG(
                    1, "pgr3_reserve returned %d result, scsi_status is %d (%s)\n", ioctl_result,
                    ioctl_errno,
                    vorl_pgr3_OS_agnostic_scsi_status(options_tab->current_device, ioctl_errno));
            } else {
                VORL_REPORT(options_tab->settings, "Disk is %sreserved.\n",
                            not_if_unreserved(state));
                // A successful call is not enough for the list: the disc is entered once a
                // separate reading also shows it reserved.
                if (state == pgr3_reserved) {
                    vorl_update_reserved_drives_list(options_tab->state.resdrv_table, path,
                                                     op_reserved);
                }
            }
            // Runs after a failed reserve too.
            vorl_uscsi_test_unit_ready(10, options_tab);
            break;
        }
        case MHIOCPGR3_RELEASE: {
            vorl_show_running_cmd(command_ptr);
            // The disc leaves the list before the release is tried, and goes back below if the
            // reading afterwards still finds it reserved. The list thus follows the observed state
            // and not the result of the release.
            vorl_update_reserved_drives_list(options_tab->state.resdrv_table, path, op_released);
            if (options_tab->settings.quiet != B_TRUE) {
                vorl_log(VORL_LOG_INFO, "About to release disk %s...\n", path);
            }
            ioctl_result =
                vorl_pgr3_release(options_tab->settings, *device, options_tab->state.resdrv_table);
            const pgr3_res_codes_t state =
                vorl_pgr3_disk_is_reserved(options_tab->settings, *device);
            if (state == pgr3_reserved) {
                vorl_update_reserved_drives_list(options_tab->state.resdrv_table, path,
                                                 op_reserved);
            }
            if (options_tab->settings.quiet != B_TRUE) {
                vorl_log(VORL_LOG_INFO, "Disk is %sreserved.\n", not_if_unreserved(state));
            }
            break;
        }
        case MHIOCPGR3_TAKE: {
            vorl_show_running_cmd(command_ptr);
            if (options_tab->settings.quiet == B_TRUE) {
                VORL_DEBUG(1, "About to take disk %s...\n", path);
            } else {
                vorl_log(VORL_LOG_INFO, "About to take reservation on %s...\n", path);
            }
            ioctl_result = vorl_pgr3_preempt(options_tab->settings, *device);
            // As with release, the list entry depends on this reading and not on `ioctl_result`. A
            // negative result is still reported as an error after the switch.
            const pgr3_res_codes_t state =
                vorl_pgr3_disk_is_reserved(options_tab->settings, *device);
            vorl_pgr3_show_disk_reservation_status(state);
            vorl_uscsi_test_unit_ready(10, options_tab);
            if (state == pgr3_not_reserved) {
                VORL_DEBUG(1, "PGR3 take failed - cannot take further action\n");
            } else if (state == pgr3_reserved) {
                vorl_update_reserved_drives_list(options_tab->state.resdrv_table, path,
                                                 op_reserved);
            }
            break;
        }
        case MHIOCPGR3_TEST:
            vorl_show_running_cmd(command_ptr);
            break;
        case MHIOCPGR3_STATUS:
            vorl_show_running_cmd(command_ptr);
            vorl_uscsi_inquiry(options_tab);
            // The status command prints its own result, so the "OK" line is suppressed. Its code
            // goes straight into `return_code`; `ioctl_result` stays 0, so the error branch below
            // does not overwrite it.
            print_details = B_FALSE;
            return_code = vorl_pgr3_status(options_tab->settings, *device);
            VORL_DEBUG(1, "return code set to %d\n", return_code);
            break;
        case MHIOCSCSI_INQUIRY:
            vorl_show_running_cmd(command_ptr);
            vorl_uscsi_inquiry(options_tab);
            break;
        case MHIOCSCSI_TUR:
            vorl_show_running_cmd(command_ptr);
            vorl_uscsi_test_unit_ready(options_tab->settings.test_count, options_tab);
            break;
        case MHIOCSCSI_SENSE:
            vorl_show_running_cmd(command_ptr);
            break;
        // The caller gets the code stored in the settings, whatever its value. Returning here
        // skips the timing and result report, so the device has to be closed first.
        case MHIOCSCSI_CHECK:
            vorl_show_running_cmd(command_ptr);
            vorl_uscsi_inquiry(options_tab);
            vorl_device_close(options_tab);
            return static_cast<exit_t>(options_tab->settings.check_return_code);
        case MHIOCSCSI_CHASSIS:
            vorl_show_running_cmd(command_ptr);
            vorl_uscsi_inquiry_chassis(options_tab);
            break;
        // No operation exists for these values. The -1 is not `e_ok`, so `vorl_call_ioctl` marks
        // the device as failed.
        case MHIOCSCSI_BLK4K:
        default:
            vorl_device_close(options_tab);
            return static_cast<exit_t>(-1);
    }

    gettimeofday(&end, nullptr);
    long seconds = end.tv_sec - start.tv_sec;
    long microseconds = end.tv_usec - start.tv_usec;
    // Borrows a second when the microseconds went negative. From 10.900000 to 12.100000 the
    // differences are 2 and -800000, which become 1 and 200000 and print as 1.200000s.
    if (microseconds < 0) {
        --seconds;
        microseconds += 1000000;
    }
    if (options_tab->settings.verbose != 0) {
        vorl_log(VORL_LOG_INFO, "Finished ioctl(%s, %x=%s) in %ld.%06lds\n", path,
                 static_cast<unsigned>(command_ptr->value), command_ptr->name, seconds,
                 microseconds);
    }
    VORL_DEBUG(1, "completed all drives, ioctl result = %d\n", ioctl_result);

    if (ioctl_result < 0) {
        // Quiet mode hides just the I/O error message; other failures are still logged. The exit
        // code is unaffected: a quiet reserve that fails with EIO prints nothing here and returns
        // `e_ioerror`.
        if (!(options_tab->settings.quiet == B_TRUE && ioctl_errno == EIO)) {
            vorl_log(VORL_LOG_ERROR, "ioctl(%s, %s, %u) - %s\n", path, command_ptr->name,
                     options_tab->settings.quickstop_ms,
                     vorl_pgr3_OS_agnostic_scsi_status(options_tab->current_device, ioctl_errno));
        }
        const exit_t new_code = ioctl_errno == EIO ? e_ioerror : e_error;
        VORL_DEBUG(1, "setting return_code from %d to %s %d\n", return_code,
                   ioctl_errno == EIO ? "e_ioerror as ioctl_errno == EIO"
                                      : "e_error as ioctl_errno != EIO",
                   new_code);
        return_code = new_code;
    } else if (options_tab->settings.verbose != 0) {
        if (print_details == B_TRUE) {
            vorl_log(VORL_LOG_INFO, "ioctl(%s, %s, %u) = %u: %s\n", path, command_ptr->name,
                     options_tab->settings.quickstop_ms, static_cast<unsigned>(ioctl_result), "OK");
        }
        if (options_tab->state.success_fp) {
            VORL_DEBUG(1, "Adding SUCCESSFULL ioctl on device %s to success file %s\n", path,
                       options_tab->state.success_file);
            fprintf(options_tab->state.success_fp.get(), "%s\n", path);
        }
    }
    // Commands that leave the switch with a break, failed or not, meet at this close.
    vorl_device_close(options_tab);
    VORL_DEBUG(1, "vorl_ioctl returning %d\n", return_code);
    return return_code;
}
