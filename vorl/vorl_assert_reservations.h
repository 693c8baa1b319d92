// The reservation assertion run by the watchdog.
#pragma once

#include "vorl_struct.h"

/// Checks every disc of the reserved-drives file and ends the process: 0 all held, 1 lost.
[[noreturn]] void vorl_assert_reservations(options_t *options_tab);
/// Checks the current device against `my_key_str`; 0 held (or not openable), else lost.
int vorl_check_device_reservation(options_t *options_tab, const char *my_key_str);
