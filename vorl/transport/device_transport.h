// The transport of a disc: chosen from the disc's kind when a command first needs it, kept with
// the open disc, and the one entry per command (PERSISTENT RESERVE IN, OUT, INQUIRY) that sends
// it through it, reissues it as its outcome asks and answers the classified reply. Also the texts
// of a disc's statuses, which depend on its transport.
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

/// PERSISTENT RESERVE IN of `response.action` on the open `device`, reissued while the outcome
/// asks for it: the one way the operations read a disc. The response is cleared (its action
/// kept) and filled only when the reply is good. A device that is not open gets a failed reply
/// (EBADF) and nothing is sent.
pr_reply_t transport_reserve_in(const settings_t &settings, disk_device_t &device,
                                prin_response_t &response);
/// PERSISTENT RESERVE OUT on the open `device`, reissued while the outcome asks for it: the one
/// way the operations change a disc. `params.scsi_status` receives the last status.
pr_reply_t transport_reserve_out(const settings_t &settings, disk_device_t &device,
                                 prout_params_t &params);
/// Standard INQUIRY of `len` bytes into `data` on the open `device`, reissued while the outcome
/// asks for it.
pr_reply_t transport_inquiry(const settings_t &settings, disk_device_t &device, uint8_t *data,
                             size_t len);

/// What the device number of a path tells of its transport before the path is opened.
struct device_path_kind_t {
    /// A device-mapper multipath map, whose commands go through the multipath library.
    bool multipath = false;
    /// A SCSI disc (a fixed sd major), whose commands go through SG_IO.
    bool scsi_disc = false;
};

/// The kind of device `path` names: one stat, and a sysfs read only for a block device that is
/// not a SCSI disc.
device_path_kind_t classify_device_path(const char *path);
/// End of run: releases what the transports hold for the whole run (the multipath library).
void release_transports();
/// Version of the SCSI generic driver behind the open `device` (every disc, a multipath map
/// too, is reached through it); false when it cannot be read.
bool scsi_driver_version(const disk_device_t &device, int32_t *version);

/// Text of a status value for the kind of `device` (multipath or not; plain when null).
const char *device_status_text(const disk_device_t *device, int32_t status);
/// Text of a reply for messages: the status text of the device's kind when the device gave a
/// status, else the description of what happened (a host error, a short reply, ...).
const char *reply_text(const disk_device_t *device, const pr_reply_t &reply);

}  // namespace vorl
