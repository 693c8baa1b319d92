// Applying a command word to every disc of the device list.
#include "cli/apply_command.h"

#include "cli/dispatcher.h"
#include "host/registered_drives.h"
#include "host/reserved_drives.h"
#include "transport/device_transport.h"
#include "vocabulary/log.h"

namespace vorl {

namespace {

const char kStars65[] = "*****************************************************************";

/// What the command did over the device list.
struct device_list_outcome_t {
    bool ran_on_any = false;
    exit_t last = e_ok;
    uint32_t highest = 0;
};

/// Runs the command on every device of the list that no earlier command failed on.
device_list_outcome_t run_on_every_device(run_t *options) {
    const st_command_t *command = options->command;
    device_list_outcome_t outcome;
    for (disk_device_t &device : options->devices) {
        options->current_device = &device;
        const device_path_kind_t kind = classify_device_path(device.path.c_str());
        device.multipath = kind.multipath;
        device.scsi_disc = kind.scsi_disc;
        VORL_DEBUG(1, "%s\n", kStars65);
        VORL_DEBUG(1, "Processing drive '%s'\n", device.path.c_str());
        VORL_DEBUG(1, "%s\n", kStars65);
        if (device.failed_earlier) {
            log_message(VORL_LOG_INFO, "Skipping %s on %s because previous operation failed\n",
                        command->name, device.path.c_str());
            continue;
        }
        VORL_DEBUG(1, "calling vorl_call_ioctl()\n");
        outcome.last = run_command_on_device(options);
        VORL_DEBUG(1, "result after vorl_call_ioctl = %d\n", outcome.last);
        outcome.ran_on_any = true;
        if (command->value == cmd_test && outcome.last == e_ok) {
            options->state.pgr3_supported = e_ok;
        }
        if (static_cast<uint32_t>(outcome.last) > outcome.highest) {
            outcome.highest = static_cast<uint32_t>(outcome.last);
        }
    }
    return outcome;
}

}  // namespace

exit_t apply_command_word(run_t &options, int32_t row) {
    const st_command_t *command = &command_table[row];
    options.command = command;
    if (command->value == cmd_release) {
        pre_release_listed_drives(&options);
    }
    const device_list_outcome_t outcome = run_on_every_device(&options);
    // BLK4K answers with the highest code, TEST with whether any disc passed, every other
    // command with the code of the last disc it ran on.
    if (command->value == cmd_blk4k) {
        return static_cast<exit_t>(outcome.highest);
    }
    if (command->value == cmd_test) {
        VORL_DEBUG(1, "MHIOCPGR3 setting result to supported status %d\n",
                   options.state.pgr3_supported);
        return options.state.pgr3_supported;
    }
    return outcome.ran_on_any ? outcome.last : e_max;
}

}  // namespace vorl
