// The device list of a run.
#include "cli/utils.h"

#include <new>

#include "vocabulary/fatal.h"
#include "vocabulary/log.h"

namespace vorl {

// Builds, fills and empties the device list of a run, logging a failed allocation before turning
// it into a fatal_error.
disk_device_t new_disk_device_node(const char *path) {
    disk_device_t device;
    try {
        device.path = path;
    } catch (const std::bad_alloc &) {
        log_message(VORL_LOG_ERROR, "Out of memory for disk device!\n");
        throw fatal_error(fatal_cause::device_record_memory);
    }
    return device;
}

int append_to_disk_device_tree(std::list<disk_device_t> &disk_devices, const char *path) {
    // Built before the list is touched, so a failure here or in push_back leaves the list as it
    // was.
    disk_device_t device = new_disk_device_node(path);
    try {
        disk_devices.push_back(std::move(device));
    } catch (const std::bad_alloc &) {
        log_message(VORL_LOG_ERROR, "Out of memory for disk device structure!\n");
        throw fatal_error(fatal_cause::device_record_memory);
    }
    return 1;
}

void fini_disk_device_tree(options_t *options_tab) {
    // Cleared first because it may point at a record in the list and would dangle once the records
    // are gone.
    options_tab->current_device = nullptr;
    options_tab->disk_devices_head.clear();
}

}  // namespace vorl
