// Command steps named after the uSCSI interface; they do nothing on Linux.
#pragma once

#include <cstdint>

#include "transport/device.h"

namespace vorl {

int uscsi_inquiry(const disk_device_t &device);
int uscsi_test_unit_ready(int32_t attempts, const disk_device_t &device);
int uscsi_inquiry_chassis(const disk_device_t &device);

}  // namespace vorl
