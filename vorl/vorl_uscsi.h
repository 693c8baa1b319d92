// Command steps named after the uSCSI interface; they do nothing on Linux.
#pragma once

#include <cstdint>

#include "vorl_device.h"

int vorl_uscsi_inquiry(const disk_device_t &device);
int vorl_uscsi_test_unit_ready(int32_t attempts, const disk_device_t &device);
int vorl_uscsi_inquiry_chassis(const disk_device_t &device);
