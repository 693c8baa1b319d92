// The device command dispatcher: one command word on one disc.
#pragma once

#include "vorl_options.h"

/// Runs the current command on the current device; marks the device failed on a non-zero code.
exit_t vorl_call_ioctl(options_t *options_tab);
/// Opens the device, runs the command's operation, reports it and closes the device.
exit_t vorl_do_ioctl(options_t *options_tab);

/// Opens `device` read-only and non-blocking; B_FALSE after logging why it could not.
boolean_t vorl_device_open(disk_device_t &device);
/// Opens `device` read-only and non-blocking without a message; 0, or the errno of the open.
int vorl_device_try_open(disk_device_t &device);
/// Test seam: the open(2) the discs are opened with (null restores it); returns the previous.
using vorl_device_open_fn = int (*)(const char *path, int flags);
vorl_device_open_fn vorl_set_device_open(vorl_device_open_fn fn);
/// Closes `device` and drops its transport.
void vorl_device_close(disk_device_t &device);
/// Opens the current device read-only and non-blocking.
boolean_t vorl_device_open(options_t *options_tab);
/// Closes the current device.
void vorl_device_close(options_t *options_tab);

/// Text of a request type.
const char *vorl_request_type_to_str(request_type_t type);
/// Three level-1 debug lines announcing the command being started.
void vorl_show_running_cmd(const st_command_t *command);
