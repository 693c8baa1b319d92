// Who holds a disc: the status report, the holder check and the reservation state.
#pragma once

#include <cstdint>

#include "transport/device.h"
#include "vocabulary/exit_codes.h"
#include "vocabulary/pr_records.h"
#include "vocabulary/settings.h"

namespace vorl {

/// Reservation state of a disc as seen from this host.
enum pgr3_res_codes_t : int32_t {
    pgr3_not_reserved = 0,
    pgr3_reserved = 1,
    pgr3_other_reserved = 2,
};

/// The status report of the current device; e_ok or e_ioerror.
exit_t pgr3_status(const settings_t &settings, disk_device_t &device);
/// Answers of pgr3_status_check_reservation. Their values differ from `pgr3_res_codes_t`
/// (which counts "not reserved" as 0): always compare with these names.
enum : int32_t {
    pgr3_check_held_by_me = 0,
    pgr3_check_no_holder = 1,  ///< also when the reservation could not be read
    pgr3_check_held_by_other = 2,
};

/// Reports who holds the current device: `pgr3_check_held_by_me` when `my_key_str` holds it,
/// `pgr3_check_no_holder` when nobody does (or it cannot be read), `pgr3_check_held_by_other`.
int32_t pgr3_status_check_reservation(const settings_t &settings, disk_device_t &device,
                                      const char *my_key_str, int32_t extra_indent);
/// Reservation state of the current device.
pgr3_res_codes_t pgr3_disk_is_reserved(const settings_t &settings, disk_device_t &device);
/// Logs one line describing `state`.
void pgr3_show_disk_reservation_status(pgr3_res_codes_t state);

}  // namespace vorl
