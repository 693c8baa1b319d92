// The device command dispatcher.
#pragma once

#include "vorl_options.h"

/// Runs the current command on the current device; marks the device failed on a non-zero code.
exit_t vorl_call_ioctl(options_t *options_tab);
/// Opens the device, runs the command's operation, reports it and closes the device.
exit_t vorl_do_ioctl(options_t *options_tab);
/// Opens the current device read-only and non-blocking.
boolean_t vorl_device_open(options_t *options_tab);
/// Closes the current device.
void vorl_device_close(options_t *options_tab);
