// The record of one run of vorl: its settings, its discs, its firmware tables, what it carries
// from disc to disc, and the command and disc being worked on.
#pragma once

#include <list>

#include "host/firmware_row.h"
#include "ops/run_state.h"
#include "transport/device.h"
#include "vocabulary/command_table.h"
#include "vocabulary/settings.h"

namespace vorl {

/// One per run, owned by main.
struct options_t {
    settings_t settings;
    /// The device list, in command-line order.
    std::list<disk_device_t> disk_devices_head;
    /// Blacklist firmware rows, in load order.
    firmware_list_t firmware_blacklist;
    /// Toxic firmware rows, in load order.
    firmware_list_t firmware_toxic;
    run_state_t state;
    /// The row of the command word being applied.
    const st_command_t *command = nullptr;
    /// The disc being worked on.
    disk_device_t *current_device = nullptr;
};

}  // namespace vorl
