// The transport of a disc: chosen from the disc's kind when a command first needs it, kept with
// the open disc, and the entry points that send a command through it and reissue it as its
// outcome asks. Also the texts of a disc's statuses, which depend on its transport.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/device.h"
#include "transport/reservation_transport.h"
#include "vocabulary/pr_records.h"
#include "vocabulary/reply.h"
#include "vocabulary/settings.h"

namespace vorl {

/// The transport of the current (open) device, chosen from its multipath flag the first time
/// it is needed after the device was opened, and kept with the device.
reservation_transport &device_transport(const settings_t &settings, disk_device_t &device);

/// PERSISTENT RESERVE IN on the current device, reissued while the outcome asks for it.
pr_reply_t transport_reserve_in(const settings_t &settings, disk_device_t &device,
                                prin_response_t &response);
/// PERSISTENT RESERVE OUT on the current device, reissued while the outcome asks for it.
pr_reply_t transport_reserve_out(const settings_t &settings, disk_device_t &device,
                                 prout_params_t &params);
/// Standard INQUIRY on the current device, reissued while the outcome asks for it.
pr_reply_t transport_inquiry(const settings_t &settings, disk_device_t &device, uint8_t *data,
                             size_t len);

/// PERSISTENT RESERVE IN on `device`, reissued as its outcome asks, and decoded into
/// `prin_response` when good (otherwise cleared but for `action`). Returns the last attempt's
/// result (negative: not issued); the classified reply goes to `reply` when given.
int32_t linux_reserve_in(const settings_t &settings, disk_device_t &device,
                         prin_response_t *prin_response, pr_reply_t *reply = nullptr);
/// PERSISTENT RESERVE OUT on `device`, reissued as its outcome asks; the status is left in
/// `scsi_status` and the classified reply in `reply` when given.
int32_t linux_reserve_out(const settings_t &settings, disk_device_t &device,
                          prout_params_t *prout_params, pr_reply_t *reply = nullptr);

/// Text of a status value for the kind of `device` (multipath or not; plain when null).
const char *pgr3_OS_agnostic_scsi_status(const disk_device_t *device, int32_t status);
/// Text of a reply for messages: the status text of the device's kind when the device gave a
/// status, else the description of what happened (a host error, a short reply, ...).
const char *pgr3_reply_text(const disk_device_t *device, const pr_reply_t &reply);

}  // namespace vorl
