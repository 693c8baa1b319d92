// The device list of a run: its records, made from the device words in command-line order.
#pragma once

#include <list>

#include "cli/run.h"

namespace vorl {

/// A new device record for `path`; throws `fatal_error` (device_record_memory) when memory runs
/// out.
disk_device_t new_disk_device_node(const char *path);

/// Appends a record for `path` at the tail of `disk_devices`; returns 1, the number of records
/// appended.
int append_to_disk_device_tree(std::list<disk_device_t> &disk_devices, const char *path);

/// Releases the device list.
void fini_disk_device_tree(options_t *options_tab);

}  // namespace vorl
