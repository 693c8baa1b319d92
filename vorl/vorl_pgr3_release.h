// Release.
#pragma once

#include <cstdint>

#include "vorl_device.h"
#include "vorl_reserved_drives_list.h"
#include "vorl_settings.h"

/// Gives up this host's reservation and registration; -1 when the reservation was kept.
int32_t vorl_pgr3_release(const vorl_settings_t &settings, disk_device_t &device,
                          resdrv_list_t &list_changes);
