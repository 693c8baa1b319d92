// The two entries through which the reservation operations send PERSISTENT RESERVE IN and OUT
// to the open disc, through its transport.
#pragma once

#include <cstdint>

#include "transport/device.h"
#include "vocabulary/pr_records.h"
#include "vocabulary/reply.h"
#include "vocabulary/settings.h"

namespace vorl {

/// Issues a PERSISTENT RESERVE OUT on `device` (which must be open); negative when not issued.
/// The classified reply goes to `reply` when given.
int32_t pgr3_reserve_out_wrapper(const settings_t &settings, disk_device_t &device,
                                 prout_params_t *prout_params, pr_reply_t *reply = nullptr);
/// Issues a PERSISTENT RESERVE IN on `device` (which must be open); negative when not issued. The
/// classified reply goes to `reply` when given; the response is filled only when it is good.
int32_t pgr3_reserve_in_wrapper(const settings_t &settings, disk_device_t &device,
                                prin_response_t *prin_response, pr_reply_t *reply = nullptr);

}  // namespace vorl
