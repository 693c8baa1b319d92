// The device command dispatcher: one command word on one disc.
#pragma once

#include "cli/run.h"

namespace vorl {

/// Runs the current command on the current device; marks the device failed on a non-zero code.
exit_t call_ioctl(options_t *options_tab);
/// Opens the device, runs the command's operation, reports it and closes the device.
exit_t do_ioctl(options_t *options_tab);

/// Opens `device` read-only and non-blocking; false after logging why it could not.
bool open_device(disk_device_t &device);
/// Opens `device` read-only and non-blocking without a message; 0, or the errno of the open.
int try_open_device(disk_device_t &device);
/// Test seam: the open(2) the discs are opened with (null restores it); returns the previous.
using device_open_fn = int (*)(const char *path, int flags);
device_open_fn set_device_open(device_open_fn fn);
/// Closes `device` and drops its transport.
void close_device(disk_device_t &device);
/// Opens the current device read-only and non-blocking.
bool open_device(options_t *options_tab);
/// Closes the current device.
void close_device(options_t *options_tab);

/// Text of a request type.
const char *request_type_to_str(request_type_t type);
/// Three level-1 debug lines announcing the command being started.
void show_running_cmd(const st_command_t *command);

}  // namespace vorl
