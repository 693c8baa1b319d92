// Release.
#pragma once

#include <cstdint>

#include "host/drive_list.h"
#include "transport/device.h"
#include "vocabulary/settings.h"

namespace vorl {

/// Gives up this host's reservation and registration; -1 when the reservation was kept.
int32_t pgr3_release(const settings_t &settings, disk_device_t &device,
                     resdrv_list_t &list_changes);

}  // namespace vorl
