// Who holds a disc: the status report, the holder check and the reservation state.
#pragma once

#include <cstdint>

#include "transport/device.h"
#include "vocabulary/pr_records.h"
#include "vocabulary/settings.h"

namespace vorl {

/// Reservation state of a disc as seen from this host.
enum class reservation_state_t {
    /// Nobody holds it, or its reservation could not be read.
    not_reserved,
    /// This host holds it (for the all-registrants types: this host's key is registered).
    mine,
    /// Another host holds it.
    other,
};

/// The status report of the current device; false when the identity or the registered keys
/// could not be read (the run's result is then an I/O error).
bool pgr3_status(const settings_t &settings, disk_device_t &device);
/// Reports who holds the current device as seen by `my_key_str`, its lines indented by
/// `extra_indent`; a reservation that cannot be read counts as `not_reserved`.
reservation_state_t pgr3_status_check_reservation(const settings_t &settings, disk_device_t &device,
                                                  const char *my_key_str, int32_t extra_indent);
/// Reservation state of the current device.
reservation_state_t reservation_state(const settings_t &settings, disk_device_t &device);
/// Logs one line describing `state`.
void pgr3_show_disk_reservation_status(reservation_state_t state);

}  // namespace vorl
