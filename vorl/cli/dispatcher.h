// The device command dispatcher: one command word on one disc.
#pragma once

#include "cli/run.h"

namespace vorl {

/// Runs the current command on the current device (open_and_run_command); marks the device
/// failed, so that later commands skip it, on a non-zero code.
exit_t run_command_on_device(run_t *run);
/// Opens the current device, runs the command's operation, reports it, records what it did to
/// the disc in the run's drive-list changes and closes the device; the command's exit code.
exit_t open_and_run_command(run_t *run);

/// Before a RELEASE: every listed disc leaves the reserved- and registered-drives files before
/// any is released, so that no check running meanwhile sees a disc listed whose key is going.
void pre_release_listed_drives(run_t *run);

/// Text of a request type.
const char *request_type_to_str(request_type_t type);
/// Three level-1 debug lines announcing the command being started.
void show_running_cmd(const st_command_t *command);

}  // namespace vorl
