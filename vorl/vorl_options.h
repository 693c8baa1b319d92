// The record of one run of vorl: its settings, its discs, its firmware tables, what it carries
// from disc to disc, and the command and disc being worked on.
#pragma once

#include <list>

#include "vorl_command_table.h"
#include "vorl_device.h"
#include "vorl_firmware_row.h"
#include "vorl_run_state.h"
#include "vorl_settings.h"

/// One per run, owned by main.
struct options_t {
    vorl_settings_t settings;
    /// The device list, in command-line order.
    std::list<disk_device_t> disk_devices_head;
    /// Blacklist firmware rows, in load order.
    firmware_list_t firmware_blacklist_head;
    /// Toxic firmware rows, in load order.
    firmware_list_t firmware_toxic_head;
    vorl_run_state_t state;
    /// The row of the command word being applied.
    const st_command_t *command = nullptr;
    /// The disc being worked on.
    disk_device_t *current_device = nullptr;
};
